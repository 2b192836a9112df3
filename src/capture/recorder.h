// A private trace of raw game payloads for support: JSON lines with a header
// line, written for at most 60 seconds and 64 MiB, never overwriting a file,
// and sealed with a SHA-256 side file when closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "platform/files.h"

namespace ardvale::capture {

using SysTime = std::chrono::system_clock::time_point;

inline constexpr std::string_view kRecordingFormat = "ardvale-owner-recording-v1";
inline constexpr std::string_view kRecordingWarning =
    "PRIVATE RAW CAPTURE \xE2\x80\x94 may contain account or character identifiers; never commit";
inline constexpr std::int64_t kRecordingCapBytes = 64ll << 20;
inline constexpr std::chrono::seconds kRecordingWindow{60};

class Recorder {
 public:
  // Creates `path` exclusively (mode 0600) and writes the header line; fails
  // when `path` or its side file (path + ".sha256") exists, as a link too.
  // `commit` must be 40 lower-case hexadecimal digits.
  static Result<std::unique_ptr<Recorder>> NewRecorder(const std::string& path,
                                                       std::string_view commit, SysTime start);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // direction: "inbound" or "outbound"; transport: "udp" or "tcp".
  Error WriteFrame(SysTime captureTime, std::string_view direction, std::string_view transport,
                   std::span<const std::uint8_t> payload);
  // Closes the trace and writes "<sha256>  <base name>\n" to a new file at
  // path + ".sha256"; fails, writing nothing, when something is there by now.
  Error Close();
  // Closes the trace when its recording window has passed, so that it is
  // complete then and not only when capture ends; frames written after it
  // are dropped, as frames after the window always were.
  Error EndWindow();

 private:
  Recorder(std::string path, platform::NewFile file, SysTime start);
  Error writeJSONLocked(const std::string& record);

  std::mutex mu_;
  std::string path_;
  platform::NewFile file_;
  bool closed_ = false;
  bool windowEnded_ = false;
  SysTime endsAt_;
  std::int64_t written_ = 0;
  crypto::Sha256 digest_;
};

}  // namespace ardvale::capture
