// How the desktop programs read a message's JSON: the members of its top
// object that every message is made of, at a cost that stays a small
// multiple of the text's size whatever the text holds.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "shell/common/page_messages.h"

namespace ardvale::shell {

// The message's top object with all its members, those that are arrays or
// objects read empty: what they hold is skipped unbuilt, since no message's
// reader looks into them (a call's arguments travel as text, and an event's
// data and a reply's result are passed on whole). A discarded value for text
// that is not JSON or nests deeper than kMaxJsonDepth.
inline nlohmann::json readMessageMembers(std::string_view text) {
  using nlohmann::json;
  if (nestsDeeperThan(text)) return json(json::value_t::discarded);
  // Events come with the depth of what holds them (a container's start and
  // end with its parent's): the top object's members are at 1, what their
  // arrays and objects hold at 2.
  const json::parser_callback_t topMembers = [](int depth, json::parse_event_t, json&) {
    return depth <= 1;
  };
  return json::parse(text, topMembers, /*allow_exceptions=*/false);
}

}  // namespace ardvale::shell
