#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "platform/autostart.h"
#include "platform/config_dir.h"
#include "platform/desktop_entry.h"
#include "platform/files.h"

namespace ardvale::platform {
namespace {

constexpr std::string_view kFailurePrefix = "the desktop could not update the startup preference";

Result<std::filesystem::path> entryPath() {
  auto dir = userConfigDir();
  if (!dir) return fail(dir.error());
  return *dir / "autostart" / kAutostartEntryName;
}

Error enable() {
  std::error_code ec;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::New(fmt::format("readlink /proc/self/exe: {}", ec.message()));
  auto text = autostartEntryText(program.native());
  if (!text) return wrap(kFailurePrefix, text.error());
  auto entry = entryPath();
  if (!entry) return wrap(kFailurePrefix, entry.error());
  if (Error err = makeOwnerDirs(entry->parent_path())) return wrap(kFailurePrefix, err);
  return wrap(kFailurePrefix, writeFileAtomic(*entry, *text));
}

Error disable() {
  auto entry = entryPath();
  if (!entry) return wrap(kFailurePrefix, entry.error());
  std::error_code ec;
  std::filesystem::remove(*entry, ec);  // false without error when it is missing
  if (ec) {
    return wrap(kFailurePrefix,
                Error::New(fmt::format("remove {}: {}", entry->native(), ec.message())));
  }
  return Error();
}

}  // namespace

Error setAutostart(bool enabled) {
  return enabled ? enable() : disable();
}

}  // namespace ardvale::platform
