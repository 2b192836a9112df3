/*
 * Tests the capture backend without a live network: which adapters it accepts, how it explains its
 * availability, what a run sends and records, and how the driver is found. Adapter cases feed
 * hand-built device lists to selectDevices or to the backend through an injected lister. Run cases
 * write synthetic frames to a capture file, replay it through Run into an EventQueue and drain the
 * queue after Run has returned. A run waits when the queue is full, so queues are given more room
 * than the expected events need, except where the waiting itself is tested.
 */
#include "capture/backend.h"

#include <gtest/gtest.h>

#include <pcap/pcap.h>

#include <set>
#include <thread>

#include "platform/path_text.h"
#include "support/pcap_writer.h"
#include "support/temp_dir.h"

namespace ardvale::capture {
namespace {

using namespace testpcap;
using testing::TempDir;
using namespace std::chrono_literals;

// Addresses are raw bytes, 4 for IPv4 and 16 for IPv6. The loop takes each one by non-const
// reference so that the move really moves.
CaptureDevice device(std::string name, std::string description,
                     std::vector<std::vector<std::uint8_t>> ips, std::uint32_t flags = 0) {
  CaptureDevice d{std::move(name), std::move(description), flags, {}};
  for (auto& ip : ips) d.Addresses.push_back({std::move(ip), {}, {}, {}});
  return d;
}

const std::vector<std::uint8_t> kV4{192, 168, 1, 20};
const std::vector<std::uint8_t> kV6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::vector<std::uint8_t> kMappedV4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};

const Bytes kMarket = marketDatagram({R"({"Id":1,"UnitPriceSilver":10})"});

// Only eth0 and tun0 are usable. The others fail on the loopback flag, on "loopback" in the name
// or, in any case, in the description, or for want of an IPv4 address. Keep this below the address
// constants: they are initialised in order of definition, and an earlier kSystem would copy empty
// vectors.
const std::vector<CaptureDevice> kSystem = {
    device("eth0", "Intel Ethernet", {kV6, kV4}),
    device("lo", "", {{127, 0, 0, 1}}, PCAP_IF_LOOPBACK),
    device("lo0-loopback", "", {kV4}),
    device("npf0", "Npcap LOOPBACK adapter", {kV4}),
    device("wlan0", "", {kV6}),
    device("tun0", "VPN", {kMappedV4}),
    device("bare", "", {}),
};

TEST(CaptureBackend, SelectsUsableAdapters) {
  auto all = selectDevices(kSystem, "");
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& d : *all) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "tun0"}));

  EXPECT_EQ(selectDevices(kSystem, "tun0")->size(), 1u);
  // eth9 does not exist, while wlan0 and lo do but are unusable. Asking for an adapter by name
  // does not bypass the filter, and both situations give the same message.
  for (const char* missing : {"eth9", "wlan0", "lo"}) {
    auto r = selectDevices(kSystem, missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              std::string("Npcap device \"") + missing + "\" was not found or has no IPv4 address");
  }
}

TEST(CaptureBackend, AvailableTellsWhy) {
  // The list is captured by value because the returned function outlives the parameter.
  auto lister = [](std::vector<CaptureDevice> devs) {
    return [devs] { return Result<std::vector<CaptureDevice>>(devs); };
  };
  struct Case {
    captureRuntimeOptions options;
    std::vector<CaptureDevice> devices;
    bool want;
    std::string detail;
  };
  captureRuntimeOptions port0;
  port0.Port = 0;
  captureRuntimeOptions only;
  only.Device = "eth9";
  // The first row counts two of the seven devices and shows their descriptions, not their names.
  // The port and device rows fail although the same list holds usable adapters.
  const Case cases[] = {
      {{}, kSystem, true, "2 network adapter(s) (Intel Ethernet, VPN), Albion port 5056"},
      {port0, kSystem, false, "capture port must be between 1 and 65535"},
      {only, kSystem, false, "Npcap device \"eth9\" was not found or has no IPv4 address"},
      {{}, {device("lo", "", {kV4}, PCAP_IF_LOOPBACK)}, false, "Npcap found no active IPv4 network adapter"},
  };
  for (const auto& c : cases) {
    photonCaptureBackend backend(c.options, lister(c.devices));
    EXPECT_EQ(backend.Available(), std::make_pair(c.want, c.detail));
    EXPECT_TRUE(backend.NeedsDriver());
  }
  // No visit.pcap is created here, yet Available answers true: for a replay it does not vouch for
  // the file.
  captureRuntimeOptions replay;
  replay.ReplayPath = "visit.pcap";
  EXPECT_FALSE(photonCaptureBackend(replay).NeedsDriver()) << "a file is read without the driver";
  EXPECT_EQ(photonCaptureBackend(replay).Available(),
            std::make_pair(true, std::string("capture file visit.pcap, Albion port 5056")));
  // A failing lister must surface with the same prefixed text from both Available and Run.
  photonCaptureBackend broken({}, [] {
    return Result<std::vector<CaptureDevice>>(fail(Error::New("no capture driver")));
  });
  EXPECT_EQ(broken.Available().second, "list Npcap devices: no capture driver");
  EventQueue events(4);
  EXPECT_EQ(broken.Run(Context::background(), events).message(),
            "list Npcap devices: no capture driver");
  EXPECT_EQ(unavailableCapture().Available(),
            std::make_pair(false, std::string("capture is not included in this build")));
}

