// The update manifest the service publishes for the newest release, and the
// exact bytes its signature covers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ardvale::releaseupdate {

// Only this much of the reply is read; the manifest must end within it.
inline constexpr std::size_t kManifestLimit = 16384;

struct Manifest {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::string Signature;  // standard Base64 of a 64-byte Ed25519 signature
};

// The first JSON value within the first kManifestLimit bytes of `text`, which
// must be an object whose members are all known and are texts (a missing
// member stays empty). Whatever follows the value is ignored. Error texts
// never quote the input at length.
Result<Manifest> parseManifest(std::string_view text);

// version LF url LF lower-case digest, no trailing line feed.
std::string signedMessage(std::string_view version, std::string_view url, std::string_view sha256);

}  // namespace ardvale::releaseupdate
