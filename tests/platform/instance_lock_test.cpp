#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

}  // namespace
}  // namespace ardvale::platform
