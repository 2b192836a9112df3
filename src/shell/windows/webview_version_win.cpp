#include "shell/windows/webview_version_win.h"

#include <windows.h>
// after windows.h
#include <WebView2.h>

#include "platform/windows_helpers_win.h"

namespace ardvale::shell {

std::string webViewRuntime() {
  LPWSTR version = nullptr;
  HRESULT hr = GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
  if (FAILED(hr) || !version) return "no WebView2 runtime";
  std::string text = "WebView2 " + platform::win::narrow(version);
  CoTaskMemFree(version);
  return text;
}

}  // namespace ardvale::shell
