// Starting the program when the user signs in.
#pragma once

#include <string_view>

#include "base/error.h"

namespace ardvale::platform {

// Makes the desktop start the running program at sign-in (enabled) or stop
// doing so. On Linux: the XDG Autostart entry
// $XDG_CONFIG_HOME/autostart/ardvale-companion.desktop, written atomically and
// owner-only; disabling removes it, and a missing entry is success. On
// Windows: the per-user Run key through reg.exe; a failure while disabling
// counts as success.
Error setAutostart(bool enabled);

namespace detail {
// Windows: setAutostart for the program at `programPath` (UTF-8).
Error setAutostartFor(bool enabled, std::string_view programPath);
}  // namespace detail

}  // namespace ardvale::platform
