#include "shell/linux_companion/window_host.h"

#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

#include "core/companion_service.h"
#include "core/page_operations.h"
#include "shell/common/log.h"
#include "shell/common/window_messages.h"
#include "shell/linux_companion/display_probe.h"
#include "shell/linux_companion/main_loop.h"

namespace ardvale::shell {

namespace {

namespace fs = std::filesystem;

constexpr const char* kWindowProgram = "ardvale-companion-window";
// A window program that ends again this soon after the last one is not a
// one-off: starting it again would only loop.
constexpr std::chrono::minutes kRestartWindow{1};
// How long a window asked to end may take before it is ended.
constexpr guint kQuitGraceSeconds = 5;
// How long a window program may take to say it is ready: GTK and the web
// engine start in a second or two, ten times that on a loaded machine.
constexpr guint kReadySeconds = 30;
// How long a window program that said it was closed may take to end.
constexpr guint kGoneSeconds = 5;
// How long a stuck window program is given between SIGTERM and SIGKILL.
constexpr guint kTermGraceSeconds = 2;
// A window program that sends this many messages the companion cannot read
// is broken (or hostile): it is ended, as one that crashed, rather than
// read for ever.
constexpr int kMaxUnreadable = 1000;

std::string exitText(GSubprocess* process) {
  if (g_subprocess_get_if_signaled(process)) {
    return "signal " + std::to_string(g_subprocess_get_term_sig(process));
  }
  return "status " + std::to_string(g_subprocess_get_exit_status(process));
}

}  // namespace

Result<fs::path> windowProgramPath() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::New("cannot find the running program: " + ec.message()));
  for (const fs::path& candidate :
       {self.parent_path() / kWindowProgram,
        self.parent_path().parent_path() / "lib" / "ardvale-companion" / kWindowProgram}) {
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return fail(Error::New(std::string("the window program ") + kWindowProgram +
                         " is missing beside " + self.string()));
}

// The host a window program's end is reported to, forgotten when the host
// goes first.
struct windowHost::exitWatch {
  windowHost* host;
};

// The page calls of one window program: a limit of their own, so that the
// calls of a window program that has ended hold none of the next one's
// slots, and whether it has ended, so that its calls still queued are not
// run for no one.
struct windowHost::windowCalls {
  callLimit limit;
  std::atomic<bool> gone = false;
};

windowHost::windowHost(fs::path program, bool automation, core::CompanionService& service,
                       listeners tell)
    : program_(std::move(program)),
      automation_(automation),
      service_(service),
      tell_(std::move(tell)),
      theme_(service.Snapshot().Preferences.Theme) {}

windowHost::~windowHost() {
  stop();
  if (watch_) watch_->host = nullptr;
  if (killTimer_) g_source_remove(killTimer_);
  clearTimers();
  if (process_) {
    g_subprocess_force_exit(process_);
    g_object_unref(process_);
  }
}

void windowHost::show(const std::string& token) {
  if (quitting_ || stopping_) return;
  if (process_) {
    // A window that has said it was closed is ending: the show is for the
    // next one, started once this one has gone.
    // One not ready yet may never be: the show waits for it to say so, and
    // goes to the next window if it is ended instead.
    if (!ready_ || closedByItsUser_ || !channel_ || !channel_->isOpen()) {
      showAgain_ = true;
      showToken_ = token;
      return;
    }
    channel_->send(commandMessage(windowCommand::show, token));
    return;
  }
  start(token);
}

