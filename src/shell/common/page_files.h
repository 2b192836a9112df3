// The page's files as the desktop program serves them from memory, on every
// system: which file a request asks for, its content type, and the page's
// own content security policy, which also travels as a response header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ardvale::shell {

// The content type of a page file, from its name's extension.
std::string_view contentTypeOf(std::string_view path);

// The policy of the page's Content-Security-Policy meta element, or "".
std::string contentSecurityPolicyOf(std::string_view html);

// The page file that `url` asks for when it lies under `origin` (scheme and
// host, no slash at the end): its path without the leading slash, and
// "index.html" for the root; query and fragment are ignored. nullopt for
// any other origin, and for a path that is not plain: "..", ".", empty
// segments, backslashes, percent escapes or control characters.
std::optional<std::string> pagePathOf(std::string_view url, std::string_view origin);

// One file compiled into the program.
struct embeddedFile {
  std::string_view path;  // e.g. "assets/index-Bv-zTd5N.js"
  std::span<const std::uint8_t> bytes;
};

// The file of `files` at `path`, or null.
const embeddedFile* findEmbeddedFile(std::span<const embeddedFile> files, std::string_view path);

}  // namespace ardvale::shell
