// Release versions: three dot-separated decimal numbers, optionally after a
// leading "v".
#pragma once

#include <string_view>

namespace ardvale::releaseupdate {

// -1 when `a` is older than `b`, +1 when newer, 0 when equal or when either
// side cannot be read.
int CompareVersion(std::string_view a, std::string_view b);

}  // namespace ardvale::releaseupdate
