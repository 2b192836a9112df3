/*
 * Wraps Windows calls so that callers get owned strings and paths, or an Error, and never a buffer
 * to free. Text conversions call the system twice, first for the length and then to fill a string
 * of that size. Failures pass through systemMessage, which narrows the system's text to UTF-8,
 * except that knownFolder names the variable instead.
 */
#include "platform/windows_helpers_win.h"

#include <knownfolders.h>

#include <fmt/format.h>

namespace ardvale::platform::win {

std::wstring widen(std::string_view text) {
  // The conversion call fails on a length of zero, so empty text is answered here.
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // The explicit length keeps a terminator out of the count: one L'é' gives n = 2.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::string textFromCodePage(std::string_view bytes, UINT codePage) {
  if (bytes.empty()) return {};
  const int size = static_cast<int>(bytes.size());
  int n = MultiByteToWideChar(codePage, 0, bytes.data(), size, nullptr, 0);
  // A failed conversion, such as from an unknown code page, gives empty text, just like empty
  // input.
  if (n <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), size, wide.data(), n);
  return narrow(wide);
}

std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system stores a pointer to its own buffer, hence the cast.
  // IGNORE_INSERTS leaves marks like %1 alone, as no arguments are passed.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : L"";
  LocalFree(buffer);
  // System messages usually end in a line break, which would split a longer error text.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  return text.empty() ? fmt::format("system error {}", code) : narrow(text);
}

Error systemError(std::string_view step, const std::filesystem::path& path, DWORD code) {
  return Error::New(fmt::format("{} {}: {}", step, narrow(path.wstring()), systemMessage(code)));
}

Result<std::wstring> programPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return fail(Error::New(systemMessage(GetLastError())));
    // A path that does not fit returns the full buffer size, so only a smaller n is complete: with
    // 260 characters, 259 fits, while 260 means another round with 520.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);  // cut short: try a larger buffer
  }
}

Result<std::filesystem::path> knownFolder(REFKNOWNFOLDERID id, std::string_view variable) {
  PWSTR folder = nullptr;
  HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(result) || !folder) {
    // The shell wants this pointer freed even after a failure; null is accepted.
    CoTaskMemFree(folder);
    return fail(Error::New(fmt::format("%{}% is not defined", variable)));
  }
  std::filesystem::path dir(folder);
  CoTaskMemFree(folder);
  return dir;
}

Result<std::filesystem::path> localAppDataDir() {
  return knownFolder(FOLDERID_LocalAppData, "LocalAppData");
}

}  // namespace ardvale::platform::win
