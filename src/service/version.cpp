#include "service/version.h"

namespace ardvale::service {

std::string_view clientVersion() {
  return ARDVALE_CLIENT_VERSION;
}

}  // namespace ardvale::service
