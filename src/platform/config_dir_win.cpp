// Windows: the roaming application data folder of the signed-in user.
#include <windows.h>
#include <knownfolders.h>

#include "platform/config_dir.h"
#include "platform/windows_helpers_win.h"

namespace ardvale::platform {

Result<std::filesystem::path> detail::systemConfigDir() {
  return win::knownFolder(FOLDERID_RoamingAppData, "AppData");
}

}  // namespace ardvale::platform
