// The companion service against the dev service on 127.0.0.1, a real
// delivery queue in a temporary folder and an isolated configuration home.
// Capture is fed by the test through the backend interface; one test replays
// a capture file through the libpcap backend.
#include "core/companion_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/crypto.h"
#include "build_settings.h"
#include "capture/backend.h"
#include "core/developer_mode.h"
#include "core/fed_capture.h"
#include "core/update_check.h"
#include "delivery/queue_fixture.h"
#include "dev_service.h"
#include "platform/path_text.h"
#include "platform/test_config_home.h"
#include "platform/token_protection.h"
#include "service/http_client.h"
#include "support/game_traffic.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"

namespace ardvale::core {
namespace {

using namespace std::chrono_literals;
using capture::captureEvent;
using delivery::testing::DevServiceFixture;
using delivery::testing::kToken;
using testing::errorEvent;
using testing::fedCapture;
using testing::marketEvent;
using testing::regionEvent;

constexpr auto kDeadline = 15s;
const std::string kLinkFirst = "link an Ardvale account before scanning";
const std::string kOrder = R"({"Id":1,"UnitPriceSilver":100,"LocationId":"3005"})";
// A credential of the shape the service issues, planted in error texts.
const std::string kPlanted = "av_planted_secret_7f3a9c";

bool isUTCSeconds(const std::string& text) {
  return std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
}

// Waits, polling, until `done` holds; false after the deadline.
bool eventually(const std::function<bool()>& done,
                std::chrono::steady_clock::duration deadline = kDeadline) {
  for (auto until = std::chrono::steady_clock::now() + deadline;
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Every state the service published, with the thread that published it.
class Publications {
 public:
  struct publication {
    std::string event;
    AppState state;
    std::thread::id thread;
  };

  stateEmitter emitter() {
    return [this](std::string_view event, const AppState& state) {
      std::unique_lock lock(mu_);
      if (hold_ && hold_(state)) {
        hold_ = nullptr;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
      }
      all_.push_back({std::string(event), state, std::this_thread::get_id()});
      changed_.notify_all();
    };
  }

  // Keeps the thread that publishes the first state matching `match` inside
  // the emitter until release().
  void holdFirst(std::function<bool(const AppState&)> match) {
    std::lock_guard lock(mu_);
    hold_ = std::move(match);
  }
  bool waitHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kDeadline, [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }

  // The newest publication once it satisfies `done`.
  AppState waitFor(const std::function<bool(const AppState&)>& done) {
    std::unique_lock lock(mu_);
    bool ok = changed_.wait_for(lock, kDeadline,
                                [&] { return !all_.empty() && done(all_.back().state); });
    EXPECT_TRUE(ok) << "last state: " << (all_.empty() ? "(none)" : toJson(all_.back().state));
    return all_.empty() ? AppState{} : all_.back().state;
  }

  std::vector<publication> all() {
    std::lock_guard lock(mu_);
    return all_;
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return all_.size();
  }
  // Publications made on `thread` from index `from` on.
  std::size_t madeOn(std::thread::id thread, std::size_t from = 0) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (std::size_t i = from; i < all_.size(); ++i) n += all_[i].thread == thread ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<publication> all_;
  std::function<bool(const AppState&)> hold_;
  bool held_ = false;
};

// Switches developer mode for one test.
class DeveloperModeScope {
 public:
  explicit DeveloperModeScope(bool on) : was_(developerMode()) { setDeveloperMode(on); }
  ~DeveloperModeScope() { setDeveloperMode(was_); }

 private:
  bool was_;
};

class ServiceTest : public ::testing::Test {
 protected:
  // Sessions capture from `feed`, deliver through a queue in a temporary
  // folder and find the capture driver installed; heartbeats are recorded.
  companionOptions options() {
    companionOptions o;
    o.session.newBackend = [this, feed = feed] {
      ++sessionsBuilt;
      return std::make_unique<fedCapture>(feed);
    };
    o.session.detectDriver = [] { return capture::npcapStatus{"installed", "libpcap test"}; };
    o.session.delivery.dir = queue.path();
    o.heartbeatInterval = 1h;
    o.sendHeartbeat = [this](const Context&, const config::Config& cfg, const std::string& phase) {
      std::lock_guard lock(mu);
      heartbeats.push_back({cfg.Token, phase});
      heartbeatThread = std::this_thread::get_id();
      return heartbeatResult;
    };
    o.now = [this] { return clock.load(); };
    return o;
  }

  // Saves the configuration the service loads, linked to the dev service
  // with the known token or not linked, then builds the service.
  void build(bool linked, companionOptions o) {
    config::Config cfg;
    cfg.BaseURL = baseURL.empty() ? dev.url() : baseURL;
    cfg.Region = region;
    if (linked) cfg.Token = token;
    ASSERT_FALSE(cfg.Save());
    auto built = NewCompanionService(published.emitter(), std::move(o));
    ASSERT_TRUE(built) << built.error().message();
    service = std::move(*built);
  }
  void build(bool linked) { build(linked, options()); }

  void TearDown() override {
    if (service) service->Shutdown();
    service.reset();
  }

  void send(captureEvent e) { ASSERT_FALSE(feed->send(Context::background(), std::move(e))); }

  // Feeds one market batch of the detected region and waits until the
  // state shows `rows` activity rows.
  AppState deliverBatch(std::size_t rows) {
    send(regionEvent("west"));
    send(marketEvent({kOrder}));
    return published.waitFor([rows](const AppState& s) { return s.Activity.size() == rows; });
  }

  void approve(const std::string& userCode) {
    auto res = httplib::Client(dev.url()).Post(
        "/device/approve", httplib::Params{{"code", userCode}, {"decision", "approve"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 303);
  }
  int requestsTo(const std::string& path) {
    auto res = httplib::Client(dev.url()).Get("/admin/requests");
    int n = 0;
    for (const auto& r : nlohmann::json::parse(res->body)) n += r["path"] == path;
    return n;
  }
  nlohmann::json configFile() {
    return nlohmann::json::parse(ardvale::testing::TestConfigHome::read(home.configFile()));
  }
  std::size_t heartbeatCount() {
    std::lock_guard lock(mu);
    return heartbeats.size();
  }

  ardvale::testing::TestConfigHome home;
  ardvale::testing::TempDir queue;
  DevServiceFixture dev;
  std::string baseURL;  // empty: the dev service
  std::string token = kToken;
  std::string region;  // saved before the service is built
  std::shared_ptr<Channel<captureEvent>> feed = std::make_shared<Channel<captureEvent>>(64);
  std::atomic<Clock::time_point> clock{Clock::now()};
  Publications published;
  std::atomic<int> sessionsBuilt{0};  // with the default backend

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> heartbeats;  // token, phase
  std::thread::id heartbeatThread;
  Error heartbeatResult;

  std::unique_ptr<CompanionService> service;
};

// ---- account link and scanning --------------------------------------------------

TEST_F(ServiceTest, LinkingSavesAProtectedTokenAndTheNewSessionDeliversWithIt) {
  build(false);
  const AppState before = service->Snapshot();
  EXPECT_EQ(before.Phase, "first_run");
  EXPECT_FALSE(before.Linked);

  auto [early, earlyErr] = service->PollDeviceLink();
  EXPECT_EQ(earlyErr.message(), "start device linking first");
  EXPECT_EQ(early.Status, "error");
  EXPECT_EQ(early.Error, "start device linking first");

  auto link = service->BeginDeviceLink();
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_TRUE(link->VerificationURL.starts_with(dev.url() + "/device?code="))
      << link->VerificationURL;
  EXPECT_TRUE(link->VerificationURL.ends_with("?code=" + link->UserCode)) << link->VerificationURL;
  EXPECT_TRUE(isUTCSeconds(link->ExpiresAt)) << link->ExpiresAt;

  auto [pending, pendingErr] = service->PollDeviceLink();
  EXPECT_FALSE(pendingErr) << pendingErr.message();
  EXPECT_EQ(pending.Status, "pending");
  EXPECT_FALSE(service->Snapshot().Linked);

  approve(link->UserCode);
  auto [approved, approvedErr] = service->PollDeviceLink();
  ASSERT_FALSE(approvedErr) << approvedErr.message();
  EXPECT_EQ(approved.Status, "approved");

  AppState linked = published.waitFor([](const AppState& s) { return s.Linked; });
  EXPECT_EQ(linked.Phase, "ready");
  EXPECT_EQ(linked.AccountLabel, deviceLabel());
  EXPECT_EQ(linked.Capture.Status, "stopped");  // the page starts capture

  auto stored = config::LoadConfig();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->Token.starts_with("av_")) << stored->Token;
  EXPECT_EQ(stored->BaseURL, dev.url());
  auto file = configFile();
  EXPECT_TRUE(file.contains("protected_token"));
  EXPECT_FALSE(file.contains("token"));
  EXPECT_EQ(file.dump().find(stored->Token), std::string::npos);

  // The session built at approval carries the new token: the service takes
  // the batch it delivers.
  ASSERT_FALSE(service->Start());
  deliverBatch(1);
  ASSERT_EQ(dev.market().size(), 1u);

  ASSERT_FALSE(service->Logout());
  AppState out = published.waitFor([](const AppState& s) { return !s.Linked; });
  EXPECT_EQ(out.Phase, "first_run");
  EXPECT_EQ(out.AccountLabel, "");
  EXPECT_FALSE(configFile().contains("protected_token"));
  EXPECT_EQ(service->Start().message(), kLinkFirst);
}

TEST_F(ServiceTest, ACodePastItsLifetimeExpiresWithoutAskingTheService) {
  build(false);
  auto link = service->BeginDeviceLink();
  ASSERT_TRUE(link) << link.error().message();
  approve(link->UserCode);

  clock = clock.load() + 600s;  // the dev service's codes live 600 s: still in time
  auto [inTime, inTimeErr] = service->PollDeviceLink();
  EXPECT_FALSE(inTimeErr) << inTimeErr.message();
  EXPECT_EQ(inTime.Status, "approved");
  ASSERT_EQ(requestsTo("/device/token"), 1);
  // The approval used the code up.
  EXPECT_EQ(service->PollDeviceLink().second.message(), "start device linking first");

  ASSERT_FALSE(service->Logout());
  auto second = service->BeginDeviceLink();
  ASSERT_TRUE(second) << second.error().message();
  approve(second->UserCode);  // approved at the service, but too late
  clock = clock.load() + 601s;
  auto [late, lateErr] = service->PollDeviceLink();
  EXPECT_FALSE(lateErr) << lateErr.message();
  EXPECT_EQ(late.Status, "expired");
  EXPECT_EQ(late.Error, "");
  EXPECT_EQ(requestsTo("/device/token"), 1);
  EXPECT_FALSE(service->Snapshot().Linked);
}

// The service answers a poll only after the link it polled has ended: by a
// logout, or by a newer code. The late approval's token must link nothing.
TEST_F(ServiceTest, AnApprovalThatArrivesAfterItsLinkEndedIsDropped) {
  struct Case {
    const char* name;
    std::function<void()> endLink;
    std::string nextPoll;  // what a poll after the late answer gives
  };
  const Case cases[] = {
      {"logout", [&] { ASSERT_FALSE(service->Logout()); }, "error"},
      {"a newer code", [&] { ASSERT_TRUE(service->BeginDeviceLink()); }, "pending"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex held;
    std::condition_variable changed;
    bool asked = false, released = false;
    int codes = 0, polls = 0;
    httplib::Server slow;
    slow.set_keep_alive_max_count(1);  // so that stop() need not wait for idle connections
    slow.Post("/device/code", [&](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(held);
      res.set_content(R"({"device_code":"device-)" + std::to_string(++codes) +
                          R"(","user_code":"CODE-1","verification_uri":"http://127.0.0.1/device",)"
                          R"("expires_in":600})",
                      "application/json");
    });
    slow.Post("/device/token", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(held);
      if (++polls > 1) {
        res.status = 400;
        res.set_content(R"({"error":"authorization_pending"})", "application/json");
        return;
      }
      asked = true;
      changed.notify_all();
      changed.wait_for(lock, kDeadline, [&] { return released; });
      res.set_content(R"({"client_token":"av_late_approval_token"})", "application/json");
    });
    const int port = slow.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { slow.listen_after_bind(); });
    baseURL = "http://127.0.0.1:" + std::to_string(port);
    build(false);
    ASSERT_TRUE(service->BeginDeviceLink());

    std::pair<DeviceLinkResult, Error> answer;
    std::thread poller([&] { answer = service->PollDeviceLink(); });
    {
      std::unique_lock lock(held);
      ASSERT_TRUE(changed.wait_for(lock, kDeadline, [&] { return asked; }));
    }
    c.endLink();
    {
      std::lock_guard lock(held);
      released = true;
      changed.notify_all();
    }
    poller.join();
    EXPECT_FALSE(answer.second) << answer.second.message();
    EXPECT_EQ(answer.first.Status, "expired");
    EXPECT_FALSE(service->Snapshot().Linked);
    EXPECT_FALSE(configFile().contains("protected_token"));
    EXPECT_EQ(service->PollDeviceLink().first.Status, c.nextPoll);

    service->Shutdown();
    service.reset();
    slow.stop();
    serving.join();
  }
}
TEST_F(ServiceTest, ACodeWithoutLifetimeIsExpiredAtItsFirstPoll) {
  devservice::Options shortLived;
  shortLived.codeLifetime = 0s;
  devservice::DevService instant(shortLived);
  auto port = instant.start(0);
  ASSERT_TRUE(port) << port.error().message();
  baseURL = instant.url();
  build(false);
  ASSERT_TRUE(service->BeginDeviceLink());
  auto [result, err] = service->PollDeviceLink();  // the clock has not moved
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(result.Status, "expired");
  auto requests = httplib::Client(instant.url()).Get("/admin/requests");
  ASSERT_TRUE(requests);
  for (const auto& r : nlohmann::json::parse(requests->body)) EXPECT_NE(r["path"], "/device/token");
  service.reset();
  instant.stop();
}

TEST_F(ServiceTest, StartAndResumeNeedALinkButRecheckStartsCaptureAnyway) {
  build(false);
  EXPECT_EQ(service->Start().message(), kLinkFirst);
  EXPECT_EQ(service->Resume().message(), kLinkFirst);
  EXPECT_EQ(service->Snapshot().Capture.Status, "stopped");
  EXPECT_EQ(service->Snapshot().Phase, "first_run");

  service->Recheck();
  AppState s = service->Snapshot();
  EXPECT_EQ(s.Capture.Status, "running");
  EXPECT_TRUE(s.Capture.NpcapInstalled);
  EXPECT_EQ(s.Phase, "scanning");
  EXPECT_FALSE(s.Linked);
}

// The first-run guide asks for the capture right before anything captures,
// so the first state already says whether this program has it and, when
// not, carries the command that names the program's own file (a status of
// the session may have been taken in meanwhile: it says the same).
TEST_F(ServiceTest, TheFirstStateShowsTheCaptureRightAndTheCommandThatGrantsIt) {
  const std::string missing =
      "this program may not capture network traffic; start it again after granting it the "
      "right once with: sudo setcap cap_net_raw,cap_net_admin=eip '/opt/x/ardvale-companion'";
  const capture::npcapStatus drivers[] = {{"installed", "libpcap test"}, {"missing", missing}};
  for (const auto& driver : drivers) {
    SCOPED_TRACE(driver.State);
    if (service) service->Shutdown();
    service.reset();
    auto o = options();
    o.session.detectDriver = [&driver] { return driver; };
    build(false, o);
    AppState s = service->Snapshot();
    EXPECT_EQ(s.Phase, "first_run");
    EXPECT_EQ(s.Capture.NpcapInstalled, driver.State == "installed");
    if (driver.State == "missing") {
      EXPECT_EQ(s.Capture.Detail, missing);
    }
  }
}

TEST_F(ServiceTest, PauseStopsScanningAndResumeOrStartScansAgainInAFreshSession) {
  build(true);
  ASSERT_FALSE(service->Start());
  EXPECT_EQ(service->Snapshot().Phase, "scanning");
  deliverBatch(1);

  service->Pause();
  AppState paused = published.all().back().state;
  EXPECT_EQ(paused.Phase, "paused");
  EXPECT_EQ(paused.Capture.Status, "paused");
  EXPECT_EQ(paused.Capture.Detail, "Scanning paused");
  EXPECT_EQ(paused.Capture.Action, "resume");

  ASSERT_FALSE(service->Resume());
  EXPECT_EQ(service->Snapshot().Phase, "scanning");
  deliverBatch(2);

  // Start on a paused (stopped) session builds a fresh one that captures.
  service->Pause();
  ASSERT_FALSE(service->Start());
  EXPECT_EQ(service->Snapshot().Capture.Status, "running");
  AppState s = deliverBatch(3);
  EXPECT_EQ(dev.market().size(), 3u);
  EXPECT_EQ(s.Session.Uploaded, 3);
  EXPECT_EQ(s.Session.Observations, 3);

  // Recheck after a pause likewise.
  service->Pause();
  service->Recheck();
  deliverBatch(4);
}

// A paused session is stopped: nothing it still reports may show scanning.
TEST_F(ServiceTest, ConfirmingTheRegionWhilePausedKeepsThePause) {
  build(true);
  ASSERT_FALSE(service->Start());
  send(regionEvent("west"));
  published.waitFor([](const AppState& s) { return s.Capture.DetectedRegion == "west"; });
  service->Pause();
  service->ConfirmRegion();
  const AppState s = service->Snapshot();
  EXPECT_EQ(s.Phase, "paused");
  EXPECT_EQ(s.Capture.Status, "paused");
  EXPECT_EQ(s.Capture.Action, "resume");
  EXPECT_EQ(published.all().back().state.Phase, "paused");
}

// A session replaced while it still works through its events may adopt a
// region after its successor took over; the successor's region stands.
TEST_F(ServiceTest, ARegionSavedByAReplacedSessionIsIgnored) {
  build(true);
  ASSERT_FALSE(service->Start());
  // The session's event consumer stops inside a publication, with a region
  // detection waiting in its queue behind it.
  published.holdFirst([](const AppState& s) { return s.Delivery.LastError.ends_with("held"); });
  send(errorEvent("network", Error::New("held")));
  ASSERT_TRUE(published.waitHeld());
  send(regionEvent("west"));
  send(regionEvent("west"));
  ASSERT_TRUE(eventually([&] { return feed->size() == 0; }));  // the first is queued

  std::thread resume([&] { EXPECT_FALSE(service->Resume()); });
  ASSERT_TRUE(eventually([&] { return sessionsBuilt == 2; }));
  service->Snapshot();  // the service's lock is free again: the new session is current
  published.release();  // the old session adopts "west" and saves it
  resume.join();

  EXPECT_EQ(configFile().value("region", ""), "");
  EXPECT_EQ(service->Snapshot().Region, "unknown");
}

// A confirmation whose save waits (another setting is being saved) while a
// Resume replaces the session: the new session is built with the confirmed
// region, so the same server no longer conflicts.
TEST_F(ServiceTest, ARegionConfirmedWhileTheSessionIsReplacedReachesTheNewSession) {
  std::mutex m;
  std::condition_variable cv;
  bool saving = false, released = false;
  auto o = options();
  o.setAutostart = [&](bool) {
    std::unique_lock lock(m);
    saving = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return Error();
  };
  region = "east";
  build(true, std::move(o));
  ASSERT_FALSE(service->Start());
  send(regionEvent("west"));
  published.waitFor([](const AppState& s) { return s.Capture.RegionConflict; });

  std::thread preference([&] { EXPECT_FALSE(service->SetStartWithWindows(true)); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return saving; });
  }
  std::thread confirm([&] { service->ConfirmRegion(); });
  // The session has taken the region over; its save waits.
  ASSERT_TRUE(eventually([&] {
    EXPECT_FALSE(service->Start());  // shows the session's status
    return !service->Snapshot().Capture.RegionConflict;
  }));
  std::atomic<bool> resumed = false;
  std::thread resume([&] {
    EXPECT_FALSE(service->Resume());
    resumed = true;
  });
  eventually([&] { return resumed.load(); }, 2s);  // a chance to come in between
  {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
  preference.join();
  confirm.join();
  resume.join();

  EXPECT_EQ(sessionsBuilt, 2);
  EXPECT_EQ(configFile()["region"], "west");
  send(regionEvent("west"));
  const AppState s =
      published.waitFor([](const AppState& s) { return s.Capture.DetectedRegion == "west"; });
  EXPECT_FALSE(s.Capture.RegionConflict);
  EXPECT_EQ(s.Region, "west");
}

// ---- links, preferences ---------------------------------------------------------

TEST_F(ServiceTest, OnlyTrustedHttpsLinksReachTheOpener) {
  build(false);
  const std::string serviceHost = service::parseHttpURL(build::kServiceOrigin).value().host;
  const std::string driverHost = service::parseHttpURL(build::kDriverDownloadURL).value().host;
  const std::string updateHost = buildUpdateSettings().trustedHost;
  const std::string untrusted = "only trusted https links may be opened";
  const std::string otherHost = "that external host is not trusted";

  EXPECT_EQ(service->OpenExternal("https://" + serviceHost + "/").message(),
            "external link integration is unavailable");

  std::vector<std::string> opened;
  Error openerResult;
  service->SetURLOpener([&](const std::string& url) {
    opened.push_back(url);
    return openerResult;
  });
  struct Case {
    std::string url;
    std::string error;  // empty: opened unchanged
  };
  const Case cases[] = {
      {"HTTPS://" + serviceHost + ":8443/dl?x=1", ""},
      {"https://www." + serviceHost + "/privacy", ""},
      {"https://WWW." + driverHost + "/#download", ""},
      {"https://" + driverHost, ""},
      {"http://" + serviceHost + "/", untrusted},
      {"https://user@" + serviceHost + "/", untrusted},
      {"https://user:secret@" + serviceHost + "/", untrusted},
      {"ftp://" + serviceHost + "/", untrusted},
      {"not a link", untrusted},
      {"", untrusted},
      {"https://evil.example/", otherHost},
      {"https://" + serviceHost + ".evil.example/", otherHost},
      {"https://www.www." + serviceHost + "/", otherHost},
      {"https://www" + serviceHost + "/", otherHost},
      {"https://ww." + driverHost + "/", otherHost},
      {"https://" + updateHost + "/dl/ardvale-companion-0.65.0.tar.gz", ""},
      {"http://" + updateHost + "/dl/ardvale-companion-0.65.0.tar.gz", untrusted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    opened.clear();
    Error err = service->OpenExternal(c.url);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(opened,
              c.error.empty() ? std::vector<std::string>{c.url} : std::vector<std::string>{});
  }

  openerResult = Error::New("no browser");
  EXPECT_EQ(service->OpenExternal("https://" + serviceHost).message(), "no browser");
}

// A build whose updates come from a host of their own must still open the
// verified download address, and nothing else on that host but https links.
TEST(TrustedLinkHosts, TheUpdateHostIsTrustedAsItIsNamed) {
  struct Case {
    std::string updateHost;
    std::vector<std::string> want;
  };
  const std::vector<std::string> base = {"ardvale.example", "www.ardvale.example", "npcap.com",
                                         "www.npcap.com"};
  auto with = [&](std::string host) {
    auto all = base;
    all.push_back(std::move(host));
    return all;
  };
  const Case cases[] = {
      {"downloads.ardvale-cdn.example", with("downloads.ardvale-cdn.example")},
      {"Downloads.Ardvale-CDN.example", with("downloads.ardvale-cdn.example")},
      {"", base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.updateHost);
    EXPECT_EQ(
        trustedLinkHosts("https://Ardvale.example", "https://npcap.com/#download", c.updateHost),
        c.want);
  }
}

TEST_F(ServiceTest, PreferencesAreSavedAloneAndPublished) {
  auto o = options();
  std::vector<bool> applied;
  Error autostartResult;
  o.setAutostart = [&](bool on) {
    applied.push_back(on);
    return autostartResult;
  };
  build(true, std::move(o));
  const auto before = configFile();

  ASSERT_FALSE(service->SetTheme("dark"));
  ASSERT_FALSE(service->SetCloseToTray(true));
  ASSERT_FALSE(service->SetStartWithWindows(true));
  EXPECT_EQ(applied, std::vector<bool>{true});
  EXPECT_TRUE(service->CloseToTray());
  const AppState s = published.all().back().state;
  EXPECT_EQ(s.Preferences.Theme, "dark");
  EXPECT_TRUE(s.Preferences.CloseToTray);
  EXPECT_TRUE(s.Preferences.StartWithWindows);
  auto file = configFile();
  EXPECT_EQ(file["theme"], "dark");
  EXPECT_EQ(file["close_to_tray"], true);
  EXPECT_EQ(file["start_with_windows"], true);
  EXPECT_EQ(file["protected_token"], before["protected_token"]);
  EXPECT_EQ(file["base_url"], before["base_url"]);

  // Refusals change neither the file nor the state, and publish nothing.
  const std::size_t count = published.size();
  auto preferences = [&] {
    const PreferencesView p = service->Snapshot().Preferences;
    return std::tuple{p.StartWithWindows, p.CloseToTray, p.Theme};
  };
  const auto shownBefore = preferences();
  EXPECT_EQ(service->SetTheme("Dark").message(), "theme must be system, light or dark");
  EXPECT_EQ(service->SetTheme("").message(), "theme must be system, light or dark");
  autostartResult = Error::New("autostart entry not writable");
  EXPECT_EQ(service->SetStartWithWindows(false).message(), "autostart entry not writable");
  EXPECT_EQ(preferences(), shownBefore);
  EXPECT_EQ(configFile(), file);
  EXPECT_EQ(published.madeOn(std::this_thread::get_id(), count), 0u);
}

// Saves of one setting from several threads: the file ends with the value
// the service holds, whichever thread saved last.
TEST_F(ServiceTest, ConcurrentSavesOfOneSettingEndWithTheValueShown) {
  build(true, options());
  const std::vector<std::string> themes = {"dark", "light", "system"};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < themes.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) EXPECT_FALSE(service->SetTheme(themes[(t + i) % 3]));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(configFile()["theme"], service->Snapshot().Preferences.Theme);
}

// A double click on "Start at sign-in" while the first change is slow to
// finish: the entry and the saved setting end with the same value.
TEST_F(ServiceTest, TwoQuickStartAtSignInChangesLeaveTheEntryAndTheSettingAgreeing) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<bool> entry;  // the entry's value after each change, in order
  bool secondDone = false;
  auto o = options();
  o.setAutostart = [&](bool on) {
    std::unique_lock lock(m);
    entry.push_back(on);
    cv.notify_all();
    // The first change lingers (a slow disk, a busy registry) and gives the
    // second click the time to run through, if nothing holds it back.
    if (entry.size() == 1) cv.wait_for(lock, 2s, [&] { return secondDone; });
    return Error();
  };
  build(true, std::move(o));

