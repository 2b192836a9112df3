/*
 * Carries a call from the page to the CompanionService and turns the outcome into JSON text or an
 * error. The name is looked up in a fixed table, the argument text is checked against the kind its
 * row declares, and only then does the row's function touch the service. The list of names is
 * built from the same table, so an added row is both callable and listed.
 */
#include "core/page_operations.h"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "capture/recorder.h"

namespace ardvale::core {
namespace {

using nlohmann::json;

// Decides both how many arguments are expected and their JSON type. A new kind needs its own type
// check in checkedArgument, otherwise a value of any type reaches the row's function.
enum class argKind { none, text, flag };

struct operation {
  std::string_view name;
  argKind arg;
  // Runs only after checkedArgument has passed, which is why the rows call get<std::string>() or
  // get<bool>() without testing the type first.
  std::function<Result<std::string>(CompanionService&, const json& arg)> run;
};

template <typename T>
std::string asJSON(const T& value) {
  // The full qualification is needed: plain `json` means the nlohmann type in this namespace.
  ardvale::json::Writer w;
  writeJson(w, value);
  return w.take();
}

const std::string kNull = "null";

// An Error that tests true is a failure; an empty one is success and answers JSON null. Rows for
// void methods pass {} to get that same answer.
Result<std::string> noResult(Error err) {
  if (err) return fail(err);
  return kNull;
}

const std::vector<operation>& operations() {
  // Built on the first call and kept until the program ends. The names view string literals, so
  // copies of them stay valid as well.
  static const std::vector<operation> table = {
      {"Snapshot", argKind::none,
       [](CompanionService& s, const json&) -> Result<std::string> { return toJson(s.Snapshot()); }},
      {"Start", argKind::none, [](CompanionService& s, const json&) { return noResult(s.Start()); }},
      {"Pause", argKind::none,
       [](CompanionService& s, const json&) {
         s.Pause();
         return noResult({});
       }},
      {"Resume", argKind::none, [](CompanionService& s, const json&) { return noResult(s.Resume()); }},
      {"Recheck", argKind::none,
       [](CompanionService& s, const json&) {
         s.Recheck();
         return noResult({});
       }},
      {"ConfirmRegion", argKind::none,
       [](CompanionService& s, const json&) {
         s.ConfirmRegion();
         return noResult({});
       }},
      {"BeginDeviceLink", argKind::none,
       [](CompanionService& s, const json&) -> Result<std::string> {
         auto link = s.BeginDeviceLink();
         if (!link) return fail(link.error());
         return asJSON(*link);
       }},
      {"PollDeviceLink", argKind::none,
       [](CompanionService& s, const json&) -> Result<std::string> {
         auto [result, err] = s.PollDeviceLink();
         // A failed poll reaches the page as an error and its result is dropped; "pending",
         // "expired" and "denied" without an error arrive as ordinary results.
         if (err) return fail(err);
         return asJSON(result);
       }},
      {"Logout", argKind::none, [](CompanionService& s, const json&) { return noResult(s.Logout()); }},
      {"SetTheme", argKind::text,
       [](CompanionService& s, const json& a) { return noResult(s.SetTheme(a.get<std::string>())); }},
      {"SetCloseToTray", argKind::flag,
       [](CompanionService& s, const json& a) { return noResult(s.SetCloseToTray(a.get<bool>())); }},
      {"SetStartWithWindows", argKind::flag,
       [](CompanionService& s, const json& a) {
         return noResult(s.SetStartWithWindows(a.get<bool>()));
       }},
      {"CheckForUpdates", argKind::none,
       [](CompanionService& s, const json&) -> Result<std::string> {
         return asJSON(s.CheckForUpdates());
       }},
      {"OpenExternal", argKind::text,
       [](CompanionService& s, const json& a) {
         return noResult(s.OpenExternal(a.get<std::string>()));
       }},
      {"Diagnostics", argKind::none,
       [](CompanionService& s, const json&) -> Result<std::string> {
         return asJSON(s.Diagnostics());
       }},
      {"CopyDiagnostics", argKind::none,
       [](CompanionService& s, const json&) -> Result<std::string> {
         ardvale::json::Writer w;
         // The text is encoded as one JSON string, so its quotes and line breaks reach the page
         // intact.
         w.string(s.CopyDiagnostics());
         return w.take();
       }},
      // Files are written only where the user picked them in a save dialog:
      // the forms that take a path stay off the page's table.
      {"ExportDiagnosticsWithDialog", argKind::none,
       [](CompanionService& s, const json&) -> Result<std::string> {
         auto saved = s.ExportDiagnosticsWithDialog();
         // This tests for failure, not for the value: a cancelled dialog is a success and answers
         // {"saved":false}.
         if (!saved) return fail(saved.error());
         return json{{"saved", *saved}}.dump();
       }},
      // The page says the recording started, and finished once its window
      // has passed.
      {"RecordProtocolTraceWithDialog", argKind::none,
       [](CompanionService& s, const json&) -> Result<std::string> {
         auto started = s.RecordProtocolTraceWithDialog();
         if (!started) return fail(started.error());
         // A cancelled dialog gives recording false and seconds 0, so the page has no window to
         // wait for.
         return json{{"recording", *started},
                     {"seconds", *started ? capture::kRecordingWindow.count() : 0}}
             .dump();
       }},
  };
  return table;
}

// The one argument an operation takes, checked against its kind.
Result<json> checkedArgument(const operation& op, std::string_view argsJSON) {
  json args = json::array();
  // Checked before parsing, so oversized text costs no parse.
  if (argsJSON.size() > kMaxOperationArgsBytes) {
    return fail(Error::New(std::string(op.name) + ": arguments are too large"));
  }
  if (!argsJSON.empty()) {
    // With exceptions turned off, malformed text yields a discarded value, which the next test
    // refuses together with objects and bare values. Empty text skips this and counts as [].
    args = json::parse(argsJSON, nullptr, false);
    if (args.is_discarded() || !args.is_array()) {
      return fail(Error::New(std::string(op.name) + ": arguments must be a JSON array"));
    }
  }
  const std::size_t expected = op.arg == argKind::none ? 0 : 1;
  // For SetTheme, ["dark"] passes, [] fails here, and [1] passes here but fails the text check.
  // The count must be settled before args[0] is read below.
  if (args.size() != expected) {
    return fail(Error::New(std::string(op.name) +
                           (expected ? ": expects one argument" : ": expects no arguments")));
  }
  if (op.arg == argKind::text && !args[0].is_string()) {
    return fail(Error::New(std::string(op.name) + ": the argument must be a text"));
  }
  if (op.arg == argKind::flag && !args[0].is_boolean()) {
    return fail(Error::New(std::string(op.name) + ": the argument must be true or false"));
  }
  // Operations without an argument receive a JSON null, which their rows ignore.
  return expected ? args[0] : json();
}

}  // namespace

Result<std::string> callPageOperation(CompanionService& service, std::string_view name,
                                      std::string_view argsJSON) {
  const auto& table = operations();
  auto op = std::find_if(table.begin(), table.end(),
                         [&](const operation& o) { return o.name == name; });
  // The name must match exactly, including case. An unknown one is refused before its arguments
  // are looked at.
  if (op == table.end()) return fail(Error::New("unknown operation"));
  auto arg = checkedArgument(*op, argsJSON);
  if (!arg) return fail(arg.error());
  return op->run(service, *arg);
}

const std::vector<std::string_view>& pageOperationNames() {
  // Filled once, in table order.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all;
    for (const auto& op : operations()) all.push_back(op.name);
    return all;
  }();
  return names;
}

}  // namespace ardvale::core
