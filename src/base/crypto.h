// Thin wrappers over libsodium for the primitives the program needs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ardvale::crypto {

using Bytes = std::vector<std::uint8_t>;

// Standard Base64 (RFC 4648) with '=' padding.
std::string base64Encode(std::span<const std::uint8_t> data);
// Standard Base64 without padding.
std::string base64EncodeUnpadded(std::span<const std::uint8_t> data);
// Decodes standard Base64; `padded` says whether '=' padding is required
// (true) or refused (false). nullopt for anything else.
std::optional<Bytes> base64Decode(std::string_view text, bool padded);

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::span<const std::uint8_t> data);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  std::string finishHex();

 private:
  alignas(64) unsigned char state_[128];
};

// Ed25519 sizes (RFC 8032).
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// True when `signature` is a valid plain Ed25519 signature (no pre-hashing,
// no context) of `message` by `publicKey`. Wrong sizes verify as false.
bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                   std::string_view message);

// Bytes from the operating system's cryptographic random source.
Bytes randomBytes(std::size_t count);

}  // namespace ardvale::crypto
