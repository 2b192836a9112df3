// Where this user's configuration lives.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace ardvale::platform {

// The name of the program's own folder inside the user configuration folder.
inline constexpr const char* kAppFolderName = "ardvale";

// The user configuration folder. On Linux $XDG_CONFIG_HOME when it is an
// absolute path, else $HOME/.config; on Windows the user's roaming
// application data folder, as the shell knows it. Fails when it cannot be
// determined.
Result<std::filesystem::path> userConfigDir();

// userConfigDir() / "ardvale".
Result<std::filesystem::path> appConfigDir();

// For tests that run several configurations in one process where no
// environment variable can move the folder (Windows): userConfigDir()
// answers `dir` from now on; an empty path gives the system's folder back.
void overrideUserConfigDir(std::filesystem::path dir);

namespace detail {
// The system's answer, without the override (config_dir_linux.cpp, _win.cpp).
Result<std::filesystem::path> systemConfigDir();
}  // namespace detail

}  // namespace ardvale::platform
