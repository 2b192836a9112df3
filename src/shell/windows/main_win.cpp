// ardvale-companion.exe: the desktop program on Windows. Reads its switches,
// learns whether another launch already runs before anything else is built,
// builds the companion service, then runs the window that shows the page,
// with the notification-area icon beside it.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/backend.h"
#include "core/app_state.h"
#include "core/companion_service.h"
#include "core/developer_mode.h"
#include "core/page_operations.h"
#include "platform/path_text.h"
#include "platform/single_instance_win.h"
#include "platform/windows_helpers_win.h"
#include "shell/common/call_limit.h"
#include "shell/common/call_workers.h"
#include "shell/common/log.h"
#include "shell/common/switches.h"
#include "shell/windows/tray_win.h"
#include "shell/windows/webview_version_win.h"
#include "shell/windows/window_win.h"

namespace {

using namespace ardvale;
using platform::win::narrow;
using platform::win::widen;
using shell::logLine;

// Everything the window's callbacks share for the life of the process.
struct program {
  // Outlives the workers, which give its slots back.
  shell::callLimit calls;
  shell::callWorkers workers{4};
  std::unique_ptr<core::CompanionService> service;
  std::unique_ptr<shell::appWindow> window;
  // Set once the window has started; read from any thread.
  std::atomic<shell::appWindow*> context = nullptr;
  // Starts the service's background work (capture lists the adapters) away
  // from the window's thread; joined before the service shuts down.
  std::thread background;
  std::atomic<bool> quitting = false;
  // Makes the notification-area icon: Explorer may be slow to answer (at
  // sign-in), and the window's thread never waits for it.
  std::thread iconStarter;
  std::shared_ptr<shell::notifyIcon> tray;  // window thread only
  // Why the window closed, said by the icon until a window opens again;
  // empty while none failed. Window thread only.
  std::wstring windowFailure;
};

// The icon's tooltip follows the window's failures (window thread).
void sayWindowFailure(program& p, const std::string& why) {
  p.windowFailure = widen(why);
  logLine("the icon's tooltip: " + (why.empty() ? std::string("Ardvale Companion") : why));
  if (p.tray) p.tray->setToolTip(p.windowFailure);
}

std::vector<std::string> arguments() {
  // The UTF-16 command line carries every file name; argv may not.
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 1; words && i < count; ++i) out.push_back(narrow(words[i]));
  LocalFree(words);
  return out;
}

// Seen by no one when started from the menu: the user is told in a box too.
void tellUser(const std::string& text) {
  logLine("ardvale-companion: " + text);
  MessageBoxW(nullptr, widen(text).c_str(), L"Ardvale Companion", MB_OK | MB_ICONERROR);
}

// Asks the running program's window to come forward. It may only just have
// taken the instance, so its window is looked for during a few seconds.
void askRunningToShow() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (HWND running = FindWindowW(shell::kWindowClass, nullptr)) {
      DWORD process = 0;
      GetWindowThreadProcessId(running, &process);
      AllowSetForegroundWindow(process);
      PostMessageW(running, shell::showRequestMessage(), 0, 0);
      logLine("ardvale-companion: already running; its window was asked to come forward");
      return;
    }
    Sleep(100);
  }
  logLine("ardvale-companion: already running; its window could not be found to show");
}

Result<std::string> pick(program& p, const shell::saveDialog& dialog) {
  shell::appWindow* window = p.context.load();
  if (!window) return fail(Error::New("the window has not started"));
  return window->pickSavePath(dialog);
}

// On the icon's starter thread: makes the icon, then hands it to the
// window's thread.
void startIcon(program& p) {
  // The icon's actions come from its own worker; the window is the window
  // thread's alone.
  auto tray = shell::notifyIcon::start(
      [&p] { p.window->runOnWindowThread([&p] { p.window->show(); }); },
      [&p] {
        p.quitting.exchange(true);
        p.window->runOnWindowThread([&p] { p.window->quit(); });
      },
      [&p] {
        logLine("notification-area icon added");
        p.service->SetTrayAvailable(true);
      });
  if (!tray) {
    logLine("notification-area integration unavailable: " + tray.error().message());
    p.service->SetTrayAvailable(false);
    return;
  }
  std::shared_ptr<shell::notifyIcon> icon = std::move(*tray);
  if (icon->present()) {
    logLine("notification-area icon added");
  } else {
    // Explorer may still be starting (a start at sign-in): the icon is tried
    // again, and close-to-tray waits for it.
    logLine("notification-area icon not added yet; trying again");
    p.service->SetTrayAvailable(false);
    // It may have arrived meanwhile, its report made before this one.
    if (icon->present()) p.service->SetTrayAvailable(true);
  }
  // Dropped, and the icon closed, when the window has ended meanwhile.
  p.window->runOnWindowThread([&p, icon] {
    p.tray = icon;
    if (!p.windowFailure.empty()) p.tray->setToolTip(p.windowFailure);
  });
}

void started(program& p) {
  p.context.store(p.window.get());
  p.background = std::thread([&p] { p.service->StartBackground(); });
  p.iconStarter = std::thread([&p] { startIcon(p); });
}

