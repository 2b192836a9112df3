// The scheme and host of an absolute URL, read strictly: anything a browser
// might read differently (blanks, backslashes, quotes, non-ASCII) is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ardvale::releaseupdate {

struct URLHost {
  std::string scheme;  // lower case
  std::string host;    // lower case, without port, without brackets for IPv6
};

// nullopt unless `url` is "scheme://[userinfo@]host[:port][/...|?...|#...]"
// made only of the characters URLs allow.
std::optional<URLHost> parseURLHost(std::string_view url);

}  // namespace ardvale::releaseupdate
