// The program's single instance, whatever the session bus does (none at all,
// as after `startx` without one or in some `su` shells, or another bus for
// each launch): an exclusive lock on a file, held for the life of the
// program, and beside it an owner-only Unix socket on which a later launch
// asks the holder to show its window. The socket understands one fixed
// request and nothing else.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"

namespace ardvale::shell {

// Where the lock and its socket live: the program's configuration folder
// (made owner-only when missing), beside the queue folder they guard, so that
// the place depends only on the user and never on the session.
Result<std::filesystem::path> instanceFolder();

class instanceLock {
 public:
  // Takes the lock in `folder`. Null (and no error) when another program
  // holds it: this launch is then a second one.
  static Result<std::unique_ptr<instanceLock>> take(const std::filesystem::path& folder);
  // Stops listening, removes the socket and releases the lock.
  ~instanceLock();
  instanceLock(const instanceLock&) = delete;
  instanceLock& operator=(const instanceLock&) = delete;

  // Answers show requests on the socket beside the lock from now on; `show`
  // runs on the listener's own thread, once per request. Replaces a socket
  // that an earlier holder left behind.
  Error listen(std::function<void()> show);
  // Ends the listener; `show` is not called after it returns. Safe to call
  // more than once.
  void stopListening();

 private:
  instanceLock(std::filesystem::path folder, int lockFd);
  void serve();
  void answer(int connection);

  std::filesystem::path folder_;
  int lockFd_;
  int listenFd_ = -1;
  int stopFds_[2] = {-1, -1};  // a pipe whose write end wakes the listener
  std::function<void()> show_;
  std::thread listener_;
};

// Asks the program holding the lock in `folder` to show its window. Tries for
// a short while, since the holder may only just have taken the lock.
Error askToShow(const std::filesystem::path& folder);

}  // namespace ardvale::shell
