// The status session against the dev service on 127.0.0.1 and a real delivery
// queue. Capture is fed by the test through the backend interface, so that
// every kind of event (unknown regions, bank rows, failed runs) can be shown;
// one test replays a real capture file through the libpcap backend.
#include "core/status_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/fed_capture.h"
#include "delivery/queue_fixture.h"
#include "platform/test_config_home.h"
#include "support/game_traffic.h"
#include "support/temp_dir.h"

namespace ardvale::core {
namespace {

using capture::captureEvent;
using delivery::testing::DevServiceFixture;
using delivery::testing::kToken;
using testing::fedCapture;
using testing::marketEvent;
using testing::regionEvent;

captureEvent bankEvent(std::vector<capture::snapshotCount> rows) {
  captureEvent e;
  e.Kind = capture::captureBankSnapshot;
  e.BankCounts = std::move(rows);
  return e;
}

// Raw JSON, as capture hands orders on; tests parse it before comparing, so spacing and key order
// do not matter.
const std::string kOrder = R"({"Id":1,"UnitPriceSilver":100,"LocationId":"3005"})";

// Joins three parties: the test feeds capture events, the session handles them on its own threads,
// and the observer stores each newer status in `seen`. Tests therefore send an event and then wait
// for a status that proves it was handled. `mu` guards what the callbacks write, `seen` and
// `saved`, and `changed` announces a new status.
class SessionTest : public ::testing::Test {
 protected:
  // Builds the session with the given saved region; capture is fed by
  // `feed` and ends with `runOutcome` when the feed is closed.
  void build(std::string savedRegion, Error runOutcome = Error(),
             std::pair<bool, std::string> available = {true, ""},
             std::string driverState = "installed", bool needsDriver = true) {
    Config cfg;
    // The extra slashes are there to be removed: a later test expects deliveryConfig to return the
    // plain address.
    cfg.BaseURL = dev.url() + "//";
    cfg.Token = token;
    cfg.Region = std::move(savedRegion);
    sessionOptions options;
    // Records the region even when it then reports a failure, so `saved` counts attempts to save.
    options.saveRegion = [this](const std::string& region) {
      std::lock_guard lock(mu);
      saved.push_back(region);
      return saveFailure;
    };
    // The values are copied because build's parameters are gone by the time the session asks for a
    // backend; `feed` is reached through the fixture.
    options.newBackend = [this, runOutcome, available, needsDriver] {
      return std::make_unique<fedCapture>(feed, runOutcome, available, needsDriver);
    };
    options.detectDriver = [driverState] {
      return capture::npcapStatus{driverState, driverState == std::string("installed")
                                                   ? "libpcap test"
                                                   : "grant the right with: sudo setcap …"};
    };
    options.delivery.dir = queue.path();
    // Drops the requested wait, so retries run without delay unless a test replaces
    // `snapshotPause`. No lock guards that member, so a replacement must be in place before the
    // session starts work.
    options.snapshotSleep = [this](std::chrono::nanoseconds) { snapshotPause(); };
    session = newStatusSessionWithState(
        [this](const companionStatus& s) {
          std::lock_guard lock(mu);
          // Renders from two threads may arrive out of order; keep the newest
          // as the program's own consumers do.
          if (!seen.empty() && s.Sequence <= seen.back().Sequence) return;
          seen.push_back(s);
          changed.notify_all();
        },
        cfg, options);
  }

  // Ends the session while the mutex, the lists and the folder that its callbacks use still exist.
  void TearDown() override { session.reset(); }

  // Success means the event is in the channel, not that the session has dealt with it.
  void send(captureEvent e) { ASSERT_FALSE(feed->send(Context::background(), std::move(e))); }

