// One program captures and delivers per user, whatever the session bus does
// (none at all, as after `startx` without one or in some `su` shells, or
// another bus for each launch): an exclusive lock on a file in the
// configuration folder, held for the life of the desktop program or of
// `ardvale-cli run`, which says in it which of the two holds it. Beside it the
// desktop program keeps an owner-only Unix socket on which a later launch asks
// it to show its window. The socket understands one fixed request and nothing
// else.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"

namespace ardvale::platform {

// Which program holds the lock.
enum class lockHolder { unknown, desktop, cli };

// Where the lock and its socket live: the program's configuration folder
// (made owner-only when missing), beside the queue folder they guard, so that
// the place depends only on the user and never on the session. Refused, in
// words for the user, when another user owns it or may write in it: they
// could hold the lock or answer on the socket in this program's place.
Result<std::filesystem::path> instanceFolder();

class instanceLock {
 public:
  // Takes the lock in `folder` and notes `me` in it as its holder. Null (and
  // no error) when another program holds it: whoHolds() tells which.
  static Result<std::unique_ptr<instanceLock>> take(const std::filesystem::path& folder,
                                                    lockHolder me);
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

// The program that holds the lock in `folder`, as it noted itself; unknown
// when it has not yet (it may only just have taken the lock).
lockHolder whoHolds(const std::filesystem::path& folder);

// Asks the program holding the lock in `folder` to show its window. Tries for
// a short while, since the holder may only just have taken the lock. Fails
// when the program listening there is another user's.
Error askToShow(const std::filesystem::path& folder);

}  // namespace ardvale::platform
