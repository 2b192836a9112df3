#include <windows.h>

#include <shellapi.h>

#include "cli/console.h"
#include "platform/windows_helpers_win.h"

namespace ardvale::cli {
namespace {

// Set by the console's control handler; reset when a new consoleInput starts.
HANDLE stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
// Set when the consoleInput goes, which a closing console window waits for.
HANDLE finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);

// The system ends the process once this returns from a close, log-off or
// shut-down event (or after about five seconds): those wait for the program
// to finish in order first.
BOOL WINAPI onControl(DWORD event) {
  SetEvent(stopRequested);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    WaitForSingleObject(finished, 4500);
  }
  return TRUE;
}

bool isConsole(DWORD which) {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

}  // namespace

struct consoleInput::state {
  bool keys = false;
};

void prepareConsole() {
  SetConsoleOutputCP(CP_UTF8);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

std::vector<std::string> commandLineWords(int, char**) {
  // argv holds the arguments in the ANSI code page, which cannot carry every
  // file name: they are taken from the UTF-16 command line instead.
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 1; words && i < count; ++i) out.push_back(platform::win::narrow(words[i]));
  LocalFree(words);
  return out;
}

bool outputIsTerminal() { return isConsole(STD_OUTPUT_HANDLE); }
bool inputIsTerminal() { return isConsole(STD_INPUT_HANDLE); }

consoleInput::consoleInput() : state_(new state) {
  ResetEvent(stopRequested);
  ResetEvent(finished);
  SetConsoleCtrlHandler(onControl, TRUE);
}

consoleInput::~consoleInput() {
  SetConsoleCtrlHandler(onControl, FALSE);
  SetEvent(finished);
  delete state_;
}

// Key events are read from the console's input records themselves, so no
// console mode needs changing: nothing is echoed, and Ctrl-C stays a signal.
void consoleInput::readKeys() { state_->keys = inputIsTerminal(); }

consoleInput::wake consoleInput::wait(int timeoutMs) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  HANDLE handles[2] = {stopRequested, input};
  const DWORD timeout = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
  const DWORD start = GetTickCount();
  for (;;) {
    DWORD waited = GetTickCount() - start;
    DWORD left = timeout == INFINITE ? INFINITE : (waited >= timeout ? 0 : timeout - waited);
    DWORD which = WaitForMultipleObjects(state_->keys ? 2 : 1, handles, FALSE, left);
    if (which == WAIT_OBJECT_0) return {wake::Stop};
    if (which != WAIT_OBJECT_0 + 1) return {};
    // The input is signalled for every record (mouse, focus, key releases):
    // take them all and answer the first key press that types a character.
    INPUT_RECORD record{};
    DWORD read = 0;
    if (!ReadConsoleInputW(input, &record, 1, &read) || read == 0) return {wake::Stop};
    if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) {
      const wchar_t c = record.Event.KeyEvent.uChar.UnicodeChar;
      if (c > 0 && c < 0x80) return {wake::Key, static_cast<char>(c)};
    }
  }
}

}  // namespace ardvale::cli
