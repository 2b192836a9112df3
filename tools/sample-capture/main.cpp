// Writes a capture file of synthetic game traffic for the demo and for trying
// the program by hand: market visits on a European game server, made by the
// project's own test fixture generator (no real game traffic).
#include <cstdio>
#include <cstdlib>

#include "support/game_traffic.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: sample-capture OUTPUT.pcap [VISITS]\n");
    return 2;
  }
  int visits = 2;
  if (argc == 3) {
    visits = std::atoi(argv[2]);
    if (visits < 1 || visits > 100'000) {
      std::fprintf(stderr, "sample-capture: VISITS must be from 1 to 100000\n");
      return 2;
    }
  }
  std::size_t packets = ardvale::testpcap::writeGameCapture(argv[1], visits, 25);
  std::fprintf(stderr,
               "wrote %zu packets to %s: a synthetic capture of %d market visit(s) of 25 orders "
               "on a European game server, made by the project's test fixture generator\n",
               packets, argv[1], visits);
  return 0;
}
