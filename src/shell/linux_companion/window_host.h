// The companion's side of its window. The window is a program of its own
// (ardvale-companion-window), started when the window is to be shown and
// ending when the user closes it, so that no GTK or WebKit process lives
// while the companion waits in the tray. The host gives it one end of a
// private socket pair, relays the page's calls to the service on worker
// threads, sends back their replies and the service's events, and asks the
// window for save paths. A window program that dies is started again once;
// dying again within a minute leaves the window closed until it is shown.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/common/call_limit.h"
#include "shell/common/call_workers.h"
#include "shell/common/log.h"
#include "shell/common/message_channel.h"
#include "shell/common/save_dialog.h"

namespace ardvale::core {
class CompanionService;
}

namespace ardvale::shell {

// The window program beside the running program, or, once installed, in the
// package's private folder lib/ardvale-companion beside its bin folder.
Result<std::filesystem::path> windowProgramPath();

class windowHost {
 public:
  // What the program hears of its window, on the main loop.
  struct listeners {
    // The user closed the window (its program has then ended).
    std::function<void()> closedByUser;
    // The first window program could not start or ended before it was
    // ready (no display, a crash), with why.
    std::function<void(const std::string& why)> neverShown;
    // The window keeps failing and stays closed (with why), or, with "",
    // a window is open and well again.
    std::function<void(const std::string& why)> trouble;
    // A window that had shown ended and the session's display is gone: the
    // user signed out.
    std::function<void()> displayGone;
  };
  windowHost(std::filesystem::path program, bool automation, core::CompanionService& service,
             listeners tell);
  ~windowHost();
  windowHost(const windowHost&) = delete;
  windowHost& operator=(const windowHost&) = delete;

  // Main loop: starts the window program, or brings its window forward;
  // `token` is the activation token of the launch or click that asked, if
  // any.
  void show(const std::string& token = {});
  // Main loop: asks the window to end and runs `done` once its program has
  // ended (at once when none runs). The window is not shown again.
  void quit(std::function<void()> done);

  // Any thread: the event with its JSON argument, for the page if a window
  // is open. The page asks for the whole state when it loads.
  void emit(std::string_view event, std::string json);
  // Any thread, in the order of the states: the theme the state holds. The
  // window's own colours follow it, and the next window starts with it, so
  // that it never shows another theme's colour before its page.
  void followTheme(std::string theme);
  // Any thread but the main loop's: asks the window for a save path. The
  // chosen path, "" when the user cancelled, an error without a window.
  Result<std::string> pickSavePath(const saveDialog& dialog);

  // Lets the running calls finish and ends the workers; nothing is shown
  // afterwards. Main thread.
  void stop();

 private:
  struct exitWatch;
  struct windowCalls;
  void start(const std::string& token = {});
  void onMessage(const std::string& text);
  void onExited(const std::string& why);
  void endSaves(const Error& why);
  void cannotOpen(const std::string& why);
  // Ends a window program that is stuck: SIGTERM, then SIGKILL if it lingers.
  void endStuck(const std::string& why);
  void clearTimers();

  const std::filesystem::path program_;
  const bool automation_;
  core::CompanionService& service_;
  const listeners tell_;

  // Main loop only.
  GSubprocess* process_ = nullptr;
  std::unique_ptr<messageChannel> channel_;
  exitWatch* watch_ = nullptr;
  std::uint64_t generation_ = 0;  // one per window program started
  // This window program's calls posted to the workers, reply not yet sent.
  std::shared_ptr<windowCalls> calls_;
  // The messages of this window program that could not be read, logged
  // once a minute with a count.
  std::unique_ptr<repeatedLine> ignored_;
  int unreadable_ = 0;  // messages of this window program that could not be read
  bool closedByItsUser_ = false;
  bool showAgain_ = false;     // shown while the window was ending
  std::string showToken_;      // and the token it was shown with
  std::string theme_;          // the user's theme, as the state last held it
  std::string windowTheme_;    // the theme this window program was last given
  bool ready_ = false;         // this window program said it is ready
  bool everReady_ = false;     // one has, since the program started
  bool otherVersion_ = false;  // this one speaks another version
  bool quitting_ = false;
  std::function<void()> quitDone_;
  guint killTimer_ = 0;
  guint readyTimer_ = 0;  // runs until the window program says it is ready
  guint goneTimer_ = 0;   // runs from its "closed" until it has ended
  guint termTimer_ = 0;   // runs from a stuck one's SIGTERM to its SIGKILL
  std::optional<std::chrono::steady_clock::time_point> lastDeath_;
  std::uint64_t lastSaveId_ = 0;
  std::map<std::uint64_t, std::shared_ptr<std::promise<Result<std::string>>>> saves_;

  std::atomic<bool> windowOpen_ = false;
  std::atomic<bool> stopping_ = false;
  callWorkers workers_{4};
};

}  // namespace ardvale::shell
