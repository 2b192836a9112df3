// The configuration store: one small JSON file, "companion.json" in the
// folder "ardvale" of the user configuration folder, with the account token
// kept protected for this user only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ardvale::config {

// The members of the file that a save writes.
enum ConfigField : unsigned {
  fieldBaseURL = 1u << 0,
  fieldToken = 1u << 1,
  fieldRegion = 1u << 2,
  fieldTheme = 1u << 3,
  fieldStartWithWindows = 1u << 4,
  fieldCloseToTray = 1u << 5,
  allConfigFields = (1u << 6) - 1,
};
using ConfigFields = unsigned;

// The in-memory configuration. Passed by value: every holder has its own copy.
struct Config {
  std::string BaseURL;  // base URL of the service's HTTP API
  std::string Token;    // the account token in clear; never written in clear
  std::string Region;   // "west", "east", "europe" or empty
  std::string Theme;    // "system", "light", "dark" or empty
  bool StartWithWindows = false;
  bool CloseToTray = false;

  // True when both the token and the base URL are set: this computer is linked.
  bool LoggedIn() const { return !Token.empty() && !BaseURL.empty(); }

  // Writes the members named by `fields` from this configuration into the
  // file and keeps every other member as the file holds it now. The file is
  // shared by every program of this user, so the read, the change and the
  // atomic replacement happen under an advisory lock on the file (and a
  // process-wide lock): no save ever writes back another program's older
  // values. A token belongs to the service that issued it: a save that
  // changes the base URL without writing the token drops the saved token.
  Error Save(ConfigFields fields) const;
  // Writes every member, replacing the file whole.
  Error Save() const { return Save(allConfigFields); }
};

// The shape of the file.
struct persistedConfig {
  std::string BaseURL;            // "base_url", always written
  std::string ProtectedToken;     // "protected_token", written when not empty
  std::string Token;              // "token": read only, from older files
  std::string Region;             // "region", always written
  std::string Theme;              // "theme", written when not empty
  bool StartWithWindows = false;  // "start_with_windows", written when true
  bool CloseToTray = false;       // "close_to_tray", written when true
};

// The file's text: two-space indentation, no trailing newline; the legacy
// "token" member is never written.
std::string encodePersistedConfig(const persistedConfig& file);
// Reads the file's text: one JSON object; unknown members are ignored.
Result<persistedConfig> decodePersistedConfig(std::string_view text);

// <user configuration folder>/ardvale/companion.json, as UTF-8 text.
Result<std::string> configPath();
// The same file as a path, for opening it.
Result<std::filesystem::path> configFile();

// Reads the configuration. A missing file gives an empty Config. A token kept
// in clear by an older version is protected and the file rewritten at once.
Result<Config> LoadConfig();

// "dpapi:" followed by unpadded standard Base64 of the sealed token.
Result<std::string> protectToken(std::string_view token);
Result<std::string> unprotectToken(std::string_view protectedToken);

}  // namespace ardvale::config
