// A throw-away configuration home for tests: $XDG_CONFIG_HOME points into a
// fresh temporary folder and no session bus is reachable, so the token key
// lives in the key file under that folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "support/token_sweep.h"

namespace ardvale::testing {

class TestConfigHome {
 public:
  TestConfigHome() {
    auto tag = crypto::randomBytes(8);
    std::string name = "ardvale-test-";
    for (auto b : tag) name += "0123456789abcdef"[b >> 4], name += "0123456789abcdef"[b & 15];
    root_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(root_ / "runtime");
    save("XDG_CONFIG_HOME", saved_[0]);
    save("DBUS_SESSION_BUS_ADDRESS", saved_[1]);
    save("XDG_RUNTIME_DIR", saved_[2]);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
  }
  ~TestConfigHome() {
    restore("XDG_CONFIG_HOME", saved_[0]);
    restore("DBUS_SESSION_BUS_ADDRESS", saved_[1]);
    restore("XDG_RUNTIME_DIR", saved_[2]);
    keepForTokenSweep(root_ / "config");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TestConfigHome(const TestConfigHome&) = delete;
  TestConfigHome& operator=(const TestConfigHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path appDir() const { return root_ / "config" / "ardvale"; }
  std::filesystem::path configFile() const { return appDir() / "companion.json"; }
  std::filesystem::path keyFile() const { return appDir() / "token.key"; }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = ::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  std::filesystem::path root_;
  std::optional<std::string> saved_[3];
};

// The permission bits of a file or folder.
inline unsigned modeOf(const std::filesystem::path& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
}

}  // namespace ardvale::testing
