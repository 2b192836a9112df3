// What the about page shows of the program's version and the last update
// check: the application state's "version" member.
#pragma once

#include <string>

#include "base/json.h"

namespace ardvale::core {

struct VersionView {
  std::string Current;           // this program's version
  std::string Latest;            // the newest verified release, else Current
  bool UpdateAvailable = false;  // Latest is newer than Current
  std::string DownloadURL;       // the verified download address, else empty
  std::string CheckedAt;         // UTC RFC 3339, whole seconds, of the last success
  std::string Error;             // the failed check's text, else empty
  // Whether this build can check at all: one without a release key never can,
  // so the page offers no check.
  bool CanCheck = true;
};

inline void writeJson(json::Writer& w, const VersionView& v) {
  w.beginObject();
  w.key("current").string(v.Current);
  w.key("latest").string(v.Latest);
  w.key("updateAvailable").boolean(v.UpdateAvailable);
  w.key("downloadUrl").string(v.DownloadURL);
  w.key("checkedAt").string(v.CheckedAt);
  w.key("error").string(v.Error);
  w.key("canCheck").boolean(v.CanCheck);
  w.endObject();
}

}  // namespace ardvale::core
