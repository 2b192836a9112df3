// ardvale-companion: the desktop program. Reads its switches, learns whether
// another launch already runs before anything else is built, builds the
// companion service, puts its icon in the notification area and shows its
// window, which is a program of its own (window_host.h). Needs GLib and GIO
// only: no toolkit is loaded while the window is closed.
#include <gio/gio.h>
#include <glib-unix.h>
#include <malloc.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/backend.h"
#include "core/app_state.h"
#include "core/companion_service.h"
#include "core/developer_mode.h"
#include "platform/config_dir.h"
#include "platform/instance_lock.h"
#include "platform/path_text.h"
#include "shell/common/log.h"
#include "shell/common/switches.h"
#include "shell/linux_companion/launch_token.h"
#include "shell/linux_companion/main_loop.h"
#include "shell/linux_companion/tray.h"
#include "shell/linux_companion/window_host.h"

namespace {

using namespace ardvale;
using shell::logLine;

// The program's single-instance id, "e34cfd7d-a28f-4c42-ae72-8b8713d65ef2",
// as a D-Bus name element (no hyphens) under the program's own prefix.
constexpr const char* kApplicationId = "com.ardvale.Companion.e34cfd7d_a28f_4c42_ae72_8b8713d65ef2";
constexpr const char* kAlreadyRunning =
    "ardvale-companion: already running; its window was asked to come forward";

// Everything the program's callbacks share for the life of the process.
struct program {
  GApplication* app = nullptr;
  // The single-instance lock; released last, once all is done.
  std::unique_ptr<platform::instanceLock> instance;
  std::unique_ptr<core::CompanionService> service;
  std::unique_ptr<shell::windowHost> window;
  std::atomic<shell::windowHost*> host = nullptr;  // set once the window may be shown
  std::unique_ptr<shell::trayIcon> tray;           // main loop only
  std::optional<bool> trayShown;      // whether a host shows the icon, once known; main loop only
  GCancellable* trayCheck = nullptr;  // the icon's start, while on its way
  // Starts the service's background work (capture lists the adapters) away
  // from the main loop; joined before the service shuts down.
  std::thread background;
  std::string launchToken;  // this launch's activation token, for the first window
  bool started = false;
  bool quitting = false;
  int exitStatus = 0;                // 1 when the window could never be shown
  std::vector<guint> signalWatches;  // main loop only

  ~program() {
    if (trayCheck) g_object_unref(trayCheck);
    if (app) g_object_unref(app);
  }
};

// Ends the program in order: the window first, then the main loop.
void quit(program& p) {
  if (p.quitting) return;
  p.quitting = true;
  p.window->quit([&p] { g_application_release(p.app); });
}

// The session ending (SIGTERM at log-out, SIGHUP, or Ctrl-C in a terminal)
// ends the program in order, as the tray's Quit does.
gboolean onEndSignal(gpointer data) {
  auto& p = *static_cast<program*>(data);
  logLine("ending: asked to by signal");
  quit(p);
  return G_SOURCE_CONTINUE;
}

// The user closed the window: it stays closed with the icon to bring it
// back, or the program ends (close to tray off, or no icon shown to come
// back by: a watcher without a host shows none).
void windowClosed(program& p) {
  if (p.quitting) return;
  if (p.service->CloseToTray() && p.trayShown == true) return;
  quit(p);
}

void start(program& p) {
  p.started = true;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    p.signalWatches.push_back(g_unix_signal_add(number, onEndSignal, &p));
  }
  p.background = std::thread([&p] { p.service->StartBackground(); });
  p.trayCheck = g_cancellable_new();
  shell::trayIcon::start(
      g_application_get_dbus_connection(p.app), p.trayCheck,
      [&p](const std::string& token) { p.window->show(token); }, [&p] { quit(p); },
      // A panel may start after the program, or leave before it: close to
      // tray, and the settings page's word on it, follow the icon.
      [&p](bool shown, const std::string& why) {
        const bool first = !p.trayShown;
        p.trayShown = shown;
        if (shown) {
          logLine("notification-area icon added");
        } else if (first) {
          logLine("notification-area integration unavailable: " + why);
        } else {
          logLine("notification-area icon no longer shown: " + why);
        }
        p.service->SetTrayAvailable(shown);
      },
      [&p](Result<std::unique_ptr<shell::trayIcon>> tray) {
        if (tray) {
          p.tray = std::move(*tray);
          return;
        }
        logLine("notification-area integration unavailable: " + tray.error().message());
        p.service->SetTrayAvailable(false);
      });
  p.window->show(std::exchange(p.launchToken, {}));
}

void onActivate(GApplication*, gpointer data) {
  auto& p = *static_cast<program*>(data);
  if (!p.started) {
    start(p);
    return;
  }
  // A second launch of the program, with its launcher's token.
  p.window->show(shell::takeLaunchToken(p.app));
}

