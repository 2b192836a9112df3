// Runs after every command-line test: nothing those tests left behind — the
// configuration folders, the programs' standard output and error, the local
// service's records of bodies and requests — holds an account token in clear.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "platform/path_text.h"
#include "support/temp_dir.h"
#include "support/token_sweep.h"

namespace ardvale::testing {
namespace {

TEST(TokenSweep, NoClearTokenInAnythingTheCommandLineTestsLeft) {
  auto dir = tokenSweepDir();
  ASSERT_TRUE(dir) << "ARDVALE_TOKEN_SWEEP_DIR is not set";
  // Tokens of the test services and fixtures all begin with the service's prefix.
  const std::regex token("av_[A-Za-z0-9_-]{6,}");
  int configs = 0, outputs = 0, records = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(*dir, ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = platform::utf8FromPath(entry.path().filename());
    configs += name == "companion.json";
    outputs += name == "cli.out" || name == "cli.err" || name == "link.out" || name == "link.err";
    records += name == "service-records.json";
    const std::string text = readFile(platform::utf8FromPath(entry.path()));
    std::smatch found;
    EXPECT_FALSE(std::regex_search(text, found, token))
        << entry.path() << " holds " << found.str();
  }
  // The search looked at what the suite really left.
  EXPECT_GT(configs, 0);
  EXPECT_GT(outputs, 0);
  EXPECT_GT(records, 0);
}

}  // namespace
}  // namespace ardvale::testing