  // Waits until the newest status shown satisfies `done`.
  companionStatus waitFor(const std::function<bool(const companionStatus&)>& done) {
    // `done` runs with `mu` held, so it must not call savedRegions() or waitFor(), which lock the
    // same mutex. It sees the newest status alone, so it should ask for a state that lasts and not
    // for one that may be overtaken.
    std::unique_lock lock(mu);
    bool ok = changed.wait_for(lock, std::chrono::seconds(15),
                               [&] { return !seen.empty() && done(seen.back()); });
    // A timeout marks the test as failed but does not stop it; the caller goes on with the last
    // status seen, or an empty one.
    EXPECT_TRUE(ok) << "last status:\n" << (seen.empty() ? "(none)" : seen.back().render());
    return seen.empty() ? companionStatus{} : seen.back();
  }
  companionStatus waitForError(const std::string& sentence) {
    return waitFor([&](const companionStatus& s) { return s.Error == sentence; });
  }
  std::vector<std::string> savedRegions() {
    std::lock_guard lock(mu);
    return saved;
  }
  std::size_t queuedFiles() {
    std::size_t n = 0;
    // Counts the waiting batches by their .json files and passes over anything else in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(queue.path())) {
      n += entry.path().extension() == ".json" ? 1 : 0;
    }
    return n;
  }

  testing::TestConfigHome home;
  testing::TempDir queue;
  DevServiceFixture dev;
  std::shared_ptr<Channel<captureEvent>> feed = std::make_shared<Channel<captureEvent>>(64);
  std::function<void()> snapshotPause = [] {};
  Error saveFailure;
  std::string token = kToken;

