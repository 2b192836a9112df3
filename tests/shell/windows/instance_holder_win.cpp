// Holds the program's instance the way another copy might, then runs the
// program beside it and reports how it ended:
//   instance_holder.exe deny|squat|hold|cli PROGRAM.exe [ARGUMENT...]
// hold: the instance's mutex as a running copy holds it; cli: that mutex and the command-line
// companion's, as a running `ardvale-cli run` holds them; deny: a mutex of the instance's name whose
// DACL refuses this user (as an elevated copy's may); squat: an event of that name, so that the
// instance can be neither made nor opened. The program's standard error is this one's. Exit status:
// the program's, or 124 when it still ran after 30 s (it is then ended), or 2 when the instance
// could not be held.
#include "support/instance_holder_win.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/single_instance_win.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: instance_holder deny|squat|hold|cli PROGRAM.exe [ARGUMENT...]\n");
    return 2;
  }
  const std::wstring mode = argv[1];
  const wchar_t* name = ardvale::platform::kInstanceMutex;
  HANDLE held = mode == L"hold" || mode == L"cli" ? CreateMutexW(nullptr, FALSE, name)
                : mode == L"deny"
                    ? ardvale::testing::makeMutex(name, ardvale::testing::kDenyEveryone)
                    : CreateEventW(nullptr, TRUE, FALSE, name);
  if (!held) {
    std::fprintf(stderr, "could not hold the instance: error %lu\n", GetLastError());
    return 2;
  }
  HANDLE cli = mode == L"cli" ? CreateMutexW(nullptr, FALSE, ardvale::platform::kCliInstanceMutex)
                              : nullptr;

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  std::wstring commandLine = L"\"" + std::wstring(argv[2]) + L"\"";
  for (int i = 3; i < argc; ++i) commandLine += L" \"" + std::wstring(argv[i]) + L"\"";
  if (!CreateProcessW(argv[2], commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(stderr, "could not start the program: error %lu\n", GetLastError());
    return 2;
  }
  DWORD status = 124;
  if (WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &status);
  } else {
    std::fprintf(stderr, "the program still ran after 30 s\n");
    TerminateProcess(process.hProcess, 124);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (cli) CloseHandle(cli);
  CloseHandle(held);
  return static_cast<int>(status);
}
