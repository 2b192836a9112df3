// ardvale-companion: the desktop program. Reads its switches before any
// display is touched, learns whether another launch already runs before
// anything else is built, builds the companion service, then runs the window
// that shows the page, with the tray icon beside it.
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/backend.h"
#include "core/app_state.h"
#include "core/companion_service.h"
#include "core/developer_mode.h"
#include "shell/bridge.h"
#include "shell/instance_lock.h"
#include "shell/log.h"
#include "shell/main_loop.h"
#include "shell/switches.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace {

using namespace ardvale;
using shell::logLine;

constexpr const char* kAlreadyRunning =
    "ardvale-companion: already running; its window was asked to come forward";

// Everything the window's callbacks share for the life of the process.
struct program {
  // Single instance without a session bus; released last, once all is done.
  std::unique_ptr<shell::instanceLock> instance;
  shell::pageBridge bridge;
  std::unique_ptr<core::CompanionService> service;
  std::unique_ptr<shell::appWindow> window;
  // Set once the window has started; read from any thread.
  std::atomic<shell::appWindow*> context = nullptr;
  std::unique_ptr<shell::trayIcon> tray;  // main loop only
  GCancellable* trayCheck = nullptr;      // the pending question for a tray host
  // Starts the service's background work (capture lists the adapters) away
  // from the window's thread; joined before the service shuts down.
  std::thread background;
  std::atomic<bool> quitting = false;
  std::vector<guint> signalWatches;  // main loop only

  ~program() {
    if (trayCheck) g_object_unref(trayCheck);
  }
};

Result<std::string> pick(program& p, const shell::saveDialog& dialog) {
  shell::appWindow* window = p.context.load();
  if (!window) return fail(Error::New("the window has not started"));
  return window->pickSavePath(dialog);
}

// Without a session bus, one program per user through a lock file. False
// when another program holds it: this launch has then asked it to show its
// window and ends.
bool claimWithoutBus(program& p) {
  // Running unguarded beats not running at all.
  auto folder = shell::instanceFolder();
  if (!folder) {
    logLine("single instance unavailable: " + folder.error().message());
    return true;
  }
  auto lock = shell::instanceLock::take(*folder);
  if (!lock) {
    logLine("single instance unavailable: " + lock.error().message());
    return true;
  }
  if (!*lock) {
    if (Error err = shell::askToShow(*folder)) {
      logLine("ardvale-companion: already running; its window could not be asked to show: " +
              err.message());
    } else {
      logLine(kAlreadyRunning);
    }
    return false;
  }
  p.instance = std::move(*lock);
  Error err = p.instance->listen([&p] { shell::onMainLoop([&p] { p.window->show(); }); });
  if (err) logLine("later launches cannot show this window: " + err.message());
  return true;
}

// The session ending (SIGTERM at log-out, SIGHUP, or Ctrl-C in a terminal)
// ends the program in order, as the tray's Quit does.
gboolean onEndSignal(gpointer data) {
  auto& p = *static_cast<program*>(data);
  logLine("ending: asked to by signal");
  p.quitting.exchange(true);
  p.window->quit();
  return G_SOURCE_CONTINUE;
}

void started(program& p) {
  p.context.store(p.window.get());
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    p.signalWatches.push_back(g_unix_signal_add(number, onEndSignal, &p));
  }
  p.background = std::thread([&p] { p.service->StartBackground(); });
  p.trayCheck = g_cancellable_new();
  shell::trayIcon::start(
      p.window->sessionBus(), p.trayCheck, [&p] { p.window->show(); },
      [&p] {
        p.quitting.exchange(true);
        p.window->quit();
      },
      [&p](Result<std::unique_ptr<shell::trayIcon>> tray) {
        if (tray) {
          p.tray = std::move(*tray);
          return;
        }
        logLine("notification-area integration unavailable: " + tray.error().message());
        p.service->SetTrayAvailable(false);
      });
}

bool vetoClose(program& p) {
  if (p.quitting.load()) return false;
  if (!p.service->CloseToTray()) return false;
  // Hidden without an icon, the window could not be brought back from the
  // desktop: the close ends the program instead.
  if (!p.tray) return false;
  p.window->hide();
  return true;
}

void shutdown(program& p) {
  for (guint watch : p.signalWatches) g_source_remove(watch);
  p.signalWatches.clear();
  if (p.trayCheck) g_cancellable_cancel(p.trayCheck);
  if (p.tray) p.tray->close();
  if (p.instance) p.instance->stopListening();
  // Capture must not start after the service has stopped it.
  if (p.background.joinable()) p.background.join();
  p.service->Shutdown();
}

}  // namespace

int main(int argc, char** argv) {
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

  auto p = std::make_unique<program>();
  program& prog = *p;
  prog.window =
      std::make_unique<shell::appWindow>(prog.bridge, switches->automation,
                                         shell::windowCallbacks{
                                             .started = [&prog] { started(prog); },
                                             .vetoClose = [&prog] { return vetoClose(prog); },
                                             .shutdown = [&prog] { shutdown(prog); },
                                             .secondLaunch = [&prog] { prog.window->show(); },
                                         });

  // A second launch hands over before it loads or builds anything: it must
  // never capture, nor touch the queue folder the first one delivers from.
  auto role = prog.window->registerInstance();
  if (!role) {
    logLine("ardvale-companion: " + role.error().message());
    return 1;
  }
  if (*role == shell::launchRole::second) {
    prog.window->activateRunningInstance();
    logLine(kAlreadyRunning);
    return 0;
  }
  if (*role == shell::launchRole::primaryWithoutBus && !claimWithoutBus(prog)) return 0;

  auto service =
      core::NewCompanionService([&prog](std::string_view event, const core::AppState& state) {
        // Dropped until the window has started; the page asks for the whole
        // state when it loads.
        if (prog.context.load()) prog.bridge.emit(event, core::toJson(state));
      });
  if (!service) {
    // Started from the menu or at sign-in, standard error is seen by no one.
    const std::string text = service.error().message();
    logLine("ardvale-companion: " + text);
    shell::showStartupError(text);
    return 1;
  }
  prog.service = std::move(*service);
  prog.bridge.setService(prog.service.get());
  prog.service->SetURLOpener([&prog](const std::string& url) {
    if (shell::appWindow* window = prog.context.load()) window->openURL(url);
    return Error();
  });
  prog.service->SetFilePickers([&prog] { return pick(prog, shell::kDiagnosticsDialog); },
                               [&prog] { return pick(prog, shell::kTraceDialog); });

  const Error err = prog.window->run();
  if (prog.background.joinable()) prog.background.join();
  // Calls still running finish; the replies they post once the main loop has
  // ended wait in its queue and are answered and released here, on the main
  // thread, before the service goes. Stopping the workers first means no
  // call can still be posting a reply when the queue is emptied.
  prog.bridge.stop();
  shell::runQueuedJobs();
  if (err) {
    logLine("ardvale-companion: " + err.message());
    return 1;
  }
  return 0;
}
