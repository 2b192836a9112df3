#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/config_dir.h"
#include "platform/files.h"
#include "platform/token_protection.h"

namespace ardvale::platform {
namespace {

constexpr std::size_t kKeyBytes = crypto_secretbox_KEYBYTES;
constexpr const char* kKeyFileName = "token.key";
static_assert(kKeyBytes == 32);

// Key material that is wiped when it goes out of scope.
struct SecretKey {
  std::array<unsigned char, kKeyBytes> bytes{};
  SecretKey() = default;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

struct FoundKey {
  TokenKeyStore store = TokenKeyStore::none;
  std::unique_ptr<SecretKey> key;
};

void ensureSodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();
}

// --- Secret Service keyring -------------------------------------------------

const SecretSchema* keyringSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.ardvale.Companion.TokenKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "purpose";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

constexpr const char* kPurpose = "token-key";

// Talking to the keyring needs a session bus. Without one, libsecret would try
// to launch a bus of its own, which a headless machine must not do.
bool sessionBusReachable() {
  if (const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS"); addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return false;
  struct stat st {};
  std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

struct KeyringAnswer {
  bool reachable = false;
  std::unique_ptr<SecretKey> key;  // null when the keyring holds none
};

KeyringAnswer keyringLookup() {
  KeyringAnswer answer;
  if (!sessionBusReachable()) return answer;
  GError* error = nullptr;
  gchar* text =
      secret_password_lookup_sync(keyringSchema(), nullptr, &error, "purpose", kPurpose, nullptr);
  if (error) {
    g_error_free(error);
    return answer;
  }
  answer.reachable = true;
  if (!text) return answer;
  auto decoded = crypto::base64Decode(text, true);
  secret_password_free(text);
  if (decoded && decoded->size() == kKeyBytes) {
    answer.key = std::make_unique<SecretKey>();
    std::copy(decoded->begin(), decoded->end(), answer.key->bytes.begin());
  }
  if (decoded) sodium_memzero(decoded->data(), decoded->size());
  return answer;
}

bool keyringStore(const SecretKey& key) {
  std::string text = crypto::base64Encode(key.bytes);
  GError* error = nullptr;
  gboolean ok = secret_password_store_sync(keyringSchema(), SECRET_COLLECTION_DEFAULT,
                                           "Ardvale Companion token key", text.c_str(), nullptr,
                                           &error, "purpose", kPurpose, nullptr);
  sodium_memzero(text.data(), text.size());
  if (error) g_error_free(error);
  return ok;
}

// --- key file -----------------------------------------------------------------

Result<std::filesystem::path> keyFilePath() {
  auto dir = appConfigDir();
  if (!dir) return fail(dir.error());
  return *dir / kKeyFileName;
}

// The key in the key file, null when there is no file.
Result<std::unique_ptr<SecretKey>> readKeyFile(const std::filesystem::path& path) {
  auto data = readFileLimited(path, 1024);
  if (!data) {
    if (errors::is(data.error(), errFileNotFound())) return std::unique_ptr<SecretKey>();
    return fail(wrap("read token key", data.error()));
  }
  if (data->size() != kKeyBytes) {
    sodium_memzero(data->data(), data->size());
    return fail(Error::New("read token key: " + path.string() + " is damaged"));
  }
  auto key = std::make_unique<SecretKey>();
  std::copy(data->begin(), data->end(), key->bytes.begin());
  sodium_memzero(data->data(), data->size());
  return key;
}

// --- finding and making the key -------------------------------------------------

std::mutex& keyCreationMutex() {
  static std::mutex mu;
  return mu;
}

// The user's key: from the keyring, else from the key file. With `create`, a
// missing key is made and kept in the keyring if it takes it, else in the file.
Result<FoundKey> findKey(bool create) {
  ensureSodium();
  std::unique_lock lock(keyCreationMutex(), std::defer_lock);
  if (create) lock.lock();

  KeyringAnswer keyring = keyringLookup();
  if (keyring.key) return FoundKey{TokenKeyStore::keyring, std::move(keyring.key)};

  auto path = keyFilePath();
  if (!path) return fail(path.error());
  auto fileKey = readKeyFile(*path);
  if (!fileKey) return fail(fileKey.error());
  if (*fileKey) return FoundKey{TokenKeyStore::keyFile, std::move(*fileKey)};

  if (!create) return FoundKey{};

  auto fresh = std::make_unique<SecretKey>();
  randombytes_buf(fresh->bytes.data(), fresh->bytes.size());
  if (keyring.reachable && keyringStore(*fresh)) {
    return FoundKey{TokenKeyStore::keyring, std::move(fresh)};
  }
  if (Error err = makeOwnerDirs(path->parent_path())) return fail(wrap("store token key", err));
  std::string_view bytes(reinterpret_cast<const char*>(fresh->bytes.data()), fresh->bytes.size());
  auto created = createFileExclusive(*path, bytes);
  if (!created) return fail(wrap("store token key", created.error()));
  if (!*created) {
    // Another process made the key first: use theirs.
    auto theirs = readKeyFile(*path);
    if (!theirs) return fail(theirs.error());
    if (!*theirs) return fail(Error::New("store token key: the key file vanished"));
    return FoundKey{TokenKeyStore::keyFile, std::move(*theirs)};
  }
  return FoundKey{TokenKeyStore::keyFile, std::move(fresh)};
}

// Every key this user has: the keyring's when it is reachable, then the key
// file's. A token sealed while the keyring was out of reach (no session bus)
// used the key file, so opening must try both.
Result<std::vector<std::unique_ptr<SecretKey>>> allKeys() {
  ensureSodium();
  std::vector<std::unique_ptr<SecretKey>> keys;
  KeyringAnswer keyring = keyringLookup();
  if (keyring.key) keys.push_back(std::move(keyring.key));
  auto path = keyFilePath();
  if (!path) return fail(path.error());
  auto fileKey = readKeyFile(*path);
  if (!fileKey) {
    if (keys.empty()) return fail(fileKey.error());
  } else if (*fileKey) {
    keys.push_back(std::move(*fileKey));
  }
  return keys;
}

}  // namespace

const char* tokenKeyStoreName(TokenKeyStore store) {
  switch (store) {
    case TokenKeyStore::keyring:
      return "keyring";
    case TokenKeyStore::keyFile:
      return "key file";
    case TokenKeyStore::none:
      break;
  }
  return "none";
}

TokenKeyStore tokenKeyStore() {
  auto found = findKey(false);
  return found ? found->store : TokenKeyStore::none;
}

Result<crypto::Bytes> protectBytes(std::string_view secret) {
  auto found = findKey(true);
  if (!found) return fail(found.error());
  crypto::Bytes blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size());
  randombytes_buf(blob.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(blob.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                        blob.data(), found->key->bytes.data());
  return blob;
}

Result<std::string> unprotectBytes(std::span<const std::uint8_t> blob) {
  constexpr std::size_t overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  if (blob.size() < overhead) return fail(Error::New("saved credential is too short"));
  auto keys = allKeys();
  if (!keys) return fail(keys.error());
  if (keys->empty()) {
    return fail(Error::New("the key that protects saved credentials is missing"));
  }
  std::string secret(blob.size() - overhead, '\0');
  for (const auto& key : *keys) {
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(secret.data()),
                                   blob.data() + crypto_secretbox_NONCEBYTES,
                                   blob.size() - crypto_secretbox_NONCEBYTES, blob.data(),
                                   key->bytes.data()) == 0) {
      return secret;
    }
  }
  return fail(Error::New("saved credential does not open with this user's key"));
}

}  // namespace ardvale::platform
