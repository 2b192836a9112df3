/*
 * Pins the exact lines a supportLog writes as the program's state changes. Statuses enter an
 * appStateModel, a copy of the resulting state goes to observe(), and the log hands each line to a
 * callback that collects it in a vector. The log writes only what differs from the state it saw
 * before, so the order of feeds matters. Where timing counts, it reads a clock the test moves by
 * hand. The last tests pass states and link errors straight to the log, to check that credentials
 * stay out.
 */
#include "core/support_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "build_settings.h"
#include "service/http_error.h"

namespace ardvale::core {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// The last test searches for the tail alone, so a line that dropped only the prefix would still
// count as a leak.
const std::string kToken = std::string(build::kTokenPrefix) + "Zq9secretTOKEN42";
constexpr const char* kDeviceCode = "dc-7f3a9e01b2c4d5e6";
constexpr const char* kAdapters = "2 network adapter(s) (Intel Ethernet, VPN), Albion port 5056";

// A linked program that has not captured yet, as the service starts.
AppState startState() {
  config::Config cfg;
  cfg.BaseURL = "https://ardvale.example";
  cfg.Token = "linked";
  cfg.Region = "europe";
  return initialState(cfg, SysTime{}, false);
}

// A session capturing before the game's server is known, with nothing wrong.
companionStatus capturing() {
  // SavedRegion repeats the region of startState() and DetectedRegion stays empty, so feeding this
  // right after the start yields the capture line and no region line.
  companionStatus s;
  s.SavedRegion = "europe";
  s.Npcap = {"installed", "libpcap version 1.10.4"};
  s.Capture = captureRunning;
  s.CaptureDetail = "listening for Albion traffic";
  s.CaptureSource = kAdapters;
  return s;
}

// The status is taken by value, so the caller's stays as it was. MarketAt is what makes a delivery
// new: the same time fed twice counts once, while equal counts at a later time count again.
companionStatus delivered(companionStatus s, SysTime at, std::int64_t accepted,
                          std::int64_t held = 0) {
  s.MarketAt = at;
  s.MarketApplied = accepted;
  s.MarketQuarantined = held;
  return s;
}

// The component fed by the state model, as the service feeds it, on a clock
// the test moves.
struct logged {
  // The log's callbacks capture this and use lines and clock, so both are declared before the log
  // and outlive it. A copied or moved logged would still write to the object it came from.
  std::vector<std::string> lines;
  SysTime clock = SysTime{} + 1000h;
  appStateModel model{startState()};
  supportLog log{[this](const std::string& line) { lines.push_back(line); },
                 [this] { return clock; }};

  // Spends the one-off start line here, so that what feed() returns later holds changes only.
  logged() { log.observe(model.copy()); }