// Writes each datagram as one UDP frame (IP protocol 17) from kEast, the address behind the "east"
// region event. dir must stay declared before path, whose initialiser uses it.
struct ReplayFile {
  TempDir dir;
  std::string path = dir.file("visit.pcap");
  explicit ReplayFile(const std::vector<Bytes>& datagrams) {
    PcapWriter w(path, DLT_EN10MB);
    for (const auto& d : datagrams) w.write(ethernet(ipv4(kEast, kLocal, 17, udp(kGamePort, 9, d))));
  }
  captureRuntimeOptions options() const {
    captureRuntimeOptions o;
    o.ReplayPath = path;
    return o;
  }
};

// Stops at the first moment the queue is empty, so call it after Run has returned or later events
// are missed.
std::vector<captureEvent> drain(EventQueue& q) {
  std::vector<captureEvent> out;
  while (auto e = q.tryReceive()) out.push_back(std::move(*e));
  return out;
}

TEST(CaptureBackend, RunTurnsDecodedEventsIntoCaptureEvents) {
  using namespace testwire;
  Bytes bank = datagram({reliable(response(1, 0, table({{253, vInt16(516)}, {0, vText("x")}})))});
  ReplayFile file({kMarket, bank});
  photonCaptureBackend backend(file.options());
  EventQueue events(32);
  EXPECT_FALSE(backend.Run(Context::background(), events));
  auto got = drain(events);
  // Two datagrams give three events: the region is announced once, ahead of the first batch, and
  // not again for the second datagram from the same server.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Kind, captureRegionDetected);
  EXPECT_EQ(got[0].Region, "east");
  EXPECT_EQ(got[1].Kind, captureMarketBatch);
  EXPECT_EQ(got[1].MarketOrders, std::vector<std::string>{R"({"Id":1,"UnitPriceSilver":10})"});
  EXPECT_EQ(got[2].Kind, captureBankCandidate);
  EXPECT_EQ(got[2].Operation, "AssetOverview");
}

TEST(CaptureBackend, EncryptedTrafficSendsAnErrorEventThenFails) {
  Bytes encrypted = testwire::datagram({testwire::reliable(kMarket)}, 1);
  ReplayFile file({encrypted});
  photonCaptureBackend backend(file.options());
  EventQueue events(32);
  Error err = backend.Run(Context::background(), events);
  EXPECT_TRUE(errors::is(err, decoder::errEncryptedPayload()));
  EXPECT_EQ(err.message(), "capture file " + file.path + ": Photon payload is encrypted");
  auto got = drain(events);
  // The failure is reported twice, as the last event and as Run's return value; only the latter
  // names the capture file.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Kind, captureError);
  EXPECT_EQ(got[1].ErrorKind, "encryption");
  EXPECT_TRUE(errors::is(got[1].Err, decoder::errEncryptedPayload()));
}

