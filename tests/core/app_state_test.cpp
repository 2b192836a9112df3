/*
 * Checks how the session state shown to the user is built: tokens are scrubbed out of text, a
 * starting state is derived from the configuration, status reports are folded into it, and the
 * result is written as JSON. Most model tests take a healthy status, layer an error or a delivery
 * on a copy of it, pass it to consumeStatus and read the state back. The model carries the last
 * delivery time, the running sums, the last error and the log from one call to the next, so the
 * order of calls within a test is part of what it checks. Each test builds its own model, and only
 * constant strings are shared.
 */
#include "core/app_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "base/time.h"
#include "build_settings.h"
#include "core/error_kinds.h"
#include "core/scrub.h"

namespace ardvale::core {
namespace {

using namespace std::chrono_literals;

// Has to stay above the two tokens: strings at namespace scope in one file are built from top to
// bottom, and both tokens are concatenated from this one.
const std::string kPrefix = build::kTokenPrefix;
// Tokens as the service issues them: the build's prefix, then secret text.
const std::string kToken = kPrefix + "Zq9secretTOKEN42";
// Differs from kToken right after the prefix, so neither token is the beginning of the other and a
// test can tell which of the two was found.
const std::string kOtherToken = kPrefix + "another7oken";

// The parse result is dereferenced without a check, so pass only well-formed RFC 3339 literals.
// Fractions of a second are kept, which the delivery IDs further down rely on.
timefmt::SysTime utc(const char* text) {
  return *timefmt::parseRFC3339(text);
}

// A running, linked session with nothing wrong.
companionStatus runningStatus() {
  companionStatus s;
  s.SavedRegion = "europe";
  s.DetectedRegion = "europe";
  s.Npcap.State = "installed";
  s.Capture = captureRunning;
  s.CaptureDetail = "listening for Albion traffic";
  return s;
}

// Takes the status by value and returns the changed copy, so a test can derive several reports
// from one base and nest this call inside delivered().
companionStatus withError(companionStatus s, std::string kind, std::string sentence) {
  s.ErrorKind = std::move(kind);
  s.Error = std::move(sentence);
  return s;
}

// The time is what makes a delivery a new one for the model; the two counts alone do not. `held`
// ends up as the quarantined count.
companionStatus delivered(companionStatus s, timefmt::SysTime at, std::int64_t accepted,
                          std::int64_t held) {
  s.MarketAt = at;
  s.MarketApplied = accepted;
  s.MarketQuarantined = held;
  return s;
}

// Both the base URL and the token are needed for the state to start as linked. The session starts
// at 12:00, before the 13:00 deliveries the tests report.
appStateModel linkedModel() {
  config::Config cfg;
  cfg.BaseURL = "https://ardvale.example";
  cfg.Token = kToken;
  cfg.Region = "europe";
  return appStateModel(initialState(cfg, utc("2026-03-02T12:00:00Z"), false));
}

TEST(Scrub, ReplacesTokensAndKeepsEverythingAroundThem) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // Three rows fix the less obvious rules. A longer token sharing its beginning with a shorter one
  // must go as a whole, or "MORE" would be left behind. In a path the replacement swallows the
  // rest, so "/x" disappears, while "&x=1" after a token in a query stays. A token that stood
  // alone earlier in the text is also replaced between the letters x and y, which themselves
  // remain.
  const std::vector<Case> cases = {
      {"no token", "HTTP 500 (internal error)", "HTTP 500 (internal error)"},
      {"empty", "", ""},
      {"twice", "token " + kToken + " and again " + kToken,
       "token [credential] and again [credential]"},
      {"full stop kept", "revoked " + kToken + ".", "revoked [credential]."},
      {"double quotes kept", "token \"" + kToken + "\" refused", "token \"[credential]\" refused"},
      {"single quotes and comma", "'" + kToken + "', then", "'[credential]', then"},
      {"two different tokens", kToken + ";" + " " + kOtherToken, "[credential]; [credential]"},
      {"a token that begins a longer one leaves no tail", kToken + " " + kToken + "MORE",
       "[credential] [credential]"},
      {"the prefix inside a word is not a token", "nav_bar av", "nav_bar av"},
      {"tabs and new lines separate words", "a\t" + kToken + "\nb", "a\t[credential]\nb"},
      {"no-break space separates words", "token\u00a0" + kToken, "token\u00a0[credential]"},
      // Inside a word after a separator: key=value, JSON members, brackets, paths.
      {"after an equals sign", "url?token=" + kToken + "&x=1", "url?token=[credential]&x=1"},
      {"a JSON member", "{\"token\":\"" + kToken + "\"}", "{\"token\":\"[credential]\"}"},
      {"in brackets", "(" + kToken + ")", "([credential])"},
      {"in a path", "/v1/" + kToken + "/x", "/v1/[credential]"},
      {"a token that recurs inside a word is replaced there too", kToken + " x" + kToken + "y",
       "[credential] x[credential]y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrubDiagnostic(c.text), c.want) << c.name;
  }
}

// Every way a log line, a reply from the service or a pasted snippet can
// carry a token, and words the prefix letters merely appear in.
TEST(Scrub, CatchesATokenInEveryShapeATextCarriesIt) {
  // Upper-cases the prefix along with the secret, so the row that uses it passes only if tokens
  // are recognised whatever their case.
  std::string upper = kToken;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    std::string want;
  };
  // What stands before the prefix decides. A hyphen, as in "key-", lets a token begin, while a
  // letter, digit or underscore does not, as in "nav_bar", "x2av_1" and "my_av_thing". The
  // URL-encoded rows are the exception: in "%20" and "%3D" the last character is a digit or a
  // letter, but it belongs to an escape, so the token after it must still be found.
  const std::vector<Case> cases = {
      // Marked up.
      {"run `" + kToken + "` again", "run `[credential]` again"},
      {"|" + kToken + "|", "|[credential]|"},
      {"*" + kToken + "*", "*[credential]*"},
      {"**" + kToken + "**", "**[credential]**"},
      {"\u201c" + kToken + "\u201d", "\u201c[credential]\u201d"},
      {"\u2018" + kToken + "\u2019", "\u2018[credential]\u2019"},
      {"<b>" + kToken + "</b>", "<b>[credential]</b>"},
      // Right after punctuation inside a word.
      {"a," + kToken, "a,[credential]"},
      {"a;" + kToken, "a;[credential]"},
      {"a=1&" + kToken, "a=1&[credential]"},
      {"page#" + kToken, "page#[credential]"},
      {"user@" + kToken, "user@[credential]"},
      {"home~" + kToken, "home~[credential]"},
      {"key-" + kToken, "key-[credential]"},
      {"C:\\keys\\" + kToken, "C:\\keys\\[credential]"},
      {"reply>" + kToken, "reply>[credential]"},
      // URL-encoded.
      {"Authorization=Bearer%20" + kToken, "Authorization=Bearer%20[credential]"},
      {"Authorization=Bearer+" + kToken, "Authorization=Bearer+[credential]"},
      {"q=token%3D" + kToken, "q=token%3D[credential]"},
      {"q=access_token%3d" + kToken, "q=access_token%3d[credential]"},
      // Upper case.
      {"Authorization: BEARER " + kToken, "Authorization: BEARER [credential]"},
      {"TOKEN=" + kToken, "TOKEN=[credential]"},
      {"token " + upper + " refused", "token [credential] refused"},
      // Split by a line break.
      {"Bearer\n" + kToken, "Bearer\n[credential]"},
      {"token=\r\n" + kToken, "token=\r\n[credential]"},
      // Not tokens: the prefix letters inside a longer word or name.
      {"nav_bar NAV_BAR gravy_boat my_av_thing x2av_1",
       "nav_bar NAV_BAR gravy_boat my_av_thing x2av_1"},
      {"caf\u00e9 100% done, C:\\Users\\nav_data", "caf\u00e9 100% done, C:\\Users\\nav_data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scrubDiagnostic(c.text), c.want) << c.text;
  }
}

// The second token appears twice in the text and is listed once, without the quotes, comma or full
// stop around it. The list follows first appearance: sorting would put kToken first, because "Z"
// comes before "a" in ASCII.
TEST(Scrub, FindsEachTokenOnceInOrder) {
  const std::string text = "\"" + kOtherToken + "\" then " + kToken + ", " + kOtherToken + ".";
  // The parentheses around the vector keep the comma inside its braces from being read as a
  // separator between macro arguments.
  EXPECT_EQ(sTokenPrefix(text), (std::vector<std::string>{kOtherToken, kToken}));
  EXPECT_TRUE(sTokenPrefix("nothing secret here.").empty());
}

TEST(InitialState, FollowsTheConfigurationAndTheDeveloperFlag) {
  struct Case {
    std::string name;
    std::string baseURL, token, region, theme;  // the configuration
    bool developer;
    std::string phase;
    bool linked;
    std::string shownRegion, shownTheme;
  };
  // "asia" is shown as unknown because it is not a region the state accepts, not because the link
  // is missing: an unlinked configuration with "east" does show its region in the JSON test below.
  const std::vector<Case> cases = {
      {"new computer", "", "", "", "", false, "first_run", false, "unknown", "system"},
      {"linked", "https://ardvale.example", kToken, "west", "dark", true, "ready", true, "west",
       "dark"},
      {"a token without a base URL is not linked", "", kToken, "asia", "light", false, "first_run",
       false, "unknown", "light"},
      {"a theme the page does not know", "", "", "", "purple", false, "first_run", false, "unknown",
       "system"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.BaseURL = c.baseURL;
    cfg.Token = c.token;
    cfg.Region = c.region;
    cfg.Theme = c.theme;
    // The .75 s checks that the start time is cut to whole seconds: rounding would give 12:00:01
    // instead of the expected 12:00:00.
    AppState s = initialState(cfg, utc("2026-03-02T12:00:00.75Z"), c.developer);
    EXPECT_EQ(s.Phase, c.phase) << c.name;
    EXPECT_EQ(s.Linked, c.linked) << c.name;
    EXPECT_EQ(s.Region, c.shownRegion) << c.name;
    EXPECT_EQ(s.Preferences.Theme, c.shownTheme) << c.name;
    EXPECT_EQ(s.Developer.Enabled, c.developer) << c.name;
    // The label depends on the computer running the test, so it is compared with a fresh call
    // instead of a fixed text.
    EXPECT_EQ(s.AccountLabel, deviceLabel()) << c.name;
    EXPECT_EQ(s.Session.StartedAt, "2026-03-02T12:00:00Z") << c.name;
    EXPECT_EQ(s.Version.Current, build::kVersion) << c.name;
  }
}

TEST(ConsumeStatus, PhaseFollowsCaptureThenError) {
  struct Case {
    std::string name;
    bool linked;
    std::string capture;
    std::string errorKind;  // with an error sentence when not empty
    std::string want;
  };
  // An error takes precedence over the capture status: "network" gives offline and the other kinds
  // here give error, even while capture is running or paused. Without an error the capture status
  // decides, and a stopped or empty one falls back on whether the program is linked.
  const std::vector<Case> cases = {
      {"paused", true, "paused", "", "paused"},
      {"running", true, "running", "", "scanning"},
      {"unavailable", false, "unavailable", "", "error"},
      {"stopped and linked", true, "stopped", "", "ready"},
      {"never started and linked", true, "", "", "ready"},
      {"stopped and not linked keeps first_run", false, "stopped", "", "first_run"},
      {"network error while running", true, "running", "network", "offline"},
      {"upload error while running", true, "running", "upload", "error"},
      {"permission error while paused", true, "paused", "permission", "error"},
      {"network error while not linked", false, "stopped", "network", "offline"},
  };
  for (const auto& c : cases) {
    // An empty configuration starts every row in first_run, so the row that keeps first_run shows
    // a phase left alone, and the "ready" rows show a real change.
    appStateModel model(initialState({}, utc("2026-03-02T12:00:00Z"), false));
    companionStatus status = runningStatus();
    status.Capture = c.capture;
    if (!c.errorKind.empty()) status = withError(status, c.errorKind, "something failed");
    // The link is passed with each status and replaces what the model started with: here an
    // unlinked start becomes linked in the rows that pass true.
    model.consumeStatus(status, c.linked);
    EXPECT_EQ(model.state().Phase, c.want) << c.name;
    EXPECT_EQ(model.state().Linked, c.linked) << c.name;
  }
}

TEST(ConsumeStatus, ActionIsPauseUnlessAConflictOrARefusedTokenAsksOtherwise) {
  struct Case {
    std::string name;
    bool conflict;
    std::string error;
    std::string want;
  };
  // A refused token outranks a region conflict, since the 403 row asks to reconnect although the
  // conflict is set. A 422 is no token problem and leaves the conflict's action in place.
  const std::vector<Case> cases = {
      {"plain", false, "", "pause"},
      {"conflict", true, "", "confirm-region"},
      {"401", false, "Ardvale rejected the upload. HTTP 401: token revoked", "reconnect"},
      {"403 during a conflict", true, "Ardvale rejected the upload. HTTP 403: forbidden",
       "reconnect"},
      {"other refusal during a conflict", true, "Ardvale rejected the upload. HTTP 422: bad",
       "confirm-region"},
  };
  for (const auto& c : cases) {
    appStateModel model = linkedModel();
    companionStatus status = runningStatus();
    // Only the flag is set, while the saved and detected regions both stay "europe". The model
    // therefore has to take the conflict from the status and not work it out by comparing regions.
    status.RegionConflict = c.conflict;
    // The kind is "upload" in each failing row, so the HTTP code inside the sentence is all that
    // separates reconnect from the other actions.
    if (!c.error.empty()) status = withError(status, "upload", c.error);
    model.consumeStatus(status, true);
    EXPECT_EQ(model.state().Capture.Action, c.want) << c.name;
    EXPECT_EQ(model.state().Capture.RegionConflict, c.conflict) << c.name;
  }
}

// Separates what follows the current status from what outlives it. Phase, the encryption mark and
// the action return to normal as soon as a status has no error, while the last error waits for a
// new delivery and the log lines remain even then.
TEST(ConsumeStatus, ErrorsAreScrubbedLoggedAndTheLastOneStaysUntilADelivery) {
  appStateModel model = linkedModel();
  const std::string sentence = "Ardvale rejected the upload. HTTP 401: token " + kToken + ".";
  model.consumeStatus(withError(runningStatus(), "upload", sentence), true);
  model.consumeStatus(withError(runningStatus(), "encryption", "cannot decode"), true);
  EXPECT_TRUE(model.state().Capture.Encrypted);

  model.consumeStatus(runningStatus(), true);  // the error has cleared
  const AppState& s = model.state();
  EXPECT_EQ(s.Phase, "scanning");
  EXPECT_FALSE(s.Capture.Encrypted);
  EXPECT_EQ(s.Capture.Action, "pause");
  EXPECT_EQ(s.Delivery.LastError, "cannot decode");
  EXPECT_EQ(s.Developer.RecentLogs,
            (std::vector<std::string>{
                "upload: Ardvale rejected the upload. HTTP 401: token [credential].",
                "encryption: cannot decode"}));

  // A batch that gets through afterwards ends the failure's notice; the log keeps it.
  model.consumeStatus(delivered(runningStatus(), utc("2026-03-02T13:00:00Z"), 1, 0), true);
  EXPECT_EQ(model.state().Delivery.LastError, "");
  EXPECT_EQ(model.state().Developer.RecentLogs.size(), 2u);
}

// The page shows the kind's sentence first and the technical end smaller:
// the state carries that end on its own, scrubbed like the sentence.
TEST(ConsumeStatus, TheLastErrorsTechnicalEndIsCarriedApart) {
  const Error refused = Error::New("HTTP 401: token " + kToken + " was revoked");
  // The expected ends are written out by hand, so the test does not repeat the splitting it
  // checks. An empty Error still yields an end, "unknown error".
  const struct {
    std::string sentence;
    std::string detail;
  } cases[] = {
      {actionableError("upload", refused), "HTTP 401: token [credential] was revoked"},
      {actionableError("network", Error::New("HTTP 503: injected fault")), "HTTP 503: injected fault"},
      {actionableError("network", Error()), "unknown error"},
      {"cannot decode", ""},  // no kind's sentence: the whole text is the sentence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    appStateModel model = linkedModel();
    // The kind passed here is "upload" for the network sentences as well, so the technical end has
    // to be found from the text itself and not from the kind.
    model.consumeStatus(withError(runningStatus(), "upload", c.sentence), true);
    EXPECT_EQ(model.state().Delivery.LastErrorDetail, c.detail);
    // The end is carried in addition to the full sentence and is not cut out of it. For the last
    // row this holds trivially, as every string ends with an empty one.
    EXPECT_TRUE(model.state().Delivery.LastError.ends_with(c.detail));
    model.consumeStatus(delivered(runningStatus(), utc("2026-03-02T13:00:00Z"), 1, 0), true);
    EXPECT_EQ(model.state().Delivery.LastErrorDetail, "");
  }
}

TEST(ConsumeStatus, NoStateHoldsAPlantedToken) {
  appStateModel model = linkedModel();
  // The token is planted twice in one sentence, as a JSON member and after "Bearer", so replacing
  // just the first occurrence would fail the test.
  companionStatus status =
      withError(runningStatus(), "network",
                "Ardvale could not be reached. {\"token\":\"" + kToken + "\"} Bearer " + kToken);
  status.Capture = captureUnavailable;
  status.CaptureDetail = "cannot open adapter for token=" + kToken;
  model.consumeStatus(status, true);
  model.appendLog("heartbeat: HTTP 401 (" + kToken + ")");
  // consumeStatus and appendLog scrub what they are given. This field is written directly, so its
  // text has to be scrubbed before it is stored.
  model.state().Version.Error = scrubDiagnostic("update check refused " + kToken);

  // Searching the serialised state covers every field that is written out, including ones added
  // later. The two exact comparisons below make sure the text around the token survived and was
  // not simply emptied.
  const std::string json = toJson(model.copy());
  EXPECT_EQ(json.find(kToken), std::string::npos) << json;
  EXPECT_EQ(model.state().Developer.RecentLogs.back(), "heartbeat: HTTP 401 ([credential])");
  EXPECT_EQ(model.state().Capture.Detail, "cannot open adapter for token=[credential]");
}

TEST(ConsumeStatus, ShowsAnUnknownSavedRegionAsUnknownAndTheDetectedOneAsReceived) {
  appStateModel model = linkedModel();
  companionStatus status = runningStatus();
  status.SavedRegion = "asia";
  status.DetectedRegion = "asia";
  model.consumeStatus(status, true);
  EXPECT_EQ(model.state().Region, "unknown");
  EXPECT_EQ(model.state().Capture.DetectedRegion, "asia");
  EXPECT_TRUE(model.state().Capture.GameDetected);

  // An empty detected region is what turns GameDetected off, although capture is still running;
  // the earlier detection is not remembered.
  status.DetectedRegion.clear();
  model.consumeStatus(status, true);
  EXPECT_FALSE(model.state().Capture.GameDetected);
}

// A delivery counts only when its time is later than the last one counted. The repeat at 13:00:00
// and the report one second older add nothing, so the sums stay at 7 + 0 accepted and 2 + 0 held,
// 9 in all; counting the older one would have given 12 and 7. A later status without any delivery
// does not reset them.
TEST(ConsumeStatus, CountsEachDeliveryOnceByItsTime) {
  appStateModel model = linkedModel();
  const auto first = utc("2026-03-02T13:00:00Z");
  // The fraction shows two precisions at work: the displayed upload time is cut to 13:05:09, while
  // the row's ID and lastMarketAt keep all nine digits.
  const auto second = utc("2026-03-02T13:05:09.123456789Z");
  companionStatus status = runningStatus();
  status.QueuedBatches = 2;
  status.QueuedObservations = 30;
  status.DroppedBatches = 1;
  status.DroppedObservations = 4;

  model.consumeStatus(status, true);  // no delivery yet
  model.consumeStatus(delivered(status, first, 7, 2), true);
  model.consumeStatus(delivered(status, first, 7, 2), true);       // the same delivery again
  model.consumeStatus(delivered(status, first - 1s, 5, 5), true);  // an older one
  model.consumeStatus(delivered(status, second, 0, 0), true);
  model.consumeStatus(status, true);  // a new session with no delivery

  const AppState& s = model.state();
  EXPECT_EQ(s.Session.Uploaded, 7);
  EXPECT_EQ(s.Session.Quarantined, 2);
  EXPECT_EQ(s.Session.Observations, 9);
  EXPECT_EQ(s.Delivery.LastUploadAt, "2026-03-02T13:05:09Z");
  // Queue and drop figures are copied from the latest status and never added up: six statuses
  // carried the same values, and the result is still 2, 30, 1 and 4.
  EXPECT_EQ(s.Delivery.QueuedBatches, 2);
  EXPECT_EQ(s.Delivery.QueuedObservations, 30);
  EXPECT_EQ(s.Delivery.DroppedBatches, 1);
  EXPECT_EQ(s.Delivery.DroppedObservations, 4);
  EXPECT_EQ(model.lastMarketAt(), second);
  ASSERT_EQ(s.Activity.size(), 2u);
  // Rows are newest first. A delivery with nothing accepted or held still gets its row, with a
  // count of 0.
  EXPECT_EQ(s.Activity[0].ID, "market-1772456709123456789");
  EXPECT_EQ(s.Activity[0].Detail, "0 accepted, 0 held for review");
  EXPECT_EQ(s.Activity[0].Count, 0);
  EXPECT_EQ(s.Activity[1].ID, "market-1772456400000000000");
  EXPECT_EQ(s.Activity[1].Detail, "7 accepted, 2 held for review");
  EXPECT_EQ(s.Activity[1].Count, 9);
}

TEST(ConsumeStatus, ServiceCountsCannotMakeTheSumsNegativeOrWrap) {
  appStateModel model = linkedModel();
  const auto at = utc("2026-03-02T13:00:00Z");
  // Adding these two counts would overflow a signed 64-bit integer, which is undefined behaviour,
  // so the sum has to stop at INT64_MAX.
  model.consumeStatus(delivered(runningStatus(), at, INT64_MAX, INT64_MAX), true);
  // One second later, so it counts as a new delivery. The -5 is taken as 0, which keeps the
  // uploaded sum at its maximum instead of lowering it by 5, and the row counts 0 + 3.
  model.consumeStatus(delivered(runningStatus(), at + 1s, -5, 3), true);
  const AppState& s = model.state();
  EXPECT_EQ(s.Session.Uploaded, INT64_MAX);
  EXPECT_EQ(s.Session.Observations, INT64_MAX);
  EXPECT_EQ(s.Activity[0].Detail, "0 accepted, 3 held for review");
  EXPECT_EQ(s.Activity[0].Count, 3);
}

TEST(ConsumeStatus, KeepsTheNewest40RowsAnd30LogLines) {
  appStateModel model = linkedModel();
  const auto start = utc("2026-03-02T13:00:00Z");
  // One more delivery than the 40 rows kept, so row 1 falls out and 2 to 41 remain. Of the 41 log
  // lines the last 30 stay, 12 to 41.
  for (int i = 1; i <= 41; ++i) {
    companionStatus status = withError(runningStatus(), "network", fmt::format("failure {}", i));
    // The time must rise with each pass, or the model would take the report for a delivery already
    // counted and add no row.
    model.consumeStatus(delivered(status, start + std::chrono::seconds(i), i, 0), true);
  }
  const AppState& s = model.state();
  ASSERT_EQ(s.Activity.size(), 40u);
  EXPECT_EQ(s.Activity.front().Detail, "41 accepted, 0 held for review");
  EXPECT_EQ(s.Activity.back().Detail, "2 accepted, 0 held for review");
  ASSERT_EQ(s.Developer.RecentLogs.size(), 30u);
  // The log runs the other way round from the activity rows: oldest line first, newest last. One
  // more line therefore pushes out "failure 12" at the front.
  EXPECT_EQ(s.Developer.RecentLogs.front(), "network: failure 12");
  EXPECT_EQ(s.Developer.RecentLogs.back(), "network: failure 41");

  model.appendLog("heartbeat: timed out");
  EXPECT_EQ(model.state().Developer.RecentLogs.size(), 30u);
  EXPECT_EQ(model.state().Developer.RecentLogs.front(), "network: failure 13");
  EXPECT_EQ(model.state().Developer.RecentLogs.back(), "heartbeat: timed out");
}

TEST(StateJson, InitialStateHasEmptyListsAndAnEmptyDictionary) {
  config::Config cfg;
  cfg.Region = "east";
  cfg.CloseToTray = true;
  AppState s = initialState(cfg, utc("2026-03-02T12:00:00Z"), true);
  // Replaces the label taken from this computer, so that the expected text is the same everywhere.
  s.AccountLabel = "desk";
  // Comparing the whole text fixes member names, their order and the empty forms: lists are [] and
  // the dictionary is {}, never null. The version is written out here, so this text and the one in
  // the next test must follow a change of the build's version.
  EXPECT_EQ(toJson(s),
            R"({"phase":"first_run","linked":false,"accountLabel":"desk","region":"east",)"
            R"("capture":{"status":"stopped","adapter":"","npcapInstalled":false,)"
            R"("gameDetected":false,"encrypted":false,"detail":"Ready to scan","action":"start",)"
            R"("detectedRegion":"","regionConflict":false},)"
            R"("delivery":{"queuedBatches":0,"queuedObservations":0,"droppedBatches":0,)"
            R"("droppedObservations":0,"lastUploadAt":"","lastError":"","detail":"","lastErrorDetail":""},)"
            R"("session":{"startedAt":"2026-03-02T12:00:00Z","observations":0,"uploaded":0,)"
            R"("quarantined":0},)"
            R"("version":{"current":"0.64.0","latest":"","updateAvailable":false,)"
            R"("downloadUrl":"","checkedAt":"","error":"","canCheck":true},)"
            R"("preferences":{"startWithWindows":false,"closeToTray":true,"theme":"system",)"
            R"("trayAvailable":true},)"
            R"("activity":[],)"
            R"("developer":{"enabled":true,"decoderVersion":"ardvale-photon","webviewVersion":"",)"
            R"("npcapVersion":"","operationCounts":{},"mappingFailures":0,"recentLogs":[]},)"
            R"("linkSave":""})");
}

TEST(StateJson, AWholeStateInsideALargerDocument) {
  appStateModel model = linkedModel();
  companionStatus status = runningStatus();
  status.RegionConflict = true;
  status.DetectedRegion = "west";
  status.QueuedBatches = 1;
  status.QueuedObservations = 12;
  status.DeliveryDetail = "1 batch(es) held until their server region is detected and confirmed";
  // An empty delivery on purpose: its activity row is expected without a "count" member, whereas
  // the later row has "count":12.
  model.consumeStatus(delivered(status, utc("2026-03-02T13:00:00Z"), 0, 0), true);
  model.consumeStatus(withError(delivered(status, utc("2026-03-02T13:05:09.5Z"), 10, 2), "network",
                                "Ardvale could not be reached. <timeout> & retry"),
                      true);
  AppState s = model.copy();
  s.AccountLabel = "desk";
  // The values go in by position: current, latest, update available, download address, time of the
  // check, error. canCheck is not listed and keeps its default, which the expected text shows as
  // true.
  s.Version = {
      "0.64.0", "0.65.0", true, "https://ardvale.example/dl/0.65.0", "2026-03-02T13:10:00Z", ""};
  s.Preferences.StartWithWindows = true;
  s.Developer.OperationCounts = {{"alpha", 2}, {"Zeta", 1}};  // upper case sorts first
  s.LinkSave = linkSaveKeyringAsking;

  // The state is written as the second element of an array that is already open, so writeJson has
  // to work in the middle of a document, with the comma before it and the closing bracket after it
  // coming out right.
  json::Writer w;
  w.beginArray().string("companion:state");
  writeJson(w, s);
  w.endArray();
  EXPECT_EQ(
      w.str(),
      R"(["companion:state",{"phase":"offline","linked":true,"accountLabel":"desk",)"
      R"("region":"europe","capture":{"status":"running","adapter":"","npcapInstalled":true,)"
      R"("gameDetected":true,"encrypted":false,"detail":"listening for Albion traffic",)"
      R"("action":"confirm-region","detectedRegion":"west","regionConflict":true},)"
      R"("delivery":{"queuedBatches":1,"queuedObservations":12,"droppedBatches":0,)"
      R"("droppedObservations":0,"lastUploadAt":"2026-03-02T13:05:09Z",)"
      R"("lastError":"Ardvale could not be reached. \u003ctimeout\u003e \u0026 retry",)"
      R"("detail":"1 batch(es) held until their server region is detected and confirmed",)"
      R"("lastErrorDetail":""},)"
      R"("session":{"startedAt":"2026-03-02T12:00:00Z","observations":12,"uploaded":10,)"
      R"("quarantined":2},)"
      R"("version":{"current":"0.64.0","latest":"0.65.0","updateAvailable":true,)"
      R"("downloadUrl":"https://ardvale.example/dl/0.65.0","checkedAt":"2026-03-02T13:10:00Z",)"
      R"("error":"","canCheck":true},)"
      R"("preferences":{"startWithWindows":true,"closeToTray":false,"theme":"system",)"
      R"("trayAvailable":true},)"
      R"("activity":[{"id":"market-1772456709500000000","at":"2026-03-02T13:05:09Z",)"
      R"("kind":"market","title":"Market scan delivered","detail":"10 accepted, 2 held for review",)"
      R"("count":12},)"
      R"({"id":"market-1772456400000000000","at":"2026-03-02T13:00:00Z","kind":"market",)"
      R"("title":"Market scan delivered","detail":"0 accepted, 0 held for review"}],)"
      R"("developer":{"enabled":false,"decoderVersion":"ardvale-photon","webviewVersion":"",)"
      R"("npcapVersion":"","operationCounts":{"Zeta":1,"alpha":2},"mappingFailures":0,)"
      R"("recentLogs":["network: Ardvale could not be reached. \u003ctimeout\u003e \u0026 retry"]},)"
      R"("linkSave":"keyring-asking"}])");
  EXPECT_FALSE(w.error());
}

}  // namespace
}  // namespace ardvale::core
