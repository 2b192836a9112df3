// Live capture as the Windows build does it: wpcap.dll loaded from the capture
// driver's folder, adapters listed and opened through it. Under Wine that
// library wraps the host's libpcap and lists the adapters Wine knows, so
// wine_live_capture.sh runs this test in a network namespace whose loopback
// adapter also carries a game server's address, and sends market datagrams
// to that address once the test has written one.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "capture/capture_loop.h"
#include "support/environment.h"
#include "support/pcap_writer.h"
#include "platform/path_text.h"

namespace ardvale::capture {
namespace {

using namespace std::chrono_literals;

TEST(LiveCaptureWindows, TheLoopbackAdapterDeliversAMarketBatch) {
  const auto datagramFile = test::environmentValue("ARDVALE_LIVE_DATAGRAM");
  const auto doneFile = test::environmentValue("ARDVALE_LIVE_DONE");
  if (!datagramFile || !doneFile) {
    GTEST_SKIP() << "run by wine_live_capture.sh, which needs root and a network namespace";
  }
  auto devices = Devices();
  ASSERT_TRUE(devices) << devices.error().message();
  std::string loopback;
  for (const auto& device : *devices) {
    if (device.Description == "lo" || device.Name == "lo") loopback = device.Name;
  }
  ASSERT_FALSE(loopback.empty()) << devices->size() << " adapter(s), none of them the loopback";

  std::mutex mu;
  std::vector<std::string> events;
  decoder::Decoder decoder([&](const decoder::Event& e) {
    std::lock_guard lock(mu);
    events.push_back(e.toJSON());
    return Error();
  });
  Context ctx = Context::background().child();
  Error runError;
  std::thread capture(
      [&] { runError = capture::Run(ctx, loopback, testpcap::kGamePort, nullptr, &decoder); });
  {
    // The sender starts once the datagram is there.
    const testpcap::Bytes datagram = testpcap::marketDatagram({R"({"Id":7})"});
    std::ofstream(platform::pathFromUtf8(*datagramFile), std::ios::binary)
        .write(reinterpret_cast<const char*>(datagram.data()),
               static_cast<std::streamsize>(datagram.size()));
  }
  auto seen = [&] {
    std::lock_guard lock(mu);
    return events.size();
  };
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       seen() < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  std::ofstream(platform::pathFromUtf8(*doneFile)) << "done";
  ctx.cancel();
  capture.join();

  EXPECT_TRUE(errors::is(runError, ctx.cause())) << runError.message();
  std::lock_guard lock(mu);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], R"({"kind":"region_detected","region":"west"})");
  EXPECT_EQ(events[1], R"({"kind":"market_batch","market_orders":[{"Id":7}]})");
}

}  // namespace
}  // namespace ardvale::capture