  std::thread first([&] { EXPECT_FALSE(service->SetStartWithWindows(true)); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return !entry.empty(); });
  }
  std::thread second([&] {
    EXPECT_FALSE(service->SetStartWithWindows(false));
    std::lock_guard lock(m);
    secondDone = true;
    cv.notify_all();
  });
  first.join();
  second.join();

  ASSERT_EQ(entry.size(), 2u);
  EXPECT_EQ(configFile().value("start_with_windows", false), entry.back());
  EXPECT_EQ(service->Snapshot().Preferences.StartWithWindows, entry.back());
}

// Without a hook the platform's own start at sign-in is used: on Linux an
// XDG Autostart entry in this user's configuration folder.
TEST_F(ServiceTest, StartWithTheDesktopWritesTheAutostartEntry) {
  build(false);
  const auto entry = home.root() / "config" / "autostart" / "ardvale-companion.desktop";
  ASSERT_FALSE(service->SetStartWithWindows(true));
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE(service->Snapshot().Preferences.StartWithWindows);
  ASSERT_FALSE(service->SetStartWithWindows(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(service->Snapshot().Preferences.StartWithWindows);
}

// A save that fails (a folder stands where the file belongs) returns its
// error; the new value stays in memory and nothing is published.
TEST_F(ServiceTest, AFailedSaveKeepsTheValueInMemoryAndPublishesNothing) {
  auto o = options();
  o.setAutostart = [](bool) { return Error(); };
  build(true, std::move(o));
  std::filesystem::remove(home.configFile());
  std::filesystem::create_directory(home.configFile());

  struct Case {
    const char* name;
    std::function<Error()> run;
    std::function<bool(const AppState&)> changed;
  };
  const Case cases[] = {
      {"theme", [&] { return service->SetTheme("light"); },
       [](const AppState& s) { return s.Preferences.Theme == "light"; }},
      {"close to tray", [&] { return service->SetCloseToTray(true); },
       [](const AppState& s) { return s.Preferences.CloseToTray; }},
      {"start with the desktop", [&] { return service->SetStartWithWindows(true); },
       [](const AppState& s) { return s.Preferences.StartWithWindows; }},
      {"logout", [&] { return service->Logout(); },
       [](const AppState& s) { return !s.Linked && s.Phase == "first_run"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = published.size();
    EXPECT_TRUE(c.run());
    EXPECT_TRUE(c.changed(service->Snapshot()));
    EXPECT_EQ(published.madeOn(std::this_thread::get_id(), from), 0u);
  }
  EXPECT_TRUE(std::filesystem::is_directory(home.configFile()));
}

// An approved link whose save fails (a folder stands where the file belongs)
// stays linked in memory, says so in the state, and the next poll saves it
// without asking the service again: the code was spent on it.
TEST_F(ServiceTest, AnApprovedLinkWhoseSaveFailsIsKeptAndSavedByTheNextPoll) {
  build(false);
  auto link = service->BeginDeviceLink();
  ASSERT_TRUE(link);
  approve(link->UserCode);
  std::filesystem::remove(home.configFile());
  std::filesystem::create_directory(home.configFile());
  auto [result, err] = service->PollDeviceLink();
  EXPECT_TRUE(err);
  EXPECT_EQ(result.Status, "error");
  EXPECT_EQ(result.Error, err.message());
  AppState failed = published.waitFor([](const AppState& s) { return s.LinkSave == "failed"; });
  EXPECT_TRUE(failed.Linked);
  EXPECT_TRUE(service->Snapshot().Linked);

  std::filesystem::remove(home.configFile());
  auto [retried, retriedErr] = service->PollDeviceLink();
  EXPECT_FALSE(retriedErr) << retriedErr.message();
  EXPECT_EQ(retried.Status, "approved");
  EXPECT_EQ(requestsTo("/device/token"), 1);
  published.waitFor([](const AppState& s) { return s.Linked && s.LinkSave.empty(); });
  auto stored = config::LoadConfig();
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->Token.starts_with("av_")) << stored->Token;
}

// Saving the approved link where the desktop's keyring has to ask the user
// (here: no keyring exists yet, and nobody answers its question): the state
// says that the keyring is asking, the wait ends with an error, and once the
// keyring is there the next poll saves the link kept in memory.
TEST_F(ServiceTest, AnApprovedLinkWaitsForAnAskingKeyringAndIsSavedOnceItIsThere) {
  for (const char* program : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon"}) {
    if (!ardvale::testing::KeyringSession::installed(program)) GTEST_SKIP() << program;
  }
  if (!ardvale::testing::KeyringSession::prompterInstalled()) GTEST_SKIP() << "no gcr-prompter";
  ardvale::testing::KeyringSession desktop(home.root() / "session");
  ASSERT_TRUE(desktop.running());
  ASSERT_TRUE(desktop.startKeyring(false));
  ASSERT_TRUE(desktop.startPrompter());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop.address().c_str(), 1);
  platform::setKeyringWaits({.ready = 5s, .retryPause = 100ms, .prompt = 2s});
  struct RestoreWaits {
    ~RestoreWaits() { platform::setKeyringWaits({}); }
  } restoreWaits;

  build(false);
  auto link = service->BeginDeviceLink();
  ASSERT_TRUE(link);
  approve(link->UserCode);
  auto [result, err] = service->PollDeviceLink();
  EXPECT_EQ(result.Status, "error");
  EXPECT_NE(err.message().find("the desktop's keyring asked to be unlocked"), std::string::npos)
      << err.message();
  published.waitFor([](const AppState& s) { return s.LinkSave == "failed"; });
  bool askingShown = false;
  for (const auto& p : published.all()) askingShown |= p.state.LinkSave == "keyring-asking";
  EXPECT_TRUE(askingShown);
  EXPECT_FALSE(configFile().contains("protected_token"));

  ASSERT_TRUE(desktop.stopKeyring());
  ASSERT_TRUE(desktop.startKeyring(true));  // the user made a keyring and unlocked it
  auto [retried, retriedErr] = service->PollDeviceLink();
  EXPECT_FALSE(retriedErr) << retriedErr.message();
  EXPECT_EQ(retried.Status, "approved");
  EXPECT_EQ(platform::tokenKeyStore(), platform::TokenKeyStore::keyring);
  EXPECT_TRUE(configFile().contains("protected_token"));
  EXPECT_EQ(service->Snapshot().LinkSave, "");
  service->Shutdown();
  service.reset();
}

TEST_F(ServiceTest, CheckForUpdatesStoresTheViewWithoutPublishing) {
  auto o = options();
  o.checkForUpdate = [](const Context&, const std::string&) {
    VersionView view;
    view.Current = "0.64.0";
    return std::pair{view, Error::New("manifest fetch for " + kPlanted + " failed")};
  };
  build(false, std::move(o));
  const std::size_t from = published.size();
  VersionView view = service->CheckForUpdates();
  EXPECT_EQ(view.Error, "manifest fetch for [credential] failed");
  EXPECT_EQ(service->Snapshot().Version.Error, view.Error);
  EXPECT_EQ(published.madeOn(std::this_thread::get_id(), from), 0u);
}

// ---- background work ------------------------------------------------------------

TEST_F(ServiceTest, StartBackgroundSendsAHeartbeatAtOnceAndScansWhenLinked) {
  auto o = options();
  o.sendHeartbeat = nullptr;  // the real call, to the dev service
  build(true, std::move(o));
  service->StartBackground();
  service->StartBackground();
  httplib::Client admin(dev.url());
  EXPECT_TRUE(eventually([&] {
    auto res = admin.Get("/admin/heartbeats");
    return res && nlohmann::json::parse(res->body).size() == 1;
  }));
  EXPECT_EQ(service->Snapshot().Capture.Status, "running");
}

TEST_F(ServiceTest, HeartbeatsFollowTheTicksUntilShutdownAndShutdownRepeatsStop) {
  auto o = options();
  o.heartbeatInterval = 5ms;
  build(true, std::move(o));
  service->StartBackground();
  ASSERT_TRUE(eventually([&] { return heartbeatCount() >= 3; }));
  {
    std::lock_guard lock(mu);
    for (const auto& [sentToken, phase] : heartbeats) EXPECT_EQ(sentToken, kToken);
  }

  service->Shutdown();
  const std::size_t sent = heartbeatCount();  // the loop has ended
  AppState s = published.all().back().state;
  EXPECT_EQ(s.Phase, "ready");
  EXPECT_EQ(s.Capture.Status, "stopped");
  EXPECT_EQ(s.Capture.Action, "start");

  const std::size_t from = published.size();
  service->Shutdown();
  EXPECT_EQ(published.madeOn(std::this_thread::get_id(), from), 1u);
  EXPECT_EQ(heartbeatCount(), sent);
}

TEST_F(ServiceTest, AFailedHeartbeatIsLoggedScrubbedWithoutAPublication) {
  heartbeatResult = Error::New("heartbeat refused for " + kPlanted);
  build(true);
  service->StartBackground();
  ASSERT_TRUE(eventually([&] {
    const auto logs = service->Snapshot().Developer.RecentLogs;
    return std::find(logs.begin(), logs.end(), "heartbeat: heartbeat refused for [credential]") !=
           logs.end();
  }));
  std::thread::id thread;
  {
    std::lock_guard lock(mu);
    thread = heartbeatThread;
  }
  EXPECT_EQ(published.madeOn(thread), 0u);
}

// ---- shutdown -------------------------------------------------------------------

// A service on 127.0.0.1 that hands out a device code at once and holds the
// one path it is given until released.
class HoldingService {
 public:
  explicit HoldingService(std::string held) : held_(std::move(held)) {
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == held_) {
        std::unique_lock lock(mu_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        res.status = 503;
      } else if (req.path == "/device/code") {
        res.set_content(R"({"device_code":"dc-1","user_code":"HOLD-1234",)"
                        R"("verification_uri":"https://ardvale.example/device",)"
                        R"("interval":5,"expires_in":600})",
                        "application/json");
      } else {
        res.status = 404;
      }
    };
    server_.Post(".*", answer);
    server_.Get(".*", answer);
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HoldingService() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
      changed_.notify_all();
    }
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool waitArrived() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kDeadline, [this] { return arrived_ > 0; });
  }

 private:
  std::string held_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool released_ = false;
};