  std::mutex mu;
  std::condition_variable changed;
  std::vector<companionStatus> seen;
  std::vector<std::string> saved;
  std::unique_ptr<statusSession> session;
};

TEST_F(SessionTest, DetectedRegionIsTrimmedAndLoweredOrRefusedAsReceived) {
  build("");
  session->startCapture();
  // The refusal quotes the text with its spaces, so the message shows exactly what arrived, and
  // the detected region stays empty.
  send(regionEvent(" asia "));
  auto s = waitFor([](const companionStatus& s) { return !s.Error.empty(); });
  EXPECT_EQ(s.ErrorKind, "mapping");
  EXPECT_EQ(s.Error, actionableError("mapping", Error::New("unknown detected region \" asia \"")));
  EXPECT_EQ(s.DetectedRegion, "");

  // Trimmed and lowered, " Europe " becomes "europe". As no region was saved before, it is adopted
  // as the saved one too, without a conflict.
  send(regionEvent(" Europe "));
  s = waitFor([](const companionStatus& s) { return !s.DetectedRegion.empty(); });
  EXPECT_EQ(s.DetectedRegion, "europe");
  EXPECT_EQ(s.SavedRegion, "europe");
  EXPECT_FALSE(s.RegionConflict);
  EXPECT_EQ(session->config().Region, "europe");
}

TEST_F(SessionTest, FirstDetectionIsAdoptedAndSavedOnce) {
  build("");
  session->startCapture();
  send(regionEvent("west"));
  send(regionEvent("west"));
  // Doubles as an end marker: it follows both region events, so once it is delivered they have
  // been handled and the list of saves is complete.
  send(marketEvent({kOrder}));
  waitFor([](const companionStatus& s) { return s.MarketAt != timefmt::SysTime{}; });
  EXPECT_EQ(savedRegions(), std::vector<std::string>{"west"});
  auto market = dev.market();
  ASSERT_EQ(market.size(), 1u);
  EXPECT_EQ(market[0]["region"], "west");
  EXPECT_EQ(market[0]["orders"][0], nlohmann::json::parse(kOrder));
}

TEST_F(SessionTest, WithoutASaveCallbackTheSessionSavesOnlyTheRegion) {
  // Another program changed the file after this session took its copy.
  Config onDisk;
  onDisk.BaseURL = dev.url();
  onDisk.Token = "av_saved_by_another_program";
  onDisk.Theme = "light";
  ASSERT_FALSE(onDisk.Save());

  // The session's own copy differs from the file in token and theme. If the session wrote its
  // whole copy back, the file would end up with "dark" and kToken.
  Config cfg;
  cfg.BaseURL = dev.url();
  cfg.Token = kToken;
  cfg.Theme = "dark";
  sessionOptions options;
  options.newBackend = [this] { return std::make_unique<fedCapture>(feed); };
  options.detectDriver = [] { return capture::npcapStatus{"installed", ""}; };
  options.delivery.dir = queue.path();
  std::ostringstream console;
  options.console = &console;
  session = newStatusSessionWithState(nullptr, cfg, options);
  session->startCapture();
  send(regionEvent("east"));
  // With no observer there is no status to wait for, so the file itself is polled, for at most 500
  // times 10 ms, or 5 seconds.
  for (int i = 0; i < 500 && !config::LoadConfig().value().Region.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto stored = config::LoadConfig();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Region, "east");
  EXPECT_EQ(stored->Theme, "light");
  EXPECT_EQ(stored->Token, "av_saved_by_another_program");
  session.reset();  // it draws on `console`
}

TEST_F(SessionTest, AFailedRegionSaveIsShownAndTheRegionStaysInForce) {
  // Set before build, so the save callback already finds it when the session's thread first calls
  // it.
  saveFailure = Error::New("disk full");
  build("");
  session->startCapture();
  send(regionEvent("east"));
  auto s = waitForError(
      actionableError("upload", Error::New("region detected but could not be saved: disk full")));
  EXPECT_EQ(s.SavedRegion, "east");
  // The second value says whether batches of that region may go out: a failed save does not hold
  // back delivery.
  EXPECT_TRUE(session->deliveryConfig("east").second);
}

TEST_F(SessionTest, ConflictHoldsBatchesUntilConfirmed) {
  build("west");
  session->startCapture();
  // A detected region that differs from the saved one is not adopted. It raises a conflict, and
  // nothing is saved until the user confirms.
  send(regionEvent("east"));
  auto s = waitFor([](const companionStatus& s) { return s.RegionConflict; });
  EXPECT_EQ(s.CaptureDetail, "scanning; uploads paused for region confirmation");
  EXPECT_EQ(s.SavedRegion, "west");
  EXPECT_TRUE(savedRegions().empty());

  // Captured during the conflict: kept, not sent. (The session and then the
  // queue each say why it waits.)
  send(marketEvent({kOrder}));
  s = waitFor([](const companionStatus& s) { return s.QueuedBatches == 1; });
  EXPECT_EQ(s.ErrorKind, "upload");
  EXPECT_EQ(queuedFiles(), 1u);
  EXPECT_TRUE(dev.market().empty());

  // The change is complete when the call returns, so the status is read at once without waiting.
  session->confirmRegion();
  s = session->status();
  EXPECT_FALSE(s.RegionConflict);
  EXPECT_EQ(s.SavedRegion, "east");
  EXPECT_EQ(s.CaptureDetail, "listening for Albion traffic");
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(savedRegions(), std::vector<std::string>{"east"});

  // The held batch goes first, then what follows.
  waitFor([](const companionStatus& s) { return s.MarketAt != timefmt::SysTime{}; });
  // Two orders here against one in the held batch, so the sizes show which of them reached the
  // service first.
  send(marketEvent({kOrder, kOrder}));
  waitFor([this](const companionStatus&) { return dev.market().size() == 2; });
  auto market = dev.market();
  ASSERT_EQ(market.size(), 2u);
  EXPECT_EQ(market[0]["region"], "east");
  EXPECT_EQ(market[0]["orders"].size(), 1u);
  EXPECT_EQ(market[1]["orders"].size(), 2u);
}

TEST_F(SessionTest, BatchesBeforeAnyRegionAreRefused) {
  // A saved region is not enough to let batches through; traffic must identify it first. Unlike a
  // batch caught in a conflict, one that comes this early is not kept, hence the empty queue
  // folder.
  build("west");
  session->startCapture();
  send(marketEvent({kOrder}));
  waitForError(actionableError(
      "upload", Error::New("market delivery is paused until the detected region is confirmed")));
  EXPECT_EQ(queuedFiles(), 0u);
}

TEST_F(SessionTest, ConfirmingAfterTheRunEndedKeepsSayingItEnded) {
  build("west");
  session->startCapture();
  send(regionEvent("east"));
  waitFor([](const companionStatus& s) { return s.RegionConflict; });
  // Closing the feed makes the backend's Run return its outcome, here no error, so the run ends
  // normally with the conflict still open.
  feed->close();
  waitFor([](const companionStatus& s) { return s.Capture == "stopped"; });
  session->confirmRegion();
  // Confirming during a run sets the detail to "listening for Albion traffic", which would be
  // untrue once the run is over.
  EXPECT_EQ(session->status().CaptureDetail, "capture ended; press r to start again");
}

TEST_F(SessionTest, DetectingTheSavedRegionAgainEndsTheConflict) {
  build("west");
  session->startCapture();
  send(regionEvent("east"));
  waitFor([](const companionStatus& s) { return s.RegionConflict; });
  // Going back to the saved region settles the conflict without the user, and with nothing new to
  // save.
  send(regionEvent("west"));
  auto s = waitFor([](const companionStatus& s) { return !s.RegionConflict; });
  EXPECT_EQ(s.CaptureDetail, "listening for Albion traffic");
  EXPECT_EQ(s.SavedRegion, "west");
  EXPECT_TRUE(savedRegions().empty());
}

TEST_F(SessionTest, ConfirmingWithoutAConflictChangesNothingElse) {
  build("west");
  session->startCapture();
  send(regionEvent("west"));
  // Waits for the detection to be handled, so that the two statuses compared below differ by the
  // confirmation alone.
  waitFor([](const companionStatus& s) { return s.DetectedRegion == "west"; });
  auto before = session->status();
  session->confirmRegion();
  auto after = session->status();
  EXPECT_EQ(after.ErrorKind, "upload");
  EXPECT_EQ(after.Error, "There is no detected-region conflict to confirm.");
  EXPECT_EQ(after.SavedRegion, before.SavedRegion);
  EXPECT_EQ(after.CaptureDetail, before.CaptureDetail);
  EXPECT_TRUE(savedRegions().empty());
}

// Leaves a batch of `region` in the queue folder, as an earlier run would.
void leaveBatch(const std::filesystem::path& dir, const std::string& region) {
  auto earlier = delivery::newMarketDeliveryQueue(
      [](const std::string&) {
        // Answers false for every region, so this queue cannot send the batch and it stays in the
        // folder as a file.
        return std::pair{Config{}, false};
      },
      nullptr, {.dir = dir});
  ASSERT_FALSE(earlier->enqueue(region, {kOrder}));
  earlier->stop();
}

TEST_F(SessionTest, ABatchOfAnotherRegionWaitsWithoutHoldingBackTheRest) {
  // Comes before build, so that the session finds the batch in its folder just as after a restart.
  leaveBatch(queue.path(), "east");
  build("europe");
  session->startCapture();
  send(regionEvent("europe"));
  send(marketEvent({kOrder}));
  // The "east" batch is older, but the "europe" one goes out past it.
  auto s = waitFor([](const companionStatus& s) {
    // Both halves are needed: the time shows that the "europe" batch went out, the count that the
    // "east" one is still waiting.
    return s.MarketAt != timefmt::SysTime{} && s.QueuedBatches == 1;
  });
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.DeliveryDetail,
            "1 batch(es) held until their server region is detected and confirmed");
  auto market = dev.market();
  ASSERT_EQ(market.size(), 1u);
  EXPECT_EQ(market[0]["region"], "europe");
  EXPECT_EQ(queuedFiles(), 1u);
  EXPECT_FALSE(session->deliveryConfig("east").second);
  auto [cfg, ok] = session->deliveryConfig("europe");
  EXPECT_TRUE(ok);
  EXPECT_EQ(cfg.BaseURL, dev.url());
}

