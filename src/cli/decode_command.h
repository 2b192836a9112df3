// `ardvale-cli decode FILE`: prints the events decoded from a capture file or
// a protocol trace as JSON lines.
#pragma once

#include <iosfwd>
#include <string>

namespace ardvale::cli {

// Exit status: 0 done, 1 unreadable file.
int decodeFile(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace ardvale::cli
