// Windows: the token's bytes are sealed with DPAPI for the signed-in user
// (CryptProtectData without description, entropy, prompt or flags), so that
// only the same Windows account can open them.
#include <windows.h>
#include <dpapi.h>

#include "platform/token_protection.h"
#include "platform/windows_helpers_win.h"

namespace ardvale::platform {
namespace {

DATA_BLOB blobOf(const std::uint8_t* data, std::size_t size) {
  DATA_BLOB blob{};
  blob.cbData = static_cast<DWORD>(size);
  blob.pbData = size ? const_cast<BYTE*>(data) : nullptr;
  return blob;
}

// Copies what DPAPI returned and releases its buffer.
crypto::Bytes takeBlob(DATA_BLOB& out) {
  crypto::Bytes bytes(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

}  // namespace

// DPAPI never asks the user anything and has no waits of its own.
void setKeyringWaits(const KeyringWaits&) {}
KeyringPromptWatch::KeyringPromptWatch(std::function<void(bool asking)> listener)
    : listener_(std::move(listener)), outer_(nullptr) {}
KeyringPromptWatch::~KeyringPromptWatch() = default;

// DPAPI keeps its keys with the Windows account: the program keeps none.
TokenKeyStore tokenKeyStore() { return TokenKeyStore::none; }

Result<crypto::Bytes> protectBytes(std::string_view secret) {
  DATA_BLOB in = blobOf(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    return fail(Error::New(win::systemMessage(GetLastError())));
  }
  return takeBlob(out);
}

Result<std::string> unprotectBytes(std::span<const std::uint8_t> blob) {
  DATA_BLOB in = blobOf(blob.data(), blob.size());
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    return fail(Error::New(win::systemMessage(GetLastError())));
  }
  crypto::Bytes bytes = takeBlob(out);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace ardvale::platform