// Batches left from an earlier run wait for this session to learn their
// region. Waiting for what comes by itself is a notice; only a conflict,
// which the user can end by confirming, is a problem.
TEST_F(SessionTest, WhyLeftoverBatchesWaitIsANoticeUnlessRegionsConflict) {
  struct Case {
    const char* name;
    std::string token;
    std::string leftRegion;  // of the batch left behind; "west" is saved
    std::vector<std::string> detected;
    std::string detail;
    std::string error;
  };
  // In a conflict the reason moves from DeliveryDetail, then empty, to Error; in the other cases
  // it is the other way round.
  const std::string conflict = actionableError(
      "upload", Error::New("delivery paused until the detected region is confirmed"));
  const Case cases[] = {
      {"no game traffic yet",
       kToken,
       "west",
       {},
       "1 batch(es) held until game traffic identifies the server region",
       ""},
      {"not linked", "", "west", {"west"}, "1 batch(es) held until this computer is linked", ""},
      {"another region detected", kToken, "west", {"east"}, "", conflict},
      {"back on the saved region after a conflict",
       kToken,
       "east",
       {"east", "west"},
       "1 batch(es) held until their server region is detected and confirmed",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old session must be gone before its statuses and folder are cleared, since its threads
    // use both. A leftover status could satisfy the next wait, or hide new ones behind its higher
    // Sequence.
    session.reset();
    seen.clear();
    std::filesystem::remove_all(queue.path());
    token = c.token;
    leaveBatch(queue.path(), c.leftRegion);
    build("west");
    session->startCapture();
    for (const auto& region : c.detected) {
      send(regionEvent(region));
      // Waits for each detection in turn, so that "east" has really caused its conflict before
      // "west" ends it.
      waitFor([&](const companionStatus& s) { return s.DetectedRegion == region; });
    }
    auto s = waitFor([&](const companionStatus& s) {
      return s.QueuedBatches == 1 && s.DeliveryDetail == c.detail && s.Error == c.error;
    });
    EXPECT_EQ(s.ErrorKind, c.error.empty() ? "" : "upload");
    EXPECT_TRUE(dev.market().empty());
  }
}

TEST_F(SessionTest, BankSnapshotsFollowTheRegionGate) {
  build("west");
  session->startCapture();
  // The rows agree in everything but quantity, so they are merged: 2 and 3 become one uploaded row
  // of 5, with BankRows and BankLocations both 1.
  std::vector<capture::snapshotCount> rows = {{"T4_BAG", 2, 1, "Bank · Tab 1"},
                                              {"T4_BAG", 3, 1, "Bank · Tab 1"}};
  // Before any region is known the snapshot is refused at once.
  send(bankEvent(rows));
  // Also marks the refused snapshot as handled, since it was sent earlier. The refusal is still
  // shown after the detection, which does not clear it.
  send(regionEvent("west"));
  auto s = waitFor([](const companionStatus& s) { return !s.DetectedRegion.empty(); });
  EXPECT_EQ(s.Error,
            "Uploads from capture are paused until Albion traffic identifies the server region.");

  send(bankEvent(rows));
  s = waitFor([](const companionStatus& s) { return s.BankAt != timefmt::SysTime{}; });
  EXPECT_EQ(s.BankRows, 1);
  EXPECT_EQ(s.BankLocations, 1);
  EXPECT_EQ(s.Error, "");
  auto uploaded = dev.snapshots();
  ASSERT_EQ(uploaded.size(), 1u);
  EXPECT_EQ(uploaded[0]["counts"][0]["quantity"], 5);

  // An item name of 61 characters is reported as a mapping problem.
  send(bankEvent({{std::string(61, 'X'), 1, 1, "Bank"}}));
  waitFor([](const companionStatus& s) { return s.ErrorKind == "mapping"; });
}

TEST_F(SessionTest, ASnapshotOvertakenByAConflictIsDiscarded) {
  // The first upload meets a 503 and pauses before its retry until the test
  // has caused a conflict; the second snapshot waits behind it.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool paused = false, released = false;
  // Replaces the retry pause with a gate: it announces that the first upload is waiting, then
  // blocks the uploading thread until the test opens it.
  snapshotPause = [&] {
    std::unique_lock lock(gateMu);
    paused = true;
    gateCv.notify_all();
    gateCv.wait(lock, [&] { return released; });
  };
  // One failure, for the first attempt; the retry after the gate meets a working service.
  dev.fault({{"path", "/client/inventory/snapshot"}, {"status", 503}, {"count", 1}});
  build("west");
  session->startCapture();
  send(regionEvent("west"));
  send(bankEvent({{"T4_BAG", 1, 1, "Bank"}}));
  {
    std::unique_lock lock(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lock, std::chrono::seconds(15), [&] { return paused; }));
  }
  // Sent while the first upload is blocked and before the region changes, so it is queued under
  // "west".
  send(bankEvent({{"T5_BAG", 1, 1, "Bank"}}));
  send(regionEvent("east"));
  // The gate must stay shut until the conflict is in force, or the second snapshot could still go
  // out under the old region.
  waitFor([](const companionStatus& s) { return s.RegionConflict; });
  {
    std::lock_guard lock(gateMu);
    released = true;
    gateCv.notify_all();
  }
  auto s = waitForError(actionableError(
      "upload", Error::New("discarded queued snapshot after region changed from west")));
  EXPECT_EQ(s.ErrorKind, "upload");
  EXPECT_EQ(dev.snapshots().size(), 1u);
}

