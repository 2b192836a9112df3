// The page's operation table: argument checks, refused names, the results'
// JSON, and agreement with the operations the page's sources call.
#include "core/page_operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "core/fed_capture.h"
#include "delivery/queue_fixture.h"
#include "platform/path_text.h"
#include "platform/test_config_home.h"
#include "support/temp_dir.h"

namespace ardvale::core {
namespace {

using delivery::testing::DevServiceFixture;
using nlohmann::json;

// Runs the operation table against a whole service with its own config home, queue folder and
// local dev service. Calls go in as a name and JSON text, just as the table receives them, and
// effects are read back through the service's snapshot, the config file and the publication count.
class PageOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before the service is built, so that the service finds the dev service's address in
    // the config file. An Error tests true when it holds a failure, hence ASSERT_FALSE for
    // success.
    config::Config cfg;
    cfg.BaseURL = dev.url();
    ASSERT_FALSE(cfg.Save());
    companionOptions o;
    // Copies the shared pointer into the callback, so a backend made later holds the channel by
    // itself.
    o.session.newBackend = [feed = feed] { return std::make_unique<testing::fedCapture>(feed); };
    o.session.detectDriver = [] { return capture::npcapStatus{"installed", "libpcap test"}; };
    o.session.delivery.dir = queue.path();
    // A fixed answer keeps the update check off the network and gives the version test known
    // values to compare.
    o.checkForUpdate = [](const Context&, const std::string&) {
      VersionView view;
      view.Current = "0.64.0";
      view.Latest = "0.65.0";
      view.UpdateAvailable = true;
      return std::pair{view, Error()};
    };
    auto built = NewCompanionService(
        [this](std::string_view, const AppState&) {
          // Sessions publish from their own threads too; only the calls' own count.
          if (std::this_thread::get_id() == testThread) publications.fetch_add(1);
        },
        std::move(o));
    ASSERT_TRUE(built) << built.error().message();
    service = std::move(*built);
  }
  // A failed assertion in SetUp leaves `service` empty, yet TearDown still runs, so the pointer is
  // tested first.
  void TearDown() override {
    if (service) service->Shutdown();
  }

  // Empty `args` means the same as an empty list: "Snapshot" succeeds with it, while "SetTheme"
  // complains of a missing argument.
  Result<std::string> call(std::string_view name, std::string_view args = "") {
    return callPageOperation(*service, name, args);
  }
  std::string configText() { return ardvale::testing::TestConfigHome::read(home.configFile()); }

  ardvale::testing::TestConfigHome home;
  ardvale::testing::TempDir queue;
  DevServiceFixture dev;
  std::shared_ptr<Channel<capture::captureEvent>> feed =
      std::make_shared<Channel<capture::captureEvent>>(8);
  const std::thread::id testThread = std::this_thread::get_id();
  std::atomic<int> publications{0};  // made on the test's thread
  // Declared last and so destroyed first, while the counter and thread id that its publish
  // callback reads still exist.
  std::unique_ptr<CompanionService> service;
};

