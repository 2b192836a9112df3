// The Linux body's own ways of creating a file exclusively: where the
// filesystem refuses hard links, and when a write fails half-way.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/files.h"
#include "platform/test_config_home.h"

namespace ardvale::platform {
namespace {

using ardvale::testing::modeOf;
using ardvale::testing::TestConfigHome;

TEST(Files, ExclusiveCreateWhereHardLinksAreRefused) {
  for (int refusal : {EPERM, ENOTSUP, EOPNOTSUPP, ENOSYS}) {
    SCOPED_TRACE(std::strerror(refusal));
    TestConfigHome home;
    const auto stick = home.root() / "stick";
    std::filesystem::create_directories(stick);
    auto refuse = [refusal](const char*, const char*) {
      errno = refusal;
      return -1;
    };
    auto path = stick / "diagnostics.json";
    auto created = detail::createFileExclusiveWith(path, "{\"schema\":1}", refuse);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_TRUE(*created);
    EXPECT_EQ(TestConfigHome::read(path), "{\"schema\":1}");
    EXPECT_EQ(modeOf(path), 0600u);

    auto again = detail::createFileExclusiveWith(path, "second", refuse);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(TestConfigHome::read(path), "{\"schema\":1}");
    // A link at the name is not written through, even a dangling one.
    auto link = stick / "link.json";
    std::filesystem::create_symlink(stick / "target.json", link);
    auto linked = detail::createFileExclusiveWith(link, "x", refuse);
    ASSERT_TRUE(linked);
    EXPECT_FALSE(*linked);
    EXPECT_FALSE(std::filesystem::exists(stick / "target.json"));
    // No temporary file is left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(stick), {}), 2);
  }
}

TEST(Files, ExclusiveCreateFailuresLeaveNothingBehind) {
  TestConfigHome home;
  const auto stick = home.root() / "stick";
  std::filesystem::create_directories(stick);
  auto path = stick / "diagnostics.json";
  // Other link failures are errors.
  auto denied = detail::createFileExclusiveWith(path, "x", [](const char*, const char*) {
    errno = EACCES;
    return -1;
  });
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "create " + path.string() + ": Permission denied");

  // A write that fails in place (here: past the process's file size limit)
  // removes the file it began.
  const std::string data(4096, 'd');
  struct ::rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  auto refuseAndLimit = [&](const char*, const char*) {
    struct ::rlimit small = before;
    small.rlim_cur = data.size() / 2;
    ::setrlimit(RLIMIT_FSIZE, &small);
    errno = EPERM;
    return -1;
  };
  auto cut = detail::createFileExclusiveWith(path, data, refuseAndLimit);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, oldSignal);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "write " + path.string() + ": File too large");
  EXPECT_TRUE(std::filesystem::is_empty(stick));
}

}  // namespace
}  // namespace ardvale::platform
