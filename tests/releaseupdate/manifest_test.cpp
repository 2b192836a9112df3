/*
 * Checks how the JSON text of an update manifest is read into text fields, and how the message
 * that a release signature covers is put together. parseManifest gives a manifest or an error, and
 * the tests compare the error texts because callers see them as they are. Reading stops at the end
 * of the first JSON value, which the size limit also refers to.
 */
#include "releaseupdate/manifest.h"

#include <gtest/gtest.h>

namespace ardvale::releaseupdate {
namespace {

TEST(Manifest, ReadsTheFirstValueAndIgnoresWhatFollows) {
  auto m = parseManifest(
      R"( {"version":"1.0.0","url":"https://a.example/x","sha256":"ab","signature":"c2ln"} )"
      "trailing bytes that are not JSON {");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "1.0.0");
  EXPECT_EQ(m->URL, "https://a.example/x");
  EXPECT_EQ(m->SHA256, "ab");
  EXPECT_EQ(m->Signature, "c2ln");

  auto partial = parseManifest(R"({"version":"2.0.0","url":null})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Version, "2.0.0");
  EXPECT_EQ(partial->URL, "");  // missing and null members stay empty
  EXPECT_EQ(partial->Signature, "");
}

TEST(Manifest, RefusesWhatIsNotAManifest) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Worked positions: {"version":"1.0.0", is 1 + 9 + 1 + 7 + 1 = 19 bytes long, the number in the
  // error for text that ends too soon. In the last case byte 18, counted from 1, is the closing
  // quote of the second text, which stands where a colon was due.
  const Case cases[] = {
      {R"({"version":"1.0.0","extra":"x"})", "unknown member \"extra\""},
      {R"({"version":1})", "member \"version\" is a JSON number, not a text"},
      {R"(["version"])", "the manifest is a JSON array, not an object"},
      {R"("text")", "the manifest is a JSON string, not an object"},
      {R"({"version":"1.0.0",)", "the JSON text does not end within the first 19 bytes"},
      {"", "the JSON text does not end within the first 0 bytes"},
      {R"({"version" "1.0.0"})", "JSON syntax error at byte 18"},
  };
  for (const auto& c : cases) {
    auto m = parseManifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.want) << c.text;
  }
}

TEST(Manifest, MustEndWithinTheFirst16384Bytes) {
  // Pads the URL so that the whole text has exactly the given size. Head and tail take 44 + 2
  // bytes, so 16384 needs 16338 letters; a size below 46 would wrap around in the unsigned
  // subtraction.
  auto manifestOfSize = [](std::size_t size) {
    std::string head = R"({"version":"1.0.0","url":"https://a.example/)";
    std::string tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  std::string fits = manifestOfSize(kManifestLimit);
  ASSERT_EQ(fits.size(), 16384u);
  // The limit applies to the closing brace, here byte 16384, and not to the text as a whole, which
  // is four bytes longer.
  EXPECT_TRUE(parseManifest(fits + "more"));

  std::string past = manifestOfSize(kManifestLimit + 1);
  auto m = parseManifest(past);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "the JSON text does not end within the first 16384 bytes");
}

TEST(Manifest, ErrorsDoNotRepeatTheReply) {
  // The long text appears as a bare value, as a member name and in a string broken by a control
  // byte. The name matters most, since a short unknown name such as "extra" is quoted in its
  // error.
  std::string secret = "av_" + std::string(500, 's');
  for (std::string text : {R"({"version": )" + secret, R"({")" + secret + R"(": "x"})",
                           R"({"url": ")" + secret + "\x01\"}"}) {
    auto m = parseManifest(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message().find("av_"), std::string::npos) << m.error().message();
    EXPECT_LT(m.error().message().size(), 100u);
  }
}

TEST(Manifest, SignedMessageLowersOnlyTheDigest) {
  // Version and URL keep their case, and no newline follows the digest. A signer that differs in
  // either signs another message.
  EXPECT_EQ(signedMessage("V1.0.0", "https://A.example/X", "ABcd"),
            "V1.0.0\nhttps://A.example/X\nabcd");
}

}  // namespace
}  // namespace ardvale::releaseupdate
