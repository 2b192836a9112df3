// Signs update manifests in tests with a fixed Ed25519 key: by default the
// secret key of RFC 8032's first test vector.
#pragma once

#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace ardvale::testing {

class ReleaseSigner {
 public:
  explicit ReleaseSigner(std::string_view seedHex =
                             "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60") {
    std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
    if (sodium_init() < 0 || seedHex.size() != seed.size() * 2 ||
        sodium_hex2bin(seed.data(), seed.size(), seedHex.data(), seedHex.size(), nullptr, nullptr,
                       nullptr) != 0) {
      throw std::runtime_error("bad test seed");
    }
    crypto_sign_seed_keypair(publicKey_.data(), secretKey_.data(), seed.data());
  }

  std::string publicKeyText() const { return crypto::base64Encode(publicKey_); }

  // Standard Base64 of the signature over exactly `message`.
  std::string sign(std::string_view message) const {
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         secretKey_.data());
    return crypto::base64Encode(signature);
  }

 private:
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey_{};
};

}  // namespace ardvale::testing
