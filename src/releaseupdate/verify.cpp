/*
 * Decides whether a manifest's fields may be used. Verify decodes the key and signature, checks
 * the URL, version and digest, and last runs the Ed25519 check over the message signedMessage
 * builds from those same three fields. Nothing is kept between calls, and the first failing step
 * picks the error.
 */
#include "releaseupdate/verify.h"

#include <algorithm>
#include <cctype>

#include "base/crypto.h"
#include "releaseupdate/manifest.h"
#include "releaseupdate/url_host.h"
#include "releaseupdate/version.h"

namespace ardvale::releaseupdate {
namespace {

bool trustedURL(std::string_view url, std::string_view trustedHost) {
  auto parsed = parseURLHost(url);
  if (!parsed || parsed->scheme != "https") return false;
  // ranges::equal also needs equal lengths, so a host that merely begins or ends with the trusted
  // name does not match.
  return std::ranges::equal(parsed->host, trustedHost, [](unsigned char a, unsigned char b) {
    return a == std::tolower(b);  // the parsed host is lower case already
  });
}

bool isDigest(std::string_view sha256) {
  return sha256.size() == 64 &&
         std::ranges::all_of(sha256, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

Error Verify(std::string_view version, std::string_view url, std::string_view sha256,
             std::string_view signature, std::string_view keyText, std::string_view trustedHost) {
  auto key = crypto::base64Decode(keyText, true);
  if (!key || key->size() != crypto::kEd25519PublicKeyBytes) {
    return Error::New("invalid release verification key");
  }
  auto sig = crypto::base64Decode(signature, true);
  if (!sig || sig->size() != crypto::kEd25519SignatureBytes) {
    return Error::New("invalid update signature");
  }
  if (!trustedURL(url, trustedHost)) return Error::New("update URL is not trusted");
  // CompareVersion gives 0 for text it cannot read, so demanding 1 refuses unreadable versions
  // together with 0.0.0.
  if (CompareVersion(version, "0.0.0") != 1 || !isDigest(sha256)) {
    return Error::New("update manifest fields are invalid");
  }
  if (!crypto::ed25519Verify(*key, *sig, signedMessage(version, url, sha256))) {
    return Error::New("update signature did not verify");
  }
  return Error();
}

}  // namespace ardvale::releaseupdate
