/*
 * Pins down how errors are compared and unwrapped. Identity, not text, decides whether one error
 * is another, and both the identity check and the typed payload lookup search through the wrapped
 * causes. An empty error stands for success.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace ardvale {
namespace {

struct StatusPayload {
  int status;
};

TEST(Error, WrapKeepsCauseReachable) {
  const Error sentinel = Error::New("Photon payload is encrypted");
  Error wrapped = wrap("adapter eth0", wrap("decode", sentinel));
  EXPECT_EQ(wrapped.message(), "adapter eth0: decode: Photon payload is encrypted");
  EXPECT_TRUE(errors::is(wrapped, sentinel));
  // Same text is not the same error.
  EXPECT_FALSE(errors::is(wrapped, Error::New("Photon payload is encrypted")));
  EXPECT_FALSE(errors::is(Error(), sentinel));
  EXPECT_FALSE(wrap("prefix", Error()));  // wrapping no error gives no error
}

TEST(Error, AsFindsTypedPayloadThroughWrapping) {
  Error refused = Error::WithPayload("upload refused", StatusPayload{503});
  // The 503 in this text is only wording; the lookup below gets its number from the payload of the
  // inner error.
  Error outer = Error::WithCause("market batch: upload refused (503)", refused);
  const StatusPayload* p = errors::as<StatusPayload>(outer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 503);
  EXPECT_EQ(errors::as<int>(outer), nullptr);
  EXPECT_EQ(errors::as<StatusPayload>(Error::New("plain")), nullptr);
}

}  // namespace
}  // namespace ardvale
