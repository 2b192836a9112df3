/*
 * Loads and saves the user's settings as one JSON file and keeps the account token sealed in it.
 * Loading decodes the file, unseals the token and, if it finds only a clear one, saves it back
 * sealed. A partial save reads the file again under a process mutex and a lock file, lays the
 * chosen fields over it and replaces it, so changes by other programs to the remaining fields
 * survive. Every save clears the old clear-text member, and a new base URL without a new token
 * drops the sealed one.
 */
#include "config/config.h"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "base/outside_text.h"
#include "platform/config_dir.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/token_protection.h"

namespace ardvale::config {
namespace {

constexpr const char* kFileName = "companion.json";
// Marks a sealed token. unprotectToken refuses text without it, so changing it would make the
// tokens already saved unreadable.
constexpr std::string_view kProtectedPrefix = "dpapi:";
// A configuration file is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// Beside the file; every program of this user locks it before changing the file.
constexpr const char* kLockSuffix = ".lock";

// Saves of the file, one at a time across the process.
std::mutex& saveMutex() {
  // Created on first use, which C++ makes safe between threads and independent of the order in
  // which other statics are set up.
  static std::mutex mu;
  return mu;
}

// A missing or null member leaves out untouched, so the default of persistedConfig stands. Any
// other type is an error and is not converted.
Error readString(const nlohmann::json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Error();
  if (!it->is_string())
    return Error::New(std::string("configuration member \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return Error();
}

// Follows the same rule as readString: 1 or "true" in place of true is an error.
Error readBool(const nlohmann::json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Error();
  if (!it->is_boolean())
    return Error::New(std::string("configuration member \"") + key + "\" is not a boolean");
  out = it->get<bool>();
  return Error();
}

}  // namespace

// Members at their defaults are left out, except the base URL and the region: an empty
// configuration gives an object with just these two, both empty strings.
std::string encodePersistedConfig(const persistedConfig& file) {
  json::Writer w(2);
  w.beginObject();
  w.key("base_url").string(file.BaseURL);
  if (!file.ProtectedToken.empty()) w.key("protected_token").string(file.ProtectedToken);
  w.key("region").string(file.Region);
  if (!file.Theme.empty()) w.key("theme").string(file.Theme);
  if (file.StartWithWindows) w.key("start_with_windows").boolean(true);
  if (file.CloseToTray) w.key("close_to_tray").boolean(true);
  w.endObject();
  return w.take();
}

Result<persistedConfig> decodePersistedConfig(std::string_view text) {
  nlohmann::json doc;
  try {
    // parse throws on malformed text; the exception is turned into a Result here, so callers need
    // no try block. An empty text is malformed too.
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::New("configuration is not valid JSON: " + jsonErrorText(e, text)));
  }
  // A file that holds just null reads as an empty configuration.
  if (doc.is_null()) return persistedConfig{};
  if (!doc.is_object()) return fail(Error::New("configuration is not a JSON object"));
  persistedConfig file;
  // The braced list runs all the reads, from left to right, before the loop starts. With several
  // bad members, the first in this order is the one reported.
  for (Error err : {readString(doc, "base_url", file.BaseURL),
                    readString(doc, "protected_token", file.ProtectedToken),
                    readString(doc, "token", file.Token), readString(doc, "region", file.Region),
                    readString(doc, "theme", file.Theme),
                    readBool(doc, "start_with_windows", file.StartWithWindows),
                    readBool(doc, "close_to_tray", file.CloseToTray)}) {
    if (err) return fail(err);
  }
  return file;
}

Result<std::string> configPath() {
  auto file = configFile();
  if (!file) return fail(file.error());
  return platform::utf8FromPath(*file);
}

Result<std::filesystem::path> configFile() {
  auto dir = platform::appConfigDir();
  if (!dir) return fail(dir.error());
  return *dir / kFileName;
}

Result<std::string> protectToken(std::string_view token) {
  auto blob = platform::protectBytes(token);
  if (!blob) return fail(blob.error());
  return std::string(kProtectedPrefix) + crypto::base64EncodeUnpadded(*blob);
}

Result<std::string> unprotectToken(std::string_view protectedToken) {
  if (protectedToken.size() < kProtectedPrefix.size() ||
      !protectedToken.starts_with(kProtectedPrefix)) {
    return fail(Error::New("saved credential is not DPAPI protected"));
  }
  auto blob = crypto::base64Decode(protectedToken.substr(kProtectedPrefix.size()), false);
  if (!blob) return fail(Error::New("saved credential is not valid unpadded Base64"));
  return platform::unprotectBytes(*blob);
}

namespace {

// The file as it is now; a missing file reads as an empty one.
Result<persistedConfig> readPersisted(const std::filesystem::path& path) {
  auto text = platform::readFileLimited(path, kMaxFileBytes);
  if (!text) {
    // Only a missing file counts as empty. Any other read error is passed on, which keeps a
    // partial save from replacing a file it could not read with defaults.
    if (errors::is(text.error(), platform::errFileNotFound())) return persistedConfig{};
    return fail(text.error());
  }
  return decodePersistedConfig(*text);
}

}  // namespace

Result<Config> LoadConfig() {
  auto path = configFile();
  if (!path) return fail(path.error());
  auto file = readPersisted(*path);
  if (!file) return fail(file.error());

  Config cfg;
  // The sealed token wins when the file holds both. If it cannot be unsealed, loading fails and
  // does not fall back to the clear one.
  if (!file->ProtectedToken.empty()) {
    auto token = unprotectToken(file->ProtectedToken);
    if (!token) return fail(wrap("unlock saved account link", token.error()));
    cfg.Token = std::move(*token);
  } else {
    cfg.Token = file->Token;
  }
  cfg.BaseURL = file->BaseURL;
  cfg.Region = file->Region;
  cfg.Theme = file->Theme;
  cfg.StartWithWindows = file->StartWithWindows;
  cfg.CloseToTray = file->CloseToTray;

  // Runs only when the clear token is the sole one. Save seals the copy already in cfg and empties
  // the clear member; if that fails, the load fails as well.
  if (!file->Token.empty() && file->ProtectedToken.empty()) {
    if (Error err = cfg.Save(fieldToken)) return fail(wrap("migrate saved account link", err));
  }
  return cfg;
}

Error Config::Save(ConfigFields fields) const {
  auto path = configFile();
  if (!path) return path.error();
  const std::filesystem::path& file = *path;
  if (Error err = platform::makeOwnerDirs(file.parent_path())) return err;

  std::string sealed;
  // Sealed before the locks are taken, so that others do not wait for it and a failure leaves the
  // file alone. An empty token leaves sealed empty, which removes the saved token below.
  if ((fields & fieldToken) && !Token.empty()) {
    auto protectedToken = protectToken(Token);
    if (!protectedToken) return wrap("protect account link", protectedToken.error());
    sealed = std::move(*protectedToken);
  }

  std::lock_guard lock(saveMutex());
  // companion.json gives companion.json.lock. The lock is on a separate file because the save
  // replaces the configuration file itself. The process mutex is taken first, so threads of one
  // program queue there.
  auto fileLock = platform::ExclusiveFileLock::acquire(std::filesystem::path(file) += kLockSuffix);
  if (!fileLock) return fileLock.error();

  persistedConfig out;
  // A save of all fields does not read the old file, so it also works when that file cannot be
  // decoded. A partial save fails then, since it could not keep the other members.
  if (fields != allConfigFields) {
    auto current = readPersisted(file);
    if (!current) return current.error();
    out = std::move(*current);
  }
  if (!out.Token.empty() && out.ProtectedToken.empty() && !(fields & fieldToken)) {
    // A clear token of an older version is kept, now protected.
    auto protectedToken = protectToken(out.Token);
    if (!protectedToken) return wrap("protect account link", protectedToken.error());
    out.ProtectedToken = std::move(*protectedToken);
  }
  // Comes after the block above, which still needs the clear token in order to seal it.
  out.Token.clear();
  // Must run before the base URL is assigned, as it compares the old value with the new one. Going
  // from A to B with only fieldBaseURL drops the token, including one sealed just above; with
  // fieldToken also set, the token is written below instead.
  if ((fields & fieldBaseURL) && !(fields & fieldToken) && out.BaseURL != BaseURL) {
    out.ProtectedToken.clear();
  }
  if (fields & fieldBaseURL) out.BaseURL = BaseURL;
  if (fields & fieldToken) out.ProtectedToken = sealed;
  if (fields & fieldRegion) out.Region = Region;
  if (fields & fieldTheme) out.Theme = Theme;
  if (fields & fieldStartWithWindows) out.StartWithWindows = StartWithWindows;
  if (fields & fieldCloseToTray) out.CloseToTray = CloseToTray;
  return platform::writeFileAtomic(file, encodePersistedConfig(out));
}

}  // namespace ardvale::config
