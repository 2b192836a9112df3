/*
 * Turns a service's refusal into an error carrying both its text and the refusal itself.
 */
#include "service/http_error.h"

#include <fmt/format.h>

namespace ardvale::service {

std::string HTTPError::Error() const {
  if (Message.empty()) return fmt::format("HTTP {}", Status);
  return fmt::format("HTTP {}: {}", Status, Message);
}

ardvale::Error makeHTTPError(HTTPError refusal) {
  // Taken before refusal is moved from.
  std::string text = refusal.Error();
  return ardvale::Error::WithPayload(std::move(text), std::move(refusal));
}

}  // namespace ardvale::service
