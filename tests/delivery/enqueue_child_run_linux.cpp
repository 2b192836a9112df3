/*
 * Spawns the child with its standard output on a pipe, lets a thread collect that output, and
 * kills the child with SIGKILL once it has been ready for the given time. The child is reaped and
 * the thread joined before the result is read, so the output is complete by then.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "delivery/enqueue_child_run.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace ardvale::delivery::testing {

childRun runEnqueuerAndKill(const std::filesystem::path& dir, long firstSeq,
                            std::chrono::microseconds lifetime) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = ENQUEUE_CHILD_PATH, dirArg = dir.string(),
              seqArg = std::to_string(firstSeq);
  char* argv[] = {program.data(), dirArg.data(), seqArg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
    throw std::runtime_error("spawn child");
  }
  // The parent's write end has to be closed as well, or the reader would never see the end of the
  // pipe and the join would hang.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  childRun run;
  std::mutex mu;
  std::condition_variable ready;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu);
      run.output.append(buf, n);
      ready.notify_all();
    }
  });
  {
    // The lifetime counts from the ready line, not from the spawn. After 30 seconds without it the
    // kill goes ahead anyway.
    std::unique_lock lock(mu);
    ready.wait_for(lock, std::chrono::seconds(30),
                   [&] { return run.output.find("ready\n") != std::string::npos; });
  }
  std::this_thread::sleep_for(lifetime);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  reader.join();  // the pipe ends with the child
  ::close(out[0]);
  // True only if a signal ended the child; one that had already exited keeps its normal status.
  run.killed = WIFSIGNALED(status);
  return run;
}

}  // namespace ardvale::delivery::testing