  // The lines the status adds.
  std::vector<std::string> feed(const companionStatus& status, bool linked = true) {
    const std::size_t before = lines.size();
    model.consumeStatus(status, linked);
    log.observe(model.copy());
    return {lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()};
  }
};

using Lines = std::vector<std::string>;

TEST(SupportLog, StartsWithTheStateAsItIs) {
  logged l;
  EXPECT_EQ(l.lines, (Lines{"at start: linked, region europe, capture stopped (Ready to scan), "
                            "0 batch(es) queued"}));
}

TEST(SupportLog, WritesALineWhenWhatSupportAsksAboutChanges) {
  companionStatus conflict = capturing();
  conflict.DetectedRegion = "east";
  conflict.RegionConflict = true;
  companionStatus ended = capturing();
  ended.Capture = captureStopped;
  ended.CaptureDetail = "capture ended; press r to start again";
  companionStatus refused = capturing();
  refused.ErrorKind = errorKindUpload;
  refused.Error = "Upload failed: HTTP 403: token revoked";
  companionStatus held = capturing();
  held.DeliveryDetail = "2 batch(es) held until this computer is linked";
  companionStatus detectedAndSaved = capturing();
  detectedAndSaved.DetectedRegion = detectedAndSaved.SavedRegion = "east";

  struct step {
    companionStatus status;
    bool linked;
    Lines want;
  };
  struct Case {
    const char* name;
    std::vector<step> steps;
  };
  // Each want is the full list of lines for its step, in order. Several changes in one status keep
  // a fixed order: in the last case the link comes first, then the capture, then the waiting
  // deliveries. Going back to an empty DetectedRegion, as when the conflict ends, writes no line
  // of its own.
  const Case cases[] = {
      {"capture starts, naming its adapters and the library",
       {{capturing(),
         true,
         {std::string("capture started: ") + kAdapters + "; libpcap version 1.10.4"}}}},
      {"the same status again says nothing",
       {{capturing(),
         true,
         {"capture started: " + std::string(kAdapters) + "; libpcap version 1.10.4"}},
        {capturing(), true, {}}}},
      {"capture ends by itself",
       {{capturing(),
         true,
         {"capture started: " + std::string(kAdapters) + "; libpcap version 1.10.4"}},
        {ended, true, {"capture stopped (capture ended; press r to start again)"}}}},
      {"the region detected and saved",
       {{capturing(),
         true,
         {"capture started: " + std::string(kAdapters) + "; libpcap version 1.10.4"}},
        {detectedAndSaved, true, {"region detected: east", "region saved: east"}}}},
      {"a region conflict and its end",
       {{conflict,
         true,
         {"capture started: " + std::string(kAdapters) + "; libpcap version 1.10.4",
          "region detected: east",
          "region conflict: the game is on east, the saved region is europe; deliveries wait "
          "for the user to confirm"}},
        {capturing(), true, {"region conflict over"}}}},
      {"a refusal with its status, once, then its end",
       {{refused,
         true,
         {"capture started: " + std::string(kAdapters) + "; libpcap version 1.10.4",
          "problem (upload, HTTP 403): Upload failed: HTTP 403: token revoked"}},
        {refused, true, {}},
        {capturing(), true, {"problem over"}}}},
      {"batches wait, and the link ends",
       {{held,
         false,
         {"this computer is no longer linked",
          "capture started: " + std::string(kAdapters) + "; libpcap version 1.10.4",
          "deliveries wait: 2 batch(es) held until this computer is linked"}}}},
  };
  for (const Case& c : cases) {
    logged l;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(l.feed(c.steps[i].status, c.steps[i].linked), c.steps[i].want)
          << c.name << ", step " << i;
    }
  }
}

TEST(SupportLog, SumsDeliveriesUpOncePerMinute) {
  logged l;
  const SysTime t0 = SysTime{} + 2000h;
  l.feed(capturing());
  // The first delivery is told at once: support sees that deliveries work.
  l.clock += 1s;
  EXPECT_EQ(l.feed(delivered(capturing(), t0, 10, 1)),
            (Lines{"deliveries: 1 batch(es) delivered, 10 order(s) accepted, 1 held for review; "
                   "0 batch(es) queued"}));
  // Five more within the minute wait to be summed up.
  for (int i = 1; i <= 5; ++i) {
    l.clock += 10s;
    // The clock stands 10 to 50 seconds past the first delivery line, so nothing is written yet.
    // Each delivery has its own time, so five batches pile up although their counts are equal.
    EXPECT_EQ(l.feed(delivered(capturing(), t0 + i * 1s, 4)), Lines{}) << "delivery " << i;
  }
  // The minute is over: the next state, delivery or not, tells them.
  l.clock += 11s;
  // Now 61 seconds have passed since that line. This status brings no delivery of its own, so the
  // sum is 5 batches and 5 x 4 = 20 orders, while the queue length comes from the status at hand.
  companionStatus queued = capturing();
  queued.QueuedBatches = 3;
  EXPECT_EQ(l.feed(queued), (Lines{"deliveries: 5 batch(es) delivered, 20 order(s) accepted, "
                                   "0 held for review; 3 batch(es) queued"}));
  l.log.flush();
  // Start, capture and two delivery lines make 4.
  EXPECT_EQ(l.lines.size(), 4u) << "a flush with nothing pending wrote a line";
}

