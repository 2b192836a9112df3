/*
 * Runs the companion on a console: it takes the run lock, loads the configuration, starts a status
 * session and then loops on key presses and stop requests. A replay also polls the session until
 * its file is done, then watches the queue folder until nothing more can be delivered or the drain
 * time is over. The configuration is shared with the session's save callback and the heartbeat
 * thread through currentConfig, and the session pointer is guarded by a mutex because logging out
 * replaces the session. Locals are declared so that the lock outlives the console input, which
 * outlives the session.
 */
#include "cli/run_command.h"

#include <charconv>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>

#include "build_settings.h"
#include "capture/backend.h"
#include "cli/console.h"
#include "cli/run_lock.h"
#include "config/config.h"
#include "core/heartbeat_loop.h"
#include "core/status_session.h"
#include "delivery/queue_file.h"
#include "platform/files.h"
#include "platform/path_text.h"

namespace ardvale::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Both bounds are allowed. The whole text must be digits with at most a leading minus: "80x" stops
// at the x and is refused, as are "+80", an empty text and a number too large for int.
Result<int> parseNumber(const std::string& flag, const std::string& text, int low, int high) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return fail(Error::New(flag + " wants a whole number from " + std::to_string(low) + " to " +
                           std::to_string(high)));
  }
  return value;
}

// The program's configuration as it is now; region saves of a session change
// only its region.
class currentConfig {
 public:
  explicit currentConfig(config::Config cfg) : cfg_(std::move(cfg)) {}

  // Returns a copy, so the caller can go on using it without the lock while another thread changes
  // the original.
  config::Config get() const {
    std::lock_guard lock(mu_);
    return cfg_;
  }
  // Takes saveMu_ before mu_, as forgetToken does; the opposite order in one of them could
  // deadlock. mu_ is released before the file is written, so get() does not wait for the disk.
  Error saveRegion(const std::string& region) {
    std::lock_guard order(saveMu_);
    config::Config copy;
    {
      std::lock_guard lock(mu_);
      cfg_.Region = region;
      copy = cfg_;
    }
    return copy.Save(config::fieldRegion);
  }
  // The token is gone from memory even when the save fails, so a session made afterwards starts
  // without it either way.
  Error forgetToken() {
    std::lock_guard order(saveMu_);
    config::Config copy;
    {
      std::lock_guard lock(mu_);
      cfg_.Token.clear();
      copy = cfg_;
    }
    return copy.Save(config::fieldToken);
  }

 private:
  // Held from taking a copy until it is written, so that saves from the
  // session's thread and the keys land in the order they were made.
  std::mutex saveMu_;
  mutable std::mutex mu_;
  config::Config cfg_;
};

// The total also counts files that cannot be read or parsed, so it can be above zero with nothing
// deliverable.
struct queueLeft {
  int total = 0;
  bool anyDeliverable = false;
};

// How many batches the queue folder still holds, and whether the session
// would let any of them go now. Files are read only until one would be: the
// folder may hold thousands while a backlog drains.
queueLeft countQueue(const std::filesystem::path& dir, core::statusSession& session) {
  queueLeft left;
  // A folder that cannot be opened, for instance because it does not exist yet, gives an empty
  // walk and so counts as an empty queue.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!delivery::isQueuedName(platform::utf8FromPath(entry.path().filename()))) continue;
    ++left.total;
    if (left.anyDeliverable) continue;
    auto text = platform::readFileLimited(entry.path(), delivery::kMaxQueueFolderBytes);
    // A damaged or oversized file stays in the total but does not make the replay wait for it.
    if (!text) continue;
    auto batch = delivery::parseQueuedBatch(*text);
    if (!batch) continue;
    // Asked for each batch's own region, since the session may let one region go and hold back
    // another.
    auto [cfg, ok] = session.deliveryConfig(batch->Region);
    left.anyDeliverable = ok && cfg.LoggedIn();
  }
  return left;
}

}  // namespace

