/*
 * Answers where configuration lives, preferring a process-wide override to the system's folder.
 * The override can change at run time, so a mutex guards it.
 */
#include "platform/config_dir.h"

#include <mutex>

namespace ardvale::platform {
namespace {

std::mutex overrideMu;
std::filesystem::path overridden;  // under overrideMu; empty: none

}  // namespace

Result<std::filesystem::path> userConfigDir() {
  {
    std::lock_guard lock(overrideMu);
    // The copy is made while the lock is held, so a concurrent override cannot change it midway.
    if (!overridden.empty()) return overridden;
  }
  return detail::systemConfigDir();
}

Result<std::filesystem::path> appConfigDir() {
  auto dir = userConfigDir();
  if (!dir) return dir;
  return *dir / kAppFolderName;
}

void overrideUserConfigDir(std::filesystem::path dir) {
  std::lock_guard lock(overrideMu);
  overridden = std::move(dir);
}

}  // namespace ardvale::platform
