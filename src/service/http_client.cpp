// The parts of the request conventions that do not depend on the HTTP
// library underneath.
#include "service/http_client.h"

#include <algorithm>
#include <cctype>

#include "base/ip_text.h"
#include "service/http_client_detail.h"

namespace ardvale::service {

bool detail::equalsNoCase(std::string_view a, std::string_view b) {
  // The four-iterator form of std::equal also compares lengths, so a mere prefix does not match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view detail::trimSpace(std::string_view s) {
  auto notSpace = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
  while (!s.empty() && !notSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && !notSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool detail::isLoopbackHost(std::string_view host) {
  if (equalsNoCase(host, "localhost") || equalsNoCase(host, "localhost.")) return true;
  std::string text(host);
  if (auto v4 = iptext::parseIPv4(text)) return (*v4)[0] == 127;
  if (auto v6 = iptext::parseIPv6(text)) {
    static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                   0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(v6->begin(), v6->end(), kLoopback)) return true;
    return std::equal(v6->begin(), v6->begin() + 12, kMapped) && (*v6)[12] == 127;
  }
  return false;
}

std::string trimTrailingSlashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

std::string joinURL(std::string_view base, std::string_view path) {
  return trimTrailingSlashes(base) + std::string(path);
}

Result<urlParts> parseHttpURL(std::string_view url) {
  auto parsed = detail::parseURL(url);
  if (!parsed) return fail(parsed.error());
  return urlParts{parsed->scheme, parsed->host, parsed->userInfo};
}

Error checkTokenTransport(std::string_view url) {
  auto parsed = detail::parseURL(url);
  if (!parsed) return parsed.error();
  // parseURL has already refused schemes other than http and https and lowered the case, so this
  // one comparison is enough; https passes for every host.
  if (parsed->scheme == "http" && !detail::isLoopbackHost(parsed->host)) {
    return Error::New("refusing to send the account token over plain http");
  }
  return Error();
}

std::string HttpResponse::header(std::string_view name) const {
  // With repeated headers the first in order wins. An absent header and one with an empty value
  // both come back as "".
  for (const auto& h : headers) {
    if (detail::equalsNoCase(h.name, name)) return h.value;
  }
  return {};
}

}  // namespace ardvale::service