bool vetoClose(program& p) {
  if (p.quitting.load()) return false;
  if (!p.service->CloseToTray()) return false;
  // Hidden without an icon, the window could not be brought back from the
  // desktop: the close ends the program instead.
  if (!p.tray || !p.tray->present()) return false;
  p.window->hide();
  return true;
}

void shutdown(program& p) {
  // States the service pushes while it ends find no window: it goes right
  // after this.
  p.context.store(nullptr);
  if (p.iconStarter.joinable()) p.iconStarter.join();
  if (p.tray) p.tray->close();
  // Capture must not start after the service has stopped it.
  if (p.background.joinable()) p.background.join();
  p.service->Shutdown();
  logLine("the service has stopped: capture ended, the queue closed");
}

// A windowed program's standard error reaches no one: its lines go to a file
// as well, which support can ask for. Returns the file's path, empty for none.
std::string openLogFile() {
  std::string logPath;
  if (auto local = platform::win::localAppDataDir()) {
    auto file = shell::rotatingLogFile::open(*local / L"ardvale" / L"logs" / L"companion.log");
    if (file) {
      logPath = platform::utf8FromPath((*file)->path());
      shell::logToFile(std::move(*file));
    } else {
      logLine("no log file: " + file.error().message());
    }
  }
  logLine(shell::startLine("ardvale-companion", shell::webViewRuntime()));
  return logPath;
}

}  // namespace

int main() {
  auto switches = shell::parseSwitches(arguments());
  if (!switches) {
    tellUser(switches.error().message());
    return 2;
  }
  if (switches->help) {
    MessageBoxW(nullptr, widen(shell::kUsage).c_str(), L"Ardvale Companion", MB_OK);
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

  // A second launch hands over before it loads or builds anything: it must
  // never capture, nor touch the queue folder the first one delivers from.
  platform::instanceOutcome instance = platform::claimInstance(platform::kInstanceMutex);
  if (instance.claim == platform::instanceClaim::anotherRuns) {
    // The command line has no window to show.
    if (platform::win::ownedHandle(OpenMutexW(SYNCHRONIZE, FALSE, platform::kCliInstanceMutex))
            .valid()) {
      tellUser(
          "the command-line companion (ardvale-cli run) is capturing for this user, so Ardvale "
          "Companion does not start; quit it first");
      return 1;
    }
    askRunningToShow();
    return 0;
  }
  // Running without knowing could make two copies that capture and deliver
  // twice.
  if (instance.claim == platform::instanceClaim::unknown) {
    tellUser(
        "could not check that Ardvale Companion is not already running, so it does not start: " +
        instance.why);
    return 1;
  }
  platform::win::ownedHandle instanceMutex(instance.held);

  auto p = std::make_unique<program>();
  program& prog = *p;
  auto service =
      core::NewCompanionService([&prog](std::string_view event, const core::AppState& state) {
        // Dropped until the window has started; the page asks for the whole
        // state when it loads.
        if (shell::appWindow* window = prog.context.load()) {
          window->setTheme(state.Preferences.Theme);
          window->emit(event, core::toJson(state));
        }
      });
  if (!service) {
    tellUser(service.error().message());
    return 1;
  }
  prog.service = std::move(*service);
  prog.service->SetLogFile(logPath);
  prog.service->SetSupportLog(logLine);
  prog.window = std::make_unique<shell::appWindow>(shell::windowCallbacks{
      .started = [&prog] { started(prog); },
      .vetoClose = [&prog] { return vetoClose(prog); },
      .shutdown = [&prog] { shutdown(prog); },
      .showRequested = [&prog] { prog.window->show(); },
      .quitRequested =
          [&prog] {
            prog.quitting.exchange(true);
            prog.window->quit();
          },
      // The icon says why the window closed, until a window opens again.
      .windowFailed = [&prog](std::string why) { sayWindowFailure(prog, why); },
      .windowReady =
          [&prog] {
            if (!prog.windowFailure.empty()) sayWindowFailure(prog, "");
          },
      .theme = [&prog] { return prog.service->Snapshot().Preferences.Theme; },
      .call =
          [&prog](std::string name, std::string args,
                  std::function<void(Result<std::string>)> answer) {
            shell::postLimitedCall(
                prog.calls, prog.workers,
                [&prog, name = std::move(name), args = std::move(args)] {
                  // The operation table checks the name, the arguments and their size.
                  return core::callPageOperation(*prog.service, name, args);
                },
                std::move(answer));
          },
  });
  prog.service->SetURLOpener([&prog](const std::string& url) {
    if (shell::appWindow* window = prog.context.load()) window->openURL(url);
    return Error();
  });
  prog.service->SetFilePickers([&prog] { return pick(prog, shell::kDiagnosticsDialog); },
                               [&prog] { return pick(prog, shell::kTraceDialog); });

  const Error err = prog.window->run();
  if (prog.iconStarter.joinable()) prog.iconStarter.join();
  if (prog.background.joinable()) prog.background.join();
  // Calls still running finish before the service and the window go.
  prog.workers.stop();
  logLine("ardvale-companion ended");
  // The window has told the user and logged why it could not run.
  return err ? 1 : 0;
}