TEST(CaptureBackend, CancelWhileWaitingToHandOverAnEvent) {
  Bytes encrypted = testwire::datagram({testwire::reliable(kMarket)}, 1);
  // The encrypted datagram at the end tells waiting from dropping: a run that discarded events it
  // could not deliver could reach it and return the encryption error instead of the stop cause.
  ReplayFile file({kMarket, kMarket, encrypted});
  photonCaptureBackend backend(file.options());
  // The region event fills the single slot, so handing over the first market batch blocks until
  // the cancel.
  EventQueue events(1);  // nobody takes events: the adapter blocks
  Context ctx = Context::background();
  const Error stop = Error::New("session stopped");
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx.cancel(stop);
  });
  Error err = backend.Run(ctx, events);
  canceller.join();
  EXPECT_TRUE(errors::is(err, stop)) << err.message();
  // A cancelled run must not look like a capture failure to whoever reads the queue.
  for (const auto& e : drain(events)) EXPECT_NE(e.Kind, captureError);
}

TEST(CaptureBackend, ExistingRecordPathFailsBeforeCapture) {
  ReplayFile file({kMarket});
  captureRuntimeOptions o = file.options();
  // The replayed file doubles as the occupied path. Run must refuse it before sending any event.
  o.RecordPath = file.path;  // exists
  photonCaptureBackend backend(o);
  EventQueue events(32);
  Error err = backend.Run(Context::background(), events);
  EXPECT_TRUE(err.message().starts_with("create private recording: ")) << err.message();
  EXPECT_TRUE(drain(events).empty());

  o.RecordPath = file.dir.file("trace.jsonl");
  photonCaptureBackend recording(o);
  // The backend is still alive at the check below, so the .sha256 file comes from the end of the
  // run, not from destruction.
  EXPECT_FALSE(recording.Run(Context::background(), events));
  EXPECT_TRUE(std::filesystem::exists(
      platform::pathFromUtf8(o.RecordPath + ".sha256")));  // closed when the run ended
}

// Recheck or Start after a run ended runs the same backend again: it captures
// without recording, and the trace of the first run stays as it was.
TEST(CaptureBackend, OnlyTheFirstRunRecords) {
  ReplayFile file({kMarket});
  captureRuntimeOptions o = file.options();
  o.RecordPath = file.dir.file("trace.jsonl");
  photonCaptureBackend backend(o);
  EventQueue events(32);
  ASSERT_FALSE(backend.Run(Context::background(), events));
  const std::string trace = ardvale::testing::readFile(o.RecordPath);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 2);  // the header and the frame
  // Empties the queue so that the count below covers the second run alone, 2 events and not 4.
  drain(events);

  // Trying to record again would fail here, since the trace path now exists.
  EXPECT_FALSE(backend.Run(Context::background(), events));
  EXPECT_EQ(drain(events).size(), 2u);  // the region and the market batch, as before
  EXPECT_EQ(ardvale::testing::readFile(o.RecordPath), trace);
}

TEST(CaptureBackend, DriverDetection) {
  // Answers from the given set instead of the disk.
  auto probe = [](std::set<std::string> present) {
    return [present](const std::string& p) { return present.count(p) > 0; };
  };
  // Sysnative is the alias through which a 32-bit process reaches the 64-bit System32. The path is
  // joined by std::filesystem because Detail is compared as text, separators included.
  std::string second =
      platform::utf8FromPath(std::filesystem::path("C:\\Windows") / "Sysnative" / "Npcap");
  std::string first =
      platform::utf8FromPath(std::filesystem::path("C:\\Windows") / "System32" / "Npcap");
  auto at = [](const std::string& folder, const char* file) {
    return platform::utf8FromPath(platform::pathFromUtf8(folder) / file);
  };
  npcapStatus found = detectNpcapAt(
      "C:\\Windows", probe({at(second, "wpcap.dll"), at(second, "Packet.dll")}));
  EXPECT_EQ(found.State, "installed");
  EXPECT_EQ(found.Detail, second);
  // wpcap.dll is in both folders but Packet.dll in neither, so one DLL is not enough for
  // "installed".
  npcapStatus half = detectNpcapAt("C:\\Windows", probe({at(first, "wpcap.dll"), at(second, "wpcap.dll")}));
  EXPECT_EQ(half.State, "missing");
  EXPECT_EQ(half.Detail, "install Npcap separately from https://npcap.com/#download, then press r");
  // An empty Windows directory falls back to the usual one.
  EXPECT_EQ(npcapWindowsDirectory(""), "C:\\Windows");
  EXPECT_EQ(npcapWindowsDirectory("D:\\Win"), "D:\\Win");
}

}  // namespace
}  // namespace ardvale::capture