TEST(SupportLog, TellsDeliveriesBeforeAProblemAndAtTheEnd) {
  logged l;
  const SysTime t0 = SysTime{} + 2000h;
  l.feed(delivered(capturing(), t0, 1));
  l.clock += 5s;
  l.feed(delivered(capturing(), t0 + 1s, 2));
  // Same MarketAt as the delivery just fed, so only the error is new. The problem forces out the
  // pending sum before the minute is over, and that delivery is counted once: 1 batch, 2 orders.
  companionStatus offline = delivered(capturing(), t0 + 1s, 2);
  offline.ErrorKind = errorKindNetwork;
  offline.Error = "Cannot reach the service: HTTP 503";
  EXPECT_EQ(l.feed(offline),
            (Lines{"deliveries: 1 batch(es) delivered, 2 order(s) accepted, 0 held for review; "
                   "0 batch(es) queued",
                   "problem (network, HTTP 503): Cannot reach the service: HTTP 503"}));
  l.clock += 5s;
  l.feed(delivered(capturing(), t0 + 2s, 7));
  // Counted after the feed, so that lines the feed wrote itself are left out and only what flush()
  // adds is compared.
  const std::size_t before = l.lines.size();
  l.log.flush();
  EXPECT_EQ(Lines(l.lines.begin() + static_cast<std::ptrdiff_t>(before), l.lines.end()),
            (Lines{"deliveries: 1 batch(es) delivered, 7 order(s) accepted, 0 held for review; "
                   "0 batch(es) queued"}));
}

TEST(SupportLog, TellsTheLinkByKindOnly) {
  std::vector<std::string> lines;
  supportLog log([&](const std::string& line) { lines.push_back(line); });
  const std::string secret = std::string("device code ") + kDeviceCode + ", token " + kToken;
  log.linkStarted();
  log.linkStartFailed(service::makeHTTPError({.Status = 429, .Message = secret}));
  // The secret sits both in the wrapped error and in its wrapper. With no HTTP status to show, the
  // line falls back to the kind "upload".
  log.linkEnded("error", wrap(secret, Error::New(secret)));
  log.linkEnded("expired");
  log.linkEnded("approved");
  EXPECT_EQ(lines, (Lines{"account link started: a code was asked for",
                          "account link could not start: HTTP 429", "account link failed: upload",
                          "account link ended: expired",
                          "account link approved: this computer is linked"}));
}

TEST(SupportLog, NeverWritesATokenOrADeviceCode) {
  std::vector<std::string> lines;
  supportLog log([&](const std::string& line) { lines.push_back(line); });
  log.observe(startState());
  // Every text a line is made of, holding a credential.
  AppState s = startState();
  s.Region = "token " + kToken;
  s.ErrorKind = "upload";
  s.Capture.Status = captureRunning;
  s.Capture.Adapter = "adapter " + kToken;
  s.Capture.DetectedRegion = kToken;
  s.Capture.RegionConflict = true;
  s.Delivery.LastError = "Upload failed: HTTP 401: bad token " + kToken;
  s.Delivery.Detail = "held for " + kToken;
  s.Developer.NpcapVersion = kToken;
  s.Linked = false;
  log.observe(s);
  // Capture.Detail is printed when capture stops, so a further state is needed to bring it out.
  s.Capture.Status = captureStopped;
  s.Capture.Detail = "ended: Bearer " + kToken;
  log.observe(s);
  log.linkStartFailed(Error::New(std::string("code ") + kDeviceCode));
  log.linkEnded("error", Error::New(std::string("device_code=") + kDeviceCode));
  // The search below would pass on an empty list; at least 9 lines show that the log did write
  // these texts.
  ASSERT_GT(lines.size(), 8u);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("Zq9secretTOKEN42"), std::string::npos) << line;
    EXPECT_EQ(line.find(kDeviceCode), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace ardvale::core