TEST_F(SessionTest, EventErrorsAreShownWithTheirKind) {
  build("west");
  session->startCapture();

  // Carries no error of its own: the session wraps the bank sentinel in the operation's name,
  // which selects the bank text over the general mapping one.
  captureEvent candidate;
  candidate.Kind = capture::captureBankCandidate;
  candidate.Operation = "BankOverview";
  send(candidate);
  waitForError(actionableError("mapping", wrap("BankOverview", errBankOverviewUnavailable())));

  captureEvent encrypted;
  encrypted.Kind = capture::captureError;
  encrypted.ErrorKind = "encryption";
  encrypted.Err = Error::New("eth0: Photon payload is encrypted");
  send(encrypted);
  auto s = waitForError(actionableError("encryption", encrypted.Err));
  EXPECT_EQ(s.ErrorKind, "encryption");
}

TEST_F(SessionTest, AFailedRunStopsAndReportsAPermissionError) {
  // The backend hands this outcome over when the feed closes, so until then the run counts as
  // running.
  build("west", Error::New("open Npcap device: permission denied"));
  session->startCapture();
  EXPECT_EQ(session->status().Capture, "running");
  feed->close();
  auto s = waitFor([](const companionStatus& s) { return s.ErrorKind == "permission"; });
  EXPECT_EQ(s.Capture, "stopped");
  EXPECT_EQ(s.CaptureDetail, "capture ended; press r to start again");
  EXPECT_TRUE(s.Error.ends_with("open Npcap device: permission denied")) << s.Error;
}

