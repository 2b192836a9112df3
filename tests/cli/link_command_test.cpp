/*
 * Runs the `link` and `logout` commands in-process and checks their exit codes, their printed text
 * and the configuration they leave behind. Most link tests talk over HTTP to a dev service on a
 * local port, while time is simulated: each wait the command asks for is recorded, moves a fake
 * clock and calls `onSleep`. That hook is where a test acts as the user in the browser, approving,
 * denying or interrupting between two polls. Exit code 0 means success, 1 a failed attempt and 2 a
 * usage error.
 */
#include "cli/link_command.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "core/status.h"
#include "dev_service.h"
#include "platform/test_config_home.h"
#include "service/test_server.h"
#include "support/dev_service_records.h"

namespace ardvale::cli {
namespace {

using namespace std::chrono_literals;
using ardvale::testing::TestConfigHome;

// A last line without a newline is kept, and empty text gives no lines, so callers must not take
// `back()` of it.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> all;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) all.push_back(line);
  return all;
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An isolated configuration home, the dev service on 127.0.0.1 and a clock
// that moves only when the link command sleeps. `onSleep` runs at every
// sleep, after the clock has moved; it returns false to interrupt the wait.
class LinkCommandTest : public ::testing::Test {
 public:
  // May be called again within a test: the new service replaces the old one, and `admin_` is then
  // pointed at the new port. The `ASSERT_TRUE` leaves only this helper, not the calling test.
  void startService(devservice::Options options) {
    service_ = std::make_unique<devservice::DevService>(std::move(options));
    auto port = service_->start(0);
    ASSERT_TRUE(port) << port.error().message();
    admin_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
  }
  std::string url() const { return service_->url(); }

  int link(const std::vector<std::string>& args) {
    LinkPacing pacing;
    pacing.now = [this] { return clock_; };
    pacing.sleep = [this](std::chrono::seconds duration) {
      // Recorded before the hook runs, so inside `onSleep` the value of `sleeps_.size()` already
      // counts the current sleep: 1 means the wait before the first poll.
      sleeps_.push_back(duration);
      clock_ += duration;
      return onSleep ? onSleep() : true;
    };
    return linkCommand(args, out, err, pacing);
  }

  // The verification address and user code the command printed.
  std::string printedAddress() const {
    // The address is the second printed line and the code the third. With fewer lines the result
    // is empty rather than an out-of-range access. Both can be read from `onSleep`, because the
    // command prints them before it starts waiting.
    auto printed = lines(out.str());
    return printed.size() > 1 ? printed[1] : "";
  }
  std::string printedCode() const {
    auto printed = lines(out.str());
    return printed.size() > 2 ? printed[2] : "";
  }