void shutdown(program& p) {
  for (guint watch : p.signalWatches) g_source_remove(watch);
  p.signalWatches.clear();
  // The program already ends in order: a later ending signal (the session
  // manager's, or the one GDBus raises when the session bus goes meanwhile)
  // must not cut that short, as the default action of the last watch's
  // removal would.
  for (int number : {SIGTERM, SIGINT, SIGHUP}) std::signal(number, SIG_IGN);
  if (p.trayCheck) g_cancellable_cancel(p.trayCheck);
  if (p.tray) p.tray->close();
  if (p.instance) p.instance->stopListening();
  // Capture must not start after the service has stopped it.
  if (p.background.joinable()) p.background.join();
  // The service first: it ends the requests that page calls wait on, so the
  // calls still running return at once rather than at their time-outs.
  // Their replies wait in the main loop's queue, run below.
  p.service->Shutdown();
  p.window->stop();
}

// Started from the menu or at sign-in, standard error is seen by no one: the
// window program shows why in a dialog.
void showStartupError(const std::string& text) {
  auto program = shell::windowProgramPath();
  if (!program) return;
  const std::string argument = "--startup-error=" + text;
  const char* argv[] = {program->c_str(), argument.c_str(), nullptr};
  GError* gerr = nullptr;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_CHILD_INHERITS_STDIN,
                    nullptr, nullptr, nullptr, nullptr, nullptr, &gerr)) {
    logLine(std::string("cannot show why: ") + gerr->message);
    g_error_free(gerr);
  }
}

// One program per user, whatever the session bus does: a lock in the
// configuration folder, beside the queue that two programs must never share.
// The exit status when this launch ends here: 0 when another copy holds the
// lock (it has been asked to show its window), 1 when the lock cannot be
// taken, since a launch that cannot be sure it is alone must not capture, or
// when `ardvale-cli run` holds it, which has no window to show.
std::optional<int> claimInstance(program& p) {
  auto folder = platform::instanceFolder();
  auto lock = folder ? platform::instanceLock::take(*folder, platform::lockHolder::desktop)
                     : Result<std::unique_ptr<platform::instanceLock>>(fail(folder.error()));
  if (!lock) {
    const std::string text =
        "could not check that Ardvale Companion is not already running, so it does not start: " +
        lock.error().message();
    logLine("ardvale-companion: " + text);
    showStartupError(text);
    return 1;
  }
  if (!*lock && platform::whoHolds(*folder) == platform::lockHolder::cli) {
    const std::string text =
        "the command-line companion (ardvale-cli run) is capturing for this user, so Ardvale "
        "Companion does not start; quit it first";
    logLine("ardvale-companion: " + text);
    showStartupError(text);
    return 1;
  }
  if (!*lock) {
    if (Error err = platform::askToShow(*folder)) {
      logLine("ardvale-companion: already running; its window could not be asked to show: " +
              err.message());
    } else {
      logLine(kAlreadyRunning);
    }
    return 0;
  }
  p.instance = std::move(*lock);
  // A launch without a session bus, or on another one, asks here.
  Error err = p.instance->listen([&p] {
    shell::onMainLoop([&p] {
      if (p.started) p.window->show();
    });
  });
  if (err) logLine("launches without the session bus cannot show this window: " + err.message());
  return std::nullopt;
}

// $XDG_STATE_HOME/ardvale/companion.log, else under ~/.local/state: where the
// XDG rules keep what a program keeps between its runs that is neither
// configuration nor data, as logs are.
Result<std::filesystem::path> logFilePath() {
  std::filesystem::path state;
  // A relative $XDG_STATE_HOME is invalid and ignored, as the rules say.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/') {
    state = xdg;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    state = std::filesystem::path(home) / ".local" / "state";
  } else {
    return fail(Error::New("$XDG_STATE_HOME and $HOME are not defined"));
  }
  return state / platform::kAppFolderName / "companion.log";
}

