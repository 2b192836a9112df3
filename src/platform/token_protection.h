// Protection of the account token at rest, for this user only.
//
// On Linux the token is sealed with libsodium's crypto_secretbox under a
// random 32-byte key that belongs to the user. The key is kept in the Secret
// Service keyring when the desktop session has a bus, otherwise in the
// owner-only file "token.key" in the program's configuration folder. A sealed
// blob is the 24-byte nonce followed by the ciphertext with its 16-byte tag.
//
// A keyring that fails to answer is never taken for one without a key: a key
// made elsewhere meanwhile would leave the saved token unreadable. Its calls
// end with an error instead, after the waits below.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// A program started at sign-in can be faster than the desktop's keyring: a
// keyring call that fails (no Secret Service on the bus yet, a D-Bus error)
// is made again, after a short pause, for this long before the keyring counts
// as unreachable.
inline constexpr std::chrono::milliseconds kKeyringReadyWait{5000};
inline constexpr std::chrono::milliseconds kKeyringRetryPause{250};
// How long one keyring call may wait while the desktop asks the user to
// unlock the keyring (or to make a first one).
inline constexpr std::chrono::milliseconds kKeyringPromptWait{60000};

struct KeyringWaits {
  std::chrono::milliseconds ready = kKeyringReadyWait;
  std::chrono::milliseconds retryPause = kKeyringRetryPause;
  std::chrono::milliseconds prompt = kKeyringPromptWait;
};

// The waits of later keyring calls in this process; tests shorten them.
void setKeyringWaits(const KeyringWaits& waits);

// While one lives, keyring calls made on its thread tell `listener` when the
// desktop's keyring starts asking the user (true) and when that ends (false),
// on that thread.
class KeyringPromptWatch {
 public:
  explicit KeyringPromptWatch(std::function<void(bool asking)> listener);
  ~KeyringPromptWatch();
  KeyringPromptWatch(const KeyringPromptWatch&) = delete;
  KeyringPromptWatch& operator=(const KeyringPromptWatch&) = delete;

 private:
  std::function<void(bool asking)> listener_;
  const std::function<void(bool asking)>* outer_;
};

// "none", "keyring" or "key file", for diagnostics.
const char* tokenKeyStoreName(TokenKeyStore store);

// Where the key lives now ("none" also when the keyring cannot tell).
// Creates nothing.
TokenKeyStore tokenKeyStore();

// Seals `secret`, creating the user's key on first use: in the keyring when
// the session has a bus, else in the key file. Fails when the keyring cannot
// be reached or is not unlocked within the waits.
Result<crypto::Bytes> protectBytes(std::string_view secret);

// Opens a blob made by protectBytes. Fails when the key is missing, when the
// keyring that may hold it cannot be reached or stays locked, or when the
// blob was not sealed with it or was altered.
Result<std::string> unprotectBytes(std::span<const std::uint8_t> blob);

}  // namespace ardvale::platform
