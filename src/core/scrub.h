// Keeping the service's account tokens out of every text the program shows,
// logs or exports. A token is recognised by the prefix the service gives
// every token it issues (a build setting), not by knowing the token itself,
// so tokens of other accounts and echoes from the service are caught too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ardvale::core {

// The tokens in `text`, each once, in the order they first appear. A token
// starts at the token prefix, in either case, at the start of a word or
// right after anything but a letter, digit or underscore (a quote, a
// bracket, "=", "-", a backslash, a percent escape as in "Bearer%20…"), so
// the prefix inside a word ("nav_bar") is not one. It runs up to white
// space, a character outside ASCII (a curly quote) or one of
// " ' & , ; ) ] } < > ` | * and a backslash, less a full stop at its end.
std::vector<std::string> sTokenPrefix(std::string_view text);

// `text` with every occurrence of every token that sTokenPrefix finds
// replaced by "[credential]"; the punctuation around a token stays. A text
// without tokens comes back unchanged.
std::string scrubDiagnostic(std::string_view text);

}  // namespace ardvale::core
