// The page's whole reach into the program: one call by operation name with
// the arguments as a JSON array, answered with the result as JSON or with
// the error's text. Only the operations the page uses are here (and the
// developer page's diagnostics); the entry's own operations are not.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/companion_service.h"

namespace ardvale::core {

// The most argument text a call may carry.
inline constexpr std::size_t kMaxOperationArgsBytes = 64 * 1024;

// Runs `name` on `service`. `argsJSON` is a JSON array ("" reads as []).
// Returns the result's JSON ("null" when the operation has none). An
// unknown name, a wrong number or type of arguments, or a failed
// operation is an error, and nothing changes for a refused call.
Result<std::string> callPageOperation(CompanionService& service, std::string_view name,
                                      std::string_view argsJSON);

// The names callPageOperation accepts.
const std::vector<std::string_view>& pageOperationNames();

}  // namespace ardvale::core