// Started from the desktop's menu or at sign-in, standard error goes to the
// session's journal at best: the lines go to a file as well, which support
// can ask for. Opened before this launch knows whether it is the only one, so
// it only appends until it does. Returns the file's path, empty for none.
std::string openLogFile() {
  auto path = logFilePath();
  auto file = path ? shell::rotatingLogFile::open(*path, shell::kLogFileLimit,
                                                  shell::logRotation::appendsOnly)
                   : Result<std::unique_ptr<shell::rotatingLogFile>>(fail(path.error()));
  std::string logPath;
  if (file) {
    logPath = platform::utf8FromPath((*file)->path());
    shell::logToFile(std::move(*file));
  } else {
    logLine("no log file: " + file.error().message());
  }
  logLine(shell::startLine("ardvale-companion"));
  return logPath;
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives threads that allocate at the same moment arenas of their own
  // and never gives an arena back. Each new capture session briefly runs
  // beside the one it replaces, so over a long run the program's own
  // memory crept up by an arena's leftovers at a time. Its threads allocate
  // little, so two arenas are plenty.
  mallopt(M_ARENA_MAX, 2);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto switches = shell::parseSwitches(args);
  if (!switches) {
    std::cerr << switches.error().message() << "\n" << shell::kUsage;
    return 2;
  }
  if (switches->help) {
    std::cerr << shell::kUsage;
    return 0;
  }
  core::setDeveloperMode(switches->developer);
  if (!switches->replay.empty()) {
    auto options = capture::processCaptureOptions();
    options.ReplayPath = switches->replay;
    capture::setProcessCaptureOptions(options);
  }

  // First, so that a second launch's refusal is kept too.
  const std::string logPath = openLogFile();
  auto p = std::make_unique<program>();
  program& prog = *p;

  // A second launch hands over before it loads or builds anything: it must
  // never capture, nor touch the queue folder the first one delivers from.
  // The session bus finds a first launch on the same bus; the lock finds any
  // other (without a bus, or on another one), and a bus that fails in any way
  // leaves the lock to decide.
  prog.app = shell::newLaunchTokenApplication(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  GError* gerr = nullptr;
  if (!g_application_register(prog.app, nullptr, &gerr)) {
    logLine(std::string("cannot register on the session bus: ") + gerr->message);
    g_clear_error(&gerr);
    g_application_set_flags(prog.app, G_APPLICATION_NON_UNIQUE);
    if (!g_application_register(prog.app, nullptr, &gerr)) {
      logLine(std::string("ardvale-companion: cannot start the application: ") + gerr->message);
      g_error_free(gerr);
      return 1;
    }
  } else if (g_application_get_is_remote(prog.app)) {
    g_application_activate(prog.app);
    // The request is only queued; it must leave before this process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(prog.app)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    logLine(kAlreadyRunning);
    return 0;
  }
  if (auto status = claimInstance(prog)) return *status;
  // The only program now: later launches only append to the file.
  shell::startRotatingLogFile();
  // This launch's own token, for the first window; taken from the
  // environment so that no later window program inherits it.
  prog.launchToken = shell::launchTokenFromEnvironment();

  auto windowProgram = shell::windowProgramPath();
  if (!windowProgram) {
    logLine("ardvale-companion: " + windowProgram.error().message());
    return 1;
  }
  auto service =
      core::NewCompanionService([&prog](std::string_view event, const core::AppState& state) {
        // Dropped until the window may be shown, and while it is closed:
        // the page asks for the whole state when it loads.
        if (shell::windowHost* host = prog.host.load()) {
          host->followTheme(state.Preferences.Theme);
          host->emit(event, core::toJson(state));
        }
      });
  if (!service) {
    const std::string text = service.error().message();
    logLine("ardvale-companion: " + text);
    showStartupError(text);
    return 1;
  }
  prog.service = std::move(*service);
  prog.service->SetLogFile(logPath);
  prog.service->SetSupportLog(logLine);
  shell::windowHost::listeners tell;
  tell.closedByUser = [&prog] { windowClosed(prog); };
  tell.neverShown = [&prog](const std::string& why) {
    logLine("ardvale-companion: the window cannot be shown: " + why);
    prog.exitStatus = 1;
    quit(prog);
  };
  // Signed out: with no icon to bring a window back (and no session bus to
  // end with), nobody could see or quit the program any more.
  tell.displayGone = [&prog] {
    if (prog.trayShown == true) return;
    logLine("the session has ended; ardvale-companion ends");
    quit(prog);
  };
  // Said where the user looks while the window is away: the icon's tooltip.
  tell.trouble = [&prog](const std::string& why) {
    if (prog.tray) prog.tray->setTrouble(why);
  };
  prog.window = std::make_unique<shell::windowHost>(*windowProgram, switches->automation,
                                                    *prog.service, std::move(tell));
  prog.host.store(prog.window.get());
  prog.service->SetURLOpener([](const std::string& url) {
    // The user's default browser; its failure to start is not reported.
    shell::onMainLoop([url] { g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr); });
    return Error();
  });
  prog.service->SetFilePickers(
      [&prog] { return prog.window->pickSavePath(shell::kDiagnosticsDialog); },
      [&prog] { return prog.window->pickSavePath(shell::kTraceDialog); });

  g_signal_connect(prog.app, "activate", G_CALLBACK(onActivate), &prog);
  g_signal_connect(prog.app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer data) {
                     shutdown(*static_cast<program*>(data));
                   }),
                   &prog);
  // No window keeps the application running: it runs until quit releases it.
  g_application_hold(prog.app);
  const int status = g_application_run(prog.app, 0, nullptr);
  if (prog.background.joinable()) prog.background.join();
  // Replies posted by calls that finished as the program ended are answered
  // (and dropped, with no window) on the main thread before the service goes.
  shell::runQueuedJobs();
  logLine("ardvale-companion ended");
  return status == 0 ? prog.exitStatus : 1;
}
