#include "capture/capture_loop.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/pcap_writer.h"
#include "support/pcapng_builder.h"
#include "support/temp_dir.h"

namespace ardvale::capture {
namespace {

using namespace testpcap;
using testwire::cat;
using testing::TempDir;
using namespace std::chrono_literals;

const Bytes kMarket = marketDatagram({R"({"Id":1,"UnitPriceSilver":10})"});

// Replays one capture file through a decoder and records what happened.
struct Replay {
  std::vector<std::string> events;
  decoder::Decoder decoder{[this](const decoder::Event& e) {
    events.push_back(e.toJSON());
    return Error();
  }};
  Error run(const std::string& path, Recorder* recorder = nullptr) {
    return RunReplay(Context::background(), path, kGamePort, recorder, &decoder);
  }
};

// The BSD loopback header of an IPv4 frame: the address family in the byte
// order of the capturing host (DLT_NULL) or in network order (DLT_LOOP).
Bytes bsdLoopback(int linkType) {
  const std::uint32_t family = 2;
  Bytes header(4);
  std::memcpy(header.data(), &family, 4);
  if (linkType == DLT_LOOP) header = testwire::bytes({0, 0, 0, 2});
  return header;
}

const std::string kWestEvent = R"({"kind":"region_detected","region":"west"})";
const std::string kBatchEvent =
    R"({"kind":"market_batch","market_orders":[{"Id":1,"UnitPriceSilver":10}]})";

TEST(CaptureLoop, LinkLayersDownToThePayload) {
  Bytes udpIn = ipv4(kWest, kLocal, 17, udp(kGamePort, 50000, kMarket));
  struct Case {
    const char* name;
    int linkType;
    Bytes frame;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"ethernet", DLT_EN10MB, ethernet(udpIn), {kWestEvent, kBatchEvent}},
      {"802.1Q", DLT_EN10MB, ethernet(udpIn, 0x0800, {0x8100}), {kWestEvent, kBatchEvent}},
      {"802.1ad", DLT_EN10MB, ethernet(udpIn, 0x0800, {0x88a8}), {kWestEvent, kBatchEvent}},
      {"linux cooked", DLT_LINUX_SLL, linuxCooked(udpIn), {kWestEvent, kBatchEvent}},
      {"linux cooked v2", DLT_LINUX_SLL2, linuxCooked2(udpIn), {kWestEvent, kBatchEvent}},
      {"raw ipv4", DLT_RAW, udpIn, {kWestEvent, kBatchEvent}},
      {"bsd loopback", DLT_NULL, cat({bsdLoopback(DLT_NULL), udpIn}), {kWestEvent, kBatchEvent}},
      {"tcp", DLT_EN10MB, ethernet(ipv4(kWest, kLocal, 6, tcp(kGamePort, 50000, kMarket))),
       {kWestEvent, kBatchEvent}},
      {"ipv4 fragment", DLT_EN10MB,
       ethernet(ipv4(kWest, kLocal, 17, udp(kGamePort, 50000, kMarket), 0x2000)), {}},
      {"ipv4 later fragment", DLT_EN10MB,
       ethernet(ipv4(kWest, kLocal, 17, udp(kGamePort, 50000, kMarket), 0x0010)), {}},
      {"ipv6", DLT_EN10MB, ethernet(ipv6(udp(kGamePort, 50000, kMarket), 17), 0x86DD), {}},
      {"not game servers", DLT_EN10MB, ethernet(ipv4(kOther, kLocal, 17, udp(kGamePort, 50000, kMarket))), {}},
      {"empty payload", DLT_EN10MB, ethernet(ipv4(kWest, kLocal, 17, udp(kGamePort, 50000, {}))),
       {kWestEvent}},
      {"other port", DLT_EN10MB, ethernet(ipv4(kWest, kLocal, 17, udp(5057, 50000, kMarket))), {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    {
      PcapWriter w(dir.file("c.pcap"), c.linkType);
      w.write(c.frame);
    }
    Replay r;
    EXPECT_FALSE(r.run(dir.file("c.pcap"))) << c.name;
    EXPECT_EQ(r.events, c.want) << c.name;
    // Only payloads that reached the decoder are counted.
    EXPECT_EQ(r.decoder.stats().Packets, c.want.size() == 2 ? 1u : 0u) << c.name;
  }
}

TEST(CaptureLoop, FrameDecodingPeelsStackedTags) {
  Bytes inner = ipv4(kWest, kLocal, 17, udp(kGamePort, 50000, kMarket));
  Bytes stacked = ethernet(inner, 0x0800, {0x88a8, 0x8100});
  Frame f = decodeFrame(DLT_EN10MB, stacked);
  EXPECT_TRUE(f.hasIPv4);
  EXPECT_EQ(f.transport, Transport::UDP);
  EXPECT_EQ(Bytes(f.payload.begin(), f.payload.end()), kMarket);
  // Truncated headers offer nothing.
  Bytes cut(inner.begin(), inner.begin() + 10);
  EXPECT_FALSE(decodeFrame(DLT_RAW, cut).hasIPv4);
  EXPECT_EQ(decodeFrame(DLT_RAW, ipv4(kWest, kLocal, 17, testwire::bytes({1, 2}))).transport,
            Transport::None);
}

// A replay keeps, on its own, exactly the IPv4 frames that libpcap's filter
// keeps: over frames of every kind it reads, cut at every length, and over
// random damage to their headers.
TEST(CaptureLoop, AReplayKeepsWhatTheCaptureFilterKeeps) {
  const Bytes payload = testwire::bytes({1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<Bytes> packets;
  for (std::uint8_t protocol : {17, 6, 1}) {
    for (auto [sport, dport] : {std::pair{kGamePort, 50000}, {50000, kGamePort}, {5057, 50000}}) {
      Bytes transport = protocol == 6 ? tcp(sport, dport, payload) : udp(sport, dport, payload);
      for (std::uint16_t fragment : {0x4000, 0x2000, 0x0010}) {
        packets.push_back(ipv4(kWest, kLocal, protocol, transport, fragment));
      }
    }
  }
  Bytes withOptions = ipv4(kWest, kLocal, 17, udp(kGamePort, 50000, payload));
  withOptions[0] = 0x46;
  withOptions.insert(withOptions.begin() + 20, {1, 1, 1, 1});
  packets.push_back(withOptions);

  std::vector<std::pair<int, Bytes>> frames;
  for (const Bytes& ip : packets) {
    frames.push_back({DLT_RAW, ip});
    frames.push_back({DLT_IPV4, ip});
    frames.push_back({DLT_LINUX_SLL, linuxCooked(ip)});
    frames.push_back({DLT_LINUX_SLL2, linuxCooked2(ip)});
    frames.push_back({DLT_EN10MB, ethernet(ip)});
    frames.push_back({DLT_NULL, cat({bsdLoopback(DLT_NULL), ip})});
    frames.push_back({DLT_LOOP, cat({bsdLoopback(DLT_LOOP), ip})});
    for (std::uint16_t tag : {0x8100, 0x88a8, 0x9100}) {
      frames.push_back({DLT_EN10MB, ethernet(ip, 0x0800, {tag})});
      frames.push_back({DLT_EN10MB, ethernet(ip, 0x0800, {0x88a8, tag})});
    }
  }

  std::map<int, bpf_program> programs;
  std::vector<pcap_t*> handles;
  auto filterOf = [&](int linkType) -> bpf_program& {
    if (!programs.contains(linkType)) {
      handles.push_back(pcap_open_dead(linkType, kSnapshotLength));
      const std::string expression = gamePortFilter(linkType, kGamePort);
      EXPECT_EQ(pcap_compile(handles.back(), &programs[linkType], expression.c_str(), 1,
                             PCAP_NETMASK_UNKNOWN),
                0);
    }
    return programs[linkType];
  };
  std::size_t kept = 0, compared = 0;
  auto expectAgreement = [&](int linkType, const Bytes& bytes) {
    const Frame frame = decodeFrame(linkType, bytes);
    if (!frame.hasIPv4) return;  // such frames do nothing, kept or not
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(bytes.size());
    const bool libpcapKeeps = pcap_offline_filter(&filterOf(linkType), &header, bytes.data());
    EXPECT_EQ(onGamePort(frame, kGamePort), libpcapKeeps)
        << "link type " << linkType << ", " << bytes.size() << " bytes";
    kept += libpcapKeeps;
    ++compared;
  };
  for (const auto& [linkType, bytes] : frames) {
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
      expectAgreement(linkType, Bytes(bytes.begin(), bytes.begin() + length));
    }
  }
  std::mt19937 random(20261217);
  for (int round = 0; round < 50'000; ++round) {
    auto [linkType, bytes] = frames[random() % frames.size()];
    // Damage within the headers, where the two could disagree.
    const std::size_t headers = std::min<std::size_t>(bytes.size(), 72);
    for (int n = 1 + random() % 3; n > 0; --n) {
      bytes[random() % headers] = static_cast<std::uint8_t>(random());
    }
    expectAgreement(linkType, bytes);
  }
  EXPECT_GT(kept, 1000u);  // both answers occur often enough to mean something
  EXPECT_GT(compared - kept, 1000u);
  for (auto& [linkType, program] : programs) pcap_freecode(&program);
  for (pcap_t* handle : handles) pcap_close(handle);
}

// Each packet of a pcapng file is decoded by its interface's link type; damage
// later in the file ends the replay with what is wrong, after the packets
// before it.
TEST(CaptureLoop, AReplayOfPcapngFollowsEachInterfaceUpToDamage) {
  const Bytes udpIn = ipv4(kWest, kLocal, 17, udp(kGamePort, 50000, kMarket));
  Pcapng ng;
  ng.section()
      .interface(DLT_LINUX_SLL)
      .interface(DLT_EN10MB)
      .enhanced(1, 1'797'402'000'000'000, ethernet(udpIn))
      .enhanced(0, 1'797'402'001'000'000, linuxCooked(udpIn));
  const std::size_t damageAt = ng.bytes().size();
  ng.enhanced(2, 1'797'402'002'000'000, ethernet(udpIn));
  TempDir dir;
  std::ofstream(dir.file("c.pcapng"), std::ios::binary)
      .write(reinterpret_cast<const char*>(ng.bytes().data()),
             static_cast<std::streamsize>(ng.bytes().size()));
  Replay r;
  EXPECT_EQ(r.run(dir.file("c.pcapng")).message(),
            "read capture file: pcapng enhanced packet block at byte " + std::to_string(damageAt) +
                ": packet of interface 2, but the section describes 2");
  EXPECT_EQ(r.events, (std::vector<std::string>{kWestEvent, kBatchEvent, kBatchEvent}));
}

TEST(CaptureLoop, ACopiedPacketOwnsItsBytes) {
  auto original = std::make_unique<CapturedPacket>();
  original->data = ethernet(ipv4(kWest, kLocal, 17, udp(kGamePort, 50000, kMarket)));
  original->frame = decodeFrame(DLT_EN10MB, original->data);
  CapturedPacket copy(*original);
  CapturedPacket assigned;
  assigned = *original;
  original.reset();  // a payload still pointing here would read freed memory
  for (const CapturedPacket* p : {&copy, &assigned}) {
    const auto& payload = p->frame.payload;
    ASSERT_GE(payload.data(), p->data.data());
    ASSERT_LE(payload.data() + payload.size(), p->data.data() + p->data.size());
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), kMarket);
  }
}

TEST(CaptureLoop, DirectionServerAddressAndRecording) {
  TempDir dir;
  {
    PcapWriter w(dir.file("c.pcap"), DLT_EN10MB);
    w.write(ethernet(ipv4(kWest, kLocal, 17, udp(kGamePort, 50000, kMarket))));
    w.write(ethernet(ipv4(kLocal, kWest, 17, udp(50000, kGamePort, kMarket))), 0, 0);  // no timestamp
    w.write(ethernet(ipv4(kEurope, kEast, 6, tcp(kGamePort, kGamePort, kMarket))));
  }
  auto rec = Recorder::NewRecorder(dir.file("t.jsonl"), std::string(40, '0'),
                                   std::chrono::system_clock::now() - 30s);
  ASSERT_TRUE(rec);
  Replay r;
  EXPECT_FALSE(r.run(dir.file("c.pcap"), rec->get()));
  (*rec)->Close();
  // The source is the server when both ends are game servers.
  EXPECT_EQ(r.events.front(), kWestEvent);
  EXPECT_EQ(r.events[3], R"({"kind":"region_detected","region":"europe"})");

  std::ifstream in(dir.file("t.jsonl"));
  std::string line;
  std::getline(in, line);  // header
  std::vector<nlohmann::json> frames;
  while (std::getline(in, line)) frames.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["direction"], "inbound");
  EXPECT_EQ(frames[1]["direction"], "outbound");
  EXPECT_EQ(frames[2]["direction"], "inbound");
  EXPECT_EQ(frames[2]["transport"], "tcp");
  EXPECT_EQ(frames[0]["captured_at"].get<std::string>().substr(0, 10), "2026-12-16");
  // A zero capture time is recorded as the time of recording.
  EXPECT_NE(frames[1]["captured_at"].get<std::string>().substr(0, 10), "1970-01-01");
  EXPECT_EQ(frames[2]["payload"].get<std::string>().size(), (kMarket.size() + 2) / 3 * 4);
}

TEST(CaptureLoop, ErrorsEndTheRun) {
  decoder::Decoder d(nullptr);
  for (int port : {0, 65'536, -1}) {
    EXPECT_EQ(capture::Run(Context::background(), "eth0", port, nullptr, &d).message(),
              "capture requires a device, valid game port, and decoder");
  }
  EXPECT_EQ(capture::Run(Context::background(), "", 5056, nullptr, &d).message(),
            "capture requires a device, valid game port, and decoder");
  EXPECT_EQ(capture::Run(Context::background(), "eth0", 5056, nullptr, nullptr).message(),
            "capture requires a device, valid game port, and decoder");
  // Port 65,535 passes the check and fails only at opening the device.
  Error open = capture::Run(Context::background(), "no-such-device0", 65'535, nullptr, &d);
  EXPECT_TRUE(open.message().starts_with("open Npcap device: ")) << open.message();

  // A decoder error ends the run with that error.
  TempDir dir;
  {
    PcapWriter w(dir.file("c.pcap"), DLT_EN10MB);
    Bytes encrypted = testwire::datagram({testwire::reliable(testwire::bytes({0xF3, 0x83, 1}))});
    w.write(ethernet(ipv4(kWest, kLocal, 17, udp(kGamePort, 5, encrypted))));
    w.write(ethernet(ipv4(kWest, kLocal, 17, udp(kGamePort, 5, kMarket))));
  }
  Replay r;
  Error err = r.run(dir.file("c.pcap"));
  EXPECT_TRUE(errors::is(err, decoder::errEncryptedPayload()));
  EXPECT_EQ(r.decoder.stats().Packets, 1u);  // the market packet was never fed

  // A trace write failure is wrapped.
  auto rec = Recorder::NewRecorder(dir.file("t.jsonl"), std::string(40, '0'),
                                   std::chrono::system_clock::now());
  (*rec)->Close();
  Replay closed;
  EXPECT_EQ(closed.run(dir.file("c.pcap"), rec->get()).message(), "record packet: recording is closed");
}

TEST(CaptureLoop, AReplayStopsSoonAfterItsCancellation) {
  TempDir dir;
  {
    PcapWriter w(dir.file("c.pcap"), DLT_EN10MB);
    for (int i = 0; i < 100; ++i) {
      w.write(ethernet(ipv4(kWest, kLocal, 17, udp(kGamePort, 5, kMarket))));
    }
  }
  const Error stop = Error::New("user paused");
  Context ctx = Context::background().child();
  decoder::Decoder d([&](const decoder::Event& e) {
    if (e.Kind == decoder::EventKind::MarketBatch) ctx.cancel(stop);
    return Error();
  });
  Error err = RunReplay(ctx, dir.file("c.pcap"), kGamePort, nullptr, &d);
  EXPECT_TRUE(errors::is(err, stop)) << err.message();
  EXPECT_LE(d.stats().Packets, 16u);  // a stop is looked for every 16 packets

  // Cancelled before it starts: nothing is read.
  decoder::Decoder untouched(nullptr);
  Error early = RunReplay(ctx, dir.file("c.pcap"), kGamePort, nullptr, &untouched);
  EXPECT_TRUE(errors::is(early, stop)) << early.message();
  EXPECT_EQ(untouched.stats().Packets, 0u);
}

std::size_t openFileCount() {
  std::size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (readdir(dir)) ++n;
  closedir(dir);
  return n;
}

TEST(CaptureLoop, AFileThatCannotBeReadSaysWhyAndLeavesNothingOpen) {
  TempDir dir;
  {
    std::ofstream(dir.file("notes.txt")) << "not a capture file, only words";
  }
  std::size_t before = openFileCount();
  Replay r;
  EXPECT_EQ(r.run(dir.file("missing.pcap")).message(),
            "open capture file: " + dir.file("missing.pcap") + ": No such file or directory");
  Error unknown = r.run(dir.file("notes.txt"));
  EXPECT_TRUE(unknown.message().starts_with("open capture file: ")) << unknown.message();
  EXPECT_EQ(openFileCount(), before);
  EXPECT_EQ(r.decoder.stats().Packets, 0u);
}

TEST(CaptureLoop, CancellationReturnsTheCauseAndClosesTheHandle) {
  decoder::Decoder d(nullptr);
  std::size_t before = openFileCount();
  Context ctx = Context::background();
  const Error stop = Error::New("user paused");
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel(stop);
  });
  Error err = capture::Run(ctx, "lo", kGamePort, nullptr, &d);
  canceller.join();
  if (err.message().starts_with("open Npcap device")) {
    GTEST_SKIP() << "no capture rights here: " << err.message();
  }
  EXPECT_TRUE(errors::is(err, stop)) << err.message();
  EXPECT_EQ(openFileCount(), before);
}

}  // namespace
}  // namespace ardvale::capture