// Quitting while a request is in flight: Shutdown ends it at once, and the
// call that made it returns the cancellation, not a time-out many seconds
// later.
TEST_F(ServiceTest, ShutdownEndsEveryRequestInFlight) {
  const updateSettings release{crypto::base64Encode(crypto::randomBytes(32)), "ardvale.example",
                               "0.64.0", 10s};
  struct Case {
    const char* name;
    std::string held;
    bool linked;
    // Makes the request and returns how it ended.
    std::function<Error(CompanionService&)> run;
  };
  const Case cases[] = {
      {"device code", "/device/code", false,
       [](CompanionService& s) {
         auto link = s.BeginDeviceLink();
         return link ? Error::New("a code came") : link.error();
       }},
      {"token poll", "/device/token", false,
       [](CompanionService& s) {
         if (auto link = s.BeginDeviceLink(); !link) return link.error();
         auto [result, err] = s.PollDeviceLink();
         EXPECT_EQ(result.Status, "error");
         return err;
       }},
      {"update check", "/dl/companion/latest.json", false,
       [](CompanionService& s) { return Error::New(s.CheckForUpdates().Error); }},
      {"heartbeat", "/client/v2/heartbeat", true,
       [](CompanionService& s) {
         s.StartBackground();
         std::string line;
         eventually([&] {
           for (const auto& l : s.Snapshot().Developer.RecentLogs) {
             if (l.starts_with("heartbeat: ")) line = l;
           }
           return !line.empty();
         });
         return Error::New(line);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldingService holding(c.held);
    baseURL = holding.url();
    auto o = options();
    o.sendHeartbeat = nullptr;  // the real call
    o.checkForUpdate = [&release](const Context& ctx, const std::string& base) {
      auto result = checkForUpdateWith(ctx, base, release);
      return std::pair{result.view, result.error};
    };
    build(c.linked, std::move(o));
    Error outcome;
    std::thread caller([&] { outcome = c.run(*service); });
    EXPECT_TRUE(holding.waitArrived());
    service->Shutdown();
    caller.join();
    EXPECT_TRUE(outcome.message().ends_with(": " + errShuttingDown().message()))
        << outcome.message();
    service.reset();
  }
}

TEST_F(ServiceTest, NoSessionIsAttachedAndNoCaptureStartsAfterShutdown) {
  build(true);
  service->Shutdown();
  const std::size_t from = published.size();
  const std::string refused = errShuttingDown().message();
  EXPECT_EQ(service->Start().message(), refused);
  EXPECT_EQ(service->Resume().message(), refused);
  service->Recheck();
  {
    DeveloperModeScope on(true);
    EXPECT_EQ(service->RecordProtocolTrace(queue.file("late.trace")).message(), refused);
  }
  EXPECT_FALSE(service->Logout());
  auto link = service->BeginDeviceLink();
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().message().ends_with(refused)) << link.error().message();
  service->StartBackground();

  EXPECT_EQ(sessionsBuilt, 1);
  EXPECT_EQ(heartbeatCount(), 0u);
  EXPECT_EQ(service->Snapshot().Capture.Status, "stopped");
  auto all = published.all();
  for (std::size_t i = from; i < all.size(); ++i) EXPECT_NE(all[i].state.Capture.Status, "running");
}

// ---- diagnostics ----------------------------------------------------------------

TEST_F(ServiceTest, DiagnosticsExportNeverOverwritesAndHidesTheAccount) {
  build(true);
  ASSERT_FALSE(service->Start());
  send(errorEvent("network", Error::New("upload for " + kPlanted + " refused")));
  published.waitFor([](const AppState& s) { return !s.Delivery.LastError.empty(); });

  // New folders under names that are not plain ASCII, as a player's are.
  const auto dir = queue.path() / platform::pathFromUtf8("Zoë") / platform::pathFromUtf8("李雷");
  const std::string path = platform::utf8FromPath(dir / "diagnostics.json");
  ASSERT_FALSE(service->ExportDiagnostics(path));
  const std::string written = ardvale::testing::readFile(path);
  auto record = nlohmann::json::parse(written);
  EXPECT_EQ(record["schema"], 1);
  EXPECT_TRUE(isUTCSeconds(record["createdAt"])) << record["createdAt"];
  EXPECT_EQ(record["state"]["accountLabel"], "");
  EXPECT_TRUE(record["state"]["linked"]);
  EXPECT_NE(record["state"]["delivery"]["lastError"].get<std::string>().find("[credential]"),
            std::string::npos);
  EXPECT_EQ(written.find(kPlanted), std::string::npos);
  EXPECT_EQ(written.find(kToken), std::string::npos);
  EXPECT_EQ(ardvale::testing::modeOf(path), 0600u);
  EXPECT_EQ(ardvale::testing::modeOf(dir), 0700u);

  EXPECT_EQ(service->ExportDiagnostics(path).message(),
            "refusing to overwrite an existing diagnostics file");
  EXPECT_EQ(ardvale::testing::readFile(path), written);
  for (const char* blank : {"", "  \t"}) {
    EXPECT_EQ(service->ExportDiagnostics(blank).message(), "choose an export path");
  }

  // The copied record is the same record.
  auto copied = nlohmann::json::parse(service->CopyDiagnostics());
  EXPECT_EQ(copied["state"]["delivery"], record["state"]["delivery"]);

  // Where the program keeps a log file, the record says where, for support.
  EXPECT_FALSE(record.contains("logFile"));
  const std::string log = "C:\\users\\Zoë\\AppData\\Local\\ardvale\\logs\\companion.log";
  service->SetLogFile(log);
  EXPECT_EQ(nlohmann::json::parse(service->CopyDiagnostics())["logFile"], log);
}

TEST_F(ServiceTest, DiagnosticsDialogCancelledFailedOrChosen) {
  build(false);
  EXPECT_EQ(service->ExportDiagnosticsWithDialog().error().message(), "save dialog is unavailable");
  EXPECT_EQ(service->RecordProtocolTraceWithDialog().error().message(),
            "save dialog is unavailable");

  Result<std::string> choice = std::string();
  service->SetFilePickers([&]() { return choice; }, [&]() { return choice; });
  // Cancelled: nothing written, and the caller is told so.
  auto exported = service->ExportDiagnosticsWithDialog();
  ASSERT_TRUE(exported);
  EXPECT_FALSE(*exported);
  auto recording = service->RecordProtocolTraceWithDialog();
  ASSERT_TRUE(recording);
  EXPECT_FALSE(*recording);
  EXPECT_TRUE(std::filesystem::is_empty(queue.path()));

  choice = fail(Error::New("dialog crashed"));
  EXPECT_EQ(service->ExportDiagnosticsWithDialog().error().message(), "dialog crashed");

  choice = queue.file("chosen.json");
  exported = service->ExportDiagnosticsWithDialog();
  ASSERT_TRUE(exported) << exported.error().message();
  EXPECT_TRUE(*exported);
  EXPECT_EQ(nlohmann::json::parse(ardvale::testing::readFile(queue.file("chosen.json")))["schema"],
            1);
}

TEST_F(ServiceTest, TraceRecordingNeedsDeveloperModeAndALink) {
  build(false);
  const std::string existing = queue.file("existing.trace");
  ardvale::testing::TestConfigHome::write(existing, "kept");
  {
    DeveloperModeScope off(false);
    // Refused before the path is looked at.
    EXPECT_EQ(service->RecordProtocolTrace(existing).message(),
              "protocol recording requires developer mode");
  }
  DeveloperModeScope on(true);
  EXPECT_EQ(service->RecordProtocolTrace("  ").message(), "choose a recording path");
  EXPECT_EQ(service->RecordProtocolTrace(existing).message(),
            "refusing to overwrite an existing recording");
  EXPECT_EQ(ardvale::testing::readFile(existing), "kept");
  // Its side file would be made beside it: one there is refused the same way.
  std::filesystem::create_symlink(existing, queue.file("linked.trace.sha256"));
  EXPECT_EQ(service->RecordProtocolTrace(queue.file("linked.trace")).message(),
            "refusing to overwrite an existing recording");
  EXPECT_EQ(service->RecordProtocolTrace(queue.file("new.trace")).message(), kLinkFirst);
  EXPECT_EQ(capture::processCaptureOptions().RecordPath, "");
  EXPECT_EQ(service->Snapshot().Capture.Status, "stopped");
}

TEST_F(ServiceTest, ALinkedTraceRecordingScansAndLeavesNoPathForLaterSessions) {
  build(true);
  DeveloperModeScope on(true);
  ASSERT_FALSE(service->RecordProtocolTrace(queue.file("new.trace")));
  EXPECT_EQ(service->Snapshot().Capture.Status, "running");
  EXPECT_EQ(capture::processCaptureOptions().RecordPath, "");
}

// Without the right to capture or an adapter nothing is recorded, and the
// page must not say the recording finished.
TEST_F(ServiceTest, ATraceRecordingThatCannotCaptureSaysWhy) {
  struct Case {
    const char* name;
    capture::npcapStatus driver;
    std::pair<bool, std::string> available;
    std::string error;
  };
  const Case cases[] = {
      {"no capture right",
       {"missing", "grant it the right once with: sudo setcap …"},
       {true, ""},
       "recording did not start: capture is paused: grant it the right once with: sudo setcap …"},
      {"no adapter",
       {"installed", "libpcap test"},
       {false, "Npcap found no active IPv4 network adapter"},
       "recording did not start: capture is unavailable: Npcap found no active IPv4 network "
       "adapter"},
  };
  DeveloperModeScope on(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (service) service->Shutdown();
    service.reset();
    auto o = options();
    o.session.detectDriver = [&c] { return c.driver; };
    o.session.newBackend = [this, &c] {
      return std::make_unique<fedCapture>(feed, Error(), c.available);
    };
    build(true, o);
    const std::string path = queue.file(std::string(c.name) + ".trace");
    EXPECT_EQ(service->RecordProtocolTrace(path).message(), c.error);
    EXPECT_EQ(capture::processCaptureOptions().RecordPath, "");
  }
}

// ---- capture through the libpcap backend ----------------------------------------

// Restores the process-wide capture options after a test.
class CaptureOptionsScope {
 public:
  explicit CaptureOptionsScope(capture::captureRuntimeOptions options)
      : was_(capture::processCaptureOptions()) {
    capture::setProcessCaptureOptions(std::move(options));
  }
  ~CaptureOptionsScope() { capture::setProcessCaptureOptions(was_); }

 private:
  capture::captureRuntimeOptions was_;
};

TEST_F(ServiceTest, AReplayedCaptureIsScannedAndEveryDeliveryCounted) {
  const std::string pcap = queue.file("visits.pcap");
  testpcap::writeGameCapture(pcap, 3, 4);
  capture::captureRuntimeOptions replay;
  replay.ReplayPath = pcap;
  CaptureOptionsScope scope(replay);

  auto o = options();
  o.session.newBackend = nullptr;  // the process-wide libpcap backend
  o.session.delivery.dir = queue.path() / "queue";
  build(true, std::move(o));
  ASSERT_FALSE(service->Start());

  AppState s = published.waitFor(
      [](const AppState& s) { return s.Activity.size() == 3 && s.Delivery.QueuedBatches == 0; });
  auto all = published.all();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                          [](const auto& p) { return p.state.Phase == "scanning"; }));
  EXPECT_EQ(s.Session.Uploaded, 12);
  EXPECT_EQ(s.Session.Quarantined, 0);
  EXPECT_EQ(s.Session.Observations, 12);
  EXPECT_EQ(s.Delivery.LastUploadAt, s.Activity.front().At);
  for (const auto& row : s.Activity) {
    EXPECT_EQ(row.Kind, "market");
    EXPECT_EQ(row.Title, "Market scan delivered");
    EXPECT_EQ(row.Detail, "4 accepted, 0 held for review");
    EXPECT_EQ(row.Count, 4);
  }
  // One row per delivery, newest first, each published as it came.
  EXPECT_GT(s.Activity[0].At, "");
  EXPECT_NE(s.Activity[0].ID, s.Activity[1].ID);
  std::size_t rows = 0;
  for (const auto& p : all) {
    EXPECT_LE(p.state.Activity.size(), rows + 1);
    rows = p.state.Activity.size();
  }
  EXPECT_EQ(dev.market().size(), 3u);
  EXPECT_EQ(s.Region, "europe");
}

