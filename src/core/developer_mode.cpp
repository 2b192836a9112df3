/*
 * Keeps one process-wide atomic flag, off until set; the release store pairs with the acquire load
 * across threads.
 */
#include "core/developer_mode.h"

#include <atomic>

namespace ardvale::core {
namespace {
std::atomic<bool> developerModeOn{false};
}  // namespace

void setDeveloperMode(bool on) {
  developerModeOn.store(on, std::memory_order_release);
}
bool developerMode() {
  return developerModeOn.load(std::memory_order_acquire);
}

}  // namespace ardvale::core
