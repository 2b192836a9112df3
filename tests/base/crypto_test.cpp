#include "base/crypto.h"

#include <gtest/gtest.h>

namespace ardvale::crypto {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Crypto, Base64BothForms) {
  EXPECT_EQ(base64Encode(bytes("")), "");
  EXPECT_EQ(base64Encode(bytes("f")), "Zg==");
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
  h.update(bytes("bc"));
  EXPECT_EQ(h.finishHex(), sha256Hex(bytes("abc")));
  EXPECT_EQ(randomBytes(32).size(), 32u);
  EXPECT_NE(randomBytes(16), randomBytes(16));
}

}  // namespace
}  // namespace ardvale::crypto
