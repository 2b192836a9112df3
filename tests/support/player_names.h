// Names that players' profile folders carry: accents, Cyrillic, Chinese and
// Polish letters, none of which a Windows ANSI code page holds all of.
#pragma once

namespace ardvale::testing {

inline constexpr const char* kPlayerNames[] = {"José", "Zoë", "Дмитрий", "李雷", "Łukasz"};

}  // namespace ardvale::testing
