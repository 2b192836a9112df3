/*
 * Masks a token within a text.
 */
#include "service/token_text.h"

namespace ardvale::service {

std::string withoutToken(std::string text, std::string_view token) {
  // An empty token matches at every position, so the loop would never end.
  if (token.empty()) return text;
  constexpr std::string_view mark = "[credential]";
  for (auto at = text.find(token); at != std::string::npos;
       at = text.find(token, at + mark.size())) {
    text.replace(at, token.size(), mark);
  }
  return text;
}

}  // namespace ardvale::service
