// Writes a small capture file of synthetic game traffic (two market visits on
// a European server) for the demo and for trying the decoder by hand.
#include <cstdio>

#include "support/game_traffic.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sample-capture OUTPUT.pcap\n");
    return 2;
  }
  std::size_t packets = ardvale::testpcap::writeGameCapture(argv[1], 2, 25);
  std::fprintf(stderr, "wrote %zu packets to %s\n", packets, argv[1]);
  return 0;
}
