/*
 * Splits an absolute URL into a lower-case scheme and host, or refuses it. parseURLHost first
 * rejects a byte outside the fixed URL character set, then peels the text from the left: scheme,
 * "//", authority, userinfo, host and port. The small predicates take unsigned char because the
 * <cctype> functions are undefined for negative char values.
 */
#include "releaseupdate/url_host.h"

#include <algorithm>
#include <cctype>

namespace ardvale::releaseupdate {
namespace {

bool isURLChar(unsigned char c) {
  static constexpr std::string_view punctuation = "-._~:/?#[]@!$&'()*+,;=%";
  return std::isalnum(c) || punctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

bool isHostChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_';
}
bool isIPv6Char(unsigned char c) {
  return std::isxdigit(c) || c == ':' || c == '.';
}
bool isDigit(unsigned char c) {
  return std::isdigit(c) != 0;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<URLHost> parseURLHost(std::string_view url) {
  if (!std::ranges::all_of(url, isURLChar)) return std::nullopt;
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front())) ||
      !std::ranges::all_of(scheme, [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      })) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  std::string_view host, port;
  // Brackets are handled apart because an IPv6 address holds colons itself: "[::1]:8443" gives
  // host "::1" and port "8443".
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    port = after.empty() ? after : after.substr(1);
    if (!std::ranges::all_of(host, isIPv6Char)) return std::nullopt;
  } else {
    // The first colon starts the port, so a second one lands in the port text and fails the digit
    // check below.
    std::size_t portColon = authority.find(':');
    host = authority.substr(0, portColon);
    port =
        portColon == std::string_view::npos ? std::string_view() : authority.substr(portColon + 1);
    if (!std::ranges::all_of(host, isHostChar)) return std::nullopt;
  }
  if (host.empty() || !std::ranges::all_of(port, isDigit)) return std::nullopt;
  return URLHost{lower(scheme), lower(host)};
}

}  // namespace ardvale::releaseupdate
