// The console that ardvale-cli runs in: its arguments and output as UTF-8,
// whether it is a terminal, single key presses, and the requests to stop
// (Ctrl-C, termination, the console window closing), waited for together so
// that an idle companion sleeps.
#pragma once

#include <string>
#include <vector>

namespace ardvale::cli {

// Lets the console show UTF-8 text and the escape sequence that clears it.
void prepareConsole();

// The program's arguments after its name, as UTF-8.
std::vector<std::string> commandLineWords(int argc, char** argv);

bool outputIsTerminal();
bool inputIsTerminal();

class consoleInput {
 public:
  // Catches the stop requests from now until the object goes.
  consoleInput();
  // Restores the console. On Windows a console window that is closing waits
  // for this, so everything the program must finish is done by now.
  ~consoleInput();
  consoleInput(const consoleInput&) = delete;
  consoleInput& operator=(const consoleInput&) = delete;

  // From now on reads single key presses without echo (input a terminal).
  void readKeys();

  struct wake {
    enum Kind { Stop, Key, Timeout } kind = Timeout;
    char key = 0;
  };
  // Waits for a stop request or, once keys are read, a key; `timeoutMs` < 0
  // waits without limit. The end of the input counts as a stop request.
  wake wait(int timeoutMs);

 private:
  struct state;
  state* state_;
};

}  // namespace ardvale::cli
