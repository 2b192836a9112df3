#include "shell/common/switches.h"

#include <optional>
#include <string_view>

namespace ardvale::shell {

const char* const kUsage =
    "usage: ardvale-companion [switches]\n"
    "\n"
    "  -developer      enable private protocol diagnostics for this session\n"
    "  -replay FILE    read market traffic from a capture file (pcap, pcapng)\n"
    "                  instead of the network adapters\n"
    "  -help           show this text\n"
    "\n"
    "Switches take one or two dashes; -developer also takes =true or =false.\n";

namespace {

std::optional<bool> boolValue(std::optional<std::string_view> value) {
  if (!value || *value == "true") return true;
  if (*value == "false") return false;
  return std::nullopt;
}

}  // namespace

Result<shellSwitches> parseSwitches(const std::vector<std::string>& args) {
  shellSwitches parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first argument that is no switch
    if (arg == "--") break;
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (name.empty() || name[0] == '-') {
      return fail(Error::New("bad switch syntax: " + args[i]));
    }
    if (name == "help" || name == "h") {
      parsed.help = true;
    } else if (name == "developer" || name == "automation") {
      const auto on = boolValue(value);
      if (!on) return fail(Error::New("invalid boolean value for -" + std::string(name)));
      (name == "developer" ? parsed.developer : parsed.automation) = *on;
    } else if (name == "replay") {
      if (!value) {
        if (i + 1 >= args.size()) return fail(Error::New("switch needs an argument: -replay"));
        value = args[++i];
      }
      if (value->empty()) return fail(Error::New("-replay needs a file"));
      parsed.replay = std::string(*value);
    } else {
      return fail(Error::New("switch provided but not defined: -" + std::string(name)));
    }
  }
  return parsed;
}

}  // namespace ardvale::shell