// ---- threads --------------------------------------------------------------------

// The page takes copies from pushes and from Snapshot replies, which may
// arrive in any order: one counter numbers them all, and a higher number is
// never an older state.
TEST_F(ServiceTest, SnapshotsAndPushesAreNumberedInTheOrderTheirStatesWereTaken) {
  build(true);
  ASSERT_FALSE(service->Start());
  constexpr std::size_t kBatches = 12;
  std::thread feeder([&] {
    for (std::size_t i = 0; i < kBatches; ++i) {
      send(regionEvent("west"));
      send(marketEvent({kOrder}));
    }
  });
  std::mutex m;
  std::vector<AppState> replies;
  std::atomic<bool> done = false;
  auto reader = [&] {
    while (!done) {
      AppState s = service->Snapshot();
      std::lock_guard lock(m);
      replies.push_back(std::move(s));
      std::this_thread::sleep_for(1ms);
    }
  };
  std::thread first(reader), second(reader);
  feeder.join();
  published.waitFor([](const AppState& s) { return s.Activity.size() == kBatches; });
  done = true;
  first.join();
  second.join();
  ASSERT_FALSE(service->SetTheme("dark"));
  const std::uint64_t pushed = published.all().back().state.StateNumber;
  replies.push_back(service->Snapshot());
  EXPECT_GT(replies.back().StateNumber, pushed);

  std::vector<std::pair<std::uint64_t, std::size_t>> copies;  // number, activity rows
  for (const auto& s : replies) copies.emplace_back(s.StateNumber, s.Activity.size());
  for (const auto& p : published.all()) {
    copies.emplace_back(p.state.StateNumber, p.state.Activity.size());
  }
  std::sort(copies.begin(), copies.end());
  EXPECT_GT(copies.front().first, 0u);
  for (std::size_t i = 1; i < copies.size(); ++i) {
    EXPECT_LT(copies[i - 1].first, copies[i].first);    // one number per copy
    EXPECT_LE(copies[i - 1].second, copies[i].second);  // rows only grow
  }

  // The page reads the number from the state; the diagnostics record has no use for it.
  const auto shown = nlohmann::json::parse(toJson(replies.back()));
  EXPECT_EQ(shown["stateNumber"], replies.back().StateNumber);
  EXPECT_FALSE(nlohmann::json::parse(service->CopyDiagnostics())["state"].contains("stateNumber"));
}

