// `ardvale-cli link [--base-url URL]` links this computer to an account with a
// device code; `ardvale-cli logout` removes the account token again.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace ardvale::cli {

// Seconds between two token polls.
inline constexpr std::chrono::seconds kLinkPollInterval{5};
// Failed polls in a row after which linking gives up.
inline constexpr int kLinkPollErrorLimit = 5;

// How the link command waits between polls and tells the time. Empty members
// use the real clock: `sleep` then waits the full time and is never
// interrupted.
struct LinkPacing {
  // Waits `duration`; returns false when the wait was interrupted (the user
  // asked the program to stop), which ends linking.
  std::function<bool(std::chrono::seconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// `args` are the arguments after "link". Exit status: 0 linked, 1 not linked
// (the service refused or could not be reached, the code expired, the wait was
// interrupted, the configuration could not be read or written), 2 usage error.
// The account token is never printed.
int linkCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const LinkPacing& pacing = {});

// `args` are the arguments after "logout" (there are none). Exit status: 0
// done, 1 configuration not readable or writable, 2 usage error.
int logoutCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The address the user opens: `verificationURI` with the user code as its
// "code" query parameter, joined with "?" or, when the URI already has a
// query, with "&".
std::string verificationAddress(std::string_view verificationURI, std::string_view userCode);

}  // namespace ardvale::cli
