// Windows: the per-user Run value, set and removed by the system's reg.exe.
#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/outside_text.h"
#include "platform/autostart.h"
#include "platform/autostart_command.h"
#include "platform/windows_helpers_win.h"

namespace ardvale::platform {
namespace {

using win::narrow;
using win::systemMessage;
using win::widen;

constexpr std::size_t kMaxToolOutput = 65536;

struct ToolRun {
  bool started = false;
  DWORD exitCode = 1;
  std::string output;  // standard output and standard error together, in UTF-8
};

// Runs reg.exe from the system folder (never one found in the working
// folder) without a console window and collects what it writes.
ToolRun runReg(const std::vector<std::string>& arguments) {
  ToolRun run;
  wchar_t systemDir[MAX_PATH];
  UINT n = GetSystemDirectoryW(systemDir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    run.output = systemMessage(GetLastError());
    return run;
  }
  std::wstring application = std::wstring(systemDir, n) + L"\\reg.exe";
  std::vector<std::string> all = {"reg.exe"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::wstring commandLine = widen(windowsCommandLine(all));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
    run.output = systemMessage(GetLastError());
    return run;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  PROCESS_INFORMATION process{};
  run.started = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process) != 0;
  DWORD startError = GetLastError();
  CloseHandle(writeEnd);  // the child holds its own copy; reads end when it exits
  if (!run.started) {
    CloseHandle(readEnd);
    run.output = systemMessage(startError);
    return run;
  }
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    if (run.output.size() < kMaxToolOutput) {
      run.output.append(buffer, std::min<std::size_t>(got, kMaxToolOutput - run.output.size()));
    }
  }
  CloseHandle(readEnd);
  // A console program writes in the OEM code page, not the program's UTF-8.
  run.output = win::textFromCodePage(run.output, CP_OEMCP);
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &run.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return run;
}

}  // namespace

Error setAutostart(bool enabled) {
  auto path = win::programPath();
  if (!path) return path.error();
  return detail::setAutostartFor(enabled, narrow(*path));
}

Error detail::setAutostartFor(bool enabled, std::string_view programPath) {
  ToolRun run = runReg(regArguments(enabled, programPath));
  if (run.started && run.exitCode == 0) return Error();
  if (!enabled) return Error();  // a missing value, for one: the preference is off either way
  std::string said = run.output;
  while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) said.pop_back();
  if (said.empty()) said = fmt::format("reg.exe ended with status {}", run.exitCode);
  return Error::New("Windows could not update the startup preference: " + boundedText(said));
}

}  // namespace ardvale::platform