Result<runArgs> parseRunArgs(const std::vector<std::string>& args) {
  runArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Steps the loop's index past the value it returns, so the next round starts at the following
    // flag.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return fail(Error::New(flag + " needs a value"));
      return args[++i];
    };
    if (flag == "--developer") {
      parsed.developer = true;
    } else if (flag == "--replay" || flag == "--device" || flag == "--port" ||
               flag == "--drain-timeout") {
      auto text = value();
      if (!text) return fail(text.error());
      if (flag == "--replay") {
        // An empty path would read as a live capture later on, so it is refused here.
        if (text->empty()) return fail(Error::New("--replay needs a file"));
        parsed.replay = *text;
      } else if (flag == "--device") {
        parsed.device = *text;
      } else if (flag == "--port") {
        auto port = parseNumber(flag, *text, 1, 65535);
        if (!port) return fail(port.error());
        parsed.port = *port;
      } else {
        // With 0, the queue is still looked at once after the replay is done, and the run ends at
        // that look if a batch could still go.
        auto seconds = parseNumber(flag, *text, 0, 86400);
        if (!seconds) return fail(seconds.error());
        parsed.drainTimeoutSeconds = *seconds;
      }
    } else {
      return fail(Error::New("unknown argument " + flag));
    }
  }
  return parsed;
}

