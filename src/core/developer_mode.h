// The process-wide developer mode: switched on by the program's entry from
// its command line before anything reads it; read everywhere else.
#pragma once

namespace ardvale::core {

void setDeveloperMode(bool on);
bool developerMode();

}  // namespace ardvale::core
