// The WebView2 runtime the window would start, for the program's log.
#pragma once

#include <string>

namespace ardvale::shell {

// "WebView2 <version>", or "no WebView2 runtime" when none is found.
std::string webViewRuntime();

}  // namespace ardvale::shell
