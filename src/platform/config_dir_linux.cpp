#include <cstdlib>
#include <string_view>

#include "platform/config_dir.h"

namespace ardvale::platform {

Result<std::filesystem::path> detail::systemConfigDir() {
  // The XDG Base Directory rules: a relative $XDG_CONFIG_HOME is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / ".config";
  }
  return fail(Error::New("$XDG_CONFIG_HOME and $HOME are not defined"));
}

}  // namespace ardvale::platform
