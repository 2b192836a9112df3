#include "capture/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/json.h"
#include "base/time.h"

namespace ardvale::capture {
namespace {

bool isPinnedCommit(std::string_view commit) {
  if (commit.size() != 40) return false;
  for (char c : commit) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string sidePath(const std::string& tracePath) {
  return tracePath + ".sha256";
}

Error systemError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Writes all of `data`; returns how much reached the file and the error.
std::pair<std::size_t, int> writeAll(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    done += static_cast<std::size_t>(n);
  }
  return {done, 0};
}

}  // namespace

Recorder::Recorder(std::string path, int fd, SysTime start)
    : path_(std::move(path)), fd_(fd), endsAt_(start + kRecordingWindow) {}

Recorder::~Recorder() { Close(); }

Result<std::unique_ptr<Recorder>> Recorder::NewRecorder(const std::string& path,
                                                        std::string_view commit, SysTime start) {
  if (!isPinnedCommit(commit)) {
    return fail(Error::New("recording requires a pinned full decoder reference commit SHA"));
  }
  // The side file is made on closing; one already there (a file, or a link
  // that could point anywhere) is refused now, like the trace itself.
  const std::string side = sidePath(path);
  struct ::stat existing {};
  if (::lstat(side.c_str(), &existing) == 0) return fail(systemError("open", side, EEXIST));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open", path, errno));
  std::unique_ptr<Recorder> recorder(new Recorder(path, fd, start));

  json::Writer w;
  w.beginObject()
      .key("format").string(kRecordingFormat)
      .key("created_at").string(timefmt::localNano(start))
      .key("decoder_reference_sha").string(commit)
      .key("warning").string(kRecordingWarning)
      .endObject();
  std::lock_guard lock(recorder->mu_);
  if (Error err = recorder->writeJSONLocked(w.str())) {
    ::close(recorder->fd_);
    recorder->closed_ = true;
    return fail(err);
  }
  return recorder;
}

Error Recorder::WriteFrame(SysTime captureTime, std::string_view direction,
                           std::string_view transport, std::span<const std::uint8_t> payload) {
  std::lock_guard lock(mu_);
  if (closed_) return Error::New("recording is closed");
  if (captureTime == SysTime{} || (direction != "inbound" && direction != "outbound")) {
    return Error::New("frame needs timestamp and inbound/outbound direction");
  }
  if ((transport != "udp" && transport != "tcp") || payload.empty()) {
    return Error::New("frame needs a non-empty UDP or TCP payload");
  }
  if (captureTime > endsAt_) return Error();

  json::Writer w;
  w.beginObject()
      .key("captured_at").string(timefmt::localNano(captureTime))
      .key("direction").string(direction)
      .key("transport").string(transport)
      .key("payload").string(crypto::base64Encode(payload))
      .endObject();
  return writeJSONLocked(w.str());
}

Error Recorder::writeJSONLocked(const std::string& record) {
  if (written_ + static_cast<std::int64_t>(record.size()) + 1 > kRecordingCapBytes) {
    return Error::New(fmt::format("recording reached the {} MiB safety cap", kRecordingCapBytes >> 20));
  }
  std::string line = record + "\n";
  auto [done, err] = writeAll(fd_, line);
  digest_.update(std::string_view(line).substr(0, done));
  written_ += static_cast<std::int64_t>(done);
  return err ? systemError("write", path_, err) : Error();
}

Error Recorder::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Error();
  closed_ = true;
  if (::close(fd_) != 0) return systemError("close", path_, errno);

  const std::string side = sidePath(path_);
  std::string line = fmt::format("{}  {}\n", digest_.finishHex(),
                                 std::filesystem::path(path_).filename().string());
  // Never replaces or writes through what appeared there meanwhile.
  int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("open", side, errno);
  auto [done, err] = writeAll(fd, line);
  (void)done;
  int closeErr = ::close(fd) != 0 ? errno : 0;
  if (err) return systemError("write", side, err);
  if (closeErr) return systemError("close", side, closeErr);
  return Error();
}

}  // namespace ardvale::capture
