// The save dialogs the desktop program shows, the same on every system.
#pragma once

#include <string>

namespace ardvale::shell {

// A save dialog with one filter; nothing else is asked of the dialog.
struct saveDialog {
  std::string title;
  std::string defaultName;
  std::string filterName;
  std::string filterPattern;
};

inline const saveDialog kDiagnosticsDialog{"Export Ardvale diagnostics", "ardvale-diagnostics.json",
                                           "JSON diagnostics", "*.json"};
inline const saveDialog kTraceDialog{"Record private protocol trace",
                                     "ardvale-protocol-trace.jsonl", "Protocol trace", "*.jsonl"};

}  // namespace ardvale::shell
