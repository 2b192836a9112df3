// Protection of the account token at rest, for this user only.
//
// On Linux the token is sealed with libsodium's crypto_secretbox under a
// random 32-byte key that belongs to the user. The key is kept in the Secret
// Service keyring when one is reachable, otherwise in the owner-only file
// "token.key" in the program's configuration folder. A sealed blob is the
// 24-byte nonce followed by the ciphertext with its 16-byte tag.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace ardvale::platform {

enum class TokenKeyStore {
  none,     // no key exists yet
  keyring,  // the Secret Service keyring
  keyFile,  // the owner-only key file
};

// "none", "keyring" or "key file", for diagnostics.
const char* tokenKeyStoreName(TokenKeyStore store);

// Where the key lives now. Creates nothing.
TokenKeyStore tokenKeyStore();

// Seals `secret`, creating the user's key on first use.
Result<crypto::Bytes> protectBytes(std::string_view secret);

// Opens a blob made by protectBytes. Fails when the key is missing or the
// blob was not sealed with it or was altered.
Result<std::string> unprotectBytes(std::span<const std::uint8_t> blob);

}  // namespace ardvale::platform
