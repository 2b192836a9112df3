/*
 * Checks how two version texts are compared and what a release must satisfy before Verify accepts
 * it. ReleaseSigner signs the text that signedMessage builds, and Verify gets that signature
 * together with the release's fields, a public key and the host to trust. A case usually alters
 * one input and expects one exact error text, so both the checks and their wording are fixed here.
 */
#include "releaseupdate/verify.h"

#include <gtest/gtest.h>

#include "releaseupdate/manifest.h"
#include "releaseupdate/release_signer.h"
#include "releaseupdate/version.h"

namespace ardvale::releaseupdate {
namespace {

using testing::ReleaseSigner;

TEST(CompareVersion, ReadsThreeNonNegativeNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // A result of 0 means either equal versions or a text that cannot be read, and the caller cannot
  // tell which. Unreadable texts are therefore set against 0.0.0: if "1.2" were read as 1.2.0, the
  // result would be 1. Parts compare as numbers, so 10 is above 9 although it sorts lower as text.
  // The largest part is 9223372036854775807, and one more makes the version unreadable.
  const Case cases[] = {
      {"1.10.0", "1.9.9", 1},
      {"1.9.9", "1.10.0", -1},
      {"v1.2.3", "1.2.3", 0},
      {"v1.2.4", "1.2.3", 1},
      {"2.0.0", "1.99.99", 1},
      {"0.64.0", "0.64.0", 0},
      {"+1.007.0", "1.7.0", 1 - 1},  // sign and leading zeros are accepted
      {"-0.0.1", "0.0.0", 1},        // minus zero is zero
      {"9223372036854775807.0.0", "1.0.0", 1},
      // Anything unreadable compares as equal to everything.
      {"1.2", "0.0.0", 0},
      {"1.2.3-beta", "0.0.0", 0},
      {"1.2.3.4", "0.0.0", 0},
      {"V1.2.3", "0.0.0", 0},  // only a lower-case v
      {"vv1.2.3", "0.0.0", 0},
      {"1..3", "0.0.0", 0},
      {"1.2.", "0.0.0", 0},
      {" 1.2.3", "0.0.0", 0},
      {"1.2.+", "0.0.0", 0},
      {"1.-1.0", "0.0.0", 0},
      {"9223372036854775808.0.0", "0.0.0", 0},  // past 64 bits
      {"", "0.0.0", 0},
      {"1.0.0", "x", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

// Together these describe a release that passes: the URL's host equals kHost, and the digest has
// 64 lower-case hexadecimal digits. A refusal below then comes from what its case changes.
constexpr const char* kURL = "https://ardvale.example/dl/companion/ardvale-companion-1.0.0.tar.gz";
constexpr const char* kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kHost = "ardvale.example";

TEST(Verify, TheRfcTestKeySignsTheManifestMessage) {
  ReleaseSigner signer;  // RFC 8032, section 7.1, test 1
  // Fixes the key pair to a published value. Without this check a wrong seed would go unnoticed,
  // because signing and verifying would still agree with each other.
  EXPECT_EQ(signer.publicKeyText(), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  std::string message = signedMessage("1.0.0", kURL, kDigest);
  EXPECT_EQ(message, std::string("1.0.0\n") + kURL + "\n" + kDigest);
  EXPECT_TRUE(
      Verify("1.0.0", kURL, kDigest, signer.sign(message), signer.publicKeyText(), kHost).ok());
}

// Each case signs its own version, url and lower-cased digest with the RFC
// key unless it gives a signature text; the key is the RFC key unless given.
TEST(Verify, ChecksInOrderWithTheirTexts) {
  // Members left out of a case keep these defaults. Designated initialisers must follow the order
  // of declaration, so a new member has to be placed where the cases name it.
  struct Case {
    const char* name;
    std::string version = "1.0.0";
    std::string url = kURL;
    std::string sha256 = kDigest;
    // An optional keeps "not given" apart from "given as empty": nullopt asks for a matching
    // signature, while an empty text goes to Verify as it is and must be refused. The key works
    // the same way.
    std::optional<std::string> signature = std::nullopt;
    std::optional<std::string> key = std::nullopt;
    std::string trustedHost = kHost;
    std::string want;  // "" for success
  };
  // A second seed gives a well-formed public key that did not make the signatures. It passes the
  // check of the key's form and fails only when the signature is verified.
  ReleaseSigner other("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  // Valid for version 1.0.0 only. The case that sends it with 1.0.1 shows that the signature
  // covers the version.
  std::string goodSignature = ReleaseSigner().sign(signedMessage("1.0.0", kURL, kDigest));
  // The same digest as kDigest in capitals. It is accepted when the lower-case form was signed and
  // refused when the capitals themselves were.
  std::string upper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  const Case cases[] = {
      {.name = "valid", .want = ""},
      {.name = "key not Base64", .key = "not base64!", .want = "invalid release verification key"},
      {.name = "key of 31 bytes",
       .key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",
       .want = "invalid release verification key"},
      {.name = "key unpadded",
       .key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo",
       .want = "invalid release verification key"},
      {.name = "empty key", .key = "", .want = "invalid release verification key"},
      {.name = "key checked before all else",
       .version = "1.2",
       .url = "http://elsewhere.example/",
       .signature = "??",
       .key = "",
       .want = "invalid release verification key"},
      {.name = "signature not Base64", .signature = "%%%", .want = "invalid update signature"},
      {.name = "signature of 48 bytes",
       .signature = std::string(64, 'A'),
       .want = "invalid update signature"},
      {.name = "signature before url",
       .url = "http://elsewhere.example/",
       .signature = "",
       .want = "invalid update signature"},
      {.name = "trusted host with a port",
       .url = "https://ardvale.example:8443/dl/x.tar.gz",
       .want = ""},
      {.name = "host in another case", .url = "HTTPS://Ardvale.EXAMPLE/dl/x", .want = ""},
      {.name = "trusted host given in another case", .trustedHost = "ARDVALE.example", .want = ""},
      {.name = "another label in front",
       .url = "https://cdn.ardvale.example/dl/x",
       .want = "update URL is not trusted"},
      {.name = "another host",
       .url = "https://elsewhere.example/",
       .want = "update URL is not trusted"},
      {.name = "suffix of another host",
       .url = "https://ardvale.example.evil.test/",
       .want = "update URL is not trusted"},
      {.name = "plain http",
       .url = "http://ardvale.example/dl/x",
       .want = "update URL is not trusted"},
      {.name = "user info in front of another host",
       .url = "https://ardvale.example@evil.test/",
       .want = "update URL is not trusted"},
      {.name = "backslash a browser reads as a slash",
       .url = "https://evil.test\\@ardvale.example/",
       .want = "update URL is not trusted"},
      {.name = "no authority",
       .url = "https:ardvale.example/x",
       .want = "update URL is not trusted"},
      {.name = "port not a number",
       .url = "https://ardvale.example:https/",
       .want = "update URL is not trusted"},
      {.name = "empty url", .url = "", .want = "update URL is not trusted"},
      {.name = "no trusted host", .trustedHost = "", .want = "update URL is not trusted"},
      {.name = "two-part version", .version = "1.2", .want = "update manifest fields are invalid"},
      {.name = "version with a suffix",
       .version = "1.2.3-beta",
       .want = "update manifest fields are invalid"},
      {.name = "version 0.0.0", .version = "0.0.0", .want = "update manifest fields are invalid"},
      {.name = "version with v", .version = "v1.0.0", .want = ""},
      {.name = "digest of 63 digits",
       .sha256 = std::string(kDigest).substr(1),
       .want = "update manifest fields are invalid"},
      {.name = "digest not hexadecimal",
       .sha256 = "g" + std::string(kDigest).substr(1),
       .want = "update manifest fields are invalid"},
      {.name = "upper-case digest, lower-case signed", .sha256 = upper, .want = ""},
      {.name = "upper-case digest signed as written",
       .sha256 = upper,
       .signature = ReleaseSigner().sign("1.0.0\n" + std::string(kURL) + "\n" + upper),
       .want = "update signature did not verify"},
      {.name = "signature of another release",
       .version = "1.0.1",
       .signature = goodSignature,
       .want = "update signature did not verify"},
      {.name = "another key",
       .key = other.publicKeyText(),
       .want = "update signature did not verify"},
  };
  for (const auto& c : cases) {
    // The fallback signature is computed for every case and dropped where the case brings its own.
    // It covers the case's own fields, so a changed URL or version is not refused for a signature
    // that does not match.
    std::string signature =
        c.signature.value_or(ReleaseSigner().sign(signedMessage(c.version, c.url, c.sha256)));
    std::string key = c.key.value_or(ReleaseSigner().publicKeyText());
    Error err = Verify(c.version, c.url, c.sha256, signature, key, c.trustedHost);
    // Success has an empty message, so this one comparison covers accepted and refused cases
    // alike.
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace ardvale::releaseupdate
