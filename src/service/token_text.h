// Keeping the account token out of texts that come back from the service.
#pragma once

#include <string>
#include <string_view>

namespace ardvale::service {

// `text` with every occurrence of `token` replaced by "[credential]".
std::string withoutToken(std::string text, std::string_view token);

}  // namespace ardvale::service
