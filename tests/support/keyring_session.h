// A desktop session's keyring for tests: a private session bus without
// service activation (so that nothing on it starts by itself), gnome-keyring's
// Secret Service on it, and, where a test needs the keyring to ask the user,
// gcr's prompter on a headless X display, where nobody answers it. Everything
// is started and ended by the test; the keyring keeps its files under `dir`.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace ardvale::testing {

class KeyringSession {
 public:
  explicit KeyringSession(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir / "data");
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\""
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    std::string command = "dbus-daemon --config-file=" + (dir / "bus.conf").string() +
                          " --fork --print-address=1 --print-pid=1 > " + (dir / "bus.out").string();
    if (std::system(command.c_str()) != 0) return;
    std::ifstream out(dir / "bus.out");
    std::getline(out, address_);
    out >> busPid_;
  }
  ~KeyringSession() {
    for (pid_t pid : {prompterPid_, keyringPid_, displayPid_, busPid_}) {
      if (pid > 0) ::kill(pid, SIGTERM);
    }
  }
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  static bool installed(const char* program) {
    return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
  }
  static bool prompterInstalled() {
    return installed("Xvfb") && std::filesystem::exists(kPrompter);
  }

  bool running() const { return busPid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }

  // Starts the Secret Service. With `loginKeyring` it has an unlocked login
  // keyring, the default one; without, no keyring exists yet, so that storing
  // a secret asks the user to make one. True once it answers on the bus.
  bool startKeyring(bool loginKeyring = true) {
    // The login keyring's password comes on standard input.
    std::string command = std::string("(") + (loginKeyring ? "printf test-password | " : "") +
                          env() + " HOME='" + dir_.string() + "' XDG_DATA_HOME='" +
                          (dir_ / "data").string() + "' gnome-keyring-daemon --foreground" +
                          (loginKeyring ? " --unlock" : " < /dev/null") +
                          " --components=secrets > /dev/null 2>&1 & echo $! > " +
                          (dir_ / "keyring.pid").string() + ")";
    if (std::system(command.c_str()) != 0) return false;
    std::ifstream(dir_ / "keyring.pid") >> keyringPid_;
    return waitForName("org.freedesktop.secrets", true);
  }

  // Ends the Secret Service; true once its name has left the bus.
  bool stopKeyring() {
    if (keyringPid_ > 0) ::kill(keyringPid_, SIGTERM);
    keyringPid_ = 0;
    return waitForName("org.freedesktop.secrets", false);
  }

  // Locks the login keyring, which takes no question to the user.
  bool lockLoginKeyring() {
    return std::system((env() +
                        " dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                        "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                        "array:objpath:/org/freedesktop/secrets/collection/login > /dev/null")
                           .c_str()) == 0;
  }

  // Starts gcr's prompter on a headless display of its own: from then on the
  // keyring's questions show there and wait. True once it is on the bus.
  bool startPrompter() {
    if (displayPid_ == 0) {
      std::string displayFile = (dir_ / "display").string();
      std::string command = "(Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3> " +
                            displayFile + " > /dev/null 2>&1 & echo $! > " +
                            (dir_ / "xvfb.pid").string() + ")";
      if (std::system(command.c_str()) != 0) return false;
      std::ifstream(dir_ / "xvfb.pid") >> displayPid_;
      for (int i = 0; i < 200 && display_.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream(displayFile) >> display_;
      }
      if (display_.empty()) return false;
    }
    // A prompter left idle ends by itself; a fresh one serves the next question.
    if (prompterPid_ > 0) ::kill(prompterPid_, SIGTERM);
    if (!waitForName("org.gnome.keyring.SystemPrompter", false)) return false;
    std::string command = "(" + env() + " DISPLAY=:" + display_ + " " + kPrompter +
                          " > /dev/null 2>&1 < /dev/null & echo $! > " +
                          (dir_ / "prompter.pid").string() + ")";
    if (std::system(command.c_str()) != 0) return false;
    std::ifstream(dir_ / "prompter.pid") >> prompterPid_;
    return waitForName("org.gnome.keyring.SystemPrompter", true);
  }

 private:
  static constexpr const char* kPrompter = "/usr/libexec/gcr-prompter";

  std::string env() const { return "DBUS_SESSION_BUS_ADDRESS='" + address_ + "'"; }

  bool waitForName(const char* name, bool owned) {
    std::string probe = env() +
                        " dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                        "org.freedesktop.DBus.NameHasOwner string:" +
                        name + " 2>/dev/null | grep -q 'boolean " + (owned ? "true" : "false") +
                        "'";
    for (int i = 0; i < 200; ++i) {
      if (std::system(probe.c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::filesystem::path dir_;
  std::string address_;
  std::string display_;
  pid_t busPid_ = 0;
  pid_t keyringPid_ = 0;
  pid_t displayPid_ = 0;
  pid_t prompterPid_ = 0;
};

}  // namespace ardvale::testing
