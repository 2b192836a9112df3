// What the command-line tests leave behind — configuration folders, the
// programs' output, the local service's records — is kept for one search for
// clear account tokens after the whole suite. Active only where
// ARDVALE_TOKEN_SWEEP_DIR names a folder: the command-line test programs are
// built with it, and the environment variable of that name overrides it.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace ardvale::testing {

inline std::optional<std::filesystem::path> tokenSweepDir() {
  if (const char* dir = ::getenv("ARDVALE_TOKEN_SWEEP_DIR"); dir && *dir) {
    return std::filesystem::path(dir);
  }
#ifdef ARDVALE_TOKEN_SWEEP_DIR
  return std::filesystem::path(ARDVALE_TOKEN_SWEEP_DIR);
#else
  return std::nullopt;
#endif
}

// A fresh place in the sweep folder, unique across processes and calls.
inline std::filesystem::path tokenSweepSlot(const std::filesystem::path& dir) {
  static std::atomic<int> next{0};
  auto slot = dir / (std::to_string(::getpid()) + "-" + std::to_string(next++));
  std::filesystem::create_directories(slot);
  return slot;
}

inline void keepForTokenSweep(const std::filesystem::path& from) {
  auto dir = tokenSweepDir();
  if (!dir || from.empty()) return;
  std::error_code ec;
  std::filesystem::copy(from, tokenSweepSlot(*dir),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::skip_symlinks,
                        ec);
}

inline void keepTextForTokenSweep(std::string_view name, std::string_view text) {
  auto dir = tokenSweepDir();
  if (!dir) return;
  std::ofstream(tokenSweepSlot(*dir) / std::string(name), std::ios::binary)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace ardvale::testing
