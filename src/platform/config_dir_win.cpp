// Windows: the roaming application data folder of the signed-in user, asked
// of the shell rather than read from %AppData%, which a parent process may
// have changed.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/config_dir.h"

namespace ardvale::platform {

Result<std::filesystem::path> detail::systemConfigDir() {
  PWSTR folder = nullptr;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(result) || !folder) {
    CoTaskMemFree(folder);
    return fail(Error::New("%AppData% is not defined"));
  }
  std::filesystem::path dir(folder);
  CoTaskMemFree(folder);
  return dir;
}

}  // namespace ardvale::platform
