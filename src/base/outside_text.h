// Error texts built from outside input (service replies, files): bounded in
// length, and without a parser's echo of the input it was reading, which can
// hold a credential.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace ardvale {

// The most bytes of outside text that an error text carries.
inline constexpr std::size_t kOutsideTextLimit = 300;

// `text` when it fits in `limit` bytes; otherwise its start, cut at a UTF-8
// character boundary, followed by "…", all within `limit` bytes.
std::string boundedText(std::string_view text, std::size_t limit = kOutsideTextLimit);

// The text of an exception thrown while nlohmann/json read `input`: for a
// syntax error "parse error at line L, column C: <reason>", where line and
// column (counted in characters from 1) come from the error's byte offset, and
// the reason is the library's own wording without its "last read: '…'" copy
// of the input. Other exceptions give their text up to the first quote (where
// the library starts to quote input). Always bounded.
std::string jsonErrorText(const std::exception& e, std::string_view input);

}  // namespace ardvale
