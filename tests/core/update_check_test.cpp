/*
 * Runs the update check over local HTTP and compares the view and the error text it returns. The
 * fixture starts a development service with its own signing key; a test changes the published
 * manifest or adds a fault through the admin endpoints, then calls checkForUpdateWith with
 * settings that carry the matching public key. Tests of the request itself use a bare TestServer,
 * which records what it was asked. The last test covers the JSON form of the view.
 */
#include "core/update_check.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/crypto.h"
#include "base/time.h"
#include "build_settings.h"
#include "dev_service.h"
#include "service/http_error.h"
#include "service/test_server.h"
#include "support/transport_codes.h"

namespace ardvale::core {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kVersion = "0.64.0";
constexpr const char* kHost = "ardvale.example";
constexpr const char* kReleaseURL = "https://ardvale.example/dl/companion/ardvale-companion.tar.gz";

// The development service publishing a manifest signed with a fresh key, and
// the settings of a build that carries that key.
class UpdateCheck : public ::testing::Test {
 protected:
  UpdateCheck() : service_(options()) {
    auto port = service_.start(0);
    // A fatal assertion cannot be used in a constructor, so a failed start throws, which fails the
    // test before its body runs.
    if (!port) throw std::runtime_error(port.error().message());
    admin_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
  }

  // kHost is not where the service listens: the trusted host applies to the download URL named in
  // the manifest, while the manifest itself comes from 127.0.0.1.
  updateSettings settings() const { return {service_.publicKey(), kHost, kVersion, 10s}; }
  std::string url() const { return service_.url(); }

  void release(const Json& members) { post("/admin/release", members); }
  void fault(Json members) {
    members["path"] = "/dl/companion/latest.json";
    post("/admin/faults", members);
  }
  Json requests() { return Json::parse(admin_->Get("/admin/requests")->body); }
  void post(const char* path, const Json& body = Json::object()) {
    auto res = admin_->Post(path, body.dump(), "application/json");
    // A failure here leaves this helper only; the calling test is marked as failed but runs on.
    ASSERT_TRUE(res && res->status == 204) << path;
  }

