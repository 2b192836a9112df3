/*
 * Writes a recording as JSON lines and, on closing, a side file holding its digest. NewRecorder
 * claims the file and writes a header record, WriteFrame appends one record per payload, and Close
 * finishes the digest. Header and frames both pass through writeJSONLocked, which keeps the byte
 * count and running digest in step with the file. One mutex guards this state.
 */
#include "capture/recorder.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/json.h"
#include "base/time.h"
#include "platform/files.h"
#include "platform/path_text.h"

namespace ardvale::capture {
namespace {

// Takes only a full 40-digit lowercase hex name: a short hash, a branch name or uppercase digits
// fail.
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

}  // namespace

Recorder::Recorder(std::string path, platform::NewFile file, SysTime start)
    : path_(std::move(path)), file_(std::move(file)), endsAt_(start + kRecordingWindow) {}

// An error from Close is lost here; a caller that needs it must call Close first.
Recorder::~Recorder() { Close(); }

Result<std::unique_ptr<Recorder>> Recorder::NewRecorder(const std::string& path,
                                                        std::string_view commit, SysTime start) {
  if (!isPinnedCommit(commit)) {
    return fail(Error::New("recording requires a pinned full decoder reference commit SHA"));
  }
  // The side file is made on closing; one already there (a file, or a link
  // that could point anywhere) is refused now, like the trace itself.
  const std::string side = sidePath(path);
  // symlink_status does not follow links, so a dangling link counts as present. Only not_found
  // passes, so a status that cannot be read is refused too.
  std::error_code ec;
  if (std::filesystem::symlink_status(platform::pathFromUtf8(side), ec).type() !=
      std::filesystem::file_type::not_found) {
    return fail(systemError("open", side, EEXIST));
  }
  auto file = platform::NewFile::create(platform::pathFromUtf8(path));
  if (!file) return fail(file.error());
  std::unique_ptr<Recorder> recorder(new Recorder(path, std::move(*file), start));

  json::Writer w;
  w.beginObject()
      .key("format").string(kRecordingFormat)
      .key("created_at").string(timefmt::localNano(start))
      .key("decoder_reference_sha").string(commit)
      .key("warning").string(kRecordingWarning)
      .endObject();
  std::lock_guard lock(recorder->mu_);
  if (Error err = recorder->writeJSONLocked(w.str())) {
    (void)recorder->file_.close();
    // Makes the destructor's Close return at once, so a recording without its header gets no side
    // file.
    recorder->closed_ = true;
    return fail(err);
  }
  return recorder;
}

Error Recorder::WriteFrame(SysTime captureTime, std::string_view direction,
                           std::string_view transport, std::span<const std::uint8_t> payload) {
  std::lock_guard lock(mu_);
  // Tested before closed_, so frames arriving after EndWindow are dropped quietly, while after a
  // plain Close they are an error.
  if (windowEnded_) return Error();
  if (closed_) return Error::New("recording is closed");
  if (captureTime == SysTime{} || (direction != "inbound" && direction != "outbound")) {
    return Error::New("frame needs timestamp and inbound/outbound direction");
  }
  if ((transport != "udp" && transport != "tcp") || payload.empty()) {
    return Error::New("frame needs a non-empty UDP or TCP payload");
  }
  // A frame stamped exactly endsAt_ is still written.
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
  // The 1 is the newline: a 99-byte record needs 100 bytes of room. A refused record leaves the
  // file untouched.
  if (written_ + static_cast<std::int64_t>(record.size()) + 1 > kRecordingCapBytes) {
    return Error::New(fmt::format("recording reached the {} MiB safety cap", kRecordingCapBytes >> 20));
  }
  std::string line = record + "\n";
  std::size_t done = 0;
  Error err = file_.write(line, done);
  // Hashes and counts `done` bytes, not the whole line, so a partial write is accounted for.
  digest_.update(std::string_view(line).substr(0, done));
  written_ += static_cast<std::int64_t>(done);
  return err;
}

Error Recorder::EndWindow() {
  {
    // The scope releases mu_ before Close locks it again.
    std::lock_guard lock(mu_);
    windowEnded_ = true;
  }
  return Close();
}

Error Recorder::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Error();
  // Set before anything can fail, so a failed close is not retried and later calls return no
  // error.
  closed_ = true;
  if (Error err = file_.close()) return err;

  const std::string side = sidePath(path_);
  // Only the file name is listed, so the pair can move to another folder together.
  std::string line = fmt::format("{}  {}\n", digest_.finishHex(),
                                 platform::utf8FromPath(platform::pathFromUtf8(path_).filename()));
  // Never replaces or writes through what appeared there meanwhile.
  auto sideFile = platform::NewFile::create(platform::pathFromUtf8(side));
  if (!sideFile) return sideFile.error();
  std::size_t done = 0;
  if (Error err = sideFile->write(line, done)) return err;
  return sideFile->close();
}

}  // namespace ardvale::capture
