/*
 * Exercises the recorder that writes captured frames as JSON lines, and checks the finished files
 * byte for byte. Each test opens a recorder on a path in its own temporary directory, feeds it
 * frames with made-up capture times around `kStart`, then ends it through `Close` or `EndWindow`
 * and reads the result back. The trace starts with a header line and gets one line per accepted
 * frame; ending it adds a `.sha256` file beside it. An `Error` converts to true when something
 * failed, so `EXPECT_FALSE` on a call means it succeeded.
 */
#include "capture/recorder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "platform/path_text.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace ardvale::capture {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;

// Forty lower-case hex digits, the shape of commit the recorder accepts; the refusal test varies
// its length and letters.
const std::string kCommit(40, 'a');
// This instant is 2026-12-16T06:20:00Z, the `created_at` that the header test expects. The
// recording window is counted from it.
const SysTime kStart = SysTime{} + 1'797'402'000s;

// Returns only lines that end in a newline: "a\nb" gives just "a". A trace cut off in the middle
// of its last line therefore shows up as a missing line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

TEST(Recorder, RefusesUnpinnedCommitsAndExistingFiles) {
  TempDir dir;
  // One digit short, one too long, an upper-case digit and a letter outside hex: each breaks the
  // rule in a different way.
  for (std::string commit : {std::string(39, 'a'), std::string(41, 'a'), "A" + std::string(39, 'a'),
                             std::string(39, 'a') + "g"}) {
    auto r = Recorder::NewRecorder(dir.file("t.jsonl"), commit, kStart);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "recording requires a pinned full decoder reference commit SHA");
    // The commit has to be checked before the file is created, or a refused recording would leave
    // an empty trace behind.
    EXPECT_FALSE(std::filesystem::exists(platform::pathFromUtf8(dir.file("t.jsonl"))));
  }
  // The temporary stream is destroyed at the end of this statement, so the text is on disk before
  // the recorder tries the same path.
  std::ofstream(platform::pathFromUtf8(dir.file("taken"))) << "keep me";
  auto taken = Recorder::NewRecorder(dir.file("taken"), kCommit, kStart);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().starts_with("open " + dir.file("taken") + ": "))
      << taken.error().message();
  EXPECT_EQ(readFile(dir.file("taken")), "keep me");
}

