/*
 * Checks the texts of the companion's console status screen: the token fingerprint, the device
 * label, the last-batch line and the whole rendered page. The tests that print a time run in a
 * fixed zone, since the code under test writes local time. The page tests start from one baseline
 * status, change fields, render it and compare the result line by line, so both the wording and
 * the order of lines are pinned.
 */
#include "core/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "capture/backend.h"
#include "support/environment.h"

namespace ardvale::core {
namespace {

using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// Runs each test in a fixed local zone and puts the machine's zone back after.
class StatusText : public ::testing::Test {
 protected:
  // POSIX zone strings count hours west of UTC, so the minus sign puts this zone east: 12:05 UTC
  // is shown as 13:05.
  void SetUp() override { use("CET-1"); }  // one hour east of UTC, no daylight saving
  // The old guard must be gone before the new one is built. Otherwise the new one would take the
  // test's zone for the machine's and put that back at the end.
  void use(const char* zone) {
    zone_.reset();
    zone_.emplace(zone);
  }
  // The text must be valid RFC 3339, as the parse result is dereferenced unchecked.
  static timefmt::SysTime utc(const char* text) { return *timefmt::parseRFC3339(text); }

 private:
  std::optional<test::scopedTimeZone> zone_;
};

// The text split into lines; the prompt after the last newline is the final one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each pass takes the text up to the next newline and moves start past it. "a\nb" gives {"a",
  // "b"}, "a\n" gives {"a", ""} and an empty text gives one empty line, so the result has at least
  // one element.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  out.push_back(text.substr(start));
  return out;
}

// The two "av_1234…" cases sit on either side of the limit: 10 bytes still read "connected", 11
// bytes give six characters of the hash, an ellipsis and its last four.
TEST(TokenFingerprint, ShowsAHashOfLongTokensAndConnectedOtherwise) {
  struct Case {
    std::string token;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "connected"},
      {"av_1234567", "connected"},  // 10 bytes
      {"av_12345678", "f7d0cc…9ec4"},
      {"av_5ecret7oken0123456789", "50ce22…8ad1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenFingerprint(c.token), c.want) << c.token;
  }
}

TEST(TokenFingerprint, RevealsNoPartOfTheToken) {
  const std::string token = "av_5ecret7oken0123456789";
  const std::string shown = tokenFingerprint(token);
  // Looks for the token's own first six and last four characters, the shape a fingerprint would
  // have if it were cut from the token instead of its hash.
  EXPECT_EQ(shown.find(token.substr(0, 6)), std::string::npos) << shown;
  EXPECT_EQ(shown.find(token.substr(token.size() - 4)), std::string::npos) << shown;
  EXPECT_NE(tokenFingerprint(token + "x"), shown) << "different tokens must tell apart";
}

TEST(DeviceLabel, HostNameOrMyPc) {
  EXPECT_EQ(deviceLabelFor("gaming-rig"), "gaming-rig");
  EXPECT_EQ(deviceLabelFor(""), "my pc");
  EXPECT_EQ(deviceLabelFor("  "), "my pc");
  // The real label depends on the machine running the test, so only its being non-empty can be
  // checked.
  EXPECT_FALSE(deviceLabel().empty());
}

TEST_F(StatusText, BatchStatusShowsLocalTimeThenSummary) {
  // A default time stands for no batch yet, and the summary is then dropped altogether.
  EXPECT_EQ(batchStatus({}, "0 applied · 0 quarantined"), "none yet");
  // The fraction is cut, not rounded: 12:05:09.75 shows as :09, moved one hour to 13:05.
  EXPECT_EQ(batchStatus(utc("2026-03-02T12:05:09.75Z"), "3 applied · 1 quarantined"),
            "2026-03-02 13:05:09 · 3 applied · 1 quarantined");
  // Local midnight rolls the date over.
  EXPECT_EQ(batchStatus(utc("2026-12-31T23:00:00Z"), "x"), "2027-01-01 00:00:00 · x");
  // Switching the zone within one test shows that it is looked up at each call, not kept from the
  // first.
  use("UTC0");
  EXPECT_EQ(batchStatus(utc("2026-03-02T12:05:09Z"), "x"), "2026-03-02 12:05:09 · x");
}

// The driver's line reads differently on each system; its words are checked
// with the driver's detection.
std::string driverLine(const char* state) {
  // The detail is passed empty, so a test that expects one appends " · " and the detail itself.
  // The page tests therefore check where the line stands and how its detail is joined, not the
  // driver wording.
  return "  " + capture::captureReadinessLine({state, ""});
}

// The smallest status the page tests build on. Fields not set here keep their defaults, which
// stand for no regions, no market batch, empty queues and no error.
companionStatus freshStatus() {
  companionStatus s;
  s.DeviceLabel = "gaming-rig";
  s.TokenFingerprint = "connected";
  s.Npcap = {"installed", "libpcap version 1.10.3"};
  s.Capture = "stopped";
  return s;
}

TEST_F(StatusText, RenderFreshSessionLeavesOutOptionalLines) {
  // The element type is spelled out because the list mixes string literals with the std::string
  // from driverLine, from which it could not be deduced. An empty saved region leaves two spaces
  // after "saved". The prompt has no newline after it, so it is the last element.
  EXPECT_THAT(lines(freshStatus().render()),
              ElementsAreArray<std::string>({
                  "  ARDVALE COMPANION",
                  "  market scanning",
                  "",
                  "  Linked device   gaming-rig (connected)",
                  "  Region          saved  · detected waiting for game traffic",
                  driverLine("installed") + " · libpcap version 1.10.3",
                  "  Capture         stopped",
                  "  Last market     none yet",
                  "  Bank Overview   unavailable; decoder evidence is under review",
                  "",
                  "  r recheck/start · c confirm region",
                  "  l log out · q quit",
                  "",
                  "  > ",
              }));
}

TEST_F(StatusText, RenderBusySessionShowsEveryOptionalLine) {
  companionStatus s = freshStatus();
  s.TokenFingerprint = tokenFingerprint("av_5ecret7oken0123456789");
  s.SavedRegion = "west";
  s.DetectedRegion = "europe";
  // The conflict is a flag of its own, set here beside the two differing regions; it brings the
  // "uploads paused" line under the region.
  s.RegionConflict = true;
  s.Capture = "running";
  s.CaptureDetail = "scanning; uploads paused for region confirmation";
  s.MarketAt = utc("2026-03-02T12:05:09Z");
  s.MarketApplied = 41;
  s.MarketQuarantined = 2;
  s.QueuedBatches = 3;
  s.QueuedObservations = 120;
  // Shown as an indented line of its own below the waiting counts.
  s.DeliveryDetail = "1 batch(es) held until their server region is detected and confirmed";
  s.DroppedBatches = 1;
  s.DroppedObservations = 7;
  s.ErrorKind = "upload";
  // The advice for the error kind comes first and the cause follows it on the same line.
  s.Error = actionableError("upload", Error::New("market delivery is paused until the detected "
                                                 "region is confirmed"));

  EXPECT_THAT(lines(s.render()),
              ElementsAreArray<std::string>({
                  "  ARDVALE COMPANION",
                  "  market scanning",
                  "",
                  "  Linked device   gaming-rig (50ce22…8ad1)",
                  "  Region          saved west · detected europe",
                  "                  uploads paused; press c to use the detected region",
                  driverLine("installed") + " · libpcap version 1.10.3",
                  "  Capture         running · scanning; uploads paused for region confirmation",
                  "  Last market     2026-03-02 13:05:09 · 41 applied · 2 quarantined",
                  "  Waiting upload  3 batch(es) · 120 observations",
                  "                  1 batch(es) held until their server region is detected and "
                  "confirmed",
                  "  Aged out        1 batch(es) · 7 observations",
                  "  Bank Overview   unavailable; decoder evidence is under review",
                  "",
                  "  Needs attention [upload]",
                  "  Ardvale rejected the upload. Reconnect the app if its token was revoked. "
                  "market delivery is paused until the detected region is confirmed",
                  "",
                  "  r recheck/start · c confirm region",
                  "  l log out · q quit",
                  "",
                  "  > ",
              }));
}

TEST_F(StatusText, RenderShowsEachOptionalLineOnItsOwnCondition) {
  companionStatus s = freshStatus();
  s.Npcap = {"missing", ""};
  s.Capture = "paused";
  s.CaptureDetail = "waiting for Npcap";
  s.SavedRegion = "east";
  s.DetectedRegion = "east";
  s.DroppedBatches = 2;
  s.DroppedObservations = 9;
  s.QueuedObservations = 5;  // no queued batch: no waiting line, and no reason to wait
  s.DeliveryDetail = "1 batch(es) held until this computer is linked";

  const auto got = lines(s.render());
  EXPECT_THAT(std::vector<std::string>(got.begin() + 4, got.begin() + 10),
              ElementsAreArray<std::string>({
                  "  Region          saved east · detected east",
                  driverLine("missing"),
                  "  Capture         paused · waiting for Npcap",
                  "  Last market     none yet",
                  "  Aged out        2 batch(es) · 9 observations",
                  "  Bank Overview   unavailable; decoder evidence is under review",
              }));
  EXPECT_EQ(got.at(10), "");
  EXPECT_EQ(got.at(11), "  r recheck/start · c confirm region");
}

// Texts that reach the console from the network cannot steer the terminal or
// break the layout.
TEST_F(StatusText, RenderNeutralisesControlCharacters) {
  companionStatus s = freshStatus();
  s.DetectedRegion = "eu\x1b[2Jrope";
  s.ErrorKind = "network";
  // The literal is split because a hex escape takes in every hex digit after it: unsplit, "\x9b31"
  // would be read as one escape. The bytes c2 9b are the UTF-8 form of U+009B, a one-character
  // control sequence introducer.
  s.Error = actionableError("network", Error::New("HTTP 502: bad\ngateway\xc2\x9b"
                                                  "31m"));

  const std::string text = s.render();
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
  const auto got = lines(text);
  EXPECT_EQ(got.at(4), "  Region          saved  · detected eu\uFFFD[2Jrope");
  EXPECT_EQ(got.at(10), "  Needs attention [network]");
  // The newline becomes a replacement character too, so the message stays on one line. The two
  // bytes of U+009B give one replacement, not two.
  EXPECT_EQ(got.at(11),
            "  Ardvale could not be reached. Check your connection; scanning can continue and the "
            "next batch will retry. HTTP 502: bad\uFFFDgateway\uFFFD31m");
}

}  // namespace
}  // namespace ardvale::core
