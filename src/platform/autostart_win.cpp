// Windows: the per-user Run value, set and removed by the system's reg.exe.
#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/autostart_command.h"

namespace ardvale::platform {
namespace {

constexpr std::size_t kMaxToolOutput = 65536;

std::wstring widen(const std::string& text) {
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : L"";
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  return text.empty() ? fmt::format("system error {}", code) : narrow(text);
}

Result<std::wstring> programPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fail(Error::New(systemMessage(GetLastError())));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);  // cut short: try a larger buffer
  }
}

struct ToolRun {
  bool started = false;
  DWORD exitCode = 1;
  std::string output;  // standard output and standard error together, as written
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
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &run.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return run;
}

}  // namespace

Error setAutostart(bool enabled) {
  auto path = programPath();
  if (!path) return path.error();
  ToolRun run = runReg(regArguments(enabled, narrow(*path)));
  if (run.started && run.exitCode == 0) return Error();
  if (!enabled) return Error();  // a missing value, for one: the preference is off either way
  return Error::New("Windows could not update the startup preference: " + run.output);
}

}  // namespace ardvale::platform
