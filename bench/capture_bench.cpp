// Replay throughput of the capture pipeline (frame decoding, server-network
// check, Photon parsing and game decoding) over a synthetic capture of
// 100,000+ packets, against a plain pcap_next_ex loop over the same file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "capture/capture_loop.h"
#include "support/game_traffic.h"

namespace {

struct CaptureFile {
  std::string path;
  std::size_t packets;
  std::uintmax_t bytes;
  CaptureFile() {
    path = (std::filesystem::temp_directory_path() /
            ("ardvale-bench-" + std::to_string(getpid()) + ".pcap"))
               .string();
    // 4,000 visits of 20 chatter packets, a location request and a
    // 25-order market answer in fragments: about 104,000 packets.
    packets = ardvale::testpcap::writeGameCapture(path, 4'000, 25);
    bytes = std::filesystem::file_size(path);
  }
  ~CaptureFile() { std::filesystem::remove(path); }
};

const CaptureFile& file() {
  static CaptureFile f;
  return f;
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * file().packets));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file().bytes));
  state.counters["packets_in_file"] = static_cast<double>(file().packets);
}

void BM_PlainPcapRead(benchmark::State& state) {
  for (auto _ : state) {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(file().path.c_str(), errbuf);
    pcap_pkthdr* header;
    const u_char* data;
    std::size_t n = 0;
    while (pcap_next_ex(p, &header, &data) == 1) n += header->caplen;
    benchmark::DoNotOptimize(n);
    pcap_close(p);
  }
  report(state);
}
BENCHMARK(BM_PlainPcapRead)->Unit(benchmark::kMillisecond);

void BM_ReplayPipeline(benchmark::State& state) {
  std::size_t batches = 0;
  for (auto _ : state) {
    ardvale::decoder::Decoder decoder([&](const ardvale::decoder::Event& e) {
      batches += e.Kind == ardvale::decoder::EventKind::MarketBatch;
      return ardvale::Error();
    });
    ardvale::Error err = ardvale::capture::RunReplay(ardvale::Context::background(), file().path,
                                                     5056, nullptr, &decoder);
    if (err) state.SkipWithError(err.message().c_str());
  }
  if (batches != state.iterations() * 4'000) state.SkipWithError("market batches went missing");
  report(state);
}
BENCHMARK(BM_ReplayPipeline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
