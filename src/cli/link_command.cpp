/*
 * Links this computer to an account with a device code and removes the account token again.
 * Linking checks its arguments before it touches the configuration or the network, settles on one
 * base URL, fetches a code from it and shows the address to open. It then polls until the service
 * gives a final answer, the code lapses or too many polls fail. The same base URL serves the
 * request, the polls and the save, which keeps a token beside the address that issued it. Logging
 * out changes the configuration alone and does not contact the service.
 */
#include "cli/link_command.h"

#include <optional>
#include <ostream>
#include <thread>

#include "base/context.h"
#include "build_settings.h"
#include "config/config.h"
#include "core/status.h"
#include "service/device_link.h"
#include "service/http_client.h"

namespace ardvale::cli {
namespace {

constexpr const char* kLinkUsage = "usage: ardvale-cli link [--base-url URL]\n";
constexpr const char* kLogoutUsage = "usage: ardvale-cli logout\n";
// How long a device code is taken to live when the service does not say.
constexpr std::chrono::seconds kDefaultCodeLifetime{600};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A base URL must be an http:// or https:// address with a host. Plain http
// is accepted only for this computer: the account token travels to and from
// the service at that address.
std::optional<std::string> baseURLProblem(const std::string& url) {
  if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://")) {
    return "the base URL must be an http:// or https:// address, not \"" + url + "\"";
  }
  if (Error err = service::checkTokenTransport(url)) {
    return "base URL \"" + url + "\": " + err.message();
  }
  return std::nullopt;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

// Percent-encodes the user code byte by byte, so that a & or # in it cannot end the parameter
// early. The code "AB-1 2" on a URI ending in "/link" gives "/link?code=AB-1%202".
std::string verificationAddress(std::string_view verificationURI, std::string_view userCode) {
  std::string address(verificationURI);
  address += verificationURI.find('?') == std::string_view::npos ? "?code=" : "&code=";
  // The bytes are taken as unsigned because a negative char would index before the digit table.
  // 0xC3 splits into 12 and 3 and becomes %C3.
  for (unsigned char c : userCode) {
    if (unreserved(c)) {
      address += static_cast<char>(c);
    } else {
      address += '%';
      address += "0123456789ABCDEF"[c >> 4];
      address += "0123456789ABCDEF"[c & 15];
    }
  }
  return address;
}

int linkCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const LinkPacing& pacing) {
  // Kept apart from an empty string: "--base-url=" sets an empty address, which fails the check
  // below as a usage error instead of falling back to the configured one. When the option is
  // repeated, the last one counts.
  std::optional<std::string> givenURL;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--base-url") {
      if (i + 1 == args.size()) {
        err << "ardvale-cli link: --base-url needs a URL\n" << kLinkUsage;
        return 2;
      }
      givenURL = args[++i];
    } else if (arg.starts_with("--base-url=")) {
      givenURL = arg.substr(std::string_view("--base-url=").size());
    } else {
      err << "ardvale-cli link: unknown argument \"" << arg << "\"\n" << kLinkUsage;
      return 2;
    }
  }
  if (givenURL) {
    if (auto problem = baseURLProblem(*givenURL)) {
      err << "ardvale-cli link: " << *problem << "\n" << kLinkUsage;
      return 2;
    }
  }

  auto cfg = config::LoadConfig();
  if (!cfg) {
    err << "ardvale-cli link: cannot read the configuration: " << cfg.error().message() << "\n";
    return 1;
  }
  // The address is saved only together with the token it issues: a token
  // belongs to the service that issued it.
  std::string baseURL = givenURL ? *givenURL : cfg->BaseURL;
  if (baseURL.empty()) baseURL = build::kServiceOrigin;
  // A given address was checked above. A bad one from the configuration is not a usage error, so
  // it ends with status 1 and tells the user how to override it.
  if (!givenURL) {
    if (auto problem = baseURLProblem(baseURL)) {
      err << "ardvale-cli link: the configured " << *problem
          << "; give the service's address with --base-url URL\n";
      return 1;
    }
  }

  auto code =
      service::RequestDeviceCodeContext(Context::background(), baseURL, core::deviceLabel());
  if (!code) {
    err << "ardvale-cli link: cannot start linking with " << baseURL << ": "
        << core::printableText(code.error().message()) << "\n";
    return 1;
  }
  // Without both of these the user has nothing to open or approve, and polling could only run
  // until the code lapsed.
  if (code->VerificationURI.empty() || code->UserCode.empty()) {
    err << "ardvale-cli link: the service at " << baseURL
        << " sent no verification address or code\n";
    return 1;
  }

  // Calling an empty std::function throws, so each missing member is replaced before the first
  // use.
  std::function<std::chrono::steady_clock::time_point()> now = pacing.now;
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  std::function<bool(std::chrono::seconds)> sleep = pacing.sleep;
  if (!sleep) {
    sleep = [](std::chrono::seconds duration) {
      std::this_thread::sleep_for(duration);
      return true;
    };
  }
  const auto lifetime =
      code->ExpiresIn > 0 ? std::chrono::seconds(code->ExpiresIn) : kDefaultCodeLifetime;
  // Counted from the moment the reply is here, on a clock that setting the system time does not
  // move unless the caller supplies another.
  const auto deadline = now() + lifetime;

  // What the service sent is shown through printableText: a control character
  // in it must not reach the terminal.
  out << "To link this computer, open this address in a browser and approve the code:\n"
      << core::printableText(verificationAddress(code->VerificationURI, code->UserCode)) << "\n"
      << core::printableText(code->UserCode) << "\n"
      << std::flush;

  constexpr const char* kExpired =
      "ardvale-cli link: the code expired before it was approved; run ardvale-cli link again\n";
  constexpr const char* kDenied =
      "ardvale-cli link: the code was denied in the browser; run ardvale-cli link again\n";
  int failedPolls = 0;
  for (;;) {
    // The wait comes before each poll, the first included, so no path through the loop can ask the
    // service twice without a pause.
    if (!sleep(kLinkPollInterval)) {
      err << "ardvale-cli link: interrupted; this computer was not linked\n";
      return 1;
    }
    // Tested after the wait, so a code that lapsed meanwhile is not polled again. With 600 seconds
    // and a wait of 5, the 120th wait ends at the deadline and at most 119 polls are made.
    if (now() >= deadline) {
      err << kExpired;
      return 1;
    }
    auto poll = service::PollForTokenOnce(baseURL, code->DeviceCode);
    if (poll.Result == "approved") {
      // A fresh Config is enough, because the save writes just the two named members and leaves
      // region, theme and the rest as the file has them. Both must be named together: saving a
      // changed base URL alone would drop the stored token.
      config::Config linked;
      linked.Token = poll.Token;
      linked.BaseURL = baseURL;
      if (Error saveErr = linked.Save(config::fieldBaseURL | config::fieldToken)) {
        err << "ardvale-cli link: the link was approved but the account token could not be saved: "
            << saveErr.message() << "; run ardvale-cli link again\n";
        return 1;
      }
      out << "linked this computer to " << baseURL << "\n";
      return 0;
    }
    if (poll.Result == "expired") {
      err << kExpired;
      return 1;
    }
    if (poll.Result == "denied") {
      err << kDenied;
      return 1;
    }
    if (poll.Result == "pending") {
      // An answer from the service ends a run of failures: four failed polls, one "pending" and
      // four more failures do not reach the limit of five.
      failedPolls = 0;
      continue;
    }
    // Reached for every result not handled above, so an unknown word from the service counts as a
    // failure too and cannot keep the loop going until the deadline.
    ++failedPolls;
    err << "ardvale-cli link: asking for the approval failed: "
        << core::printableText(poll.Err.message()) << "\n";
    if (failedPolls >= kLinkPollErrorLimit) {
      err << "ardvale-cli link: giving up after " << failedPolls
          << " failed attempts in a row; run ardvale-cli link again\n";
      return 1;
    }
  }
}

int logoutCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (!args.empty()) {
    err << "ardvale-cli logout: unknown argument \"" << args.front() << "\"\n" << kLogoutUsage;
    return 2;
  }
  auto cfg = config::LoadConfig();
  if (!cfg) {
    err << "ardvale-cli logout: cannot read the configuration: " << cfg.error().message() << "\n";
    return 1;
  }
  cfg->Token.clear();
  // Names the token alone, so the base URL stays and a later link can use it again. Logging out
  // with no token saved succeeds as well.
  if (Error saveErr = cfg->Save(config::fieldToken)) {
    err << "ardvale-cli logout: cannot save the configuration: " << saveErr.message() << "\n";
    return 1;
  }
  out << "logged out; the account token was removed from this computer\n";
  return 0;
}

}  // namespace ardvale::cli
