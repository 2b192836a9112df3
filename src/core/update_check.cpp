/*
 * Runs one update check as a chain in which each step needs the one before: settings, request,
 * status, parsing, verification, comparison. The first step that fails ends the check with its
 * error. Manifest values reach the view only after verification, so the order must stay.
 */
#include "core/update_check.h"

#include <fmt/format.h>

#include "base/context.h"
#include "base/time.h"
#include "build_settings.h"
#include "core/release_key.h"
#include "releaseupdate/manifest.h"
#include "releaseupdate/url_host.h"
#include "releaseupdate/verify.h"
#include "releaseupdate/version.h"
#include "service/endpoints.h"
#include "service/http_client.h"

namespace ardvale::core {

updateSettings buildUpdateSettings() {
  updateSettings settings;
  settings.key = releaseKey();
  settings.trustedHost = build::kUpdateHost;
  // Without a configured update host, the service origin's host is used; if that origin does not
  // parse, the host stays empty.
  if (settings.trustedHost.empty()) {
    auto origin = releaseupdate::parseURLHost(build::kServiceOrigin);
    if (origin) settings.trustedHost = origin->host;
  }
  settings.currentVersion = build::kVersion;
  return settings;
}

UpdateCheckResult checkForUpdateWith(const Context& ctx, std::string_view base,
                                     const updateSettings& settings) {
  UpdateCheckResult result;
  result.view.Current = settings.currentVersion;
  result.view.Latest = settings.currentVersion;
  // Sets only the error: on every failure path the view still has Latest equal to Current and no
  // download address.
  auto failed = [&](Error err) {
    result.error = std::move(err);
    return result;
  };
  // Tested before the client exists, so a build without a key sends no request.
  if (settings.key.empty()) {
    return failed(Error::New("this preview build has no release verification key"));
  }

  service::HttpClient client(settings.timeout);
  service::HttpRequest request;
  request.method = "GET";
  request.url = service::joinURL(base, service::endpoints::updateManifest.path);
  request.replyLimit = releaseupdate::kManifestLimit;
  request.followRedirects = true;
  auto reply = client.send(ctx, request);
  if (!reply) return failed(reply.error());
  // Any other status fails, even another success such as 204.
  if (reply->status != 200) {
    return failed(Error::New(fmt::format("update service returned HTTP {}", reply->status)));
  }

  auto manifest = releaseupdate::parseManifest(reply->body);
  if (!manifest) return failed(wrap("invalid update manifest", manifest.error()));
  if (Error err = releaseupdate::Verify(manifest->Version, manifest->URL, manifest->SHA256,
                                        manifest->Signature, settings.key, settings.trustedHost)) {
    return failed(err);
  }

  // Latest takes the verified version whatever the comparison gives; only a result of 1 offers an
  // update.
  result.view.Latest = manifest->Version;
  result.view.UpdateAvailable =
      releaseupdate::CompareVersion(manifest->Version, settings.currentVersion) == 1;
  result.view.DownloadURL = manifest->URL;
  result.view.CheckedAt = timefmt::utcSeconds(std::chrono::system_clock::now());
  return result;
}

UpdateCheckResult checkForUpdate(const Context& ctx, std::string_view base) {
  return checkForUpdateWith(ctx, base, buildUpdateSettings());
}

}  // namespace ardvale::core
