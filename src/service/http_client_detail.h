// What the two bodies of the HTTP client (libcurl on Linux, WinHTTP on
// Windows) share with the system-independent part of http_client.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ardvale::service::detail {

// A URL taken apart by the HTTP library's own parser, so that what is checked
// is what the library will request.
struct ParsedURL {
  std::string scheme;     // lower case: "http" or "https"
  std::string host;       // without brackets for IPv6
  std::string forErrors;  // the URL without user name or password, bounded
  bool userInfo = false;
};

// Fails for text that does not parse, has no host, or whose scheme is
// neither http nor https (http_client_linux.cpp, http_client_win.cpp).
Result<ParsedURL> parseURL(std::string_view url);

bool equalsNoCase(std::string_view a, std::string_view b);
std::string_view trimSpace(std::string_view s);
// "localhost", 127.0.0.0/8, ::1 and IPv4-mapped 127.x addresses.
bool isLoopbackHost(std::string_view host);

}  // namespace ardvale::service::detail
