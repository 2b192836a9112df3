// A live capture on a veth pair between two network namespaces that the test
// creates and removes: game-port datagrams sent from a game-server address in
// one namespace are captured by the backend in the other. Nothing leaves the
// namespaces. Needs root; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "capture/backend.h"
#include "support/pcap_writer.h"

namespace ardvale::capture {
namespace {

using namespace std::chrono_literals;

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class LiveCapture : public ::testing::Test {
 protected:
  const std::string server = "ardv-srv-" + std::to_string(getpid());
  const std::string client = "ardv-cli-" + std::to_string(getpid());

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "live capture needs root";
    if (!sh("ip netns add " + server) || !sh("ip netns add " + client)) {
      GTEST_SKIP() << "cannot create network namespaces here";
    }
    ASSERT_TRUE(sh("ip link add vgame0 netns " + client + " type veth peer name vsrv0 netns " + server));
    ASSERT_TRUE(sh("ip -n " + server + " addr add 5.188.125.10/24 dev vsrv0"));
    ASSERT_TRUE(sh("ip -n " + client + " addr add 5.188.125.200/24 dev vgame0"));
    ASSERT_TRUE(sh("ip -n " + server + " link set vsrv0 up"));
    ASSERT_TRUE(sh("ip -n " + client + " link set vgame0 up"));
  }
  void TearDown() override {
    sh("ip netns del " + server);
    sh("ip netns del " + client);
  }
};

TEST_F(LiveCapture, BackendReportsRegionAndMarketBatch) {
  // This thread (and the capture threads it starts) moves into the client
  // namespace; the original namespace is restored afterwards.
  int home = open("/proc/self/ns/net", O_RDONLY);
  int target = open(("/run/netns/" + client).c_str(), O_RDONLY);
  ASSERT_GE(home, 0);
  ASSERT_GE(target, 0);
  ASSERT_EQ(setns(target, CLONE_NEWNET), 0);

  captureRuntimeOptions options;
  options.Device = "vgame0";
  photonCaptureBackend backend(options);
  auto [available, detail] = backend.Available();
  EXPECT_TRUE(available) << detail;

  EventQueue events(32);
  Context ctx = Context::background();
  std::thread capture([&] { backend.Run(ctx, events); });

  // Send from the server namespace until the batch arrives (the capture
  // needs a moment to open).
  testpcap::Bytes datagram = testpcap::marketDatagram({R"({"Id":7})"});
  std::string hex;
  for (auto b : datagram) hex += "\\x" + std::string(1, "0123456789abcdef"[b >> 4]) + "0123456789abcdef"[b & 15];
  std::string send = "ip netns exec " + server + " bash -c 'printf \"" + hex +
                     "\" > /dev/udp/5.188.125.200/5056'";
  std::vector<captureEvent> got;
  for (int attempt = 0; attempt < 50 && got.size() < 2; ++attempt) {
    sh(send);
    auto e = events.receive(Context::background().withTimeout(200ms));
    if (e) got.push_back(std::move(*e));
    while (auto more = events.tryReceive()) got.push_back(std::move(*more));
  }
  ctx.cancel();
  capture.join();
  ASSERT_EQ(setns(home, CLONE_NEWNET), 0);
  close(home);
  close(target);

  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, captureRegionDetected);
  EXPECT_EQ(got[0].Region, "west");
  EXPECT_EQ(got[1].Kind, captureMarketBatch);
  EXPECT_EQ(got[1].MarketOrders, std::vector<std::string>{R"({"Id":7})"});
}

}  // namespace
}  // namespace ardvale::capture
