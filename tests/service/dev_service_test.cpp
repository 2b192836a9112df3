// The program's service client against the dev-service program, run as a
// separate process the way developers and scripts run it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "service/device_link.h"
#include "service/http_error.h"
#include "service/market_upload.h"

extern char** environ;

namespace ardvale::service {
namespace {

using namespace std::chrono_literals;

class DevServiceProcess {
 public:
  explicit DevServiceProcess(std::vector<std::string> args) {
    args.insert(args.begin(), DEV_SERVICE_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    if (posix_spawn(&pid_, DEV_SERVICE_PATH, &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("spawn dev-service");
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    stdout_ = fdopen(out[0], "r");
    char line[512];
    while (std::fgets(line, sizeof line, stdout_)) {
      std::string_view text(line);
      if (text.starts_with("release verification key ")) {
        publicKey_ = std::string(text.substr(25, text.find('\n') - 25));
      }
      if (text.starts_with("listening on ")) {
        url_ = std::string(text.substr(13, text.find('\n') - 13));
        break;
      }
    }
    if (url_.empty()) throw std::runtime_error("dev-service did not start");
  }
  ~DevServiceProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::fclose(stdout_);
  }

  const std::string& url() const { return url_; }
  const std::string& publicKey() const { return publicKey_; }

  nlohmann::json adminGet(const std::string& path) const {
    auto res = client().Get(path);
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  }
  int adminPost(const std::string& path, const std::string& body) const {
    auto res = client().Post(path, body, "application/json");
    return res ? res->status : 0;
  }
  httplib::Client client() const { return httplib::Client(url_); }

 private:
  pid_t pid_ = 0;
  FILE* stdout_ = nullptr;
  std::string url_;
  std::string publicKey_;
};

config::Config linkedConfig(const std::string& url, const std::string& token) {
  config::Config cfg;
  cfg.BaseURL = url;
  cfg.Token = token;
  cfg.Region = "west";
  return cfg;
}

std::string linkWithAutoApproval(const DevServiceProcess& dev) {
  auto code = RequestDeviceCodeContext(Context::background(), dev.url() + "/", "test pc");
  EXPECT_TRUE(code) << (code ? "" : code.error().message());
  if (!code) return "";
  EXPECT_EQ(code->VerificationURI, dev.url() + "/device");
  EXPECT_EQ(code->ExpiresIn, 600);
  auto poll = PollForTokenOnce(dev.url(), code->DeviceCode);
  EXPECT_EQ(poll.Result, "approved") << poll.Err.message();
  EXPECT_TRUE(poll.Token.starts_with("av_"));
  return poll.Token;
}

TEST(DevService, LinkHeartbeatAndUpload) {
  DevServiceProcess dev({"--port", "0", "--auto-approve"});
  std::string token = linkWithAutoApproval(dev);
  config::Config cfg = linkedConfig(dev.url(), token);

  EXPECT_FALSE(sendHeartbeat(cfg, "ready"));
  auto sent = uploadMarketBatchContext(Context::background(), cfg, "b-1",
                                       std::chrono::system_clock::time_point(1700000000s),
                                       {R"({"Id":1})", R"({"Id":2})", "[3]"});
  ASSERT_FALSE(sent.Err) << sent.Err.message();
  EXPECT_EQ(sent.Reply.Applied, 2);
  EXPECT_EQ(sent.Reply.Quarantined, 1);

  EXPECT_EQ(dev.adminGet("/admin/heartbeats"),
            nlohmann::json::parse(R"([{"client_version":"0.64.0","state":"ready"}])"));
  // Each market body is kept as it arrived, and parsed beside it.
  const std::string sentBody =
      R"({"batch_id":"b-1","client_version":"0.64.0","region":"west",)"
      R"("captured_at":"2023-11-14T22:13:20Z","orders":[{"Id":1},{"Id":2},[3]]})";
  auto market = dev.adminGet("/admin/market");
  ASSERT_EQ(market.size(), 1u);
  EXPECT_EQ(market[0]["raw"], sentBody);
  EXPECT_EQ(market[0]["body"], nlohmann::json::parse(sentBody));

  // An unknown token is refused and nothing is taken in.
  auto refused =
      uploadMarketBatchContext(Context::background(), linkedConfig(dev.url(), "av_nobody"), "b-2",
                               std::chrono::system_clock::now(), {});
  const auto* refusal = errors::as<HTTPError>(refused.Err);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->Status, 401);
  EXPECT_EQ(dev.adminGet("/admin/market").size(), 1u);
  EXPECT_EQ(dev.adminPost("/admin/reset", ""), 204);
  EXPECT_TRUE(dev.adminGet("/admin/market").empty());
}

TEST(DevService, ApprovalAndDenialThroughTheVerificationPage) {
  DevServiceProcess dev({"--port", "0"});
  auto approveWith = [&](const std::string& decision) {
    auto code = RequestDeviceCodeContext(Context::background(), dev.url(), "pc");
    EXPECT_TRUE(code);
    EXPECT_EQ(PollForTokenOnce(dev.url(), code->DeviceCode).Result, "pending");
    auto page = dev.client().Get("/device?code=" + code->UserCode);
    EXPECT_NE(page->body.find("Approve"), std::string::npos);
    auto form =
        dev.client().Post("/device/approve", "code=" + code->UserCode + "&decision=" + decision,
                          "application/x-www-form-urlencoded");
    EXPECT_EQ(form->status, 303);
    return PollForTokenOnce(dev.url(), code->DeviceCode);
  };
  auto approved = approveWith("approve");
  EXPECT_EQ(approved.Result, "approved");
  EXPECT_FALSE(sendHeartbeat(linkedConfig(dev.url(), approved.Token), "scanning"));
  EXPECT_EQ(approveWith("deny").Result, "denied");
}

TEST(DevService, InjectedFaultsApplyInOrder) {
  DevServiceProcess dev({"--port", "0", "--auto-approve"});
  config::Config cfg = linkedConfig(dev.url(), linkWithAutoApproval(dev));
  auto upload = [&](const Context& ctx) {
    return uploadMarketBatchContext(ctx, cfg, "b", std::chrono::system_clock::now(), {"{}"});
  };
  ASSERT_EQ(
      dev.adminPost("/admin/faults",
                    R"({"path":"/client/v2/market","status":503,"retry_after":"120","count":2})"),
      204);
  ASSERT_EQ(
      dev.adminPost("/admin/faults",
                    R"({"path":"/client/v2/market","status":200,"body_bytes":70000,"count":1})"),
      204);
  ASSERT_EQ(dev.adminPost("/admin/faults", R"({"path":"/client/v2/market","drop":true,"count":1})"),
            204);
  ASSERT_EQ(
      dev.adminPost("/admin/faults", R"({"path":"/client/v2/market","delay_ms":2000,"count":1})"),
      204);

  for (int i = 0; i < 2; ++i) {
    auto r = upload(Context::background());
    const auto* refusal = errors::as<HTTPError>(r.Err);
    ASSERT_NE(refusal, nullptr) << r.Err.message();
    EXPECT_EQ(refusal->Status, 503);
    EXPECT_EQ(refusal->RetryAfter, 120s);
    EXPECT_EQ(refusal->Message, "injected fault");
  }
  EXPECT_TRUE(upload(Context::background()).Err.message().starts_with("bad server reply: "));
  // A reply cut off after its headers arrived: a 200 whose body is not JSON.
  auto dropped = upload(Context::background());
  EXPECT_TRUE(dropped.Err.message().starts_with("bad server reply: ")) << dropped.Err.message();
  EXPECT_EQ(errors::as<TransportError>(dropped.Err), nullptr);
  auto slow = upload(Context::background().withTimeout(300ms));
  EXPECT_NE(errors::as<TransportError>(slow.Err), nullptr) << slow.Err.message();
  EXPECT_FALSE(upload(Context::background()).Err);  // faults used up

  ASSERT_EQ(dev.adminPost("/admin/faults", R"({"path":"/client/v2/heartbeat","status":500})"), 204);
  EXPECT_EQ(sendHeartbeat(cfg, "ready").message(), "heartbeat returned HTTP 500");
  EXPECT_EQ(sendHeartbeat(cfg, "ready").message(), "heartbeat returned HTTP 500");  // until cleared
  EXPECT_EQ(dev.client().Delete("/admin/faults")->status, 204);
  EXPECT_FALSE(sendHeartbeat(cfg, "ready"));
  EXPECT_EQ(dev.adminPost("/admin/faults", R"({"status":500})"), 400);
}

// Both device-link calls read a reply cut off after its headers as a bad
// reply, not as a lost connection.
TEST(DevService, DeviceLinkRepliesCutOffAreBadReplies) {
  DevServiceProcess dev({"--port", "0", "--auto-approve"});
  auto code = RequestDeviceCodeContext(Context::background(), dev.url(), "pc");
  ASSERT_TRUE(code) << code.error().message();
  ASSERT_EQ(dev.adminPost("/admin/faults", R"({"path":"/device/code","drop":true,"count":1})"),
            204);
  ASSERT_EQ(dev.adminPost("/admin/faults", R"({"path":"/device/token","drop":true,"count":1})"),
            204);

  auto cutCode = RequestDeviceCodeContext(Context::background(), dev.url(), "pc");
  ASSERT_FALSE(cutCode);
  EXPECT_TRUE(cutCode.error().message().starts_with("bad server reply: "))
      << cutCode.error().message();
  EXPECT_EQ(errors::as<TransportError>(cutCode.error()), nullptr);

  auto cutPoll = PollForTokenOnce(dev.url(), code->DeviceCode);
  EXPECT_EQ(cutPoll.Result, "error");
  EXPECT_TRUE(cutPoll.Err.message().starts_with("bad server reply: ")) << cutPoll.Err.message();
  EXPECT_EQ(errors::as<TransportError>(cutPoll.Err), nullptr);

  EXPECT_EQ(PollForTokenOnce(dev.url(), code->DeviceCode).Result, "approved");
}

TEST(DevService, SignsTheUpdateManifest) {
  // The seed of RFC 8032's first test vector, and its public key.
  DevServiceProcess dev({"--signing-key", "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=",
                         "--release-version", "0.65.0", "--release-sha256", std::string(64, 'A')});
  EXPECT_EQ(dev.publicKey(), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  auto res = dev.client().Get("/dl/companion/latest.json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  auto manifest = nlohmann::json::parse(res->body);
  EXPECT_EQ(manifest["version"], "0.65.0");
  std::string message =
      "0.65.0\n" + manifest["url"].get<std::string>() + "\n" + std::string(64, 'a');
  auto signature = crypto::base64Decode(manifest["signature"].get<std::string>(), true);
  auto key = crypto::base64Decode(dev.publicKey(), true);
  ASSERT_TRUE(signature && key);
  ASSERT_EQ(signature->size(), 64u);
  EXPECT_EQ(crypto_sign_verify_detached(signature->data(),
                                        reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), key->data()),
            0);

  DevServiceProcess unsigned_({"--port", "0"});
  EXPECT_EQ(unsigned_.client().Get("/dl/companion/latest.json")->status, 404);
}

}  // namespace
}  // namespace ardvale::service