TEST_F(ServiceTest, OperationsFromSeveralThreadsWhileDeliveriesPublish) {
  auto o = options();
  o.setAutostart = [](bool) { return Error(); };
  o.checkForUpdate = [](const Context&, const std::string&) {
    return std::pair{VersionView{}, Error()};
  };
  build(true, std::move(o));
  ASSERT_FALSE(service->Start());

  std::thread feeder([&] {
    for (int i = 0; i < 20; ++i) {
      send(regionEvent("west"));
      send(marketEvent({kOrder}));
    }
  });
  const std::vector<std::function<void(int)>> callers = {
      [&](int i) {
        if (i % 2) {
          service->Pause();
        } else {
          EXPECT_FALSE(service->Resume());
        }
      },
      [&](int i) {
        EXPECT_FALSE(service->SetTheme(i % 2 ? "dark" : "light"));
        EXPECT_FALSE(service->SetCloseToTray(i % 2));
        EXPECT_FALSE(service->SetStartWithWindows(i % 2));
      },
      [&](int i) {
        if (i % 2) {
          service->Recheck();
        } else {
          service->ConfirmRegion();
        }
        service->CheckForUpdates();
      },
      [&](int) {
        EXPECT_FALSE(toJson(service->Snapshot()).empty());
        EXPECT_FALSE(service->CopyDiagnostics().empty());
        service->Diagnostics();
      },
  };
  std::vector<std::thread> threads;
  for (const auto& call : callers) {
    threads.emplace_back([&call] {
      for (int i = 0; i < 15; ++i) call(i);
    });
  }
  for (auto& t : threads) t.join();
  feeder.join();
  ASSERT_FALSE(service->Resume());
  service->Shutdown();

  for (const auto& p : published.all()) {
    EXPECT_EQ(p.event, kStateEvent);
    const SessionView& counts = p.state.Session;
    EXPECT_EQ(counts.Observations, counts.Uploaded + counts.Quarantined);
    EXPECT_LE(p.state.Activity.size(), kActivityRows);
    EXPECT_NO_THROW(nlohmann::json::parse(toJson(p.state)));
  }
  AppState s = service->Snapshot();
  EXPECT_EQ(s.Session.Uploaded, static_cast<std::int64_t>(s.Activity.size()));
  auto file = configFile();
  EXPECT_EQ(file["theme"], s.Preferences.Theme);
}

