/*
 * Fills the table with the linked libpcap's own function addresses, listed in the member order of
 * PcapLibrary, so this call cannot fail.
 */
#include "capture/pcap_library.h"

namespace ardvale::capture {

Result<const PcapLibrary*> pcapLibrary() {
  static const PcapLibrary linked{
      &pcap_findalldevs, &pcap_freealldevs, &pcap_open_live, &pcap_compile,
      &pcap_setfilter,   &pcap_freecode,    &pcap_geterr,    &pcap_datalink,
      &pcap_dispatch,    &pcap_breakloop,   &pcap_close,     &pcap_lib_version,
  };
  return &linked;
}

}  // namespace ardvale::capture
