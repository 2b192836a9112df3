// Windows: a path is UTF-16, converted with the system's own UTF-8 code page.
#include "platform/path_text.h"
#include "platform/windows_helpers_win.h"

namespace ardvale::platform {

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(win::widen(text));
}

std::string utf8FromPath(const std::filesystem::path& path) {
  return win::narrow(path.native());
}

}  // namespace ardvale::platform
