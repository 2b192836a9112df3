// The per-user Run value that starts the program at sign-in, read back with
// the system's reg.exe. Exit codes and the value's data are checked, never
// reg.exe's messages, which differ between systems and languages.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/autostart.h"
#include "platform/autostart_command.h"
#include "platform/windows_helpers_win.h"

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

// The Run value's data as Windows holds it, in UTF-16.
std::optional<std::wstring> runValueData() {
  const std::wstring key = win::widen(kRunKey).substr(std::wstring(L"HKCU\\").size());
  wchar_t data[1024];
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), win::widen(kRunValueName).c_str(), RRF_RT_REG_SZ,
                   nullptr, data, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(data);
}

// A program installed under a profile folder such as C:\users\José is
// started from the value exactly as its path reads.
TEST(AutostartWindows, AProgramUnderAnyProfileFolderIsStartedByItsWholeName) {
  const std::string program =
      "C:\\users\\Дмитрий Łukasz\\AppData\\Local\\Programs\\Ardvale Companion\\ardvale-companion.exe";
  ASSERT_FALSE(detail::setAutostartFor(true, program));
  EXPECT_EQ(runValueData(), L"\"" + win::widen(program) + L"\"");
  ASSERT_FALSE(detail::setAutostartFor(false, program));
  EXPECT_EQ(runValueData(), std::nullopt);
}

// reg.exe's messages come in the console's OEM code page; the user reads them
// as the characters they are, never as "\uFFFD".
TEST(AutostartWindows, AConsoleProgramsTextIsReadInItsCodePage) {
  EXPECT_EQ(win::textFromCodePage("Acc\x8as refus\x82", 850), "Accès refusé");
  EXPECT_EQ(win::textFromCodePage("\x8e\xe8\xa8\xa1\xaa\xa0", 866), "Ошибка");
  EXPECT_EQ(win::textFromCodePage("", 850), "");
}

}  // namespace
}  // namespace ardvale::platform
