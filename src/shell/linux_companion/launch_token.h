// The token that lets a launch bring the window forward on desktops that
// prevent focus stealing: the launcher gives it to the process it starts
// (XDG_ACTIVATION_TOKEN on Wayland, DESKTOP_STARTUP_ID on X11). A second
// launch hands its token to the running program with its activation, so that
// the window the running program shows is the one the user asked for.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <string>

namespace ardvale::shell {

// Longer than any token a desktop hands out: a longer one is no token.
inline constexpr std::size_t kMaxLaunchTokenBytes = 512;

// A GApplication whose remote activations carry the launch's token, and
// whose primary instance keeps the token of the activation being handled.
GApplication* newLaunchTokenApplication(const char* id, GApplicationFlags flags);

// The token of the activation being handled (during "activate"); "" when
// its launcher gave none. Taken once.
std::string takeLaunchToken(GApplication* app);

// This process's own token from its environment, removed from it so that
// programs it starts later do not reuse a spent token.
std::string launchTokenFromEnvironment();

}  // namespace ardvale::shell
