/*
 * Chooses the network adapters worth listening on and runs one capture thread for each, turning
 * decoder events into entries on the session's queue. Process-wide options, kept behind a mutex,
 * are copied into a backend when it is made. Available and Run both get their adapters from
 * devices(), which either filters the system's list or presents a replay file as a single device.
 * Run waits for the first failure, for all threads to end or for cancellation, then stops and
 * joins all its threads before it closes the recorder.
 */
#include "capture/backend.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json.h"
#include "capture/pcap_library.h"
#include "build_settings.h"
#include "decoder/region.h"
#include "platform/path_text.h"

namespace ardvale::capture {
namespace {

bool hasIPv4(const CaptureDevice& device) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (const auto& a : device.Addresses) {
    if (a.IP.size() == 4) return true;
    if (a.IP.size() == 16 && std::equal(kMapped, kMapped + 12, a.IP.begin())) return true;
  }
  return false;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string adapterLabel(const CaptureDevice& device) {
  // Trimming only decides whether there is a description at all; the label itself is the untrimmed
  // text.
  std::string_view description = decoder::trimSpace(device.Description);
  return description.empty() ? device.Name : device.Description;
}

bool validPort(int port) { return port >= 1 && port <= 65535; }

const Error& errNoAdapter() {
  static const Error err = Error::New("Npcap found no active IPv4 network adapter");
  return err;
}

// Maps decoder events onto the session's queue; a send waits for the session
// or for cancellation.
decoder::Decoder::Handler eventForwarder(const Context& ctx, EventQueue& events) {
  // Both captures are references, so the context and the queue must outlive the decoder that holds
  // this handler. The error of a failed send goes back to the decoder.
  return [&ctx, &events](const decoder::Event& e) -> Error {
    captureEvent out;
    if (e.Kind == decoder::EventKind::RegionDetected) {
      out.Kind = captureRegionDetected;
      out.Region = e.Region;
    } else if (e.Kind == decoder::EventKind::MarketBatch) {
      out.Kind = captureMarketBatch;
      out.MarketOrders = e.MarketOrders;
    } else if (e.Kind == decoder::EventKind::BankOverviewCandidate) {
      out.Kind = captureBankCandidate;
      out.Operation = e.Operation;
    } else {
      // Other event kinds are dropped without an error.
      return Error();
    }
    return events.send(ctx, std::move(out));
  };
}

std::mutex& optionsMutex() {
  static std::mutex mu;
  return mu;
}

// The reference is only good while optionsMutex() is held.
captureRuntimeOptions& optionsLocked() {
  static captureRuntimeOptions options;
  return options;
}

}  // namespace

// Keeps the order of `all`. An empty result is an error only when a device was named; otherwise
// callers must check for it themselves.
Result<std::vector<CaptureDevice>> selectDevices(const std::vector<CaptureDevice>& all,
                                                 const std::string& onlyDevice) {
  std::vector<CaptureDevice> kept;
  for (const auto& device : all) {
    if (!onlyDevice.empty() && device.Name != onlyDevice) continue;
    // Loopback by name or description, or as the system marks it (Linux
    // names its loopback "lo" without a description).
    if (lower(device.Name + " " + device.Description).find("loopback") != std::string::npos ||
        (device.Flags & PCAP_IF_LOOPBACK)) {
      continue;
    }
    if (!hasIPv4(device)) continue;
    kept.push_back(device);
  }
  if (!onlyDevice.empty() && kept.empty()) {
    return fail(Error::New(fmt::format("Npcap device {} was not found or has no IPv4 address",
                                       json::quote(onlyDevice))));
  }
  return kept;
}

photonCaptureBackend::photonCaptureBackend(
    captureRuntimeOptions options, std::function<Result<std::vector<CaptureDevice>>()> listDevices)
    : options_(std::move(options)), listDevices_(std::move(listDevices)) {}

Result<std::vector<CaptureDevice>> photonCaptureBackend::devices() {
  if (!options_.ReplayPath.empty()) {
    // A capture file stands in for the adapters.
    CaptureDevice file;
    file.Name = options_.ReplayPath;
    file.Description = "capture file " + options_.ReplayPath;
    return std::vector<CaptureDevice>{file};
  }
  auto all = listDevices_();
  if (!all) return fail(wrap("list Npcap devices", all.error()));
  return selectDevices(*all, options_.Device);
}

std::pair<bool, std::string> photonCaptureBackend::Available() {
  if (!validPort(options_.Port)) return {false, "capture port must be between 1 and 65535"};
  auto devs = devices();
  if (!devs) return {false, devs.error().message()};
  if (devs->empty()) return {false, errNoAdapter().message()};
  // Names what capture reads: support asks which adapter saw the game.
  if (!options_.ReplayPath.empty()) {
    return {true,
            fmt::format("capture file {}, Albion port {}", options_.ReplayPath, options_.Port)};
  }
  std::vector<std::string> labels;
  for (const CaptureDevice& device : *devs) labels.push_back(adapterLabel(device));
  return {true, fmt::format("{} network adapter(s) ({}), Albion port {}", devs->size(),
                            fmt::join(labels, ", "), options_.Port)};
}

Error photonCaptureBackend::Run(const Context& ctx, EventQueue& events) {
  auto devs = devices();
  if (!devs) return devs.error();
  if (devs->empty()) return errNoAdapter();

  // The trace is made once: the first run that gets this far takes the path,
  // and a later run (after Recheck or Start) records nothing rather than
  // failing on the file the first one made.
  const std::string recordPath = std::exchange(options_.RecordPath, {});
  std::unique_ptr<Recorder> recorder;
  if (!recordPath.empty()) {
    auto created = Recorder::NewRecorder(recordPath, decoderReferenceCommit(),
                                         std::chrono::system_clock::now());
    // Returning here needs no cleanup, because no thread has been started yet.
    if (!created) return wrap("create private recording", created.error());
    recorder = std::move(*created);
  }

  // A child context lets Run stop its own threads without cancelling the caller's context.
  Context loops = ctx.child();
  // Each adapter task queues at most one failure, so with one slot per device trySend always finds
  // room.
  Channel<Error> failures(devs->size());
  Context allEnded = ctx.child();  // cancelled by the last adapter task to end
  // Set to the full count before any thread starts, so a task that ends early cannot bring it to
  // zero while others are still to come.
  std::atomic<std::size_t> running{devs->size()};
  std::vector<std::thread> tasks;
  tasks.reserve(devs->size());

  for (const CaptureDevice& device : *devs) {
    tasks.emplace_back([&, device] {
      decoder::Decoder decoder(eventForwarder(loops, events));
      Error err = options_.ReplayPath.empty()
                      ? capture::Run(loops, device.Name, options_.Port, recorder.get(), &decoder)
                      : RunReplay(loops, options_.ReplayPath, options_.Port, recorder.get(),
                                  &decoder);
      // Ending because loops was cancelled is a normal stop; a different error is still reported,
      // even after cancellation.
      bool cancelled = loops.cancelled() && errors::is(err, loops.cause());
      if (err && !cancelled) {
        if (errors::is(err, decoder::errEncryptedPayload())) {
          captureEvent e;
          e.Kind = captureError;
          e.ErrorKind = "encryption";
          e.Err = err;
          // Sent before the failure is queued: that failure makes Run cancel loops, and a send
          // still waiting for room would then give up.
          events.send(loops, std::move(e));
        }
        failures.trySend(wrap(adapterLabel(device), err));
      }
      // Must follow trySend. receive looks for items before it looks at cancellation, so the last
      // task's failure is found even though allEnded is cancelled right after.
      if (--running == 0) allEnded.cancel();
    });
  }

  // The trace is closed, and so complete, when its window has passed, also
  // while capture goes on.
  std::thread windowEnd;
  if (recorder) {
    windowEnd = std::thread([&loops, &recorder] {
      // waitFor returns true on cancellation, so the window is ended here only when its full time
      // has passed.
      if (!loops.waitFor(kRecordingWindow)) (void)recorder->EndWindow();
    });
  }

  // Also wakes when the caller cancels, since allEnded is a child of ctx. If all tasks end without
  // a failure and ctx is live, the result stays empty, which means success.
  auto first = failures.receive(allEnded);
  Error result;
  if (first) {
    result = *first;
  } else if (ctx.cancelled()) {
    result = ctx.cause();
  }
  // Needed on every path: it stops the remaining adapters after one fails, and wakes the window
  // thread so that the join below does not last until the window has passed.
  loops.cancel();
  for (auto& t : tasks) t.join();
  if (windowEnd.joinable()) windowEnd.join();
  // Closed only after the joins, as the adapter and window threads use the recorder until they
  // end.
  if (recorder) recorder->Close();
  return result;
}

captureRuntimeOptions processCaptureOptions() {
  std::lock_guard lock(optionsMutex());
  return optionsLocked();
}

void setProcessCaptureOptions(captureRuntimeOptions options) {
  std::lock_guard lock(optionsMutex());
  optionsLocked() = std::move(options);
}

std::unique_ptr<captureBackend> newCaptureBackend() {
  // The backend gets its own copy, so later calls of setProcessCaptureOptions affect only backends
  // made afterwards.
  return std::make_unique<photonCaptureBackend>(processCaptureOptions());
}

std::string decoderReferenceCommit() { return build::kDecoderReferenceCommit; }

npcapStatus detectNpcapAt(const std::string& windowsDirectory,
                          const std::function<bool(const std::string&)>& exists) {
  // In a 32-bit process Windows redirects System32 to SysWOW64, and Sysnative is the alias that
  // reaches the real folder. Both DLLs must be in the same folder to count.
  for (const char* sub : {"System32", "Sysnative"}) {
    const std::filesystem::path folder = platform::pathFromUtf8(windowsDirectory) / sub / "Npcap";
    if (exists(platform::utf8FromPath(folder / "wpcap.dll")) &&
        exists(platform::utf8FromPath(folder / "Packet.dll"))) {
      return {"installed", platform::utf8FromPath(folder)};
    }
  }
  return {"missing", fmt::format("install Npcap separately from {}, then press r",
                                 build::kDriverDownloadURL)};
}

std::string npcapWindowsDirectory(std::string_view systemRoot) {
  return systemRoot.empty() ? std::string("C:\\Windows") : std::string(systemRoot);
}

}  // namespace ardvale::capture
