// Live capture as the Windows build does it: wpcap.dll loaded from the capture
// driver's folder, adapters listed and opened through it. Under Wine that
// library wraps the host's libpcap; wine_live_capture.sh runs this test in a
// network namespace joined to a "game server" namespace that sends market
// datagrams, and tells it where to put the datagram and when it is done.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "capture/backend.h"
#include "support/environment.h"
#include "support/pcap_writer.h"

namespace ardvale::capture {
namespace {

using namespace std::chrono_literals;

TEST(LiveCaptureWindows, BackendReportsRegionAndMarketBatch) {
  const auto datagramFile = test::environmentValue("ARDVALE_LIVE_DATAGRAM");
  const auto doneFile = test::environmentValue("ARDVALE_LIVE_DONE");
  if (!datagramFile || !doneFile) {
    GTEST_SKIP() << "run by wine_live_capture.sh, which needs root and network namespaces";
  }
  photonCaptureBackend backend({});  // every usable adapter: the namespace has one
  auto [available, detail] = backend.Available();
  ASSERT_TRUE(available) << detail;

  EventQueue events(32);
  Context ctx = Context::background().child();
  std::thread capture([&] { backend.Run(ctx, events); });
  {
    // The sender starts once the datagram is there.
    const testpcap::Bytes datagram = testpcap::marketDatagram({R"({"Id":7})"});
    std::ofstream(std::filesystem::path(*datagramFile), std::ios::binary)
        .write(reinterpret_cast<const char*>(datagram.data()),
               static_cast<std::streamsize>(datagram.size()));
  }
  std::vector<captureEvent> got;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    auto e = events.receive(Context::background().withTimeout(200ms));
    if (e) got.push_back(std::move(*e));
  }
  std::ofstream(std::filesystem::path(*doneFile)) << "done";
  ctx.cancel();
  capture.join();

  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].Kind, captureRegionDetected);
  EXPECT_EQ(got[0].Region, "west");
  EXPECT_EQ(got[1].Kind, captureMarketBatch);
  EXPECT_EQ(got[1].MarketOrders, std::vector<std::string>{R"({"Id":7})"});
}

}  // namespace
}  // namespace ardvale::capture
