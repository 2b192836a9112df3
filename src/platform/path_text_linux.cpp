// Linux: a path is bytes, and the program's text is those bytes.
#include "platform/path_text.h"

namespace ardvale::platform {

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string utf8FromPath(const std::filesystem::path& path) {
  return path.native();
}

}  // namespace ardvale::platform
