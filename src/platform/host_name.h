// The computer's name as the system reports it.
#pragma once

#include <string>

namespace ardvale::platform {

// The host name, or an empty text when it cannot be read.
std::string hostName();

}  // namespace ardvale::platform
