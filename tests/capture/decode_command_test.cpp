/*
 * Runs the built command-line program as a separate process and checks its exit status, its event
 * lines on standard output and its notes on standard error. Input files are written to a temporary
 * directory first, as packet captures, recorder traces or plain junk. Two ways of starting the
 * program are used: runCli goes through a shell and collects the text, while decodePeakKiB forks
 * directly to learn the peak memory of that one process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "capture/recorder.h"
#include "support/pcap_writer.h"
#include "support/temp_dir.h"
#include "platform/path_text.h"

namespace ardvale::capture {
namespace {

using namespace testpcap;
using testing::readFile;
using testing::TempDir;

struct Output {
  int status;
  std::string out;
  std::string err;
};

// Standard output comes back through the pipe and standard error through a file in dir, which
// keeps the two apart. The arguments go to the shell as they are, so a space separates words and a
// path containing one would need quoting by the caller. Each call overwrites stderr.txt.
Output runCli(const std::string& args, const TempDir& dir) {
  std::string errPath = dir.file("stderr.txt");
  std::string command = std::string(ARDVALE_CLI_PATH) + " " + args + " 2>" + errPath;
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose waits for the program to end, so the error file is complete when it is read below.
  int status = pclose(pipe);
  return {WEXITSTATUS(status), out, readFile(errPath)};
}

TEST(DecodeCommand, CaptureFileGivesOneJSONLinePerEvent) {
  TempDir dir;
  Bytes encrypted = testwire::datagram({testwire::reliable(testwire::bytes({0xF3, 0x83, 1}))});
  {
    PcapWriter w(dir.file("visit.pcap"), DLT_LINUX_SLL);
    w.write(linuxCooked(ipv4(kLocal, kEurope, 17, udp(50000, kGamePort, testwire::datagram({})))));
    // An encrypted payload does not end this command, unlike a run of the capture loop: it is
    // noted on standard error and counted, the market packet after it is still decoded, and the
    // exit status stays 0.
    w.write(linuxCooked(ipv4(kEurope, kLocal, 17, udp(kGamePort, 50000, encrypted))));
    w.write(linuxCooked(ipv4(kEurope, kLocal, 17, udp(kGamePort, 50000, marketDatagram({"{\"b\":1,\"a\":2}"})))));
  }
  Output o = runCli("decode " + dir.file("visit.pcap"), dir);
  EXPECT_EQ(o.status, 0);
  // The order went in as b, a and comes out as a, b: keys are printed sorted.
  EXPECT_EQ(o.out,
            "{\"kind\":\"region_detected\",\"region\":\"europe\"}\n"
            "{\"kind\":\"market_batch\",\"market_orders\":[{\"a\":2,\"b\":1}]}\n");
  // Payloads are numbered from 0, so the second packet is payload 1.
  EXPECT_NE(o.err.find("payload 1: Photon payload is encrypted\n"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("packets=3 invalid_packets=0 unknown_operations=0 encrypted_messages=1"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("market_batches=1 market_orders=1"), std::string::npos) << o.err;
}

TEST(DecodeCommand, ProtocolTraceFromTheRecorder) {
  TempDir dir;
  auto rec = Recorder::NewRecorder(dir.file("t.jsonl"), std::string(40, 'b'),
                                   std::chrono::system_clock::now());
  ASSERT_TRUE(rec);
  Bytes market = marketDatagram({R"({"Id":5})"});
  (*rec)->WriteFrame(std::chrono::system_clock::now(), "inbound", "udp", market);
  (*rec)->Close();
  Output o = runCli("decode " + dir.file("t.jsonl"), dir);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "{\"kind\":\"market_batch\",\"market_orders\":[{\"Id\":5}]}\n");
  EXPECT_NE(o.err.find("packets=1 "), std::string::npos);
}

// Peak memory of `ardvale-cli decode` over a capture of `packets` datagrams
// of 60,000 bytes, in KiB.
long decodePeakKiB(const TempDir& dir, int packets) {
  std::string path = dir.file("big-" + std::to_string(packets) + ".pcap");
  {
    PcapWriter w(path, DLT_RAW);
    Bytes frame = ipv4(kEurope, kLocal, 17, udp(kGamePort, 50000, Bytes(60'000, 0x5a)));
    for (int i = 0; i < packets; ++i) w.write(frame);
  }
  // Forking here, and not using popen, gives a process id that wait4 can report on, with no shell
  // in between.
  pid_t child = fork();
  if (child == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execl(ARDVALE_CLI_PATH, ARDVALE_CLI_PATH, "decode", path.c_str(), nullptr);
    // Reached only if execl fails. _exit leaves without running the exit handlers or flushing the
    // buffers copied from the test process, and 127 makes the status check in the parent fail.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::filesystem::remove(path);
  // Linux gives ru_maxrss in KiB.
  return usage.ru_maxrss;
}

TEST(DecodeCommand, MemoryStaysFlatWhateverTheCaptureSize) {
  TempDir dir;
  long small = decodePeakKiB(dir, 10);
  long large = decodePeakKiB(dir, 1'500);  // 90 MB of captured packets
  // Comparing two runs cancels out what the program needs in any case. The captures differ by
  // 1,490 packets, about 89 MB, so holding even a fifth of that would exceed the 16 MiB allowed.
  EXPECT_LT(large - small, 16 * 1024)
      << "peak " << small << " KiB for 10 packets, " << large << " KiB for 1,500";
}

TEST(DecodeCommand, UsageAndUnreadableFiles) {
  TempDir dir;
  std::ofstream(platform::pathFromUtf8(dir.file("junk.txt"))) << "hello\n";
  // The header line is valid, so the failure comes from the frame: "!" is not a base64 character.
  std::ofstream(platform::pathFromUtf8(dir.file("bad-frame.jsonl")))
      << "{\"format\":\"ardvale-owner-recording-v1\"}\n{\"payload\":\"!!\"}\n";
  struct Case {
    std::string args;
    int status;
  };
  // Status 2 stands for wrong usage and 1 for a file that cannot be read or decoded.
  const Case cases[] = {
      {"", 2},
      {"decode", 2},
      {"frobnicate x", 2},
      {"decode " + dir.file("missing.pcap"), 1},
      {"decode " + dir.file("junk.txt"), 1},
      {"decode " + dir.file("bad-frame.jsonl"), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(runCli(c.args, dir).status, c.status) << c.args;
  EXPECT_EQ(runCli("--help", dir).status, 0);
}

}  // namespace
}  // namespace ardvale::capture