TEST(Recorder, WritesHeaderFramesAndSideFile) {
  test::scopedTimeZone utc("UTC0");
  TempDir dir;
  std::string path = dir.file("trace.jsonl");
  auto rec = Recorder::NewRecorder(path, kCommit, kStart);
  ASSERT_TRUE(rec);
  // Where file modes exist, the trace must be readable and writable by its owner and by nobody
  // else, because it holds raw traffic.
  if (test::filesHaveModes()) {
    EXPECT_EQ(std::filesystem::status(platform::pathFromUtf8(path)).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  std::vector<std::uint8_t> payload{0x00, 0xff};
  // The window includes its end: a frame at exactly 60 s is kept, and one a nanosecond later is
  // dropped without an error. With the header that makes the three lines counted below.
  EXPECT_FALSE((*rec)->WriteFrame(kStart + 1500ms, "inbound", "udp", payload));
  EXPECT_FALSE((*rec)->WriteFrame(kStart + 60s, "outbound", "tcp", payload));  // still inside
  EXPECT_FALSE((*rec)->WriteFrame(kStart + 60s + 1ns, "inbound", "udp", payload));  // dropped

  struct Bad {
    SysTime t;
    const char* direction;
    const char* transport;
    std::vector<std::uint8_t> payload;
    const char* want;
  };
  // Each row breaks one rule. A default `SysTime` counts as a missing timestamp, and direction and
  // transport are compared with case. The line count after `Close` also shows that no refused
  // frame was written.
  const Bad bad[] = {
      {SysTime{}, "inbound", "udp", payload, "frame needs timestamp and inbound/outbound direction"},
      {kStart, "Inbound", "udp", payload, "frame needs timestamp and inbound/outbound direction"},
      {kStart, "inbound", "UDP", payload, "frame needs a non-empty UDP or TCP payload"},
      {kStart, "inbound", "udp", {}, "frame needs a non-empty UDP or TCP payload"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ((*rec)->WriteFrame(b.t, b.direction, b.transport, b.payload).message(), b.want);
  }

  EXPECT_FALSE((*rec)->Close());
  std::string content = readFile(path);
  auto ls = lines(content);
  ASSERT_EQ(ls.size(), 3u);
  EXPECT_EQ(ls[0],
            "{\"format\":\"ardvale-owner-recording-v1\",\"created_at\":\"2026-12-16T06:20:00Z\","
            "\"decoder_reference_sha\":\"" + kCommit +
            "\",\"warning\":\"PRIVATE RAW CAPTURE \xE2\x80\x94 may contain account or character "
            "identifiers; never commit\"}");
  // The payload is base64, so the bytes 00 ff become "AP8=". The 1500 ms offset prints as "01.5",
  // without trailing zeros.
  EXPECT_EQ(ls[1],
            R"({"captured_at":"2026-12-16T06:20:01.5Z","direction":"inbound","transport":"udp","payload":"AP8="})");
  EXPECT_EQ(nlohmann::json::parse(ls[2])["transport"], "tcp");

  // The side file holds the hash of the whole trace, header included, then two spaces and the file
  // name without its directory.
  std::vector<std::uint8_t> bytes(content.begin(), content.end());
  EXPECT_EQ(readFile(path + ".sha256"), crypto::sha256Hex(bytes) + "  trace.jsonl\n");
  // After `Close` a frame is an error, unlike after `EndWindow`, where it is silently dropped. A
  // second `Close` does nothing and reports no error.
  EXPECT_EQ((*rec)->WriteFrame(kStart, "inbound", "udp", payload).message(), "recording is closed");
  EXPECT_FALSE((*rec)->Close());
}

// Closed at the end of its window while capture goes on: the trace is
// complete then, and the frames that still arrive are dropped, not an error
// that would end capture.
TEST(Recorder, EndOfWindowCompletesTheTraceWhileCaptureGoesOn) {
  TempDir dir;
  std::string path = dir.file("trace.jsonl");
  auto rec = Recorder::NewRecorder(path, kCommit, kStart);
  ASSERT_TRUE(rec);
  std::vector<std::uint8_t> payload{0x01};
  EXPECT_FALSE((*rec)->WriteFrame(kStart + 1s, "inbound", "udp", payload));
  // The side file must be there as soon as this returns, since the checks below read it before
  // `Close` is called.
  EXPECT_FALSE((*rec)->EndWindow());
  const std::string content = readFile(path);
  EXPECT_EQ(lines(content).size(), 2u);
  std::vector<std::uint8_t> bytes(content.begin(), content.end());
  EXPECT_EQ(readFile(path + ".sha256"), crypto::sha256Hex(bytes) + "  trace.jsonl\n");
  // Two seconds is well within the 60 s window, so this frame is dropped because the window was
  // ended, not because of its timestamp.
  EXPECT_FALSE((*rec)->WriteFrame(kStart + 2s, "inbound", "udp", payload));
  EXPECT_EQ(readFile(path), content);
  EXPECT_FALSE((*rec)->Close());
}

// The side file goes beside a path the user chose: whatever is already there
// (a file, a link to one, a dangling link) is left alone, whether it was
// there before the recording started or appeared while it ran.
TEST(Recorder, NeverReplacesOrFollowsWhatIsAtTheSideFilesPath) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const std::string& side, const std::string& target)> make;
  };
  const Case cases[] = {
      {"a file", [](const std::string& side,
                    const std::string&) { std::ofstream(platform::pathFromUtf8(side)) << "keep"; }},
      {"a link to a file",
       [](const std::string& side, const std::string& target) {
         std::ofstream(platform::pathFromUtf8(target)) << "keep";
         fs::create_symlink(platform::pathFromUtf8(target), platform::pathFromUtf8(side));
       }},
      {"a dangling link",
       [](const std::string& side, const std::string& target) {
         // The target is never created here. A recorder that followed the link would create it,
         // and the directory snapshot would show a new "elsewhere".
         fs::create_symlink(platform::pathFromUtf8(target), platform::pathFromUtf8(side));
       }},
  };
  // Links where this build's C++ library can make them (the Windows build's
  // cannot), a plain file everywhere.
  const bool links = [] {
    TempDir probe;
    std::error_code ec;
    // The `error_code` overload reports failure instead of throwing, so a platform without links
    // just skips those cases.
    fs::create_symlink(probe.path() / "target", probe.path() / "link", ec);
    return !ec;
  }();
  for (const auto& c : cases) {
    if (!links && std::string(c.name) != "a file") continue;
    for (bool beforeStart : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (beforeStart ? ", before the start" : ", while running"));
      TempDir dir;
      const std::string path = dir.file("trace.jsonl");
      const std::string side = path + ".sha256";
      const std::string target = dir.file("elsewhere");
      // Maps each name in the directory to its content, or to "-> target" for a link. Links are
      // not followed, so a link replaced by a file with the same content still counts as a change.
      auto contents = [&] {
        std::map<std::string, std::string> all;
        for (const auto& e : fs::directory_iterator(dir.path())) {
          const auto name = platform::utf8FromPath(e.path().filename());
          all[name] = e.is_symlink() ? "-> " + platform::utf8FromPath(fs::read_symlink(e.path()))
                                     : readFile(platform::utf8FromPath(e.path()));
        }
        return all;
      };

      if (beforeStart) {
        c.make(side, target);
        const auto before = contents();
        // The side path is checked when recording starts, so the user learns of the conflict
        // before capturing anything.
        auto rec = Recorder::NewRecorder(path, kCommit, kStart);
        ASSERT_FALSE(rec);
        EXPECT_TRUE(rec.error().message().starts_with("open " + side + ": "))
            << rec.error().message();
        EXPECT_EQ(contents(), before);  // no trace either
        continue;
      }
      auto rec = Recorder::NewRecorder(path, kCommit, kStart);
      ASSERT_TRUE(rec);
      c.make(side, target);
      // This snapshot includes the running trace. `Close` must report the conflict and still leave
      // both the trace and the foreign side file as they were.
      const auto before = contents();
      const Error closed = (*rec)->Close();
      EXPECT_TRUE(closed.message().starts_with("open " + side + ": ")) << closed.message();
      EXPECT_EQ(contents(), before);
    }
  }
}

