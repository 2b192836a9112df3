// Where this user's configuration lives.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace ardvale::platform {

// The name of the program's own folder inside the user configuration folder.
inline constexpr const char* kAppFolderName = "ardvale";

// The user configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else $HOME/.config. Fails when neither can be determined.
Result<std::filesystem::path> userConfigDir();

// userConfigDir() / "ardvale".
Result<std::filesystem::path> appConfigDir();

}  // namespace ardvale::platform
