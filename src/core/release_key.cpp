/*
 * Returns the release key compiled in from the build settings.
 */
#include "core/release_key.h"

#include "build_settings.h"

namespace ardvale::core {

std::string_view releaseKey() { return build::kReleaseKey; }

}  // namespace ardvale::core
