// ardvale-companion: the desktop program. Reads its switches before any
// display is touched, builds the companion service, then runs the window
// that shows the page, with the tray icon beside it.
#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "capture/backend.h"
#include "core/app_state.h"
#include "core/companion_service.h"
#include "core/developer_mode.h"
#include "shell/bridge.h"
#include "shell/main_loop.h"
#include "shell/switches.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace {

using namespace ardvale;

void logLine(const std::string& text) {
  std::cerr << timefmt::localText(std::chrono::system_clock::now()) << " " << text << std::endl;
}

// Everything the window's callbacks share for the life of the process.
struct program {
  shell::pageBridge bridge;
  std::unique_ptr<core::CompanionService> service;
  std::unique_ptr<shell::appWindow> window;
  // Set once the window has started; read from any thread.
  std::atomic<shell::appWindow*> context = nullptr;
  std::unique_ptr<shell::trayIcon> tray;
  std::atomic<bool> quitting = false;
};

Result<std::string> pick(program& p, shell::saveDialog dialog) {
  shell::appWindow* window = p.context.load();
  if (!window) return fail(Error::New("the window has not started"));
  return window->pickSavePath(dialog);
}

void started(program& p) {
  p.context.store(p.window.get());
  p.service->StartBackground();
  auto tray = shell::trayIcon::start([&p] { p.window->show(); },
                                     [&p] {
                                       p.quitting.exchange(true);
                                       p.window->quit();
                                     });
  if (tray) {
    p.tray = std::move(*tray);
  } else {
    logLine("notification-area integration unavailable: " + tray.error().message());
  }
}

bool vetoClose(program& p) {
  if (p.quitting.load()) return false;
  if (!p.service->CloseToTray()) return false;
  p.window->hide();
  return true;
}

void shutdown(program& p) {
  if (p.tray) p.tray->close();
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
  auto service =
      core::NewCompanionService([&prog](std::string_view event, const core::AppState& state) {
        // Dropped until the window has started; the page asks for the whole
        // state when it loads.
        if (prog.context.load()) prog.bridge.emit(event, core::toJson(state));
      });
  if (!service) {
    logLine("ardvale-companion: " + service.error().message());
    return 1;
  }
  prog.service = std::move(*service);
  prog.bridge.setService(prog.service.get());
  prog.service->SetURLOpener([&prog](const std::string& url) {
    if (shell::appWindow* window = prog.context.load()) window->openURL(url);
    return Error();
  });
  prog.service->SetFilePickers(
      [&prog] {
        return pick(prog, {"Export Ardvale diagnostics", "ardvale-diagnostics.json",
                           "JSON diagnostics", "*.json"});
      },
      [&prog] {
        return pick(prog, {"Record private protocol trace", "ardvale-protocol-trace.jsonl",
                           "Protocol trace", "*.jsonl"});
      });

  prog.window =
      std::make_unique<shell::appWindow>(prog.bridge, switches->automation,
                                         shell::windowCallbacks{
                                             .started = [&prog] { started(prog); },
                                             .vetoClose = [&prog] { return vetoClose(prog); },
                                             .shutdown = [&prog] { shutdown(prog); },
                                             .secondLaunch = [&prog] { prog.window->show(); },
                                         });
  const Error err = prog.window->run();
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
