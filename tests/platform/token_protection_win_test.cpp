// DPAPI as the Windows build uses it for the account token.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/token_protection.h"

namespace ardvale::platform {
namespace {

TEST(TokenProtectionWindows, SealsForThisUserAndReadsBack) {
  const std::string secret = "av_token-for-dpapi";
  auto blob = protectBytes(secret).value();
  EXPECT_EQ(std::search(blob.begin(), blob.end(), secret.begin(), secret.end()), blob.end())
      << "the token is in the blob in the clear";
  EXPECT_EQ(unprotectBytes(blob).value(), secret);
  EXPECT_NE(protectBytes(secret).value(), blob) << "each seal is salted";
  EXPECT_EQ(tokenKeyStore(), TokenKeyStore::none) << "DPAPI keeps no key of the program's";
}

TEST(TokenProtectionWindows, RefusesAlteredAndForeignBlobs) {
  auto blob = protectBytes("av_token-for-dpapi").value();
  // Real Windows checks the whole blob. Wine checks the encrypted data and
  // its signature, which end the blob, and skips some header fields: only
  // what both refuse is asserted here.
  const std::size_t tail = 64;
  ASSERT_GT(blob.size(), tail);
  for (std::size_t i = blob.size() - tail; i < blob.size(); ++i) {
    auto changed = blob;
    changed[i] ^= 0x01;
    EXPECT_FALSE(unprotectBytes(changed)) << "a change of byte " << i << " was accepted";
  }
  for (std::size_t keep : {std::size_t{0}, std::size_t{20}, blob.size() - 1}) {
    EXPECT_FALSE(unprotectBytes(std::span(blob).first(keep))) << "cut to " << keep << " bytes";
  }
  const crypto::Bytes foreign(blob.size(), 0x5a);
  EXPECT_FALSE(unprotectBytes(foreign));
}

}  // namespace
}  // namespace ardvale::platform
