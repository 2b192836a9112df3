/*
 * Wraps libsodium calls so that callers see only spans, strings and optionals. Signature checks
 * and random bytes go through ensureInit first, which aborts the process if the library cannot
 * start; hashing and Base64 do not call it. Both SHA-256 routes, one-shot and incremental, end in
 * the same hex helper.
 */
#include "base/crypto.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

namespace ardvale::crypto {
namespace {

void ensureInit() {
  // The static runs sodium_init once, even with several threads; it returns 1 when already
  // initialised, hence >= 0.
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();  // no usable random source: nothing is safe to do
}

std::string encode(std::span<const std::uint8_t> data, int variant) {
  // The reported length counts the terminating NUL: 3 bytes give 5, and the resize below trims
  // that to 4 characters.
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Sha256 keeps this state in a raw 128-byte buffer so its header needs no libsodium; a larger
// state would overrun it.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);

crypto_hash_sha256_state* asState(unsigned char* p) {
  return reinterpret_cast<crypto_hash_sha256_state*>(p);
}

std::string hex(const unsigned char* digest, std::size_t n) {
  // sodium_bin2hex also writes a NUL, so a 32-byte digest needs 65 characters, and pop_back leaves
  // 64.
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), digest, n);
  out.pop_back();
  return out;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data) {
  return encode(data, sodium_base64_VARIANT_ORIGINAL);
}

std::string base64EncodeUnpadded(std::span<const std::uint8_t> data) {
  return encode(data, sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
}

std::optional<Bytes> base64Decode(std::string_view text, bool padded) {
  // The extra 3 bytes cover an unpadded tail: 6 characters decode to 4 bytes, while 6 / 4 * 3
  // alone gives 3.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  int variant = padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  // No ignored characters are passed, so whitespace is refused. Because `end` is requested,
  // libsodium reports success even when it stops early, and the pointer comparison rejects such
  // leftovers.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        variant) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string sha256Hex(std::span<const std::uint8_t> data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data.data(), data.size());
  return hex(digest, sizeof digest);
}

Sha256::Sha256() {
  crypto_hash_sha256_init(asState(state_));
}

void Sha256::update(std::span<const std::uint8_t> data) {
  crypto_hash_sha256_update(asState(state_), data.data(), data.size());
}

void Sha256::update(std::string_view data) {
  crypto_hash_sha256_update(asState(state_), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size());
}

// Call once, after the last update: finalising uses up the state, and nothing here initialises it
// again.
std::string Sha256::finishHex() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(asState(state_), digest);
  return hex(digest, sizeof digest);
}

bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                   std::string_view message) {
  static_assert(kEd25519PublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
  static_assert(kEd25519SignatureBytes == crypto_sign_BYTES);
  // libsodium receives bare pointers and reads fixed sizes, so shorter spans must be turned away
  // first.
  if (publicKey.size() != kEd25519PublicKeyBytes || signature.size() != kEd25519SignatureBytes) {
    return false;
  }
  ensureInit();
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), publicKey.data()) == 0;
}

Bytes randomBytes(std::size_t count) {
  ensureInit();
  Bytes out(count);
  randombytes_buf(out.data(), out.size());
  return out;
}

}  // namespace ardvale::crypto
