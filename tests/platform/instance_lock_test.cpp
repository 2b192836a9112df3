#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "support/temp_dir.h"

namespace ardvale::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* kSocket = "ardvale-companion.socket";

// Counts show requests and lets a test wait for the next one.
struct showCounter {
  std::atomic<int> shows = 0;
  std::mutex mu;
  std::condition_variable changed;

  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mu);
      ++shows;
      changed.notify_all();
    };
  }
  bool waitFor(int count) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return shows.load() >= count; });
  }
};

int connectTo(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` (nothing more when `close` is false) and waits until the
// holder hangs up, which it does once it has dealt with the request.
void sendAndWaitForHangUp(const std::filesystem::path& path, const std::string& request,
                          bool close) {
  int fd = connectTo(path);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (close) ::shutdown(fd, SHUT_WR);
  char byte;
  while (::recv(fd, &byte, 1, 0) > 0) {
  }
  ::close(fd);
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(InstanceLockTest, ASecondLaunchFindsTheLockHeldAndTheHolderShowsItsWindow) {
  TempDir dir;
  auto first = instanceLock::take(dir.path(), lockHolder::desktop);
  ASSERT_TRUE(first && *first);
  showCounter counter;
  ASSERT_FALSE((*first)->listen(counter.callback()));

  auto second = instanceLock::take(dir.path(), lockHolder::desktop);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, nullptr);
  EXPECT_FALSE(askToShow(dir.path()));
  EXPECT_TRUE(counter.waitFor(1));

  // Only this user may ask.
  EXPECT_EQ(modeOf(dir.path() / kSocket), 0600u);
  EXPECT_EQ(modeOf(dir.path() / "ardvale-companion.lock"), 0600u);

  // Once the holder has gone the next launch takes the lock, and nothing
  // answers at the old socket.
  first->reset();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kSocket));
  auto third = instanceLock::take(dir.path(), lockHolder::desktop);
  ASSERT_TRUE(third && *third);
  EXPECT_TRUE(askToShow(dir.path()));
}

TEST(InstanceLockTest, OnlyTheOneFixedRequestIsUnderstood) {
  TempDir dir;
  auto holder = instanceLock::take(dir.path(), lockHolder::desktop);
  ASSERT_TRUE(holder && *holder);
  showCounter counter;
  ASSERT_FALSE((*holder)->listen(counter.callback()));
  const auto socket = dir.path() / kSocket;

  struct request {
    std::string text;
    bool close;
  };
  const request refused[] = {
      {"quit\n", true},
      {"show", true},
      {"SHOW\n", true},
      {"show\nquit\n", true},
      {"show\n\n", true},
      {"", true},
      {std::string(5000, 's'), true},
      {"show\n", false},  // never finished: dropped after a while
  };
  for (const auto& r : refused) sendAndWaitForHangUp(socket, r.text, r.close);
  // The holder deals with one sender at a time, so a show from any refused
  // request would have come before this one.
  sendAndWaitForHangUp(socket, "show\n", true);
  ASSERT_TRUE(counter.waitFor(1));
  EXPECT_EQ(counter.shows.load(), 1);
}

TEST(InstanceLockTest, ASocketLeftByAHolderThatDiedIsReplaced) {
  TempDir dir;
  const auto socket = dir.path() / kSocket;
  {
    // A bound socket file that nobody listens on any more.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  auto holder = instanceLock::take(dir.path(), lockHolder::desktop);
  ASSERT_TRUE(holder && *holder);
  showCounter counter;
  ASSERT_FALSE((*holder)->listen(counter.callback()));
  EXPECT_FALSE(askToShow(dir.path()));
  EXPECT_TRUE(counter.waitFor(1));
  (*holder)->stopListening();
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// Whatever the session says of its runtime folder (another user's after
// `su`, none at all, one per launch), the lock lives with the queue it guards.
TEST(InstanceLockTest, TheLockLivesInTheConfigurationFolderWhateverTheSession) {
  TempDir dir;
  const auto runtime = dir.path() / "runtime";
  std::filesystem::create_directory(runtime);
  const auto config = dir.path() / "config";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  for (const char* value : {runtime.c_str(), static_cast<const char*>(nullptr), "relative/runtime",
                            "/nonexistent/runtime"}) {
    if (value) {
      ::setenv("XDG_RUNTIME_DIR", value, 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    auto folder = instanceFolder();
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(*folder, config / "ardvale") << (value ? value : "(unset)");
  }
  EXPECT_EQ(modeOf(config / "ardvale"), 0700u);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
}

// A user that is not this one, for the tests that need root to act as it.
constexpr uid_t kOtherUser = 65534;

// The configuration folder, and the lock file in it, are refused when another
// user could change them: they could hold the lock, or answer on the socket,
// in this program's place and keep it from starting.
TEST(InstanceLockTest, AFolderOrLockFileOthersMayWriteIsRefused) {
  TempDir dir;
  const auto folder = dir.path() / "config" / "ardvale";
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  struct modeCase {
    mode_t mode;
    const char* refusal;  // null: used
  };
  const modeCase cases[] = {
      {0700, nullptr},
      {0755, nullptr},
      {0770, "is writable by other users (mode 0770); make it yours alone: chmod 700 "},
      {0777, "is writable by other users (mode 0777); make it yours alone: chmod 700 "},
      {0702, "is writable by other users (mode 0702)"},
      {01777, "is writable by other users (mode 1777)"},
  };
  std::filesystem::create_directories(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    auto used = instanceFolder();
    if (!c.refusal) {
      EXPECT_TRUE(used) << used.error().message();
      continue;
    }
    ASSERT_FALSE(used);
    EXPECT_NE(used.error().message().find(folder.string() + " " + c.refusal), std::string::npos)
        << used.error().message();
  }
  ::unsetenv("XDG_CONFIG_HOME");

  // A lock file that others may write is no lock of this user's.
  const auto lock = dir.path() / "ardvale-companion.lock";
  ASSERT_TRUE(instanceLock::take(dir.path(), lockHolder::desktop).value());
  ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
  auto taken = instanceLock::take(dir.path(), lockHolder::desktop);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("is writable by other users (mode 0666)"),
            std::string::npos)
      << taken.error().message();
}

TEST(InstanceLockTest, AFolderOrLockFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hand a folder to another user";
  TempDir dir;
  const auto folder = dir.path() / "config" / "ardvale";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  auto used = instanceFolder();
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_FALSE(used);
  EXPECT_NE(used.error().message().find(folder.string() + " belongs to another user (uid 65534)"),
            std::string::npos)
      << used.error().message();

  const auto lock = dir.path() / "ardvale-companion.lock";
  ASSERT_TRUE(instanceLock::take(dir.path(), lockHolder::desktop).value());
  ASSERT_EQ(::chown(lock.c_str(), kOtherUser, kOtherUser), 0);
  auto taken = instanceLock::take(dir.path(), lockHolder::desktop);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("belongs to another user"), std::string::npos)
      << taken.error().message();
}

TEST(InstanceLockTest, TheHolderNotesWhichProgramItIs) {
  TempDir dir;
  EXPECT_EQ(whoHolds(dir.path()), lockHolder::unknown);
  for (lockHolder me : {lockHolder::cli, lockHolder::desktop}) {
    auto lock = instanceLock::take(dir.path(), me);
    ASSERT_TRUE(lock && *lock);
    EXPECT_EQ(whoHolds(dir.path()), me);
  }
}

// Runs `child` as another user in a forked process; its exit status.
int runAsOtherUser(const std::function<int()>& child) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(120);
    ::_exit(child());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each side of the socket believes only this user's programs: a launch does
// not take another user's listener for a running copy, and the holder does
// not show its window for another user's request.
TEST(InstanceLockTest, TheSocketBelievesOnlyThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a process as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const auto socket = dir.path() / kSocket;

  // Another user listens at the socket's path and accepts one connection.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t listener = ::fork();
  if (listener == 0) {
    if (::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(120);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 4) != 0)
      ::_exit(121);
    (void)!::write(ready[1], "r", 1);
    ::close(::accept(fd, nullptr, nullptr));
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  Error asked = askToShow(dir.path());
  ::kill(listener, SIGKILL);
  ::waitpid(listener, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(asked);
  EXPECT_NE(asked.message().find("is another user's"), std::string::npos) << asked.message();
  ::unlink(socket.c_str());

  // This user's holder, with its socket opened to everyone for the test.
  auto holder = instanceLock::take(dir.path(), lockHolder::desktop);
  ASSERT_TRUE(holder && *holder);
  showCounter counter;
  ASSERT_FALSE((*holder)->listen(counter.callback()));
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  EXPECT_EQ(runAsOtherUser([&] {
              int fd = connectTo(socket);
              if (fd < 0) return 1;
              ::send(fd, "show\n", 5, MSG_NOSIGNAL);
              ::shutdown(fd, SHUT_WR);
              char b;
              while (::recv(fd, &b, 1, 0) > 0) {
              }
              return 0;
            }),
            0);
  // One sender at a time: a show for the other user would have come first.
  sendAndWaitForHangUp(socket, "show\n", true);
  ASSERT_TRUE(counter.waitFor(1));
  EXPECT_EQ(counter.shows.load(), 1);
}

}  // namespace
}  // namespace ardvale::platform
