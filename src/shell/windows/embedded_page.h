// The page's files compiled into the Windows program, generated from the
// built page.
#pragma once

#include <span>

#include "shell/common/page_files.h"

namespace ardvale::shell {

std::span<const embeddedFile> embeddedPageFiles();

}  // namespace ardvale::shell
