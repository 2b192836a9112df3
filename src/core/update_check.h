// Asks the service for the newest release and believes the answer only when
// the release signer's signature over it verifies. Nothing is downloaded.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/version_view.h"

namespace ardvale::core {

// What a check needs that the build fixes.
struct updateSettings {
  std::string key;             // standard Base64 of the Ed25519 public key; empty: none
  std::string trustedHost;     // the only host a download address may name
  std::string currentVersion;  // this program's version
  std::chrono::milliseconds timeout{10000};  // the whole exchange, redirects included
};

// The build's own settings: its release key, its update host (the service
// origin's host when none is set) and its version.
updateSettings buildUpdateSettings();

struct UpdateCheckResult {
  VersionView view;  // on failure: Current and Latest are the program's version
  Error error;       // VersionView::Error is left for the caller to fill
};

// GET <base without trailing "/">/dl/companion/latest.json, following
// redirects, with no credentials; the first JSON value of the first 16,384
// bytes must be a manifest that verifies with `settings`. The request ends
// early, with a transport error, when `ctx` ends.
UpdateCheckResult checkForUpdateWith(const Context& ctx, std::string_view base,
                                     const updateSettings& settings);

// checkForUpdateWith(ctx, base, buildUpdateSettings()).
UpdateCheckResult checkForUpdate(const Context& ctx, std::string_view base);

}  // namespace ardvale::core