void windowHost::start(const std::string& token) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    cannotOpen(std::string("no socket pair: ") + std::strerror(errno));
    return;
  }
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  // The window's end becomes its descriptor 3; no other descriptor is
  // inherited.
  g_subprocess_launcher_take_fd(launcher, fds[1], 3);
  // GTK takes the launch's activation token from these when it starts.
  if (!token.empty()) {
    g_subprocess_launcher_setenv(launcher, "XDG_ACTIVATION_TOKEN", token.c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "DESKTOP_STARTUP_ID", token.c_str(), TRUE);
  }
  const std::string protocol = "--protocol=" + std::to_string(kWindowProtocol);
  // The window paints its first frame before its page has asked for the
  // state: it needs the theme from the start.
  windowTheme_ = theme_;
  const std::string theme = "--theme=" + theme_;
  std::vector<const char*> argv{program_.c_str(), "--channel-fd=3", protocol.c_str(),
                                theme.c_str()};
  if (automation_) argv.push_back("--automation");
  argv.push_back(nullptr);
  GError* gerr = nullptr;
  process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &gerr);
  g_object_unref(launcher);  // closes the window's end here
  if (!process_) {
    const std::string why = gerr->message;
    g_error_free(gerr);
    ::close(fds[0]);
    cannotOpen(why);
    return;
  }
  const std::uint64_t generation = ++generation_;
  closedByItsUser_ = false;
  ready_ = false;
  otherVersion_ = false;
  ignored_ = std::make_unique<repeatedLine>("ignored messages from the window");
  unreadable_ = 0;
  calls_ = std::make_shared<windowCalls>();
  // One that never says it is ready would leave the companion capturing
  // with no window, and every later show waiting on it.
  readyTimer_ = g_timeout_add_seconds(
      kReadySeconds,
      +[](gpointer self) -> gboolean {
        auto* host = static_cast<windowHost*>(self);
        host->readyTimer_ = 0;
        host->endStuck("it did not say it was ready within " + std::to_string(kReadySeconds) +
                       " s");
        return G_SOURCE_REMOVE;
      },
      this);
  channel_ = std::make_unique<messageChannel>(
      fds[0], [this](std::string message) { onMessage(message); },
      [this, generation](const Error& why) {
        // A window that says what cannot be understood is ended; its exit
        // is handled as any other. A window that was closed or asked to end
        // may reset the stream as it goes: that is the end it announced.
        if (generation != generation_ || !process_) return;
        if (why && !closedByItsUser_ && !quitting_) {
          logLine("ending the window: " + why.message());
          g_subprocess_force_exit(process_);
        }
      });
  windowOpen_ = true;
  watch_ = new exitWatch{this};
  g_subprocess_wait_async(
      process_, nullptr,
      +[](GObject*, GAsyncResult*, gpointer data) {
        auto* watch = static_cast<exitWatch*>(data);
        windowHost* host = watch->host;
        delete watch;
        if (host) {
          host->watch_ = nullptr;
          host->onExited(exitText(host->process_));
        }
      },
      watch_);
}

void windowHost::onMessage(const std::string& text) {
  auto message = parseWindowMessage(text);
  if (!message) {
    // A refused call whose id can be read is answered, so that its caller
    // hears the refusal rather than waiting for ever.
    if (const auto refused = refusedCallOf(text); refused && channel_) {
      channel_->send(replyMessage(refused->id, refused->bridge, fail(message.error())));
      return;
    }
    ignored_->note("ignored a message from the window: " + message.error().message());
    if (++unreadable_ == kMaxUnreadable) {
      endStuck("it sent " + std::to_string(kMaxUnreadable) + " messages that could not be read");
    }
    return;
  }
  if (std::holds_alternative<windowClosed>(*message)) {
    closedByItsUser_ = true;
    // One that hangs as it ends would swallow every later show.
    if (goneTimer_ == 0) {
      goneTimer_ = g_timeout_add_seconds(
          kGoneSeconds,
          +[](gpointer self) -> gboolean {
            auto* host = static_cast<windowHost*>(self);
            host->goneTimer_ = 0;
            host->endStuck("it did not end within " + std::to_string(kGoneSeconds) +
                           " s of saying it was closed");
            return G_SOURCE_REMOVE;
          },
          this);
    }
  } else if (const auto* ready = std::get_if<windowReady>(&*message)) {
    if (ready->protocol != kWindowProtocol) {
      // It tells the user itself, and ends.
      otherVersion_ = true;
      logLine("the window program was updated while this program ran (its messages are version " +
              std::to_string(ready->protocol) + ", this program's " +
              std::to_string(kWindowProtocol) +
              "): quit Ardvale Companion and start it again to open its window; capturing and "
              "delivery go on");
      return;
    }
    if (readyTimer_) g_source_remove(readyTimer_);
    readyTimer_ = 0;
    ready_ = true;
    everReady_ = true;
    tell_.trouble("");
    if (std::exchange(showAgain_, false) && channel_) {
      channel_->send(commandMessage(windowCommand::show, std::exchange(showToken_, {})));
    }
  } else if (auto* answer = std::get_if<saveAnswer>(&*message)) {
    const auto found = saves_.find(answer->id);
    if (found == saves_.end()) return;
    found->second->set_value(std::move(answer->path));
    saves_.erase(found);
  } else if (auto* call = std::get_if<pageCall>(&*message)) {
    // A page that calls faster than the calls return is told so at once:
    // waiting calls and their replies would otherwise pile up without end.
    if (!calls_->limit.tryTake()) {
      if (channel_) {
        channel_->send(replyMessage(call->id, call->bridge, fail(Error::New(kTooManyCalls))));
      }
      return;
    }
    const std::uint64_t generation = generation_;
    const bool posted = workers_.post([this, generation, calls = calls_, call = std::move(*call)] {
      if (calls->gone) {
        calls->limit.release();
        return;
      }
      // The operation table checks the name, the arguments and their size.
      auto reply = replyMessage(call.id, call.bridge,
                                core::callPageOperation(service_, call.name, call.args));
      onMainLoop([this, generation, calls, reply = std::move(reply)] {
        calls->limit.release();
        // A reply for a window that has since ended is for no one.
        if (generation == generation_ && channel_) channel_->send(reply);
      });
    });
    if (!posted) calls_->limit.release();
  }
}

