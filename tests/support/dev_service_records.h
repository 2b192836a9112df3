// Keeps the local service's records of what it was sent for the search for
// clear account tokens after the command-line suite.
#pragma once

#include <httplib.h>

#include <string>

#include "support/token_sweep.h"

namespace ardvale::testing {

inline void keepDevServiceRecords(const std::string& url) {
  if (!tokenSweepDir()) return;
  httplib::Client admin(url);
  for (const char* record :
       {"/admin/market", "/admin/snapshots", "/admin/heartbeats", "/admin/requests"}) {
    if (auto res = admin.Get(record)) keepTextForTokenSweep("service-records.json", res->body);
  }
}

}  // namespace ardvale::testing
