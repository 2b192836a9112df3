// Checks JSON text without building anything from it, for the places that
// only need to know that a text is JSON, or where its values begin and end.
// The rules are those of a strict parser: RFC 8259 grammar, strings of valid
// UTF-8 with no control characters and no unpaired surrogate escapes, and
// numbers that a double can hold. Nesting is bounded only by memory; the
// check itself never recurses.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ardvale::json {

// The first position from `at` on that is not JSON white space.
std::size_t skipSpace(std::string_view text, std::size_t at);

// The end of the JSON value that begins at `at` (after any white space), or
// nullopt when no valid value begins there.
std::optional<std::size_t> skipValue(std::string_view text, std::size_t at);

// Whether `text` is one JSON value with nothing but white space around it.
bool isValid(std::string_view text);

// Appends `text` to `out` without the white space between its tokens when it
// is one JSON value with nothing but white space around it; otherwise leaves
// `out` as it was and returns false.
bool appendCompacted(std::string& out, std::string_view text);

}  // namespace ardvale::json
