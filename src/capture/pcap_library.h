// The libpcap functions that live capture calls, reached through one table:
// on Linux the libpcap linked into the program; on Windows the capture
// driver's wpcap.dll, loaded when capture first needs it, so that the
// program starts, and replays capture files, on a machine without the driver.
#pragma once

#include <pcap/pcap.h>

#include "base/error.h"

namespace ardvale::capture {

struct PcapLibrary {
  decltype(&pcap_findalldevs) findalldevs = nullptr;
  decltype(&pcap_freealldevs) freealldevs = nullptr;
  decltype(&pcap_open_live) open_live = nullptr;
  decltype(&pcap_compile) compile = nullptr;
  decltype(&pcap_setfilter) setfilter = nullptr;
  decltype(&pcap_freecode) freecode = nullptr;
  decltype(&pcap_geterr) geterr = nullptr;
  decltype(&pcap_datalink) datalink = nullptr;
  decltype(&pcap_dispatch) dispatch = nullptr;
  decltype(&pcap_breakloop) breakloop = nullptr;
  decltype(&pcap_close) close = nullptr;
  decltype(&pcap_lib_version) lib_version = nullptr;
};

// The library, loaded once; an error saying why when it cannot be.
Result<const PcapLibrary*> pcapLibrary();

}  // namespace ardvale::capture