// A refused call changes nothing: not the state, not the file, and it
// publishes nothing.
TEST_F(PageOperationsTest, WrongArgumentsAreRefusedAndChangeNothing) {
  struct Case {
    std::string name, args, error;
  };
  // Brackets and quotes add four bytes to the limit's worth of x, so the text is just too long. It
  // is otherwise a valid list of one text, which leaves size as the sole ground for refusal.
  const std::string big = "[\"" + std::string(kMaxOperationArgsBytes, 'x') + "\"]";
  // The cases cover the checks in turn: size, being a JSON array with nothing after it, the number
  // of arguments, then their type. null counts as an argument, so "[null]" fails on type and not
  // on number.
  const Case cases[] = {
      {"SetTheme", "", "SetTheme: expects one argument"},
      {"SetTheme", "[]", "SetTheme: expects one argument"},
      {"SetTheme", R"(["dark","light"])", "SetTheme: expects one argument"},
      {"SetTheme", "[1]", "SetTheme: the argument must be a text"},
      {"SetTheme", "[null]", "SetTheme: the argument must be a text"},
      {"SetTheme", big, "SetTheme: arguments are too large"},
      {"SetCloseToTray", R"(["true"])", "SetCloseToTray: the argument must be true or false"},
      {"SetCloseToTray", "[1]", "SetCloseToTray: the argument must be true or false"},
      {"SetStartWithWindows", "[]", "SetStartWithWindows: expects one argument"},
      {"OpenExternal", R"([["https://ardvale.example"]])",
       "OpenExternal: the argument must be a text"},
      {"OpenExternal", R"([{"url":"https://ardvale.example"}])",
       "OpenExternal: the argument must be a text"},
      {"Pause", "[true]", "Pause: expects no arguments"},
      {"Recheck", R"([""])", "Recheck: expects no arguments"},
      {"Logout", "{}", "Logout: arguments must be a JSON array"},
      {"Logout", "\"x\"", "Logout: arguments must be a JSON array"},
      {"Pause", "[", "Pause: arguments must be a JSON array"},
      {"Pause", "[] []", "Pause: arguments must be a JSON array"},
      {"Pause", "not json", "Pause: arguments must be a JSON array"},
  };
  const std::string file = configText();
  for (const auto& c : cases) {
    // Cut to 40 characters, or the oversized case would flood the failure output.
    SCOPED_TRACE(c.name + " " + c.args.substr(0, 40));
    auto result = call(c.name, c.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  // What the refused operations would have changed. (The session's own
  // reports may change the rest meanwhile.)
  const AppState after = service->Snapshot();
  EXPECT_EQ(after.Capture.Status, "stopped");
  EXPECT_EQ(after.Phase, "first_run");
  EXPECT_FALSE(after.Preferences.StartWithWindows);
  EXPECT_FALSE(after.Preferences.CloseToTray);
  EXPECT_EQ(after.Preferences.Theme, "system");
  EXPECT_EQ(configText(), file);
  EXPECT_EQ(publications.load(), 0);
}

TEST_F(PageOperationsTest, UnknownAndEntryOnlyNamesAreRefused) {
  // The list "[]" is well formed, so the name alone causes the refusal. "snapshot" and "Snapshot "
  // show that names must match exactly, in case and in spacing.
  for (const char* name :
       {"Stop", "Shutdown", "StartBackground", "SetURLOpener", "SetFilePickers", "CloseToTray",
        "diagnosticsJSON", "snapshot", "Snapshot ", "", "Frobnicate"}) {
    SCOPED_TRACE(name);
    auto result = call(name, "[]");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "unknown operation");
  }
  // The page writes files only where the user picked them in a dialog: the
  // forms that take any path, relative ones too, are not the page's.
  const std::string relative = "page-operations-test-export.json";
  for (const char* name : {"ExportDiagnostics", "RecordProtocolTrace"}) {
    SCOPED_TRACE(name);
    auto result = call(name, json::array({relative}).dump());
    // EXPECT and not ASSERT, so that a wrongly accepted name still lets the test go on to remove
    // the file it may have written.
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error().message(), "unknown operation");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(relative));
  std::filesystem::remove(relative);
  const auto& names = pageOperationNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Stop"), 0);
  // A set drops duplicates, so equal sizes prove that no name is listed twice.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
}

TEST_F(PageOperationsTest, ResultsAreTheOperationsJSON) {
  auto snapshot = call("Snapshot");
  ASSERT_TRUE(snapshot);
  auto snapshotDoc = json::parse(*snapshot);
  EXPECT_EQ(snapshotDoc["phase"], "first_run");
  EXPECT_EQ(snapshotDoc["session"]["startedAt"], service->Snapshot().Session.StartedAt);
  EXPECT_EQ(snapshotDoc["activity"], json::array());

  // An operation without a result answers with the JSON text "null". The single publication
  // counted below also shows that the Snapshot call before it published nothing.
  auto theme = call("SetTheme", R"(["dark"])");
  ASSERT_TRUE(theme);
  EXPECT_EQ(*theme, "null");
  EXPECT_EQ(service->Snapshot().Preferences.Theme, "dark");
  EXPECT_EQ(publications.load(), 1);

  // "Dark" passes the table's check for a text and is then refused by the operation itself, whose
  // own message comes through unchanged.
  auto refused = call("SetTheme", R"(["Dark"])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "theme must be system, light or dark");
  auto start = call("Start", "[]");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "link an Ardvale account before scanning");
  // Polling depends on BeginDeviceLink having run: the same call is refused here and answers
  // "pending" once linking has begun below.
  auto early = call("PollDeviceLink");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "start device linking first");

  auto link = call("BeginDeviceLink");
  ASSERT_TRUE(link) << link.error().message();
  auto linkDoc = json::parse(*link);
  // Fixes the number of fields as well as their values, so an added field shows up here.
  EXPECT_EQ(linkDoc.size(), 4u);
  EXPECT_EQ(linkDoc["expiresIn"], 600);
  EXPECT_TRUE(
      linkDoc["verificationUrl"].get<std::string>().starts_with(dev.url() + "/device?code="));
  EXPECT_FALSE(linkDoc["userCode"].get<std::string>().empty());
  EXPECT_TRUE(linkDoc["expiresAt"].get<std::string>().ends_with("Z"));
  auto poll = call("PollDeviceLink");
  ASSERT_TRUE(poll) << poll.error().message();
  EXPECT_EQ(*poll, R"({"status":"pending"})");

  auto version = call("CheckForUpdates");
  ASSERT_TRUE(version);
  auto versionDoc = json::parse(*version);
  EXPECT_EQ(versionDoc["latest"], "0.65.0");
  EXPECT_EQ(versionDoc["updateAvailable"], true);

  auto copied = call("CopyDiagnostics");
  ASSERT_TRUE(copied);
  // Parsed twice: the result is a JSON text whose content is itself a JSON document.
  auto record = json::parse(json::parse(*copied).get<std::string>());
  EXPECT_EQ(record["schema"], 1);
  EXPECT_EQ(record["state"]["accountLabel"], "");

  auto developer = call("Diagnostics");
  ASSERT_TRUE(developer);
  EXPECT_EQ(json::parse(*developer)["decoderVersion"], "ardvale-photon");

  // The dialog's choice: a new folder whose name is not plain ASCII.
  const std::string chosen = queue.file("Дмитрий/d.json");
  // The first picker serves the diagnostics export and the second the trace. An empty path stands
  // for a cancelled dialog, which is a normal result and not an error.
  service->SetFilePickers([&]() -> Result<std::string> { return chosen; },
                          []() -> Result<std::string> { return std::string(); });
  auto exported = call("ExportDiagnosticsWithDialog");
  ASSERT_TRUE(exported) << exported.error().message();
  EXPECT_EQ(*exported, R"({"saved":true})");
  // The trace dialog was cancelled: the page hears that nothing records.
  auto recording = call("RecordProtocolTraceWithDialog");
  ASSERT_TRUE(recording) << recording.error().message();
  EXPECT_EQ(*recording, R"({"recording":false,"seconds":0})");
  EXPECT_EQ(json::parse(ardvale::testing::readFile(chosen))["schema"], 1);
}

