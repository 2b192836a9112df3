// Linked into the journeys' build of the desktop program in place of the
// build's own (empty) key: the public half of the dev service's test signing
// seed, so that an update check against the dev service verifies.
#include "core/release_key.h"

namespace ardvale::core {

std::string_view releaseKey() { return "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="; }

}  // namespace ardvale::core
