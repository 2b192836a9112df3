// The per-user Run value that starts the program at sign-in, read back with
// the system's reg.exe. Exit codes and the value's data are checked, never
// reg.exe's messages, which differ between systems and languages.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/autostart.h"
#include "platform/autostart_command.h"

namespace ardvale::platform {
namespace {

struct RegQuery {
  int exitCode = -1;
  std::string output;
};

RegQuery queryRunValue() {
  const std::string command = std::string("reg query \"") + kRunKey + "\" /v \"" + kRunValueName +
                              "\" 2>&1";
  RegQuery query;
  std::FILE* pipe = _popen(command.c_str(), "r");
  if (!pipe) return query;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) query.output += buffer;
  query.exitCode = _pclose(pipe);
  return query;
}

TEST(AutostartWindows, TheRunValueFollowsThePreference) {
  const std::string program = "C:\\Program Files\\Ardvale Companion\\ardvale-companion.exe";
  for (int round = 0; round < 2; ++round) {  // on twice: the second replaces the first
    ASSERT_FALSE(detail::setAutostartFor(true, program)) << "round " << round;
  }
  RegQuery on = queryRunValue();
  EXPECT_EQ(on.exitCode, 0) << on.output;
  EXPECT_NE(on.output.find("REG_SZ"), std::string::npos) << on.output;
  // The path with its blanks, in double quotes, so that Windows starts it whole.
  EXPECT_NE(on.output.find("\"" + program + "\""), std::string::npos) << on.output;

  for (int round = 0; round < 2; ++round) {  // off twice: off with no value is success
    EXPECT_FALSE(detail::setAutostartFor(false, program)) << "round " << round;
  }
  EXPECT_NE(queryRunValue().exitCode, 0) << "the value is still there";
}

}  // namespace
}  // namespace ardvale::platform