// ---- credentials ----------------------------------------------------------------

// A service that refuses every call, naming the account's token in its
// error text.
class RefusingService {
 public:
  RefusingService() {
    server_.Post(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 400;
      res.set_content(R"({"error":"token )" + kPlanted + R"( is revoked"})", "application/json");
    });
    // A connection the program's clients keep would hold up the stop.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~RefusingService() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ServiceTest, NoClearTokenReachesTheStateDiagnosticsOrLog) {
  RefusingService refusing;
  baseURL = refusing.url();
  token = kPlanted;
  auto o = options();
  o.sendHeartbeat = nullptr;  // the real call, refused with the token in its text
  o.checkForUpdate = [](const Context&, const std::string&) {
    return std::pair{VersionView{}, Error::New("update check for " + kPlanted + " failed")};
  };
  o.session.newBackend = [feed = feed] {
    return std::make_unique<fedCapture>(feed, Error::New("capture for " + kPlanted + " ended"));
  };
  build(true, std::move(o));
  // Whether a developer log line starting with `start` and holding `part`
  // was ever shown (the log keeps only its newest lines).
  auto logged = [&](const std::string& start, const std::string& part) {
    std::vector<AppState> states = {service->Snapshot()};
    for (const auto& p : published.all()) states.push_back(p.state);
    return std::any_of(states.begin(), states.end(), [&](const AppState& s) {
      const auto& logs = s.Developer.RecentLogs;
      return std::any_of(logs.begin(), logs.end(), [&](const std::string& line) {
        return line.starts_with(start) && line.find(part) != std::string::npos;
      });
    });
  };

