// ardvale-cli: the companion without a desktop.
#include <iostream>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/decode_command.h"
#include "cli/link_command.h"
#include "cli/run_command.h"

namespace {

// Goes to standard output when asked for with --help or -h, and to standard error with exit status
// 2 when the command line is wrong. The options of run, the default drain time and status 3 are
// implemented by parseRunArgs and runCompanion, so a change there needs one here.
constexpr const char* kUsage =
    "usage: ardvale-cli <command> [arguments]\n"
    "\n"
    "commands:\n"
    "  run [--replay FILE] [--device NAME] [--port N] [--developer] [--drain-timeout S]\n"
    "                capture game traffic on every usable adapter (or only NAME),\n"
    "                deliver market listings to the linked account and show the\n"
    "                status; keys: r recheck/start, c confirm region, l log out,\n"
    "                q quit. --replay reads a capture file instead and ends once its\n"
    "                batches are delivered, or after S seconds (default 60; exit 3\n"
    "                when batches are left); --developer also prints where the\n"
    "                configuration and the queue live\n"
    "  link [--base-url URL]\n"
    "                link this computer to an account with a code approved in the\n"
    "                browser; --base-url first stores the service's address\n"
    "  logout        remove the account token from this computer\n"
    "  decode FILE   print the game events in a capture file (pcap, pcapng) or a\n"
    "                protocol trace as JSON lines; statistics go to standard error\n";

}  // namespace

int main(int argc, char** argv) {
  ardvale::cli::prepareConsole();
  const std::vector<std::string> words = ardvale::cli::commandLineWords(argc, argv);
  // The first word is already the command and not the program's name, so an empty list means that
  // no command was given.
  if (words.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string& command = words[0];
  // The list is not empty here, so begin() + 1 is at most end(), and a lone command gives an empty
  // rest.
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (command == "--help" || command == "-h") {
    std::cout << kUsage;
    return 0;
  }
  // Only decode has its argument count checked here: with no file, or with two, it falls through
  // to the usage text and status 2. The other commands are handed rest as it is.
  if (command == "decode" && rest.size() == 1) {
    return ardvale::cli::decodeFile(rest[0], std::cout, std::cerr);
  }
  if (command == "run") {
    auto args = ardvale::cli::parseRunArgs(rest);
    if (!args) {
      std::cerr << "ardvale-cli run: " << args.error().message() << "\n\n" << kUsage;
      return 2;
    }
    return ardvale::cli::runCompanion(*args, std::cout, std::cerr);
  }
  if (command == "link") return ardvale::cli::linkCommand(rest, std::cout, std::cerr);
  if (command == "logout") return ardvale::cli::logoutCommand(rest, std::cout, std::cerr);
  std::cerr << kUsage;
  return 2;
}
