#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/config_dir.h"
#include "platform/files.h"
#include "platform/instance_lock.h"

namespace ardvale::platform {

namespace {

constexpr const char* kLockName = "ardvale-companion.lock";
constexpr const char* kSocketName = "ardvale-companion.socket";
// The first word of the holder's line in the lock file.
constexpr std::string_view kDesktopHolder = "desktop";
constexpr std::string_view kCliHolder = "cli";
// The one request the socket understands, sent whole before the sender
// closes its side.
constexpr std::string_view kShowRequest = "show\n";
// A sender that says nothing, or too much, is dropped after this.
constexpr std::chrono::milliseconds kRequestTime{1000};
// How long a second launch keeps trying to reach a holder that has only just
// taken the lock and not yet opened its socket.
constexpr std::chrono::milliseconds kReachTime{2000};

Error systemError(std::string_view what, const std::filesystem::path& path, int err) {
  return Error::New(std::string(what) + " " + path.string() + ": " +
                    std::generic_category().message(err));
}

// The socket's address; false when the path does not fit in one.
bool socketAddress(const std::filesystem::path& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Refuses a folder or lock file that someone else could change: its owner
// could take the lock, or listen on the socket, in this program's place.
Error checkOwnerOnly(const std::filesystem::path& path, const struct stat& st, bool folder) {
  const std::string name = path.string();
  if (st.st_uid != ::geteuid()) {
    return Error::New(name + " belongs to another user (uid " + std::to_string(st.st_uid) +
                      "), not to you; move it away so that the program can make its own");
  }
  const unsigned mode = st.st_mode & 07777;
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof(octal), "%04o", mode);
    return Error::New(name + " is writable by other users (mode " + octal +
                      "); make it yours alone: chmod " + (folder ? "700 " : "600 ") + name);
  }
  return Error();
}

// Waits until `fd` is readable, the stop pipe is, or `timeout` passes (-1:
// no limit). True only for `fd`.
bool waitReadable(int fd, int stopFd, int timeoutMs) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (fds[1].revents != 0)) return false;
    return fds[0].revents != 0;
  }
}

}  // namespace

Result<std::filesystem::path> instanceFolder() {
  auto dir = platform::appConfigDir();
  if (!dir) return fail(dir.error());
  if (Error err = platform::makeOwnerDirs(*dir)) return fail(err);
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) return fail(systemError("look at", *dir, errno));
  if (Error err = checkOwnerOnly(*dir, st, true)) return fail(err);
  return *dir;
}

instanceLock::instanceLock(std::filesystem::path folder, int lockFd)
    : folder_(std::move(folder)), lockFd_(lockFd) {}

Result<std::unique_ptr<instanceLock>> instanceLock::take(const std::filesystem::path& folder,
                                                         lockHolder me) {
  const auto path = folder / kLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(systemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(systemError("look at", path, err));
  }
  if (Error err = checkOwnerOnly(path, st, false)) {
    ::close(fd);
    return fail(err);
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unique_ptr<instanceLock>();
    return fail(systemError("lock", path, err));
  }
  // Who holds it, for a program that finds it held: one line, in place of
  // what an earlier holder wrote.
  const std::string line = std::string(me == lockHolder::cli ? kCliHolder : kDesktopHolder) + " " +
                           std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
    const int err = errno;
    ::close(fd);
    return fail(systemError("write", path, err));
  }
  return std::unique_ptr<instanceLock>(new instanceLock(folder, fd));
}

lockHolder whoHolds(const std::filesystem::path& folder) {
  const auto path = folder / kLockName;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return lockHolder::unknown;
  char buffer[64];
  ssize_t got = 0;
  do {
    got = ::pread(fd, buffer, sizeof(buffer), 0);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  const std::string_view text(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
  const std::string_view word = text.substr(0, text.find(' '));
  if (word == kCliHolder) return lockHolder::cli;
  if (word == kDesktopHolder) return lockHolder::desktop;
  return lockHolder::unknown;
}

instanceLock::~instanceLock() {
  stopListening();
  ::close(lockFd_);  // releases the lock, after the socket is gone
}

Error instanceLock::listen(std::function<void()> show) {
  if (listener_.joinable()) return Error::New("already listening");
  const auto path = folder_ / kSocketName;
  sockaddr_un address;
  if (!socketAddress(path, address)) return Error::New("socket path too long: " + path.string());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError("create socket", path, errno);
  // Holding the lock, this program is the only one that serves here: a
  // socket left at the path belongs to an earlier holder that died.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    ::close(fd);
    return systemError("remove old socket", path, err);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0 ||
      ::pipe2(stopFds_, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return systemError("listen on", path, err);
  }
  listenFd_ = fd;
  show_ = std::move(show);
  listener_ = std::thread([this] { serve(); });
  return Error();
}

void instanceLock::stopListening() {
  if (!listener_.joinable()) return;
  const char wake = 1;
  while (::write(stopFds_[1], &wake, 1) < 0 && errno == EINTR) {
  }
  listener_.join();
  ::close(listenFd_);
  ::close(stopFds_[0]);
  ::close(stopFds_[1]);
  listenFd_ = stopFds_[0] = stopFds_[1] = -1;
  ::unlink((folder_ / kSocketName).c_str());
}

void instanceLock::serve() {
  while (waitReadable(listenFd_, stopFds_[0], -1)) {
    int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // Out of descriptors, say: no busy loop while it lasts.
      if (errno != EINTR && errno != ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    answer(connection);
    ::close(connection);
  }
}

void instanceLock::answer(int connection) {
  // Only this user's own programs may ask.
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      peer.uid != ::geteuid()) {
    return;
  }
  // The whole request up to the sender's end of writing, at most one byte
  // more than the one request there is.
  std::string request;
  const auto deadline = std::chrono::steady_clock::now() + kRequestTime;
  char buffer[16];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(connection, stopFds_[0], static_cast<int>(left.count())))
      return;
    const ssize_t got = ::recv(connection, buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;
    if (got == 0) break;
    request.append(buffer, static_cast<std::size_t>(got));
    if (request.size() > kShowRequest.size()) return;
  }
  if (request == kShowRequest) show_();
}

Error askToShow(const std::filesystem::path& folder) {
  const auto path = folder / kSocketName;
  sockaddr_un address;
  if (!socketAddress(path, address)) return Error::New("socket path too long: " + path.string());
  const auto deadline = std::chrono::steady_clock::now() + kReachTime;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return systemError("create socket for", path, errno);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      // Another user's listener is no copy of this program, whatever the
      // path it listens on.
      ucred listener{};
      socklen_t size = sizeof(listener);
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &listener, &size) != 0 ||
          listener.uid != ::geteuid()) {
        ::close(fd);
        return Error::New("the program listening on " + path.string() +
                          " is another user's, not this program");
      }
      const bool sent = ::send(fd, kShowRequest.data(), kShowRequest.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(kShowRequest.size());
      const int err = errno;
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      if (!sent) return systemError("send to", path, err);
      return Error();
    }
    const int err = errno;
    ::close(fd);
    const bool notYet = err == ENOENT || err == ECONNREFUSED || err == EINTR;
    if (!notYet || std::chrono::steady_clock::now() >= deadline) {
      return systemError("connect to", path, err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace ardvale::platform