  service->StartBackground();  // heartbeat, and capture for this linked computer
  // The heartbeat's failure names only the status; the line is there all the same.
  EXPECT_TRUE(eventually([&] { return logged("heartbeat: ", "HTTP 400"); }));
  EXPECT_FALSE(service->BeginDeviceLink());
  service->CheckForUpdates();
  send(regionEvent("west"));
  send(marketEvent({kOrder}));  // refused by the service
  EXPECT_TRUE(eventually([&] { return logged("upload: ", "token [credential] is revoked"); }));
  send(errorEvent("encryption", Error::New("decrypt with " + kPlanted + " failed")));
  EXPECT_TRUE(eventually([&] { return logged("encryption: ", "decrypt with [credential]"); }));
  feed->close();  // the run ends with its error
  EXPECT_TRUE(eventually([&] { return logged("permission: ", "capture for [credential] ended"); }));
  EXPECT_EQ(service->Snapshot().Version.Error, "update check for [credential] failed");

  ASSERT_FALSE(service->ExportDiagnostics(queue.file("diagnostics.json")));
  std::vector<std::string> texts = {toJson(service->Snapshot()), service->CopyDiagnostics(),
                                    ardvale::testing::readFile(queue.file("diagnostics.json"))};
  for (const auto& p : published.all()) texts.push_back(toJson(p.state));
  for (const auto& text : texts) EXPECT_EQ(text.find(kPlanted), std::string::npos) << text;
}

}  // namespace
}  // namespace ardvale::core
