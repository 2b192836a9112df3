// The page's background (--bg in the page's tokens.css) in each theme: what
// a window shows before its page has drawn and wherever the page has not.
#pragma once

#include <cstdint>

namespace ardvale::shell {

struct pageColour {
  std::uint8_t red, green, blue;
};

inline constexpr pageColour pageBackgroundColour(bool dark) {
  return dark ? pageColour{0x11, 0x15, 0x1b} : pageColour{0xe9, 0xec, 0xf0};
}

}  // namespace ardvale::shell
