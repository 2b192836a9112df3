// ardvale-companion-window: the companion's window, a program of its own so
// that GTK and WebKit cost nothing while the window is not shown. Started by
// the companion only:
//   ardvale-companion-window --channel-fd=N --protocol=N --theme=T [--automation]
//   ardvale-companion-window --startup-error=TEXT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <charconv>
#include <string>
#include <string_view>

#include "shell/common/log.h"
#include "shell/common/window_messages.h"
#include "shell/linux_window/window.h"

namespace {

using namespace ardvale;

constexpr std::string_view kChannelSwitch = "--channel-fd=";
constexpr std::string_view kErrorSwitch = "--startup-error=";
constexpr std::string_view kProtocolSwitch = "--protocol=";
constexpr std::string_view kThemeSwitch = "--theme=";

std::string webKitVersion() {
  return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

int numberAfter(std::string_view arg, std::string_view prefix) {
  const auto number = arg.substr(prefix.size());
  int value = -1;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  return ec == std::errc() && end == number.data() + number.size() ? value : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int channelFd = -1;
  int companionProtocol = -1;  // none given: a companion older than the switch
  bool automation = false;
  std::string theme = "system";  // the page's own default
  std::string startupError;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(kChannelSwitch)) {
      channelFd = numberAfter(arg, kChannelSwitch);
    } else if (arg.starts_with(kProtocolSwitch)) {
      companionProtocol = numberAfter(arg, kProtocolSwitch);
    } else if (arg.starts_with(kThemeSwitch)) {
      if (const auto chosen = arg.substr(kThemeSwitch.size()); shell::isKnownTheme(chosen)) {
        theme = chosen;
      }
    } else if (arg == "--automation") {
      automation = true;
    } else if (arg.starts_with(kErrorSwitch)) {
      startupError = arg.substr(kErrorSwitch.size());
    }
  }
  if (channelFd < 0 && startupError.empty()) {
    shell::logLine("ardvale-companion-window is started by ardvale-companion, not on its own");
    return 2;
  }
  // The page is painted without compositing (see window.cpp), so WebKit's
  // DMA-BUF renderer, which only carries composited frames, is never used;
  // setting it up costs an EGL start-up on the way to the first page.
  // Measured with bench/desktop_figures.py: the page shows 0.1-0.2 s sooner
  // and the window program holds 7 MiB less. Set before any thread starts;
  // a value the user chose is kept.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    shell::logLine("ardvale-companion-window: cannot open the display");
    return 1;
  }
  if (!startupError.empty()) {
    shell::showStartupError(startupError);
    return 0;
  }
  shell::logLine(shell::startLine("ardvale-companion-window", webKitVersion()));
  shell::appWindow window(channelFd, automation, companionProtocol, theme);
  if (const Error err = window.run()) {
    shell::logLine("ardvale-companion-window: " + err.message());
    return 1;
  }
  return 0;
}
