// Replay throughput of the capture pipeline (file reading, frame decoding,
// game-port and server-network checks, Photon parsing and game decoding)
// against plain reads of the same file, by a pcap_next_ex loop and by the
// program's own reader, for two synthetic captures of about 100,000 packets:
// - market-heavy: 4,000 market visits of 25 orders each;
// - play session: mostly moves and other events, a market visit now and then.
// CPU times count every thread of the process. The plain libpcap reads use
// its defaults for opening a file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "capture/capture_file.h"
#include "capture/capture_loop.h"
#include "support/game_traffic.h"

namespace {

struct CaptureFile {
  std::string path;
  std::size_t packets;
  std::size_t marketBatches;
  std::uintmax_t bytes;
  CaptureFile(const std::string& name, std::size_t (*write)(const std::string&),
              std::size_t batches)
      : marketBatches(batches) {
    path = (std::filesystem::temp_directory_path() /
            ("ardvale-bench-" + name + "-" + std::to_string(getpid()) + ".pcap"))
               .string();
    packets = write(path);
    bytes = std::filesystem::file_size(path);
  }
  ~CaptureFile() { std::filesystem::remove(path); }
};

// 4,000 visits of 20 chatter packets, a location request and a 25-order
// market answer in fragments: about 104,000 packets.
const CaptureFile& marketHeavy() {
  static CaptureFile f(
      "market",
      [](const std::string& path) { return ardvale::testpcap::writeGameCapture(path, 4'000, 25); },
      4'000);
  return f;
}

// 100,000 packets of play with a 25-order market visit after every 2,000.
const CaptureFile& playSession() {
  static CaptureFile f(
      "play",
      [](const std::string& path) {
        return ardvale::testpcap::writePlaySession(path, 100'000, 2'000, 25);
      },
      0);
  return f;
}

const CaptureFile& fileFor(const benchmark::State& state) {
  return state.range(0) == 0 ? marketHeavy() : playSession();
}

void report(benchmark::State& state, const CaptureFile& file) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * file.packets));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.bytes));
  state.counters["packets_in_file"] = static_cast<double>(file.packets);
}

// Reads every packet of the file, through `filter` when it is not empty.
void readWholeFile(benchmark::State& state, const CaptureFile& file, const char* filter) {
  for (auto _ : state) {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(file.path.c_str(), errbuf);
    if (*filter) {
      bpf_program program{};
      if (pcap_compile(p, &program, filter, 1, PCAP_NETMASK_UNKNOWN) != 0 ||
          pcap_setfilter(p, &program) != 0) {
        state.SkipWithError(pcap_geterr(p));
      }
      pcap_freecode(&program);
    }
    pcap_pkthdr* header;
    const u_char* data;
    std::size_t n = 0;
    while (pcap_next_ex(p, &header, &data) == 1) n += header->caplen;
    benchmark::DoNotOptimize(n);
    pcap_close(p);
  }
  report(state, file);
}

void BM_PlainPcapRead(benchmark::State& state) {
  readWholeFile(state, fileFor(state), "");
}

// The same read through the capture's game-port filter, which libpcap runs
// in user space for a file (replays keep the same packets without it).
void BM_FilteredPcapRead(benchmark::State& state) {
  readWholeFile(state, fileFor(state),
                "tcp port 5056 || udp port 5056 || (vlan && (tcp port 5056 || udp port 5056))");
}

// Every packet of the file through the program's own reader, which replays
// use in place of libpcap.
void BM_PlainOwnRead(benchmark::State& state) {
  const CaptureFile& file = fileFor(state);
  for (auto _ : state) {
    auto reader = ardvale::capture::CaptureFileReader::open(file.path);
    if (!reader) {
      state.SkipWithError(reader.error().message().c_str());
      break;
    }
    std::size_t n = 0;
    for (auto packet = reader->next(); packet && *packet; packet = reader->next()) {
      n += (*packet)->bytes.size();
    }
    benchmark::DoNotOptimize(n);
  }
  report(state, file);
}

void BM_ReplayPipeline(benchmark::State& state) {
  const CaptureFile& file = fileFor(state);
  std::size_t batches = 0;
  for (auto _ : state) {
    ardvale::decoder::Decoder decoder([&](const ardvale::decoder::Event& e) {
      batches += e.Kind == ardvale::decoder::EventKind::MarketBatch;
      return ardvale::Error();
    });
    ardvale::Error err = ardvale::capture::RunReplay(ardvale::Context::background(), file.path,
                                                     5056, nullptr, &decoder);
    if (err) state.SkipWithError(err.message().c_str());
  }
  if (file.marketBatches != 0 && batches != state.iterations() * file.marketBatches) {
    state.SkipWithError("market batches went missing");
  }
  if (batches == 0) state.SkipWithError("no market batch decoded");
  report(state, file);
}

// The same decoding as `decode` reads a file, each packet copied for the
// command's callback.
void BM_DecodeOnOneThread(benchmark::State& state) {
  const CaptureFile& file = fileFor(state);
  std::size_t batches = 0;
  for (auto _ : state) {
    ardvale::decoder::Decoder decoder([&](const ardvale::decoder::Event& e) {
      batches += e.Kind == ardvale::decoder::EventKind::MarketBatch;
      return ardvale::Error();
    });
    ardvale::Error err = ardvale::capture::readCaptureFile(
        file.path, 5056, [&](const ardvale::capture::CapturedPacket& packet) {
          benchmark::DoNotOptimize(ardvale::capture::process(packet, nullptr, decoder));
        });
    if (err) state.SkipWithError(err.message().c_str());
  }
  if (batches == 0) state.SkipWithError("no market batch decoded");
  report(state, file);
}

// Argument 0: the market-heavy capture; 1: the play session.
BENCHMARK(BM_PlainPcapRead)
    ->ArgName("play")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainOwnRead)
    ->ArgName("play")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilteredPcapRead)
    ->ArgName("play")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOnOneThread)
    ->ArgName("play")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayPipeline)
    ->ArgName("play")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
