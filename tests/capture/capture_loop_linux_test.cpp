// The capture loop's checks that need Linux itself: libpcap's own filter to
// compare with, the process's open files, and live capture on "lo".
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "capture/capture_loop.h"
#include "replay_fixture.h"
#include "support/temp_dir.h"

namespace ardvale::capture {
namespace {

using testing::TempDir;
using testwire::cat;
using namespace std::chrono_literals;

// Each frame gets two answers, one from decodeFrame and onGamePort, the other from libpcap running
// the compiled text of gamePortFilter, and they must be equal. The inputs are whole frames, the
// same frames cut short, and frames with damaged headers.
TEST(CaptureLoop, AReplayKeepsWhatTheCaptureFilterKeeps) {
  const Bytes payload = testwire::bytes({1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<Bytes> packets;
  for (std::uint8_t protocol : {17, 6, 1}) {
    for (auto [sport, dport] : {std::pair{kGamePort, 50000}, {50000, kGamePort}, {5057, 50000}}) {
      Bytes transport = protocol == 6 ? tcp(sport, dport, payload) : udp(sport, dport, payload);
      // The value fills the IPv4 flags and offset field: 0x4000 is an unfragmented packet, 0x2000
      // a first fragment that still has its ports, and 0x0010 a later fragment at byte 128 (16
      // units of 8), where the bytes in the ports' place are plain data.
      for (std::uint16_t fragment : {0x4000, 0x2000, 0x0010}) {
        packets.push_back(ipv4(kWest, kLocal, protocol, transport, fragment));
      }
    }
  }
  Bytes withOptions = ipv4(kWest, kLocal, 17, udp(kGamePort, 50000, payload));
  // 0x46 means version 4 with a header of six words, so the four no-op options push the ports from
  // byte 20 to byte 24. A reader that assumes 20 header bytes would look for them in the wrong
  // place.
  withOptions[0] = 0x46;
  withOptions.insert(withOptions.begin() + 20, {1, 1, 1, 1});
  packets.push_back(withOptions);

  // The 28 packets each take 13 link-layer forms, which makes 364 frames.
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
  // Compiles once per link type, since the offsets in a BPF program depend on the link header. The
  // returned reference stays valid while other types are added, because std::map does not move its
  // elements.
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
    // Both lengths are the cut size, so libpcap sees a short packet and not a long one with its
    // tail missing.
    header.caplen = header.len = static_cast<bpf_u_int32>(bytes.size());
    const bool libpcapKeeps = pcap_offline_filter(&filterOf(linkType), &header, bytes.data());
    EXPECT_EQ(onGamePort(frame, kGamePort), libpcapKeeps)
        << "link type " << linkType << ", " << bytes.size() << " bytes";
    kept += libpcapKeeps;
    ++compared;
  };
  for (const auto& [linkType, bytes] : frames) {
    // The bound is inclusive, so both the empty frame and the whole frame are tried.
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
      expectAgreement(linkType, Bytes(bytes.begin(), bytes.begin() + length));
    }
  }
  // A fixed seed repeats the same damage on every run, so a failure can be reproduced.
  std::mt19937 random(20261217);
  for (int round = 0; round < 50'000; ++round) {
    // This is a copy, so damage does not build up in the frames from round to round.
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

// The count includes "." and ".." and the descriptor opendir itself uses. These are the same in
// each call, so only the difference between two counts means anything.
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
  // Join before the skip below can return: destroying a std::thread that is still joinable ends
  // the whole process.
  canceller.join();
  if (err.message().starts_with("open Npcap device")) {
    GTEST_SKIP() << "no capture rights here: " << err.message();
  }
  EXPECT_TRUE(errors::is(err, stop)) << err.message();
  EXPECT_EQ(openFileCount(), before);
}

}  // namespace
}  // namespace ardvale::capture
