/*
 * Parses a reply's text into JSON, then copies chosen members into the caller's typed variables.
 * Failures of either step come back as error values, JSON parse exceptions included.
 */
#include "service/json_reply.h"

#include <fmt/format.h>

#include <spanstream>

#include "base/outside_text.h"

namespace ardvale::service {

Result<nlohmann::json> readFirstJSON(std::string_view text) {
  // The stream views text in place, without copying it.
  std::ispanstream in(std::span<const char>(text.data(), text.size()));
  nlohmann::json value;
  try {
    in >> value;  // reads one value and stops
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::New(jsonErrorText(e, text)));
  }
  return value;
}

// Stops at the first misfit, so targets of earlier members may already be overwritten when an
// error returns.
Error readMembers(const nlohmann::json& value, std::initializer_list<ReplyMember> members) {
  // A null reply succeeds with no target touched.
  if (value.is_null()) return Error();
  if (!value.is_object()) {
    return Error::New(fmt::format("reply is a JSON {}, not an object", value.type_name()));
  }
  for (const auto& member : members) {
    auto it = value.find(member.key);
    // An absent or null member leaves its target unchanged, so a default set by the caller
    // survives.
    if (it == value.end() || it->is_null()) continue;
    const nlohmann::json& v = *it;
    bool fits = std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (!v.is_string()) return false;
            *target = v.get_ref<const std::string&>();
          } else if constexpr (std::is_same_v<T, bool>) {
            if (!v.is_boolean()) return false;
            *target = v.get<bool>();
          } else {
            // Whole numbers that fit in 64 signed bits; 1.0 and 1e3 are not integers.
            if (v.is_number_unsigned()) {
              // 9223372036854775807 passes; 9223372036854775808 is refused, as the cast would turn
              // it negative.
              if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
              *target = static_cast<std::int64_t>(v.get<std::uint64_t>());
            } else if (v.is_number_integer()) {
              *target = v.get<std::int64_t>();
            } else {
              return false;
            }
          }
          return true;
        },
        member.target);
    if (!fits) {
      return Error::New(
          fmt::format("reply member \"{}\" has the wrong type ({})", member.key, v.type_name()));
    }
  }
  return Error();
}

}  // namespace ardvale::service
