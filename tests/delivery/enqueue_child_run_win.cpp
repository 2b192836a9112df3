/*
 * Starts the child with its standard output on an inherited pipe, collects that output on a second
 * thread, and terminates the process once it has been ready for the given time. A special exit
 * code tells the kill from an ending of the child's own. The output is returned only after the
 * process has ended and the thread has been joined.
 */
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "delivery/enqueue_child_run.h"
#include "platform/autostart_command.h"
#include "platform/windows_helpers_win.h"

namespace ardvale::delivery::testing {

namespace {
// The exit code TerminateProcess gives the child, told apart from its own.
constexpr UINT kKilled = 0xDEAD;
}  // namespace

childRun runEnqueuerAndKill(const std::filesystem::path& dir, long firstSeq,
                            std::chrono::microseconds lifetime) {
  // TRUE makes both pipe ends inheritable. The child needs the write end only, so the read end is
  // taken back below.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw std::runtime_error("pipe");
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  const std::vector<std::string> arguments = {
      ENQUEUE_CHILD_PATH, platform::win::narrow(dir.wstring()), std::to_string(firstSeq)};
  // CreateProcessW may write into the command line it is given, so this must be a modifiable
  // string.
  std::wstring commandLine = platform::win::widen(platform::windowsCommandLine(arguments));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  PROCESS_INFORMATION process{};
  const std::wstring program = platform::win::widen(ENQUEUE_CHILD_PATH);
  // Handles have to be inherited here, or the child could not use the pipe set as its output.
  const bool started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  CloseHandle(writeEnd);  // the child holds its own copy; reads end when it exits
  if (!started) {
    CloseHandle(readEnd);
    throw std::runtime_error("start child");
  }

  childRun run;
  std::mutex mu;
  std::condition_variable ready;
  std::thread reader([&] {
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) {
      std::lock_guard lock(mu);
      run.output.append(buf, got);
      ready.notify_all();
    }
  });
  {
    std::unique_lock lock(mu);
    // Looks for the word without its newline, which arrives as a carriage return and a newline in
    // text mode.
    ready.wait_for(lock, std::chrono::seconds(30),
                   [&] { return run.output.find("ready") != std::string::npos; });
  }
  std::this_thread::sleep_for(lifetime);
  TerminateProcess(process.hProcess, kKilled);
  // TerminateProcess only starts the ending. Without this wait the exit code could still read as
  // STILL_ACTIVE.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  reader.join();  // the pipe ends with the child
  CloseHandle(readEnd);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // A child that ended earlier keeps its own exit code, so killed stays false.
  run.killed = exitCode == kKilled;
  return run;
}

}  // namespace ardvale::delivery::testing