// One start of capture: what the driver and the backend report, then the state and detail expected
// afterwards. `detailBeforeStart` is what the session already says before startCapture is called.
struct captureStartCase {
  const char* name;
  const char* driver;
  bool available;
  const char* state;
  std::string detail;
  std::string detailBeforeStart;
  bool needsDriver = true;
};

// Without the right, every status says how to grant it, also before capture
// is started (the first-run guide asks for it first).
TEST_F(SessionTest, StartingCaptureFollowsDriverAndBackend) {
  // What the session says while the driver is missing: on Linux the driver's
  // detail (how to grant the right), on Windows a fixed text.
  const std::string grant =
      capture::waitingForDriverDetail({"missing", "grant the right with: sudo setcap …"});
  // The first and last cases both lack the driver. Capture pauses in the first and runs in the
  // last, because that backend reports that it needs no driver.
  const captureStartCase cases[] = {
      {"driver missing", "missing", true, "paused", grant, grant},
      {"backend unusable", "installed", false, "unavailable", "no usable network adapter", ""},
      {"usable", "installed", true, "running", "listening for Albion traffic", ""},
      // A capture file is read without the driver or the right to capture.
      {"replay without driver", "missing", true, "running", "listening for Albion traffic", grant,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build("", Error(), {c.available, "no usable network adapter"}, c.driver, c.needsDriver);
    EXPECT_EQ(session->status().Capture, "stopped");
    EXPECT_EQ(session->status().CaptureDetail, c.detailBeforeStart);
    session->startCapture();
    auto s = session->status();
    EXPECT_EQ(s.Capture, c.state);
    EXPECT_EQ(s.CaptureDetail, c.detail);
    // Ends this session before the next build: an assignment would destroy it after the new one
    // exists, and both would share the folder and the feed.
    session.reset();
  }
}

TEST_F(SessionTest, RecheckWhileRunningKeepsTheRunAndAStoppedSessionStaysStopped) {
  build("");
  session->startCapture();
  session->recheckAndStart();
  auto s = session->status();
  EXPECT_EQ(s.Capture, "running");
  EXPECT_EQ(s.CaptureDetail, "capture is already running");

  session->stop();
  // A second stop must do no harm.
  session->stop();
  feed->close();
  session->recheckAndStart();
  EXPECT_EQ(session->status().Capture, "running");  // keeps its last values
  // A run cut short by stop() is not counted as settled, in contrast to the replay below, which
  // ends by itself.
  EXPECT_EQ(session->settledCaptureRuns(), 0u);
}

TEST_F(SessionTest, WithoutAnObserverTheConsoleIsRedrawn) {
  // Draws the same failure with and without clearing the screen. The escape sequences erase the
  // screen and move the cursor home, and must be absent in the second round.
  for (bool clear : {true, false}) {
    SCOPED_TRACE(clear);
    std::ostringstream console;
    Config cfg;
    cfg.Region = "west";
    sessionOptions options;
    options.newBackend = [this] { return std::make_unique<fedCapture>(feed); };
    options.detectDriver = [] { return capture::npcapStatus{"installed", ""}; };
    options.delivery.dir = queue.path();
    options.saveRegion = [](const std::string&) { return Error(); };
    options.console = &console;
    options.clearScreen = clear;
    auto s = newStatusSessionWithState(nullptr, cfg, options);
    s->startCapture();
    captureEvent failed;
    failed.Kind = capture::captureError;
    failed.ErrorKind = "permission";
    failed.Err = Error::New("boom");
    ASSERT_FALSE(feed->send(Context::background(), failed));
    for (int i = 0; i < 500 && s->status().ErrorKind != "permission"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s.reset();  // joins the consumer, which finishes its drawing first
    const std::string text = console.str();
    EXPECT_NE(text.find("Needs attention [permission]"), std::string::npos) << text;
    EXPECT_EQ(text.starts_with("\x1b[2J\x1b[H"), clear);
    EXPECT_EQ(text.find("\x1b[2J") != std::string::npos, clear);
    // With clearing, the cursor stays behind the prompt; without it, each drawing ends its line so
    // that the next starts on a new one.
    EXPECT_TRUE(text.ends_with(clear ? "  > " : "  > \n"));
  }
}

TEST(SessionReplay, ACaptureFileIsDeliveredAndTheRunSettles) {
  testing::TestConfigHome home;
  testing::TempDir dir;
  DevServiceFixture dev;
  const std::string pcap = dir.file("visits.pcap");
  // Gives three market batches of four orders each, the numbers checked at the end.
  testpcap::writeGameCapture(pcap, 3, 4);

  capture::captureRuntimeOptions replay;
  replay.ReplayPath = pcap;
  Config cfg;
  cfg.BaseURL = dev.url();
  cfg.Token = kToken;
  sessionOptions options;
  options.newBackend = [replay] { return std::make_unique<capture::photonCaptureBackend>(replay); };
  options.detectDriver = [] { return capture::npcapStatus{"installed", ""}; };
  options.delivery.dir = dir.path() / "queue";
  options.saveRegion = [](const std::string&) { return Error(); };
  std::mutex mu;
  std::condition_variable cv;
  companionStatus last;
  // Declared after the mutex and the status that its observer uses, so it is destroyed before
  // them. The lock taken below is released earlier still, which lets a last status through while
  // the session shuts down.
  auto session = newStatusSessionWithState(
      [&](const companionStatus& s) {
        std::lock_guard lock(mu);
        last = s;
        cv.notify_all();
      },
      cfg, options);
  session->startCapture();
  // The run settles (every event handled) and the queue drains, in either order.
  std::unique_lock lock(mu);
  // Each wait releases `mu`, so the observer can store a status, and ends after 100 ms at the
  // latest, because neither a settled run nor an arrival at the service signals `cv`. That caps
  // the waiting at 300 times 100 ms, or 30 seconds.
  for (int i = 0; i < 300; ++i) {
    // An empty queue proves little alone, as it is empty before the first batch too; the delivery
    // time and the three uploads rule that out.
    if (session->settledCaptureRuns() == 1 && last.QueuedBatches == 0 &&
        last.MarketAt != timefmt::SysTime{} && dev.market().size() == 3) {
      break;
    }
    cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  ASSERT_EQ(dev.market().size(), 3u) << last.render();
  EXPECT_EQ(session->settledCaptureRuns(), 1u);
  EXPECT_EQ(last.Capture, "stopped");
  EXPECT_EQ(last.DetectedRegion, "europe");
  for (const auto& body : dev.market()) {
    EXPECT_EQ(body["region"], "europe");
    EXPECT_EQ(body["orders"].size(), 4u);
  }
}

}  // namespace
}  // namespace ardvale::core
