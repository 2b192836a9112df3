// Keeping the service's account tokens out of every text the program shows,
// logs or exports. A token is recognised by the prefix the service gives
// every token it issues (a build setting), not by knowing the token itself,
// so tokens of other accounts and echoes from the service are caught too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ardvale::core {

// The tokens in `text`, each once, in the order they first appear:
// - a white-space separated word that begins with the token prefix once the
//   characters " ' , . ; are taken off both its ends;
// - a token prefix inside a word right after one of = : ( [ { < " ' / (as in
//   "token=…", "\"token\":\"…\"", "(…)" or a URL), up to the next of
//   " ' & , ; ) ] } > or the word's end, with " ' , . ; taken off its end.
std::vector<std::string> sTokenPrefix(std::string_view text);

// `text` with every occurrence of every token that sTokenPrefix finds
// replaced by "[credential]"; the punctuation around a token stays. A text
// without tokens comes back unchanged.
std::string scrubDiagnostic(std::string_view text);

}  // namespace ardvale::core
