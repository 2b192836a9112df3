#include "cli/run_lock.h"

#include "platform/instance_lock.h"

namespace ardvale::cli {

namespace {

// The lock file in the configuration folder, noted as the command line's.
class lockFile : public runLock {
 public:
  explicit lockFile(std::unique_ptr<platform::instanceLock> lock) : lock_(std::move(lock)) {}

 private:
  std::unique_ptr<platform::instanceLock> lock_;
};

}  // namespace

Result<std::unique_ptr<runLock>> takeRunLock() {
  auto folder = platform::instanceFolder();
  if (!folder) return fail(folder.error());
  auto lock = platform::instanceLock::take(*folder, platform::lockHolder::cli);
  if (!lock) return fail(lock.error());
  if (!*lock) return std::unique_ptr<runLock>();
  return std::unique_ptr<runLock>(new lockFile(std::move(*lock)));
}

}  // namespace ardvale::cli