void windowHost::onExited(const std::string& why) {
  g_clear_object(&process_);
  channel_.reset();
  ignored_.reset();  // says how many more it held back
  calls_->gone = true;
  clearTimers();
  windowOpen_ = false;
  endSaves(Error::New("the window closed"));
  // What the window's messages took is given back while the companion waits
  // in the tray.
  malloc_trim(0);
  if (quitting_) {
    if (killTimer_) g_source_remove(killTimer_);
    killTimer_ = 0;
    if (auto done = std::move(quitDone_)) done();
    return;
  }
  if (std::exchange(showAgain_, false)) {
    start(std::exchange(showToken_, {}));
    return;
  }
  // Neither a crash nor a close: it showed why it cannot be the window.
  if (otherVersion_) return;
  if (!ready_ && !everReady_) {
    cannotOpen("the window program ended before it could show (" + why + ")");
    return;
  }
  // No window can open again in this session.
  if (!displayReachable(displayNamesFromEnvironment())) {
    logLine("the window program ended (" + why + ") and the session's display is gone");
    if (tell_.displayGone) tell_.displayGone();
    return;
  }
  if (closedByItsUser_) {
    tell_.closedByUser();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (lastDeath_ && now - *lastDeath_ < kRestartWindow) {
    logLine("the window ended again within a minute; it stays closed until shown again");
    tell_.trouble("The window closed because it kept failing (" + why + "). Click to try again.");
    return;
  }
  lastDeath_ = now;
  logLine("the window ended (" + why + "); starting it again");
  start();
}

void windowHost::endStuck(const std::string& why) {
  if (!process_ || termTimer_) return;
  logLine("ending the window program: " + why);
  g_subprocess_send_signal(process_, SIGTERM);
  termTimer_ = g_timeout_add_seconds(
      kTermGraceSeconds,
      +[](gpointer self) -> gboolean {
        auto* host = static_cast<windowHost*>(self);
        host->termTimer_ = 0;
        if (host->process_) g_subprocess_force_exit(host->process_);
        return G_SOURCE_REMOVE;
      },
      this);
}

void windowHost::clearTimers() {
  for (guint* timer : {&readyTimer_, &goneTimer_, &termTimer_}) {
    if (*timer) g_source_remove(*timer);
    *timer = 0;
  }
}

void windowHost::cannotOpen(const std::string& why) {
  logLine("cannot open the window: " + why);
  // A program that has never shown its window would run unseen, with nothing
  // to show or quit it by.
  if (!everReady_ && !quitting_) tell_.neverShown(why);
}

void windowHost::quit(std::function<void()> done) {
  quitting_ = true;
  if (!process_) {
    done();
    return;
  }
  quitDone_ = std::move(done);
  if (channel_) channel_->send(commandMessage(windowCommand::quit));
  killTimer_ = g_timeout_add_seconds(
      kQuitGraceSeconds,
      +[](gpointer self) -> gboolean {
        auto* host = static_cast<windowHost*>(self);
        host->killTimer_ = 0;
        logLine("the window did not end when asked; ending it");
        if (host->process_) g_subprocess_force_exit(host->process_);
        return G_SOURCE_REMOVE;
      },
      this);
}

void windowHost::emit(std::string_view event, std::string json) {
  if (!windowOpen_) return;
  onMainLoop([this, message = eventMessage(event, json)] {
    if (channel_) channel_->send(message);
  });
}

void windowHost::followTheme(std::string theme) {
  onMainLoop([this, theme = std::move(theme)] {
    theme_ = theme;
    if (!channel_ || theme == windowTheme_) return;
    windowTheme_ = theme;
    channel_->send(themeMessage(theme));
  });
}

Result<std::string> windowHost::pickSavePath(const saveDialog& dialog) {
  auto asked = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = asked->get_future();
  onMainLoop([this, dialog, asked] {
    if (!channel_ || quitting_ || stopping_) {
      asked->set_value(fail(Error::New("the window is not open")));
      return;
    }
    const std::uint64_t id = ++lastSaveId_;
    saves_.emplace(id, asked);
    channel_->send(saveRequestMessage({id, dialog}));
  });
  // The main loop may end before it gets to the dialog.
  using namespace std::chrono_literals;
  while (answer.wait_for(200ms) == std::future_status::timeout) {
    if (stopping_) return fail(Error::New("the window closed"));
  }
  return answer.get();
}

void windowHost::endSaves(const Error& why) {
  for (auto& [id, asked] : saves_) asked->set_value(fail(why));
  saves_.clear();
}

void windowHost::stop() {
  stopping_ = true;
  workers_.stop();
}

}  // namespace ardvale::shell
