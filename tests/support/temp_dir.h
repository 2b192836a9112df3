// A fresh folder for one test, removed afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "support/token_sweep.h"

namespace ardvale::testing {

class TempDir {
 public:
  TempDir() {
    // A random name that no other test or process takes; creating it fails
    // when one is there already, and then another name is tried.
    for (;;) {
      std::string name = "ardvale-test-";
      std::random_device random;
      for (int i = 0; i < 12; ++i) name += "0123456789abcdef"[random() % 16];
      path_ = std::filesystem::temp_directory_path() / name;
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    keepForTokenSweep(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ardvale::testing
