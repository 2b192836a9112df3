/*
 * Tests the encoding, hashing, random and signature helpers against fixed expected values, with
 * two local helpers turning text and hex into bytes. Refusals matter as much as matches here:
 * malformed Base64 yields no value, and a signature check fails if the key, message, signature or
 * a length is changed.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

namespace ardvale::crypto {
namespace {

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes fromHex(std::string_view hex) {
  Bytes out;
  // Takes two digits per byte, so "0aff" gives 10 and 255. The bound i + 1 drops an odd last digit
  // instead of reading a short pair.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Crypto, Base64BothForms) {
  EXPECT_EQ(base64Encode(bytes("")), "");
  EXPECT_EQ(base64Encode(bytes("f")), "Zg==");
  // Four bytes leave one over after the first group of three; it takes two characters, and "=="
  // fills the group.
  EXPECT_EQ(base64Encode(bytes("foob")), "Zm9vYg==");
  EXPECT_EQ(base64EncodeUnpadded(bytes("foob")), "Zm9vYg");
  EXPECT_EQ(base64Decode("Zm9vYg==", true), bytes("foob"));
  EXPECT_EQ(base64Decode("Zm9vYg", false), bytes("foob"));
  EXPECT_FALSE(base64Decode("Zm9vYg==", false));  // padding refused
  EXPECT_FALSE(base64Decode("Zm9v!g", false));
}

TEST(Crypto, Sha256KnownDigests) {
  EXPECT_EQ(sha256Hex(bytes("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update(std::string_view("a"));
  // Hashing "a" and then "bc" must equal hashing "abc" at once, so the split between updates
  // cannot affect the digest.
  h.update(bytes("bc"));
  EXPECT_EQ(h.finishHex(), sha256Hex(bytes("abc")));
  EXPECT_EQ(randomBytes(32).size(), 32u);
  EXPECT_NE(randomBytes(16), randomBytes(16));
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Crypto, Ed25519VerifiesTheRfcVectorsAndNothingElse) {
  Bytes key1 = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Bytes sig1 = fromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  Bytes key2 = fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  Bytes sig2 = fromHex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
      "1d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(ed25519Verify(key1, sig1, ""));
  EXPECT_TRUE(ed25519Verify(key2, sig2, "\x72"));
  EXPECT_FALSE(ed25519Verify(key1, sig1, "\x72"));  // another message
  EXPECT_FALSE(ed25519Verify(key2, sig1, ""));      // another key
  Bytes flipped = sig2;
  // One changed bit is enough to void the signature, while the key and message stay those that
  // verified above.
  flipped[10] ^= 1;
  EXPECT_FALSE(ed25519Verify(key2, flipped, "\x72"));
  EXPECT_FALSE(ed25519Verify(std::span(key1).first(31), sig1, ""));  // wrong sizes
  EXPECT_FALSE(ed25519Verify(key1, std::span(sig1).first(63), ""));
}

}  // namespace
}  // namespace ardvale::crypto
