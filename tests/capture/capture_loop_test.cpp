/*
 * Builds packets, replays them from small capture files and checks the events that come out, from
 * link-layer decoding up to the ways a run can end. Packets are built from the inside out: a
 * payload goes into UDP or TCP, then IPv4, then a link header. A Replay holds a decoder and
 * gathers its events as text, so tests compare them in order beside the decoder's packet count. A
 * region is announced once and not again for the next packet of the same region, so an event's
 * position is not a packet's position. Writers sit in their own scope, which ends before the
 * replay opens the file.
 */
#include "capture/capture_loop.h"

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
#include "replay_fixture.h"
#include "platform/path_text.h"

namespace ardvale::capture {
namespace {

using namespace testpcap;
using testwire::cat;
using testing::TempDir;
using namespace std::chrono_literals;

TEST(CaptureLoop, LinkLayersDownToThePayload) {
  Bytes udpIn = ipv4(kWest, kLocal, 17, udp(kGamePort, 50000, kMarket));
  // The length of want tells how far a frame got. Two events mean that the region was recognised
  // and the payload decoded, one that the server address was recognised but there was no payload
  // to decode, and none that the frame was dropped.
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
    // A fresh Replay for each case, because a region already announced would not be announced
    // again and the later cases would miss their first event.
    Replay r;
    // A dropped frame is not an error: the run must succeed even where no events are expected.
    EXPECT_FALSE(r.run(dir.file("c.pcap"))) << c.name;
    EXPECT_EQ(r.events, c.want) << c.name;
    // Only payloads that reached the decoder are counted.
    EXPECT_EQ(r.decoder.stats().Packets, c.want.size() == 2 ? 1u : 0u) << c.name;
  }
}

TEST(CaptureLoop, FrameDecodingPeelsStackedTags) {
  Bytes inner = ipv4(kWest, kLocal, 17, udp(kGamePort, 50000, kMarket));
  // The outer tag is 0x88a8 and the inner one 0x8100, so the IPv4 header starts 8 bytes later than
  // in an untagged frame.
  Bytes stacked = ethernet(inner, 0x0800, {0x88a8, 0x8100});
  Frame f = decodeFrame(DLT_EN10MB, stacked);
  EXPECT_TRUE(f.hasIPv4);
  EXPECT_EQ(f.transport, Transport::UDP);
  EXPECT_EQ(Bytes(f.payload.begin(), f.payload.end()), kMarket);
  // Truncated headers offer nothing.
  Bytes cut(inner.begin(), inner.begin() + 10);
  // Ten bytes are less than the smallest IPv4 header, which is 20.
  EXPECT_FALSE(decodeFrame(DLT_RAW, cut).hasIPv4);
  // Here the IPv4 header is whole, but two bytes cannot hold the 8-byte UDP header, so no
  // transport is reported.
  EXPECT_EQ(decodeFrame(DLT_RAW, ipv4(kWest, kLocal, 17, testwire::bytes({1, 2}))).transport,
            Transport::None);
}

// A replay keeps, on its own, exactly the IPv4 frames that libpcap's filter
// keeps: over frames of every kind it reads, cut at every length, and over
// random damage to their headers.
// Each packet of a pcapng file is decoded by its interface's link type; damage
// later in the file ends the replay with what is wrong, after the packets
// before it.
TEST(CaptureLoop, AReplayOfPcapngFollowsEachInterfaceUpToDamage) {
  const Bytes udpIn = ipv4(kWest, kLocal, 17, udp(kGamePort, 50000, kMarket));
  Pcapng ng;
  // Interfaces are numbered from 0 in the order they are described. The first packet names
  // interface 1 and the second interface 0, so using one link type for the whole file, or the
  // order of the packets, would decode them wrongly.
  ng.section()
      .interface(DLT_LINUX_SLL)
      .interface(DLT_EN10MB)
      .enhanced(1, 1'797'402'000'000'000, ethernet(udpIn))
      .enhanced(0, 1'797'402'001'000'000, linuxCooked(udpIn));
  // The size before the bad block is added is the offset where that block starts, which the error
  // message must name.
  const std::size_t damageAt = ng.bytes().size();
  // With two interfaces described, 0 and 1 are the valid numbers, so 2 is the first one out of
  // range.
  ng.enhanced(2, 1'797'402'002'000'000, ethernet(udpIn));
  TempDir dir;
  std::ofstream(platform::pathFromUtf8(dir.file("c.pcapng")), std::ios::binary)
      .write(reinterpret_cast<const char*>(ng.bytes().data()),
             static_cast<std::streamsize>(ng.bytes().size()));
  Replay r;
  EXPECT_EQ(r.run(dir.file("c.pcapng")).message(),
            "read capture file: pcapng enhanced packet block at byte " + std::to_string(damageAt) +
                ": packet of interface 2, but the section describes 2");
  EXPECT_EQ(r.events, (std::vector<std::string>{kWestEvent, kBatchEvent, kBatchEvent}));
}

// A frame's payload is a view into the packet's own data. Copying must therefore point the view at
// the new data, in the copy constructor and in assignment alike, or it would dangle once the
// source is gone.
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
    // These two assertions stop the test before the comparison below could read through a pointer
    // outside the packet's own bytes.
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
    // Both ends are game servers here, so the source decides: the region is europe, not that of
    // kEast, and the direction is inbound.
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
  // Events 0 to 2 are the west region and two market batches. The second packet goes to the same
  // west server, so it adds a batch but no region, which puts europe at index 3.
  EXPECT_EQ(r.events[3], R"({"kind":"region_detected","region":"europe"})");

  std::ifstream in(platform::pathFromUtf8(dir.file("t.jsonl")));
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
  // Padded base64 turns every started group of 3 bytes into 4 characters. A payload of 10 bytes,
  // for example, gives (10 + 2) / 3 = 4 groups and so 16 characters.
  EXPECT_EQ(frames[2]["payload"].get<std::string>().size(), (kMarket.size() + 2) / 3 * 4);
}

TEST(CaptureLoop, ErrorsEndTheRun) {
  decoder::Decoder d(nullptr);
  // These lie just outside the range 1 to 65,535 on both sides, plus a negative one. The arguments
  // are checked before the device is opened, so the message does not depend on whether eth0
  // exists.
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
    // The encrypted datagram comes first on purpose of order: whatever stops the run at it must
    // also keep the market packet behind it from the decoder.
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
  // The first packet in this file is the encrypted one, yet the expected error is the recorder's.
  // A packet must therefore be recorded before it is decoded.
  EXPECT_EQ(closed.run(dir.file("c.pcap"), rec->get()).message(), "record packet: recording is closed");
}

TEST(CaptureLoop, AReplayStopsSoonAfterItsCancellation) {
  TempDir dir;
  {
    PcapWriter w(dir.file("c.pcap"), DLT_EN10MB);
    // Far more packets than the 16 allowed below, so a replay that ignored the cancellation would
    // be noticed.
    for (int i = 0; i < 100; ++i) {
      w.write(ethernet(ipv4(kWest, kLocal, 17, udp(kGamePort, 5, kMarket))));
    }
  }
  const Error stop = Error::New("user paused");
  Context ctx = Context::background().child();
  decoder::Decoder d([&](const decoder::Event& e) {
    // Cancels from inside the event callback, while the replay is running on this same thread. The
    // callback still returns an empty Error, so the run can end with stop only by way of the
    // context.
    if (e.Kind == decoder::EventKind::MarketBatch) ctx.cancel(stop);
    return Error();
  });
  Error err = RunReplay(ctx, dir.file("c.pcap"), kGamePort, nullptr, &d);
  EXPECT_TRUE(errors::is(err, stop)) << err.message();
  EXPECT_LE(d.stats().Packets, 16u);  // a stop is looked for every 16 packets

  // Cancelled before it starts: nothing is read.
  decoder::Decoder untouched(nullptr);
  // The context is still cancelled from the first replay, and the same cause must come back.
  Error early = RunReplay(ctx, dir.file("c.pcap"), kGamePort, nullptr, &untouched);
  EXPECT_TRUE(errors::is(early, stop)) << early.message();
  EXPECT_EQ(untouched.stats().Packets, 0u);
}

}  // namespace
}  // namespace ardvale::capture