 private:
  // Static because it supplies the constructor argument of service_, before any member exists.
  static devservice::Options options() {
    devservice::Options o;
    o.signingKey = crypto::base64Encode(crypto::randomBytes(32));
    o.releaseVersion = kVersion;
    o.releaseURL = kReleaseURL;
    return o;
  }
  devservice::DevService service_;
  std::unique_ptr<httplib::Client> admin_;
};

// Every failure leaves the view at the program's version with nothing offered.
void expectFailureView(const VersionView& view) {
  EXPECT_EQ(view.Current, kVersion);
  EXPECT_EQ(view.Latest, kVersion);
  EXPECT_FALSE(view.UpdateAvailable);
  EXPECT_EQ(view.DownloadURL, "");
  EXPECT_EQ(view.CheckedAt, "");
  EXPECT_EQ(view.Error, "");
}

TEST_F(UpdateCheck, NewerEqualAndOlderReleases) {
  struct Case {
    const char* version;
    bool updateAvailable;
  };
  // The parts compare as numbers: 0.9.0 is older than 0.64.0 because 9 < 64, though as text it
  // would sort later. A leading v is accepted and stays in Latest.
  for (auto c :
       {Case{"0.65.0", true}, Case{"v1.0.0", true}, Case{"0.64.0", false}, Case{"0.9.0", false}}) {
    release({{"version", c.version}});
    // CheckedAt holds whole seconds, so it can lie just under a second before the real time: a
    // check at 05.7 s is stamped 05, which is still later than 04.7.
    auto before = std::chrono::system_clock::now() - 1s;
    auto result = checkForUpdateWith(Context::background(), url(), settings());
    ASSERT_TRUE(result.error.ok()) << c.version << ": " << result.error.message();
    EXPECT_EQ(result.view.Current, kVersion);
    EXPECT_EQ(result.view.Latest, c.version);
    EXPECT_EQ(result.view.UpdateAvailable, c.updateAvailable) << c.version;
    EXPECT_EQ(result.view.DownloadURL, kReleaseURL);
    EXPECT_EQ(result.view.Error, "");
    ASSERT_EQ(result.view.CheckedAt.size(), 20u) << result.view.CheckedAt;  // whole seconds, Z
    auto checkedAt = timefmt::parseRFC3339(result.view.CheckedAt);
    ASSERT_TRUE(checkedAt);
    EXPECT_GE(*checkedAt, before);
    EXPECT_LE(*checkedAt, std::chrono::system_clock::now());
  }
}

TEST_F(UpdateCheck, ShortManifestFollowedByOtherBytesAndAnUpperCaseDigest) {
  // The bytes after the JSON text are ignored rather than making the manifest invalid, and the hex
  // digest may be in capitals.
  release({{"version", "1.0.0"},
           {"sha256", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
           {"trailing", "\n<html>not json</html>"}});
  auto result = checkForUpdateWith(Context::background(), url(), settings());
  ASSERT_TRUE(result.error.ok()) << result.error.message();
  EXPECT_TRUE(result.view.UpdateAvailable);
}

TEST_F(UpdateCheck, FollowsARedirectToTheManifest) {
  release({{"version", "1.0.0"}});
  auto result = checkForUpdateWith(Context::background(), url() + "/moved/", settings());
  ASSERT_TRUE(result.error.ok()) << result.error.message();
  EXPECT_EQ(result.view.Latest, "1.0.0");
  // A multiset ignores order but keeps duplicates, so a second fetch of either path would fail the
  // test.
  std::multiset<std::string> paths;
  for (const auto& r : requests()) paths.insert(r["path"].get<std::string>());
  EXPECT_EQ(paths, (std::multiset<std::string>{"/moved/dl/companion/latest.json",
                                               "/dl/companion/latest.json"}));
}

TEST_F(UpdateCheck, TheManifestMustEndWithinTheFirst16384Bytes) {
  // The signed manifest as the service writes it, with a url long enough to
  // make the whole body `size` bytes.
  std::string frame = R"({"version":"1.0.0","url":"","sha256":"","signature":""})";
  // The frame is 55 bytes, the hex digest adds 64, the base64 of a 64-byte signature 88, and the
  // URL prefix 24. For a body of 16384 that leaves 16384 - 231 = 16153 letters of filler. A size
  // under 231 would wrap around, as the subtraction is unsigned.
  auto urlForBodyOf = [&](std::size_t size) {
    std::string prefix = "https://ardvale.example/";
    return prefix + std::string(size - frame.size() - 64 - 88 - prefix.size(), 'a');
  };
  auto releaseOfSize = [&](std::size_t size) {
    release({{"version", "1.0.0"}, {"url", urlForBodyOf(size)}});
  };
  // Here the closing brace is the last byte allowed. With one byte more, as in the next step, it
  // falls outside.
  releaseOfSize(16384);
  auto fits = checkForUpdateWith(Context::background(), url(), settings());
  EXPECT_TRUE(fits.error.ok()) << fits.error.message();
  EXPECT_EQ(fits.view.DownloadURL, urlForBodyOf(16384));

  releaseOfSize(16385);
  auto past = checkForUpdateWith(Context::background(), url(), settings());
  EXPECT_EQ(past.error.message(),
            "invalid update manifest: the JSON text does not end within the first 16384 bytes");
  expectFailureView(past.view);
}

TEST_F(UpdateCheck, EachFailureHasItsText) {
  struct Case {
    const char* name;
    Json release;     // changes to the published manifest
    Json fault;       // a fault on the manifest's path
    std::string key;  // the build's key, when not the service's
    std::string want;
  };
  // Both have the right length, so they pass the checks of form and fail only when the signature
  // is verified. "abc" and the bad key are refused for their form, with other texts.
  std::string otherKey = crypto::base64Encode(crypto::randomBytes(32));
  std::string otherSignature = crypto::base64Encode(crypto::randomBytes(64));
  // An empty {} makes a null Json, which the loop reads as no change or no fault. Braces around
  // name and value pairs make objects.
  const Case cases[] = {
      {"not found", {}, {{"status", 404}}, "", "update service returned HTTP 404"},
      {"server error", {}, {{"status", 503}}, "", "update service returned HTTP 503"},
      {"unknown member",
       {{"extra", {{"channel", "beta"}}}},
       {},
       "",
       "invalid update manifest: unknown member \"channel\""},
      {"oversized body",
       {},
       {{"status", 200}, {"body_bytes", 20000}},
       "",
       "invalid update manifest: the JSON text does not end within the first 16384 bytes"},
      {"bad key", {}, {}, "c2hvcnQ=", "invalid release verification key"},
      {"malformed signature", {{"signature", "abc"}}, {}, "", "invalid update signature"},
      {"another host",
       {{"url", "https://downloads.example/x"}},
       {},
       "",
       "update URL is not trusted"},
      {"plain http", {{"url", "http://ardvale.example/x"}}, {}, "", "update URL is not trusted"},
      {"two-part version", {{"version", "1.2"}}, {}, "", "update manifest fields are invalid"},
      {"short digest", {{"sha256", "abcd"}}, {}, "", "update manifest fields are invalid"},
      {"wrong signature",
       {{"signature", otherSignature}},
       {},
       "",
       "update signature did not verify"},
      {"another key", {}, {}, otherKey, "update signature did not verify"},
  };
  for (const auto& c : cases) {
    release(c.release.is_null() ? Json::object() : c.release);
    if (!c.fault.is_null()) fault(c.fault);
    auto s = settings();
    if (!c.key.empty()) s.key = c.key;
    auto result = checkForUpdateWith(Context::background(), url(), s);
    EXPECT_EQ(result.error.message(), c.want) << c.name;
    expectFailureView(result.view);
    // Undoes this case's fault and manifest changes, which could otherwise decide the next case.
    post("/admin/reset");
  }
}

TEST_F(UpdateCheck, TransportFailuresKeepTheClientsText) {
  auto result = checkForUpdateWith(
      Context::background(), "http://127.0.0.1:" + std::to_string(ardvale::testing::closedPort()),
      settings());
  ASSERT_FALSE(result.error.ok());
  const auto* transport = errors::as<service::TransportError>(result.error);
  ASSERT_NE(transport, nullptr) << result.error.message();
  EXPECT_EQ(transport->code, test::refusedConnectionCode());
  EXPECT_TRUE(result.error.message().starts_with("GET \"http://127.0.0.1:"))
      << result.error.message();
  expectFailureView(result.view);
}

TEST_F(UpdateCheck, ASilentServerEndsWithTheTimeOut) {
  // One second longer than the 10 s in settings(), so the client gives up first. The lower bound
  // of 9 s below leaves room for timer slack; the test takes about ten seconds to run.
  fault({{"delay_ms", 11000}});
  auto start = std::chrono::steady_clock::now();
  auto result = checkForUpdateWith(Context::background(), url(), settings());
  auto took = std::chrono::steady_clock::now() - start;
  const auto* transport = errors::as<service::TransportError>(result.error);
  ASSERT_NE(transport, nullptr) << result.error.message();
  EXPECT_EQ(transport->code, test::timedOutCode()) << result.error.message();
  EXPECT_GE(took, 9s);  // it waited for the time-out, not for some other failure
  expectFailureView(result.view);
}

// One GET of exactly one "/" before "dl", with no credentials or extra headers.
TEST(UpdateCheckRequest, OneSlashAndNoCredentials) {
  // The 404 ends each check after its one request, before any signature matters, so the random key
  // in the settings needs only a valid form.
  ardvale::testing::TestServer server([](const auto&, auto& res) { res.status = 404; });
  updateSettings s{crypto::base64Encode(crypto::randomBytes(32)), kHost, kVersion, 10s};
  for (std::string suffix : {"", "/", "///"}) {
    auto result = checkForUpdateWith(Context::background(), server.url() + suffix, s);
    EXPECT_EQ(result.error.message(), "update service returned HTTP 404");
  }
  auto seen = server.seen();
  // One request per call: no retry, and no redirect to tidy up the slashes.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& req : seen) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/dl/companion/latest.json");
    EXPECT_FALSE(req.has("Authorization"));
    EXPECT_FALSE(req.has("Cookie"));
    EXPECT_FALSE(req.has("Accept"));
  }
}

TEST(UpdateCheckRequest, APreviewBuildAsksNothing) {
  if (std::string(build::kReleaseKey) != "") GTEST_SKIP() << "this build carries a release key";
  // This server would answer if asked; its empty list at the end shows that the refusal comes
  // before any request.
  ardvale::testing::TestServer server([](const auto&, auto& res) { res.status = 200; });
  auto result = checkForUpdate(Context::background(), server.url());
  EXPECT_EQ(result.error.message(), "this preview build has no release verification key");
  EXPECT_EQ(result.view.Current, build::kVersion);
  EXPECT_EQ(result.view.Latest, build::kVersion);
  EXPECT_FALSE(result.view.UpdateAvailable);
  EXPECT_TRUE(server.seen().empty());
}

TEST(UpdateCheckRequest, TheBuildTrustsTheServiceHostWhenNoUpdateHostIsSet) {
  auto s = buildUpdateSettings();
  EXPECT_EQ(s.currentVersion, build::kVersion);
  EXPECT_EQ(s.timeout, 10s);
  if (std::string(build::kUpdateHost).empty()) {
    EXPECT_EQ(std::string(build::kServiceOrigin), "https://" + s.trustedHost);
  } else {
    EXPECT_EQ(s.trustedHost, build::kUpdateHost);
  }
}

TEST(VersionViewJson, MembersInOrder) {
  VersionView v{"0.64.0",
                "1.0.0",
                true,
                "https://a.example/x?a=1&b=2",
                "2026-01-02T03:04:05Z",
                "update service returned HTTP 404"};
  json::Writer w;
  writeJson(w, v);
  EXPECT_EQ(
      w.take(),
      R"({"current":"0.64.0","latest":"1.0.0","updateAvailable":true,)"
      R"("downloadUrl":"https://a.example/x?a=1\u0026b=2","checkedAt":"2026-01-02T03:04:05Z",)"
      R"("error":"update service returned HTTP 404","canCheck":true})");
}

}  // namespace
}  // namespace ardvale::core
