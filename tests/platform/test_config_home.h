// A throw-away configuration home for tests: $XDG_CONFIG_HOME points into a
// fresh temporary folder and no session bus is reachable, so the token key
// lives in the key file under that folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "platform/config_dir.h"
#include "platform/path_text.h"
#include "support/environment.h"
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
    saved_[0] = test::environmentValue("XDG_CONFIG_HOME");
    saved_[1] = test::environmentValue("DBUS_SESSION_BUS_ADDRESS");
    saved_[2] = test::environmentValue("XDG_RUNTIME_DIR");
    test::setEnvironment("XDG_CONFIG_HOME", platform::utf8FromPath(root_ / "config"));
    test::unsetEnvironment("DBUS_SESSION_BUS_ADDRESS");
    test::setEnvironment("XDG_RUNTIME_DIR", platform::utf8FromPath(root_ / "runtime"));
    // Where no variable moves the folder (Windows), the program's own hook does.
    platform::overrideUserConfigDir(root_ / "config");
  }
  ~TestConfigHome() {
    platform::overrideUserConfigDir({});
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
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      test::setEnvironment(name, *slot);
    } else {
      test::unsetEnvironment(name);
    }
  }

  std::filesystem::path root_;
  std::optional<std::string> saved_[3];
};

// The permission bits of a file or folder (where the system has them: see
// test::filesHaveModes()).
inline unsigned modeOf(const std::filesystem::path& path) {
  return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
}

}  // namespace ardvale::testing
