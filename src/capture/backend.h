// The capture backend the status session holds: picks the usable adapters,
// runs one capture loop per adapter with its own decoder, and turns what the
// decoders find into captureEvents on the session's queue. Also tells whether
// the capture driver is installed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "capture/capture_loop.h"
#include "capture/snapshot_count.h"

namespace ardvale::capture {

using captureEventKind = std::uint8_t;
inline constexpr captureEventKind captureRegionDetected = 1;
inline constexpr captureEventKind captureMarketBatch = 2;
inline constexpr captureEventKind captureBankCandidate = 3;
inline constexpr captureEventKind captureBankSnapshot = 4;
inline constexpr captureEventKind captureError = 5;

struct captureEvent {
  captureEventKind Kind = 0;
  std::string Region;
  std::string Operation;
  std::vector<std::string> MarketOrders;
  std::vector<snapshotCount> BankCounts;
  std::string ErrorKind;  // kind 5: "encryption"
  Error Err;
};

using EventQueue = Channel<captureEvent>;

struct captureRuntimeOptions {
  std::string Device;      // only this adapter; empty: every usable adapter
  int Port = kDefaultGamePort;
  std::string RecordPath;  // private trace to create; empty: none
  std::string ReplayPath;  // read this capture file instead of adapters
};

class captureBackend {
 public:
  virtual ~captureBackend() = default;
  // Whether capture can run now, with one line for the user.
  virtual std::pair<bool, std::string> Available() = 0;
  // Runs capture until cancelled or failed, sending events on `events`.
  virtual Error Run(const Context& ctx, EventQueue& events) = 0;
  // Whether Run needs the capture driver (and the right to capture); reading
  // a capture file needs neither.
  virtual bool NeedsDriver() const { return true; }
};

// Adapters that capture may use, in libpcap's order.
Result<std::vector<CaptureDevice>> selectDevices(const std::vector<CaptureDevice>& all,
                                                 const std::string& onlyDevice);

class photonCaptureBackend : public captureBackend {
 public:
  // `listDevices` lists the system's devices (Devices by default);
  // `decoderCommit` pins the recorder's header.
  explicit photonCaptureBackend(
      captureRuntimeOptions options,
      std::function<Result<std::vector<CaptureDevice>>()> listDevices = &Devices);

  std::pair<bool, std::string> Available() override;
  Error Run(const Context& ctx, EventQueue& events) override;
  bool NeedsDriver() const override { return options_.ReplayPath.empty(); }

 private:
  Result<std::vector<CaptureDevice>> devices();

  captureRuntimeOptions options_;
  std::function<Result<std::vector<CaptureDevice>>()> listDevices_;
};

class unavailableCapture : public captureBackend {
 public:
  std::pair<bool, std::string> Available() override {
    return {false, "capture is not included in this build"};
  }
  Error Run(const Context&, EventQueue&) override { return Error(); }
};

// The process-wide options and the backend factory the session uses.
captureRuntimeOptions processCaptureOptions();
void setProcessCaptureOptions(captureRuntimeOptions options);
std::unique_ptr<captureBackend> newCaptureBackend();

// The pinned commit of the decoder's reference, written into trace headers.
std::string decoderReferenceCommit();

struct npcapStatus {
  std::string State;  // "installed" or "missing"
  // Installed: the capture library's version where it could be asked (else
  // the driver's folder); missing: what the user can do.
  std::string Detail;
};

// Looks for the capture driver's files under a Windows directory; `exists`
// answers whether a path exists.
npcapStatus detectNpcapAt(const std::string& windowsDirectory,
                          const std::function<bool(const std::string&)>& exists);
// The Windows directory from the "SystemRoot" value, "C:\Windows" when empty.
std::string npcapWindowsDirectory(std::string_view systemRoot);
// Whether capture can work here. On Windows: whether the capture driver's
// files are in the Windows directory ("SystemRoot"). On Linux libpcap is part
// of this build, so the driver is "installed" when this process may capture
// (root or CAP_NET_RAW); "missing" says how to grant that right.
npcapStatus detectNpcap();
// Linux: detectNpcap from the facts it is decided by; `program` is this
// program's path.
npcapStatus captureRightsStatus(bool mayCapture, std::string_view program);
// The capture detail while capture waits for the driver (on Linux, for the
// right to capture: how to grant it).
std::string waitingForDriverDetail(const npcapStatus& status);
// The console's label and word for that state, e.g. "Npcap           installed"
// on Windows, "Capture rights  granted" on Linux.
std::string captureReadinessLine(const npcapStatus& status);

}  // namespace ardvale::capture
