// `ardvale-cli run` as a user runs it: the program itself as a child process,
// a configuration linked to the dev service on 127.0.0.1, and capture files
// of market visits written by the test.
#include "cli/run_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cli/run_lock.h"
#include "config/config.h"
#include "platform/instance_lock.h"
#include "delivery/queue_fixture.h"
#include "platform/test_config_home.h"
#include "support/game_traffic.h"
#include "service/test_server.h"
#include "support/dev_service_records.h"
#include "support/temp_dir.h"
#include "dev_service.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child this
// process's environment.
extern char** environ;

namespace ardvale::cli {
namespace {

using delivery::testing::kToken;
using nlohmann::json;

// The status also stays -1 when the child could not be started or was ended by a signal.
struct finished {
  int status = -1;  // exit status; -1 when it had to be killed
  std::string out;
  std::string err;
};

// Runs ardvale-cli with `args`; `whileRunning` gets the child's pid.
finished runCli(const std::vector<std::string>& args, const testing::TempDir& dir,
                std::chrono::seconds limit = std::chrono::seconds(120),
                const std::function<void(pid_t)>& whileRunning = nullptr) {
  // Output goes to files, not pipes: the child cannot block on a full pipe, and `whileRunning` can
  // read the text as it grows. Runs that overlap need separate directories, since both names are
  // fixed and truncated at the start.
  const std::string outPath = dir.file("cli.out"), errPath = dir.file("cli.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty and not a terminal, so the child has no keys to read.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // `argv` points into these strings, so `words` must not change between filling `argv` and the
  // spawn.
  std::vector<std::string> words = {ARDVALE_CLI_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, ARDVALE_CLI_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  finished result;
  // posix_spawn returns its error number directly; the caller then sees status -1 and empty
  // output.
  if (spawned != 0) return result;
  // Runs on this thread before the wait begins, so the time limit starts only once it has
  // returned. The child is not reaped before then, which keeps its pid valid even if it has
  // already ended.
  if (whileRunning) whileRunning(pid);

  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // With WNOHANG the result is 0 while the child runs and its pid once it has ended.
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child. `wstatus` then reports a signal and not an exit, so the status
      // stays -1.
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  result.out = testing::readFile(outPath);
  result.err = testing::readFile(errPath);
  return result;
}

// The order the service should receive for sampleOrder(i): the location
// filled in from the player's location request.
json expectedOrder(int i) {
  json order = json::parse(testpcap::sampleOrder(i));
  order["LocationId"] = 3005;
  return order;
}

class RunCommandTest : public ::testing::Test {
 protected:
  // Saves a configuration linked to the dev service, which the child process later reads from
  // disk. It throws on failure because ASSERT macros return from the function and cannot be used
  // in a constructor.
  RunCommandTest() {
    config::Config cfg;
    cfg.BaseURL = dev_.url();
    cfg.Token = kToken;
    if (Error err = cfg.Save()) throw std::runtime_error(err.message());
  }

  json adminGet(const std::string& path) {
    httplib::Client admin(dev_.url());
    return json::parse(admin.Get(path)->body);
  }
  void clearFaults() { httplib::Client(dev_.url()).Delete("/admin/faults"); }
  // Lists the batches still waiting on disk. If the queue folder does not exist, the error_code
  // overload yields an empty range, so the result is an empty list and not an exception.
  std::vector<std::filesystem::path> queuedFiles() {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home_.appDir() / "market-queue", ec)) {
      if (e.path().extension() == ".json") files.push_back(e.path());
    }
    return files;
  }
  // Every batch arrived once, in visit order, with all of its orders.
  void expectVisitsDelivered(int visits, int ordersPerVisit) {
    json market = dev_.market();
    // Has to stop here on a wrong number of batches, as the loop below indexes one entry per
    // visit.
    ASSERT_EQ(market.size(), static_cast<std::size_t>(visits)) << market.dump();
    for (int v = 0; v < visits; ++v) {
      SCOPED_TRACE("visit " + std::to_string(v));
      EXPECT_EQ(market[v]["region"], "europe");
      json expected = json::array();
      // Orders are numbered across visits: with seven per visit, visit 2 expects orders 14 to 20.
      for (int i = 0; i < ordersPerVisit; ++i)
        expected.push_back(expectedOrder(v * ordersPerVisit + i));
      EXPECT_EQ(market[v]["orders"], expected);
    }
  }

  // Members are built in this order and destroyed in reverse, so the configuration home is there
  // before the service starts and outlasts it.
  testing::TestConfigHome home_;
  testing::TempDir dir_;
  delivery::testing::DevServiceFixture dev_;
};

TEST_F(RunCommandTest, ReplayDeliversEveryVisitAndLeavesTheQueueEmpty) {
  const std::string pcap = dir_.file("visits.pcap");
  testpcap::writeGameCapture(pcap, 5, 7);
  auto run = runCli({"run", "--replay", pcap}, dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  expectVisitsDelivered(5, 7);
  EXPECT_TRUE(queuedFiles().empty());
  // The child detected the region in the traffic and saved it; this process reads the same file
  // back.
  EXPECT_EQ(config::LoadConfig().value().Region, "europe");
  // Output is not a terminal: plain texts, no screen control.
  EXPECT_EQ(run.out.find("\x1b["), std::string::npos);
  EXPECT_NE(run.out.find("Region          saved europe · detected europe"), std::string::npos);
  EXPECT_EQ(run.out.find(kToken), std::string::npos);
  EXPECT_EQ(run.err.find(kToken), std::string::npos);
}

TEST_F(RunCommandTest, NothingIsLostWhileTheServiceFailsForAWhile) {
  const std::string pcap = dir_.file("visits.pcap");
  testpcap::writeGameCapture(pcap, 4, 3);
  // After a failure the queue backs off and tries again at its next idle
  // tick, 30 s on; the drain time leaves room for two, with ample margin on
  // a loaded machine.
  dev_.fault({{"path", "/client/v2/market"}, {"status", 503}, {"count", 2}});
  // The drain time of 240 s lies inside the 300 s limit, so the program can give up by itself and
  // report its own exit status before it would be killed.
  auto run =
      runCli({"run", "--replay", pcap, "--drain-timeout", "240"}, dir_, std::chrono::seconds(300));
  ASSERT_EQ(run.status, 0) << run.err;
  expectVisitsDelivered(4, 3);
  EXPECT_TRUE(queuedFiles().empty());
  int refused = 0;
  for (const auto& r : adminGet("/admin/requests")) refused += r["status"] == 503 ? 1 : 0;
  // Exactly the two injected refusals, so the batches were neither given up after a failure nor
  // sent in a rapid series of retries.
  EXPECT_EQ(refused, 2);
}

TEST_F(RunCommandTest, BatchesStayOnDiskWhenTheDrainTimeRunsOut) {
  const std::string pcap = dir_.file("visits.pcap");
  testpcap::writeGameCapture(pcap, 3, 2);
  // Without a count the fault lasts until clearFaults. One second of draining is shorter than the
  // 30 s before a retry, so all three batches must still be on disk at the end.
  dev_.fault({{"path", "/client/v2/market"}, {"status", 503}});
  auto run = runCli({"run", "--replay", pcap, "--drain-timeout", "1"}, dir_);
  EXPECT_EQ(run.status, kExitBatchesLeft) << run.err;
  EXPECT_EQ(queuedFiles().size(), 3u);
  EXPECT_TRUE(dev_.market().empty());

  // The next run delivers what the first one left, oldest first.
  clearFaults();
  run = runCli({"run", "--replay", pcap}, dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  // Three batches left by the first run and three more from replaying the same file; the second
  // replay is not merged with the first.
  EXPECT_EQ(dev_.market().size(), 6u);
  EXPECT_TRUE(queuedFiles().empty());
}

TEST_F(RunCommandTest, AnUnreadableCaptureFileFails) {
  auto run = runCli({"run", "--replay", dir_.file("missing.pcap")}, dir_);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("missing.pcap"), std::string::npos) << run.err;
}

// An adapter that does not exist does not end a live run: the program shows capture as unavailable
// and keeps running until told to stop. SIGTERM has to lead to a normal exit with 0; if the signal
// itself ended the process, the status would be -1.
TEST_F(RunCommandTest, ASignalStopsALiveRunInOrder) {
  auto run = runCli(
      {"run", "--device", "no-such-adapter0"}, dir_, std::chrono::seconds(30), [&](pid_t pid) {
        // Wait for the first status text, then ask it to stop.
        for (int i = 0; i < 500; ++i) {
          // Looks for at most 500 times 20 ms, about ten seconds. A signal sent before the program
          // handles it would simply end it, so its first output is taken as the sign that it is
          // up.
          if (testing::readFile(dir_.file("cli.out")).find("Capture") != std::string::npos) {
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGTERM);
      });
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Capture         unavailable"), std::string::npos) << run.out;
}

// Reads what the child wrote to its terminal until `text` shows up.
bool readUntil(int terminal, std::string& seen, const std::string& text) {
  // `seen` keeps growing across calls, and text already in it counts at once. Clear it first when
  // waiting for the same text to appear again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd fd{terminal, POLLIN, 0};
    // A poll of at most 100 ms brings the loop back to the deadline check even when the child
    // stays silent.
    if (poll(&fd, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(terminal, buf, sizeof buf);
    // On Linux, reading a terminal whose other side has closed fails with an error, so this also
    // covers a child that has ended.
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

TEST_F(RunCommandTest, OnATerminalKeysRecheckLogOutAndQuit) {
  int terminal = -1;
  // The child gets the new terminal as its standard input, output and error, so the program
  // behaves as it does for a user at a screen.
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(ARDVALE_CLI_PATH, ARDVALE_CLI_PATH, "run", "--device", "no-such-adapter0", nullptr);
    // Reached only if execl failed. _exit ends the forked copy at once, without running the test
    // program's exit handlers or going on with the tests.
    _exit(127);
  }
  std::string seen;
  EXPECT_TRUE(readUntil(terminal, seen, "Capture         unavailable")) << seen;
  // The first bytes must be the sequences that clear the screen and move the cursor to its top
  // left corner.
  EXPECT_EQ(seen.find("\x1b[2J\x1b[H"), 0u) << "each text starts on a cleared screen";

  // Cleared so that the text of the first screen cannot satisfy the wait after the "r" key.
  seen.clear();
  ASSERT_EQ(write(terminal, "r", 1), 1);
  EXPECT_TRUE(readUntil(terminal, seen, "Capture         unavailable")) << seen;

  ASSERT_EQ(write(terminal, "l", 1), 1);
  // Logging out happens in the child, so the saved file is watched until the token is gone, for
  // about ten seconds at most.
  for (int i = 0; i < 500 && !config::LoadConfig().value().Token.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto cfg = config::LoadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Token, "");
  EXPECT_FALSE(cfg->BaseURL.empty());

  ASSERT_EQ(write(terminal, "q", 1), 1);
  int wstatus = 0;
  for (int i = 0; i < 500 && waitpid(pid, &wstatus, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // If the loop above has already reaped the child, this call returns -1 and leaves `wstatus`
  // alone. It returns 0 only when the child is still running.
  if (waitpid(pid, &wstatus, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &wstatus, 0);
    ADD_FAILURE() << "q did not end the run";
  }
  // Kept open until the child has ended: closing this side earlier would hang up its terminal, and
  // it might then end for that reason and not because of the key.
  close(terminal);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

// A second service that approves device codes at once, for links made by a
// second ardvale-cli process during a test.
class ApprovingService {
 public:
  ApprovingService() : service_(options()) {
    auto port = service_.start(0);
    if (!port) throw std::runtime_error(port.error().message());
  }
  ~ApprovingService() {
    // The records are fetched from the service by its address, so this has to come before stop().
    testing::keepDevServiceRecords(url());
    service_.stop();
  }
  std::string url() const { return service_.url(); }
  json admin(const std::string& path) { return json::parse(httplib::Client(url()).Get(path)->body); }

 private:
  // Static because it is called in the initializer of service_, before the object is complete.
  static devservice::Options options() {
    devservice::Options o;
    o.autoApprove = true;
    return o;
  }
  devservice::DevService service_;
};

// Made for a named pipe: opening it for writing blocks until the reader has opened it too, and
// closing it gives the reader its end of file. The path must already exist, as nothing is created
// here.
void writeWholeFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // A write to a pipe may take only part of the bytes, so each round goes on from where the last
  // one stopped.
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// A run that saves the detected region while `ardvale-cli link` saved a
// token in another process keeps that token: saves change only their member.
TEST_F(RunCommandTest, ARegionSaveKeepsATokenThatAnotherProcessSaved) {
  // Replaces the linked configuration from the fixture, so the run starts without a token.
  config::Config unlinked;
  unlinked.BaseURL = dev_.url();
  ASSERT_FALSE(unlinked.Save());
  ApprovingService other;

  const std::string pcap = dir_.file("visits.pcap");
  testpcap::writeGameCapture(pcap, 2, 3);
  const std::string fifo = dir_.file("capture.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The second process writes its output here, because the files in dir_ are in use by the run
  // that is still going on.
  testing::TempDir linkDir;
  finished linked;
  // The pipe fixes the order: the run gets no traffic, and so detects no region, until the link
  // has finished and saved its token.
  auto run = runCli({"run", "--replay", fifo}, dir_, std::chrono::seconds(120), [&](pid_t) {
    // The run waits on the pipe for its capture; meanwhile another process links.
    linked = runCli({"link", "--base-url", other.url()}, linkDir);
    writeWholeFile(fifo, testing::readFile(pcap));
  });
  ASSERT_EQ(linked.status, 0) << linked.err;
  ASSERT_EQ(run.status, 0) << run.err;
  auto cfg = config::LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The region comes from the run, the address and the token from the link. Had the run written
  // back the configuration it started with, the address would be that of dev_ and the token would
  // be missing.
  EXPECT_EQ(cfg->Region, "europe");
  EXPECT_EQ(cfg->BaseURL, other.url());
  EXPECT_TRUE(cfg->Token.starts_with("av_")) << "the token saved by the link is gone";
}

// One program captures per user: while the desktop program holds the lock a
// run captures and queues nothing; commands that do not capture still work,
// and once the lock is free the same run delivers.
TEST_F(RunCommandTest, ARunDoesNotStartWhileTheDesktopProgramHoldsTheLock) {
  const std::string pcap = dir_.file("visits.pcap");
  testpcap::writeGameCapture(pcap, 3, 2);
  auto folder = platform::instanceFolder();
  ASSERT_TRUE(folder) << folder.error().message();
  auto desktop = platform::instanceLock::take(*folder, platform::lockHolder::desktop);
  ASSERT_TRUE(desktop && *desktop);

  auto run = runCli({"run", "--replay", pcap}, dir_);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(kAnotherCompanionRuns), std::string::npos) << run.err;
  EXPECT_TRUE(dev_.market().empty());
  EXPECT_TRUE(queuedFiles().empty());
  EXPECT_EQ(platform::whoHolds(*folder), platform::lockHolder::desktop);

  desktop->reset();
  run = runCli({"run", "--replay", pcap}, dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  expectVisitsDelivered(3, 2);
}

// A run notes itself as the holder, for the desktop program to say so; a
// second run meanwhile refuses, and logging out needs no lock.
TEST_F(RunCommandTest, ARunHoldsTheLockWhileItCaptures) {
  const std::string pcap = dir_.file("visits.pcap");
  testpcap::writeGameCapture(pcap, 2, 2);
  const std::string fifo = dir_.file("capture.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  finished second, logout;
  auto folder = platform::instanceFolder();
  ASSERT_TRUE(folder) << folder.error().message();
  platform::lockHolder holder = platform::lockHolder::unknown;
  auto first = runCli({"run", "--replay", fifo}, dir_, std::chrono::seconds(120), [&](pid_t) {
    // The run waits on the pipe for its capture, with the lock taken.
    for (int i = 0; i < 500 && holder != platform::lockHolder::cli; ++i) {
      holder = platform::whoHolds(*folder);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    testing::TempDir other;
    second = runCli({"run", "--replay", pcap}, other);
    writeWholeFile(fifo, testing::readFile(pcap));
  });
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(holder, platform::lockHolder::cli);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find(kAnotherCompanionRuns), std::string::npos) << second.err;
  expectVisitsDelivered(2, 2);

  auto lock = platform::instanceLock::take(*folder, platform::lockHolder::desktop);
  ASSERT_TRUE(lock && *lock) << "the run left the lock held";
  logout = runCli({"logout"}, dir_);
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(config::LoadConfig().value().Token, "");
}

// A token only ever goes to the service that issued it: a failed link to
// another address leaves the link to the first service whole.
TEST_F(RunCommandTest, AFailedLinkElsewhereNeverSendsTheTokenThere) {
  ApprovingService first;
  testing::TempDir linkDir;
  // Replaces the fixture's link to dev_, so from here on the saved token is one issued by `first`.
  ASSERT_EQ(runCli({"link", "--base-url", first.url()}, linkDir).status, 0);

  // The handler runs on the server's own thread, so the list needs a lock. Both are declared
  // before the server and therefore outlive it.
  std::mutex mu;
  std::vector<std::string> authorizations;
  ardvale::testing::TestServer elsewhere([&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // A request without this header is recorded as an empty string, which is what the check at the
    // end expects.
    authorizations.push_back(req.get_header_value("Authorization"));
    res.status = 500;
  });
  auto relink = runCli({"link", "--base-url", elsewhere.url()}, linkDir);
  EXPECT_EQ(relink.status, 1) << relink.err;

  const std::string pcap = dir_.file("visits.pcap");
  testpcap::writeGameCapture(pcap, 2, 3);
  auto run = runCli({"run", "--replay", pcap}, dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  // Both visits reach the first service, which shows that its address and token survived the
  // failed link together.
  EXPECT_EQ(first.admin("/admin/market").size(), 2u);
  std::lock_guard lock(mu);
  for (const auto& header : authorizations) EXPECT_EQ(header, "");
}

// While not linked the headless program sends nothing and says what happens
// to the batches it captures.
TEST_F(RunCommandTest, AnUnlinkedRunDeliversNothingAndSaysSo) {
  config::Config unlinked;
  unlinked.BaseURL = dev_.url();
  ASSERT_FALSE(unlinked.Save());
  const std::string pcap = dir_.file("visits.pcap");
  testpcap::writeGameCapture(pcap, 2, 3);
  auto run = runCli({"run", "--replay", pcap}, dir_);
  // Batches left in the queue are no failure here: without a link the run still exits with 0,
  // unlike the linked run whose drain time ran out.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("nothing is delivered"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("dropped once they are 15 minutes old"), std::string::npos) << run.err;
  // One file for each visit, kept on disk although nothing is sent.
  EXPECT_EQ(queuedFiles().size(), 2u);
  for (const auto& r : adminGet("/admin/requests")) EXPECT_NE(r["path"], "/client/v2/market");
  EXPECT_TRUE(adminGet("/admin/heartbeats").empty());
}

TEST_F(RunCommandTest, ALinkedRunSendsItsHeartbeat) {
  const std::string pcap = dir_.file("visits.pcap");
  testpcap::writeGameCapture(pcap, 1, 2);
  auto run = runCli({"run", "--replay", pcap}, dir_);
  ASSERT_EQ(run.status, 0) << run.err;
  json beats = adminGet("/admin/heartbeats");
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats[0]["client_version"], "0.64.0");
  // Either state is accepted, as the first heartbeat may be sent before or after the replay has
  // got under way.
  EXPECT_TRUE(beats[0]["state"] == "scanning" || beats[0]["state"] == "ready") << beats[0];
}

TEST(RunArgs, ParsesFlagsAndRefusesBadOnes) {
  // A drain time of 0 is valid and means a value was given; only negative ones are refused below.
  auto ok = parseRunArgs({"--replay", "a.pcap", "--device", "eth0", "--port", "5055", "--developer",
                          "--drain-timeout", "0"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->replay, "a.pcap");
  EXPECT_EQ(ok->device, "eth0");
  EXPECT_EQ(ok->port, 5055);
  EXPECT_TRUE(ok->developer);
  EXPECT_EQ(ok->drainTimeoutSeconds, 0);
  // Without arguments the port is 5056, so the 5055 above shows that the option really took
  // effect.
  EXPECT_EQ(parseRunArgs({}).value().port, 5056);

  // 0 and 65536 lie just outside the valid ports, and "12x" checks that trailing characters are
  // not ignored. A missing value and an empty one are both refused, as are unknown options and
  // stray words.
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "0"},  {"--port", "65536"},       {"--port", "12x"}, {"--replay"},
      {"--replay", ""}, {"--drain-timeout", "-1"}, {"--frobnicate"},  {"extra"},
  };
  for (const auto& args : bad) EXPECT_FALSE(parseRunArgs(args)) << args[0];
}

}  // namespace
}  // namespace ardvale::cli
