// The operating system as support asks for it.
#pragma once

#include <string>

namespace ardvale::platform {

// One line naming the system and its version, e.g. "Windows 10.0 build
// 19045" or "Linux 6.1.0-18-amd64, Debian GNU/Linux 12 (bookworm)"; what
// cannot be read is left out.
std::string systemName();

}  // namespace ardvale::platform
