// What the about page shows of the program's version and the last update
// check.
#pragma once

#include <string>

#include "base/json.h"

namespace ardvale::core {

struct VersionView {
  std::string Current;           // the program's version
  std::string Latest;            // empty until a check
  bool UpdateAvailable = false;  // false until a check
  std::string DownloadURL;       // empty until a check
  std::string CheckedAt;         // empty until a successful check
  std::string Error;             // the scrubbed error of the last check
};

inline void writeJson(json::Writer& w, const VersionView& v) {
  w.beginObject();
  w.key("current").string(v.Current);
  w.key("latest").string(v.Latest);
  w.key("updateAvailable").boolean(v.UpdateAvailable);
  w.key("downloadUrl").string(v.DownloadURL);
  w.key("checkedAt").string(v.CheckedAt);
  w.key("error").string(v.Error);
  w.endObject();
}

}  // namespace ardvale::core