// The lock is the first local and so the last one destroyed: another program can take over the
// queue only after this run's session is gone.
int runCompanion(const runArgs& args, std::ostream& out, std::ostream& err) {
  // Before anything is loaded or captured: the queue is the holder's alone.
  auto lock = takeRunLock();
  if (!lock) {
    err << "ardvale-cli: could not check that Ardvale Companion is not already running, so "
           "nothing is captured: "
        << lock.error().message() << "\n";
    return 1;
  }
  if (!*lock) {
    err << "ardvale-cli: " << kAnotherCompanionRuns << "\n";
    return 1;
  }
  auto loaded = config::LoadConfig();
  if (!loaded) {
    err << "ardvale-cli: " << wrap("load configuration", loaded.error()).message() << "\n";
    return 1;
  }
  // Filled in before LoggedIn is asked, which needs an address as well as a token. The default
  // stays in memory, because the saves made here name the region or the token but not the base
  // URL.
  if (loaded->BaseURL.empty()) loaded->BaseURL = build::kServiceOrigin;
  currentConfig current(*loaded);
  if (!loaded->LoggedIn()) {
    err << "ardvale-cli: this computer is not linked to an account, so nothing is delivered; "
           "captured market batches wait in the queue and are dropped once they are 15 "
           "minutes old. Link it with `ardvale-cli link`\n";
  }

  capture::captureRuntimeOptions captureOptions;
  captureOptions.Device = args.device;
  captureOptions.Port = args.port;
  captureOptions.ReplayPath = args.replay;
  // Set before the first session starts capturing, and kept for a session that replaces it after a
  // log-out.
  capture::setProcessCaptureOptions(captureOptions);

  const bool replaying = !args.replay.empty();
  const bool terminal = outputIsTerminal();

  // Reads the configuration at each call, so the session made after a log-out has no token. The
  // save callback refers to current, which must therefore outlive every session.
  auto newSession = [&] {
    core::sessionOptions options;
    options.saveRegion = [&current](const std::string& region) {
      return current.saveRegion(region);
    };
    options.console = &out;
    options.clearScreen = terminal;
    auto session = core::newStatusSessionWithState(nullptr, current.get(), options);
    session->startCapture();
    session->render();
    return session;
  };

  // Created before the session, so that a stop request during start-up is kept for the first wait.
  // It is also destroyed after the session, so a closing console window waits for the session to
  // finish.
  consoleInput console;
  // The heartbeat thread reads the current session; swapping it holds this.
  std::mutex sessionMu;
  auto session = newSession();
  core::heartbeatHooks heartbeat;
  heartbeat.current = [&] {
    // Copied before sessionMu is taken, so the two locks are not held together here.
    const config::Config cfg = current.get();
    std::lock_guard lock(sessionMu);
    if (!session) return std::pair{cfg, std::string("ready")};
    return std::pair{cfg, core::phaseOf(session->status(), cfg.LoggedIn(), "first_run")};
  };
  core::heartbeatLoop heartbeats(heartbeat);
  if (args.developer) {
    auto path = config::configPath();
    err << "ardvale-cli: configuration " << (path ? *path : path.error().message()) << "; queue "
        << platform::utf8FromPath(session->queueDir()) << "; base URL " << current.get().BaseURL
        << "; port " << args.port << "\n";
  }
  // A capture that could not start ends a replay here. One that started and
  // already ended (a missing file fails at once) reports its error below.
  if (auto status = session->status();
      replaying && (status.Capture == core::capturePaused ||
                    status.Capture == core::captureUnavailable)) {
    err << "ardvale-cli: capture " << status.Capture << ": " << status.CaptureDetail << "\n";
    return 1;
  }

  // Needs both ends to be a terminal: with either one redirected, keys are not read and a live run
  // goes on until a stop request.
  if (terminal && inputIsTerminal()) console.readKeys();

  int exitCode = 0;
  // Empty until the replay has settled, so the time spent reading the capture file does not count
  // against the drain time.
  std::optional<Clock::time_point> drainDeadline;
  Clock::time_point nextQueueCheck{};
  // A live run waits for keys and signals only, so that an idle companion
  // sleeps; a replay also looks every so often whether its file is done.
  const int pollTimeoutMs = replaying ? 200 : -1;
  // A break inside the switch leaves just the switch, so the quit key clears this flag to end the
  // loop.
  for (bool running = true; running;) {
    const consoleInput::wake woke = console.wait(pollTimeoutMs);
    if (woke.kind == consoleInput::wake::Stop) break;
    if (woke.kind == consoleInput::wake::Key) {
      switch (woke.key) {
        case 'r':
          session->recheckAndStart();
          session->render();
          break;
        case 'c':
          session->confirmRegion();
          session->render();
          break;
        case 'l':
          // A failed save is reported, but the session is still replaced, since the token in
          // memory is already cleared.
          if (Error saveErr = current.forgetToken()) {
            err << "ardvale-cli: " << wrap("log out", saveErr).message() << "\n";
          }
          {
            // Held across the whole swap, so the heartbeat thread waits and then sees the new
            // session. The old one is stopped and destroyed first, which keeps two sessions from
            // working on one queue.
            std::lock_guard lock(sessionMu);
            session->stop();
            session.reset();
            session = newSession();
          }
          // The new session settles its own capture, so its drain time starts afresh.
          drainDeadline.reset();
          break;
        case 'q':
          running = false;
          break;
        default:
          break;
      }
    }
    if (!running || !replaying || session->settledCaptureRuns() == 0) continue;

    // The capture file is exhausted and every batch it held is queued.
    const auto now = Clock::now();
    // Entered once for each session, on the first pass after its capture has settled. A permission
    // error ends the run here, before any waiting for the queue.
    if (!drainDeadline) {
      auto status = session->status();
      if (status.ErrorKind == core::errorKindPermission) {
        err << "ardvale-cli: " << status.Error << "\n";
        exitCode = 1;
        break;
      }
      drainDeadline = now + std::chrono::seconds(args.drainTimeoutSeconds);
    }
    // Keeps key presses and the 200 ms polls from reading the folder each time: after a check at 0
    // ms, the passes at 200 and 400 are skipped and the one at 600 looks again.
    if (now < nextQueueCheck) continue;
    nextQueueCheck = now + std::chrono::milliseconds(500);
    const queueLeft left = countQueue(session->queueDir(), *session);
    // Tested before the deadline, so a queue that has just drained counts as done even when the
    // time is up. Batches that cannot go now, such as those of an unlinked computer, do not change
    // the exit status.
    if (!left.anyDeliverable) {
      if (left.total > 0) {
        err << "ardvale-cli: " << left.total << " batch(es) stay queued in "
            << platform::utf8FromPath(session->queueDir()) << "; none can be delivered now\n";
      }
      break;
    }
    if (now >= *drainDeadline) {
      err << "ardvale-cli: " << left.total << " batch(es) left in "
          << platform::utf8FromPath(session->queueDir()) << " after the drain time\n";
      exitCode = kExitBatchesLeft;
      break;
    }
  }
  // Stopped before the session is taken down, because the heartbeat's callback reads it.
  heartbeats.stop();
  session->stop();
  {
    std::lock_guard lock(sessionMu);
    session.reset();
  }
  if (terminal) out << "\n";
  return exitCode;
}

}  // namespace ardvale::cli
