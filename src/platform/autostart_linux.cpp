/*
 * Turns starting at sign-in on or off by writing or removing one desktop entry in the user's
 * autostart folder. Enabling finds the path to start, builds the entry's text and only then
 * touches the disk; disabling needs just the entry's path. Failures from either direction carry
 * the same prefix.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "platform/autostart.h"
#include "platform/config_dir.h"
#include "platform/desktop_entry.h"
#include "platform/files.h"
#include "platform/process.h"

namespace ardvale::platform {
namespace {

constexpr std::string_view kFailurePrefix = "the desktop could not update the startup preference";

Result<std::filesystem::path> entryPath() {
  auto dir = userConfigDir();
  if (!dir) return fail(dir.error());
  return *dir / "autostart" / kAutostartEntryName;
}

// Whether `path` names the running program's own file.
bool isRunningProgram(const std::string& path) {
  // Device and inode are compared instead of text, so another spelling of the path or a link to
  // the file matches too. If either stat fails the answer is false.
  struct ::stat running {};
  struct ::stat named {};
  return ::stat("/proc/self/exe", &running) == 0 && ::stat(path.c_str(), &named) == 0 &&
         running.st_dev == named.st_dev && running.st_ino == named.st_ino;
}

bool isFile(const std::string& path) {
  struct ::stat st {};
  // stat follows links, so a link to a regular file counts as a file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error enable() {
  auto running = executablePath();
  if (!running) return wrap(kFailurePrefix, running.error());
  auto program = programPathForSignIn(*running, isRunningProgram, isFile);
  if (!program) return wrap(kFailurePrefix, program.error());
  auto text = autostartEntryText(*program);
  if (!text) return wrap(kFailurePrefix, text.error());
  auto entry = entryPath();
  if (!entry) return wrap(kFailurePrefix, entry.error());
  // The folder must exist before the write, because the temporary file is created in it.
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
