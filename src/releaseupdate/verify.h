// Checking an update manifest before anything in it is believed.
#pragma once

#include <string_view>

#include "base/error.h"

namespace ardvale::releaseupdate {

// Checks, in this order, the first failure ending it: the key text is Base64
// of 32 bytes; the signature is Base64 of 64 bytes; the url is https on
// `trustedHost` (any port); the version is above 0.0.0 and the digest is 64
// hexadecimal digits; the signature of signedMessage() verifies with the key.
Error Verify(std::string_view version, std::string_view url, std::string_view sha256,
             std::string_view signature, std::string_view keyText, std::string_view trustedHost);

}  // namespace ardvale::releaseupdate
