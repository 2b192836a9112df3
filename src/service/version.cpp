/*
 * Hands out the version text that the build settings define.
 */
#include "service/version.h"

#include "build_settings.h"

namespace ardvale::service {

std::string_view clientVersion() { return build::kVersion; }

}  // namespace ardvale::service
