/*
 * Turns signals and key presses into one poll call. The constructor routes SIGINT and SIGTERM to a
 * handler that writes a byte to a pipe; wait polls the read end and, after readKeys has succeeded,
 * standard input as well. The handler reaches the pipe through a global, so one consoleInput at a
 * time can receive the signals. The destructor puts back the handlers and terminal settings found
 * earlier.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "cli/console.h"

namespace ardvale::cli {
namespace {

// The write end of the pipe that SIGINT and SIGTERM write a byte to.
volatile sig_atomic_t signalWriteEnd = -1;

}  // namespace

struct consoleInput::state {
  int pipe[2] = {-1, -1};
  struct sigaction oldInt {};
  struct sigaction oldTerm {};
  termios savedTerminal{};
  bool keys = false;
};

void prepareConsole() {}  // terminals here take UTF-8 and escape sequences

std::vector<std::string> commandLineWords(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool outputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool inputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

consoleInput::consoleInput() : state_(new state) {
  // Non-blocking, so the handler's write cannot hang when the pipe is full.
  if (::pipe2(state_->pipe, O_CLOEXEC | O_NONBLOCK) != 0) state_->pipe[0] = state_->pipe[1] = -1;
  signalWriteEnd = state_->pipe[1];
  struct sigaction action {};
  action.sa_handler = [](int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(signalWriteEnd, &byte, 1);
  };
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &state_->oldInt);
  ::sigaction(SIGTERM, &action, &state_->oldTerm);
}

consoleInput::~consoleInput() {
  if (state_->keys) ::tcsetattr(STDIN_FILENO, TCSANOW, &state_->savedTerminal);
  ::sigaction(SIGINT, &state_->oldInt, nullptr);
  ::sigaction(SIGTERM, &state_->oldTerm, nullptr);
  signalWriteEnd = -1;
  for (int fd : state_->pipe) {
    if (fd >= 0) ::close(fd);
  }
  delete state_;
}

void consoleInput::readKeys() {
  if (state_->keys || ::tcgetattr(STDIN_FILENO, &state_->savedTerminal) != 0) return;
  termios raw = state_->savedTerminal;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  state_->keys = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

consoleInput::wake consoleInput::wait(int timeoutMs) {
  pollfd fds[2] = {{state_->pipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  const int ready = ::poll(fds, state_->keys ? 2 : 1, timeoutMs);
  // Covers a timeout and a poll cut short by a signal, whose byte stays in the pipe for the next
  // wait.
  if (ready <= 0) return {};
  // The byte is left unread, so later waits answer Stop too, ahead of a waiting key.
  if (fds[0].revents & POLLIN) return {wake::Stop};
  if (state_->keys && (fds[1].revents & (POLLIN | POLLHUP))) {
    char key = 0;
    if (::read(STDIN_FILENO, &key, 1) != 1) return {wake::Stop};
    return {wake::Key, key};
  }
  return {};
}

}  // namespace ardvale::cli
