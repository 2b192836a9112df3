// ardvale-cli: the companion without a desktop.
#include <cstring>
#include <iostream>
#include <string>

#include "cli/decode_command.h"

namespace {

constexpr const char* kUsage =
    "usage: ardvale-cli <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  decode FILE   print the game events in a capture file (pcap, pcapng) or a\n"
    "                protocol trace as JSON lines; statistics go to standard error\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kUsage;
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "decode") == 0) {
    return ardvale::cli::decodeFile(argv[2], std::cout, std::cerr);
  }
  std::cerr << kUsage;
  return 2;
}