// The operation names the page's sources call: literal first arguments of
// `call(...)` and the `operation: '...'` members that are handed to it.
// Every `call(` whose first argument is not a literal must forward one of
// the known variables, so that a new way of naming an operation is noticed.
std::set<std::string> operationsThePageCalls(std::vector<std::string>& unreadCalls) {
  // An unset variable gives an empty set, which is why the test below asserts the variable before
  // it calls this.
  const char* root = std::getenv("ARDVALE_SOURCE_DIR");
  if (!root) return {};
  // Captures the first argument up to a comma, closing bracket or space, quotes included. From
  // call('SetTheme', x) it takes 'SetTheme' with its quotes, and the next pattern strips them,
  // requiring the closing quote to equal the opening one.
  const std::regex callSite(R"(\bcall\s*\(\s*([^,)\s]*))");
  const std::regex literal(R"(^(['"`])([A-Za-z_][A-Za-z0-9_]*)\1$)");
  const std::regex member(R"(\boperation\s*:\s*(['"`])([A-Za-z_][A-Za-z0-9_]*)\1)");
  // `name` is the wrapper's own parameter; `operation` comes from the members.
  const std::set<std::string> forwarded = {"name", "operation"};
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           std::filesystem::path(root) / "frontend" / "src")) {
    if (entry.path().extension() != ".js") continue;
    // Kept in a named variable because the regex iterators point into the text and would dangle
    // with a temporary.
    const std::string text = ardvale::testing::readFile(platform::utf8FromPath(entry.path()));
    for (auto it = std::sregex_iterator(text.begin(), text.end(), callSite);
         it != std::sregex_iterator(); ++it) {
      const std::string arg = (*it)[1];
      std::smatch m;
      if (std::regex_match(arg, m, literal)) {
        names.insert(m[2]);
      } else if (!forwarded.contains(arg)) {
        // Neither a plain literal nor a known variable: recorded with its file name, so the test
        // can report which call it could not read.
        unreadCalls.push_back(platform::utf8FromPath(entry.path().filename()) + ": call(" + arg);
      }
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), member);
         it != std::sregex_iterator(); ++it) {
      names.insert((*it)[2]);
    }
  }
  return names;
}

TEST(PageSources, EveryOperationThePageCallsIsInTheTable) {
  ASSERT_NE(std::getenv("ARDVALE_SOURCE_DIR"), nullptr);
  std::vector<std::string> unreadCalls;
  const auto called = operationsThePageCalls(unreadCalls);
  EXPECT_TRUE(unreadCalls.empty()) << ::testing::PrintToString(unreadCalls);
  // The search finds what the page is known to call.
  for (const char* known : {"Snapshot", "PollDeviceLink", "SetStartWithWindows", "SetTheme"}) {
    // Guards against a search that silently finds nothing, which would make the comparison with
    // the table pass without checking anything.
    EXPECT_TRUE(called.contains(known)) << known;
  }
  const auto& table = pageOperationNames();
  for (const auto& name : called) {
    // The comparison runs one way: the table may hold names that the page's sources do not call.
    EXPECT_NE(std::find(table.begin(), table.end(), name), table.end())
        << "the page calls " << name << ", which the operation table lacks";
  }
}

}  // namespace
}  // namespace ardvale::core
