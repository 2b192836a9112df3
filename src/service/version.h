// The program's version, fixed at build time.
#pragma once

#include <string_view>

namespace ardvale::service {

// "0.64.0" in this build; sent to the service as "client_version".
std::string_view clientVersion();

}  // namespace ardvale::service
