/*
 * Runs parseSwitches over tables of argument lists and checks the parsed values, or that parsing
 * fails. One dash and two dashes mean the same, and a value may be attached with "=" or, for
 * replay, follow as the next argument. Cases that stop early also show that whatever comes after
 * the stop is never judged.
 */
#include "shell/common/switches.h"

#include <gtest/gtest.h>

namespace ardvale::shell {
namespace {

// The list holds the arguments without the program's name, so its first entry is already read as a
// switch.
struct switchCase {
  std::vector<std::string> args;
  bool developer;
  std::string replay;
};

TEST(SwitchesTest, ReadsTheDeveloperSwitchInEveryForm) {
  // When a switch is repeated the later one wins: "--developer" followed by "--developer=false"
  // ends as false.
  const switchCase cases[] = {
      {{}, false, ""},
      {{"-developer"}, true, ""},
      {{"--developer"}, true, ""},
      {{"--developer=true"}, true, ""},
      {{"-developer=false"}, false, ""},
      {{"--developer", "--developer=false"}, false, ""},
      {{"--replay", "a.pcap", "-developer"}, true, "a.pcap"},
      {{"-replay=b.pcapng"}, false, "b.pcapng"},
      // Reading stops at the first argument that is not a switch.
      {{"file", "--developer"}, false, ""},
      {{"--", "--developer"}, false, ""},
      {{"-", "--developer"}, false, ""},
      {{"--developer", "rest", "--no-such-switch"}, true, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parseSwitches(c.args);
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(parsed) << c.args.size() << " args: " << parsed.error().message();
    EXPECT_EQ(parsed->developer, c.developer) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(parsed->replay, c.replay);
    EXPECT_FALSE(parsed->help);
  }
}

TEST(SwitchesTest, RefusesWhatItDoesNotKnow) {
  const std::vector<std::vector<std::string>> cases = {
      {"--no-such-switch"}, {"-developer=yes"}, {"--replay"},
      {"--replay="},        {"---developer"},   {"-=true"},
  };
  for (const auto& args : cases) {
    EXPECT_FALSE(parseSwitches(args)) << args[0];
  }
}

TEST(SwitchesTest, HelpAndTheHiddenAutomationSwitch) {
  EXPECT_TRUE(parseSwitches({"-help"})->help);
  EXPECT_TRUE(parseSwitches({"--h"})->help);
  EXPECT_TRUE(parseSwitches({"--automation"})->automation);
  EXPECT_FALSE(parseSwitches({})->automation);
  EXPECT_EQ(std::string(kUsage).find("automation"), std::string::npos);
}

}  // namespace
}  // namespace ardvale::shell