  // Needs the code the command has printed, so it works only from `onSleep` or later. The client
  // does not follow redirects by default, which is why the 303 itself is what gets checked.
  void decide(const std::string& decision) {
    auto res = admin_->Post("/device/approve",
                            httplib::Params{{"code", printedCode()}, {"decision", decision}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 303);
  }
  // Needs a started service, as it goes through `admin_`. In the specs used here `count` limits
  // how many requests a fault affects.
  void fault(const nlohmann::json& spec) {
    auto res = admin_->Post("/admin/faults", spec.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 204);
  }
  // The token polls the service logged. The service logs a request after
  // answering it, so the count is read until it reaches `expected` (for at
  // most two seconds).
  int tokenPolls(int expected) {
    int n = 0;
    // Uses the real clock, not `clock_`, because the service logs in real time. When the deadline
    // passes, the count reached so far is returned and the caller's comparison fails.
    for (auto until = std::chrono::steady_clock::now() + 2s;;) {
      auto res = admin_->Get("/admin/requests");
      n = 0;
      for (const auto& r : nlohmann::json::parse(res->body)) n += r["path"] == "/device/token";
      if (n >= expected || std::chrono::steady_clock::now() > until) return n;
      std::this_thread::sleep_for(10ms);
    }
  }

  // What the command printed and the service recorded join the search for
  // clear tokens after the suite.
  void TearDown() override {
    ardvale::testing::keepTextForTokenSweep("link.out", out.str());
    ardvale::testing::keepTextForTokenSweep("link.err", err.str());
    // Tests that never start a service leave `service_` null. It has to be asked here, before the
    // fixture's members are destroyed.
    if (service_) ardvale::testing::keepDevServiceRecords(service_->url());
  }

  // A failed load is recorded as a test failure and an empty configuration is returned, so the
  // caller's remaining checks still run.
  static config::Config loaded() {
    auto cfg = config::LoadConfig();
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg ? *cfg : config::Config{};
  }

  // Declared first, so it is set up before the other members and outlives the service and its
  // client.
  TestConfigHome home;
  std::ostringstream out, err;
  std::vector<std::chrono::seconds> sleeps_;
  std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::now();
  // Left empty, every sleep simply succeeds and the wait goes on.
  std::function<bool()> onSleep;

 private:
  std::unique_ptr<devservice::DevService> service_;
  std::unique_ptr<httplib::Client> admin_;
};

TEST_F(LinkCommandTest, AutoApprovedLinkSavesTheBaseURLAndAProtectedToken) {
  devservice::Options options;
  options.autoApprove = true;
  startService(options);

  ASSERT_EQ(link({"--base-url", url()}), 0) << err.str();

  // The command waits one interval before its first poll, so even a code that is approved at once
  // costs a 5 s sleep.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::seconds>{5s});
  EXPECT_TRUE(printedAddress().starts_with(url() + "/device?code=")) << out.str();
  EXPECT_TRUE(printedAddress().ends_with("?code=" + printedCode())) << out.str();
  EXPECT_EQ(lines(out.str()).back(), "linked this computer to " + url());
  EXPECT_EQ(err.str(), "");

  config::Config cfg = loaded();
  EXPECT_EQ(cfg.BaseURL, url());
  ASSERT_TRUE(cfg.Token.starts_with("av_")) << cfg.Token;
  // Searches the raw file rather than the parsed document, so a clear token under any key would be
  // found.
  std::string file = TestConfigHome::read(home.configFile());
  EXPECT_EQ(file.find(cfg.Token), std::string::npos) << file;
  auto doc = nlohmann::json::parse(file);
  EXPECT_EQ(doc["base_url"], url());
  EXPECT_TRUE(doc.contains("protected_token"));
  EXPECT_FALSE(doc.contains("token"));
  EXPECT_EQ(out.str().find(cfg.Token), std::string::npos);
}

// The printed address is the service's real page for this code, the label
// names this computer, and "pending" polls go on until the user approves.
TEST_F(LinkCommandTest, ApprovalOnTheVerificationPage) {
  startService({});
  config::Config before;
  // The trailing slash is deliberate: it must not be doubled in the printed address, yet it must
  // survive in the saved configuration.
  before.BaseURL = url() + "/";
  before.Region = "europe";
  before.Token = "av_previous_link_token";
  ASSERT_FALSE(before.Save());

  // The first sleep inspects the page while the code is still pending, and the third approves it.
  // Polls one and two are thus answered "pending" and poll three gets the token.
  onSleep = [this] {
    if (sleeps_.size() == 1) {
      std::string path = printedAddress().substr(url().size());
      auto page = httplib::Client(url()).Get(path);
      // A fatal assertion would not compile in this lambda, since it returns a value; hence the
      // `EXPECT` and the separate check of `page`.
      EXPECT_TRUE(page && page->status == 200);
      if (page) {
        EXPECT_NE(page->body.find("<span id=\"state\">pending</span>"), std::string::npos);
        EXPECT_NE(page->body.find("<span id=\"label\">" + core::deviceLabel() + "</span>"),
                  std::string::npos);
      }
    } else if (sleeps_.size() == 3) {
      decide("approve");
    }
    return true;
  };
  // Without `--base-url` the command takes the address from the saved configuration.
  ASSERT_EQ(link({}), 0) << err.str();

  EXPECT_EQ(sleeps_, (std::vector<std::chrono::seconds>{5s, 5s, 5s}));
  EXPECT_EQ(tokenPolls(3), 3);
  EXPECT_EQ(lines(out.str()).back(), "linked this computer to " + url() + "/");
  config::Config cfg = loaded();
  EXPECT_EQ(cfg.BaseURL, url() + "/");
  // Linking replaces only the token here; unrelated settings such as the region have to be carried
  // over.
  EXPECT_EQ(cfg.Region, "europe");
  EXPECT_TRUE(cfg.Token.starts_with("av_"));
  EXPECT_NE(cfg.Token, "av_previous_link_token");
  EXPECT_EQ(out.str().find(cfg.Token), std::string::npos);
  EXPECT_EQ(err.str().find(cfg.Token), std::string::npos);
}

// Every way linking ends without an approval: exit 1, a message, and the
// link that was there before is left as it was.
TEST_F(LinkCommandTest, EndingsWithoutApproval) {
  struct Case {
    std::string name;
    std::chrono::seconds codeLifetime;
    std::function<void(LinkCommandTest&)> setUp;  // after the service starts
    std::function<bool(LinkCommandTest&)> atSleep;
    std::string message;
    int sleeps, polls;
  };
  const std::string expired = "the code expired before it was approved; run ardvale-cli link again";
  // `sleeps` and `polls` differ when a wait is not followed by a request. An interruption at the
  // first sleep gives 1 and 0, while five failing polls give 5 and 5. With a lifetime of 0 s one
  // poll is still made, so there the expiry is the service's answer.
  const Case cases[] = {
      {"denied on the page", 600s, nullptr,
       [](LinkCommandTest& t) {
         t.decide("deny");
         return true;
       },
       "the code was denied in the browser; run ardvale-cli link again", 1, 1},
      {"the service says the code expired", 0s, nullptr, nullptr, expired, 1, 1},
      // 12 s: the clock reads 15 s at the third sleep, so that poll is not made.
      {"the code's lifetime passes here", 12s, nullptr, nullptr, expired, 3, 2},
      {"interrupted", 600s, nullptr, [](LinkCommandTest&) { return false; },
       "interrupted; this computer was not linked", 1, 0},
      {"the service keeps failing", 600s,
       [](LinkCommandTest& t) {
         // No `count` is given, so the fault has to last for all five polls.
         t.fault({{"path", "/device/token"}, {"status", 503}});
       },
       nullptr, "giving up after 5 failed attempts in a row", 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh configuration home for each case, so that nothing saved by one case is found by the
    // next.
    TestConfigHome caseHome;
    sleeps_.clear();
    // The output must be emptied as well: `printedCode` reads its third line, which would
    // otherwise be the previous case's code.
    out.str("");
    err.str("");
    devservice::Options options;
    options.codeLifetime = c.codeLifetime;
    startService(options);
    // Runs after `startService`, because faults are posted to the service just started.
    if (c.setUp) c.setUp(*this);
    // A missing `atSleep` has to become an empty `onSleep`. Wrapping it in the lambda would call
    // an empty function, which throws.
    onSleep = c.atSleep ? std::function<bool()>([this, &c] { return c.atSleep(*this); }) : nullptr;
    config::Config before;
    before.BaseURL = url();
    before.Token = "av_previous_link_token";
    ASSERT_FALSE(before.Save());

    EXPECT_EQ(link({}), 1);

    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    EXPECT_EQ(out.str().find("linked this computer"), std::string::npos) << out.str();
    EXPECT_EQ(sleeps_.size(), static_cast<std::size_t>(c.sleeps));
    EXPECT_EQ(tokenPolls(c.polls), c.polls);
    EXPECT_EQ(loaded().Token, "av_previous_link_token");
  }
}

TEST_F(LinkCommandTest, EachFailedPollIsReportedAndOnlyFailuresInARowCount) {
  startService({});
  // Four failures, one pending answer, four failures, then pending until
  // the approval: nine failures in all, never five in a row.
  fault({{"path", "/device/token"}, {"status", 503}, {"count", 4}});
  fault({{"path", "/device/token"}, {"status", 0}, {"count", 1}});
  fault({{"path", "/device/token"}, {"status", 503}, {"count", 4}});
  // Polls one to nine use up the faults above, so an approval during the tenth sleep is picked up
  // by the tenth poll.
  onSleep = [this] {
    if (sleeps_.size() == 10) decide("approve");
    return true;
  };

  ASSERT_EQ(link({"--base-url", url()}), 0) << err.str();

  EXPECT_EQ(sleeps_.size(), 10u);
  // Four and four: the poll between the two runs does not print this message, and it is what keeps
  // the first run from reaching the limit of five.
  EXPECT_EQ(count(err.str(), "asking for the approval failed: HTTP 503: injected fault\n"), 8)
      << err.str();
  EXPECT_TRUE(loaded().Token.starts_with("av_"));
}

TEST_F(LinkCommandTest, UsageErrorsChangeNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Both spellings, `--base-url URL` and `--base-url=URL`, get the same scheme check. Plain http
  // is refused for this host name, although the other tests use it with 127.0.0.1.
  const Case cases[] = {
      {{"--base-url"}, "--base-url needs a URL"},
      {{"--base-url", "ftp://ardvale.example"}, "must be an http:// or https:// address"},
      {{"--base-url=ardvale.example"}, "must be an http:// or https:// address"},
      {{"--base-url", "https://"}, "base URL \"https://\": "},
      {{"--base-url", "http://ardvale.example"}, "refusing to send the account token over plain"},
      {{"--verbose"}, "unknown argument \"--verbose\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    err.str("");
    EXPECT_EQ(link(c.args), 2);
    EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("usage: ardvale-cli link [--base-url URL]"), std::string::npos);
  }
  err.str("");
  EXPECT_EQ(logoutCommand({"--all"}, out, err), 2);
  EXPECT_NE(err.str().find("unknown argument \"--all\""), std::string::npos) << err.str();
  EXPECT_EQ(out.str(), "");
  // No sleep and no configuration file: the arguments are rejected before linking starts or
  // anything is saved.
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_FALSE(std::filesystem::exists(home.configFile()));
}

// A token belongs to the service that issued it: a link to another address
// that fails leaves the existing link as it was, never the old token paired
// with the new address.
TEST_F(LinkCommandTest, AFailedLinkElsewhereKeepsTheExistingLinkWhole) {
  config::Config existing;
  existing.BaseURL = "https://a.example";
  existing.Token = "av_issued_by_a";
  ASSERT_FALSE(existing.Save());
  // Nothing listens on this port, so the very first request fails. That is exit code 1, not 2,
  // because the address itself is well formed.
  std::string down = "http://127.0.0.1:" + std::to_string(ardvale::testing::closedPort());
  EXPECT_EQ(link({"--base-url", down}), 1);
  EXPECT_NE(err.str().find("cannot start linking with " + down + ": "), std::string::npos)
      << err.str();
  EXPECT_EQ(out.str(), "");
  // The new address may be saved only together with a token from it. Saving it earlier would leave
  // "av_issued_by_a" paired with the other service.
  EXPECT_EQ(loaded().BaseURL, "https://a.example");
  EXPECT_EQ(loaded().Token, "av_issued_by_a");
}

TEST_F(LinkCommandTest, ControlCharactersFromTheServiceNeverReachTheTerminal) {
  ardvale::testing::TestServer hostile([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/device/code") {
      res.set_content(R"({"device_code":"d","user_code":"AB\u001b[2JCD",)"
                      R"("verification_uri":"http://127.0.0.1/\u001b]0;owned\u0007device",)"
                      R"("interval":5,"expires_in":600})",
                      "application/json");
    } else {
      res.status = 400;
      res.set_content(R"({"error":"boom\u001b[31m"})", "application/json");
    }
  });
  // Stops the wait at the third sleep at the latest, so the test ends even if the command keeps
  // polling after the odd error. Either ending gives exit code 1.
  onSleep = [this] { return sleeps_.size() < 3; };
  EXPECT_EQ(link({"--base-url", hostile.url()}), 1);
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find('\x07'), std::string::npos) << out.str();
  EXPECT_EQ(err.str().find('\x1b'), std::string::npos) << err.str();
}

TEST_F(LinkCommandTest, UnreadableConfigurationFailsBothCommands) {
  // Both commands must stop at a file they cannot parse. Carrying on with defaults and saving
  // would overwrite whatever the user had in it, so the text is compared unchanged at the end.
  TestConfigHome::write(home.configFile(), "{not json");
  EXPECT_EQ(link({"--base-url", "https://ardvale.example"}), 1);
  EXPECT_NE(err.str().find("link: cannot read the configuration"), std::string::npos) << err.str();
  EXPECT_EQ(logoutCommand({}, out, err), 1);
  EXPECT_NE(err.str().find("logout: cannot read the configuration"), std::string::npos);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(TestConfigHome::read(home.configFile()), "{not json");
}

TEST_F(LinkCommandTest, LogoutRemovesOnlyTheToken) {
  config::Config linked;
  linked.BaseURL = "https://ardvale.example";
  linked.Token = "av_linked_token_0123456789";
  linked.Region = "west";
  ASSERT_FALSE(linked.Save());

  EXPECT_EQ(logoutCommand({}, out, err), 0);

  EXPECT_EQ(out.str(), "logged out; the account token was removed from this computer\n");
  EXPECT_EQ(err.str(), "");
  config::Config cfg = loaded();
  // The address and region stay, so a later `link` without arguments can use the same service
  // again. The key for the token is removed from the file, not left with an empty value.
  EXPECT_EQ(cfg.Token, "");
  EXPECT_FALSE(cfg.LoggedIn());
  EXPECT_EQ(cfg.BaseURL, "https://ardvale.example");
  EXPECT_EQ(cfg.Region, "west");
  EXPECT_FALSE(
      nlohmann::json::parse(TestConfigHome::read(home.configFile())).contains("protected_token"));
}

// The code joins with "?" or, when the address already has a query, with "&". It is
// percent-encoded, so in "AB CD&x=1" the "&" and "=" stay part of the code instead of starting a
// second parameter.
TEST(VerificationAddress, AppendsTheCodeAsAQueryParameter) {
  EXPECT_EQ(verificationAddress("https://a.example/device", "BCDF-GHJK"),
            "https://a.example/device?code=BCDF-GHJK");
  EXPECT_EQ(verificationAddress("https://a.example/device?lang=en", "BCDF-GHJK"),
            "https://a.example/device?lang=en&code=BCDF-GHJK");
  EXPECT_EQ(verificationAddress("https://a.example/device", "AB CD&x=1"),
            "https://a.example/device?code=AB%20CD%26x%3D1");
}

}  // namespace
}  // namespace ardvale::cli