TEST(Recorder, SizeCapRefusesTheLineThatWouldPassIt) {
  TempDir dir;
  std::string path = dir.file("big.jsonl");
  auto rec = Recorder::NewRecorder(path, kCommit, kStart);
  ASSERT_TRUE(rec);
  // Base64 turns 3,000,000 bytes into 4,000,000 characters. Sixteen such lines take a little over
  // 64,000,000 of the 67,108,864 bytes allowed, so the seventeenth is refused with about 3 MB
  // left.
  std::vector<std::uint8_t> chunk(3'000'000, 0x42);
  Error err;
  std::uintmax_t before = 0;
  while (!err) {
    // Measured ahead of every attempt, so when the loop ends it is the size just before the
    // refused line.
    before = std::filesystem::file_size(platform::pathFromUtf8(path));
    err = (*rec)->WriteFrame(kStart, "inbound", "udp", chunk);
  }
  EXPECT_EQ(err.message(), "recording reached the 64 MiB safety cap");
  EXPECT_EQ(std::filesystem::file_size(platform::pathFromUtf8(path)),
            before);  // nothing of the refused line
  EXPECT_LE(before, std::uintmax_t{64} << 20);
  std::uintmax_t room = (std::uintmax_t{64} << 20) - before;
  ASSERT_GT(room, 200u) << "the chunk size leaves no room for a small frame";
  std::vector<std::uint8_t> small(8, 1);
  // Reaching the cap does not end the recording: a line that still fits is accepted after a larger
  // one was refused.
  EXPECT_FALSE((*rec)->WriteFrame(kStart, "inbound", "udp", small));
  EXPECT_FALSE((*rec)->Close());
  // Parsing the last line proves that the refused frame left no partial text in front of the small
  // one.
  std::string content = readFile(path);
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(nlohmann::json::parse(lines(content).back())["payload"], "AQEBAQEBAQE=");
}

}  // namespace
}  // namespace ardvale::capture
