// What the companion and its window program say to each other besides the
// page's own messages (page_messages.h), on the same channel:
//
//   companion → window   {"command": "show", "token": "…"}
//                                                     present the window (with the
//                                                     launch's activation token, if any)
//                        {"command": "quit"}          end
//                        {"theme": "dark"}            the user chose another theme
//                                                     ("system", "light" or "dark")
//                        {"save": 3, "title": …, "name": …, "filterName": …,
//                         "filterPattern": …}         ask for a save path
//                        page replies and events, passed on to the page
//   window → companion   {"window": "ready", "protocol": 1}
//                                                     first, once GTK has started
//                        {"window": "closed"}         the user closed the window
//                        {"saved": 3, "path": "…"}    the path chosen ("" cancelled)
//                        {"saved": 3, "error": "…"}   no dialog could be shown
//                        page calls
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "shell/common/page_messages.h"
#include "shell/common/save_dialog.h"

namespace ardvale::shell {

// The version of these messages. The companion passes its own to the window
// program it starts (--protocol=N), and the window program says its own when
// it is ready: after a package upgrade a running companion starts the new
// window program, and the two must not go on in different languages. The
// ready message itself never changes.
// 2: page calls and their replies carry the calling document's bridge id.
// 3: the companion passes the theme (--theme=T) and sends it when it changes.
inline constexpr int kWindowProtocol = 3;

enum class windowCommand { show, quit };

struct commandRequest {
  windowCommand command = windowCommand::show;
  std::string token;  // show: the activation token of the launch that asked, or ""
};

// The theme the user chose, which the window's own colours follow.
struct themeChange {
  std::string theme;  // "system", "light" or "dark"
};

// Whether `theme` is one the page knows: "system", "light" or "dark".
bool isKnownTheme(std::string_view theme);

struct saveRequest {
  std::uint64_t id = 0;
  saveDialog dialog;
};

struct saveAnswer {
  std::uint64_t id = 0;
  Result<std::string> path;  // "" when the user cancelled
};

// A page reply passed on: its call's id and the whole message for the page.
struct pageReply {
  std::uint64_t id = 0;
  std::string message;
};

// A page event passed on whole.
struct pageEvent {
  std::string message;
};

struct windowClosed {};

struct windowReady {
  int protocol = 0;
};

std::string commandMessage(windowCommand command, std::string_view token = {});
std::string themeMessage(std::string_view theme);
std::string saveRequestMessage(const saveRequest& request);
std::string saveAnswerMessage(const saveAnswer& answer);
std::string windowClosedMessage();
std::string windowReadyMessage(int protocol);

using companionMessage =
    std::variant<commandRequest, themeChange, saveRequest, pageReply, pageEvent>;
using windowMessage = std::variant<pageCall, saveAnswer, windowClosed, windowReady>;

// The window's reading of what the companion sent; an error for anything
// it does not know.
Result<companionMessage> parseCompanionMessage(std::string_view message);
// The companion's reading of what the window sent: page calls are checked as
// parseCall checks them, up to the frame's size (the window checked the
// page's own text).
Result<windowMessage> parseWindowMessage(std::string_view message);

}  // namespace ardvale::shell
