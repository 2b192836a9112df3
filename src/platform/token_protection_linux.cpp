#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/outside_text.h"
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

using SteadyClock = std::chrono::steady_clock;

// After a call is cancelled at its deadline, how long libsecret may take to
// give it up before it is left unanswered (a keyring that fails while
// prompting can leave libsecret without an answer for ever).
constexpr std::chrono::milliseconds kCancelGrace{2000};
// At most this many pending clean-ups are run when an exchange ends.
constexpr int kCleanupRounds = 1000;

std::mutex& waitsMutex() {
  static std::mutex mu;
  return mu;
}

KeyringWaits& configuredWaits() {
  static KeyringWaits waits;
  return waits;
}

KeyringWaits currentWaits() {
  std::lock_guard lock(waitsMutex());
  return configuredWaits();
}

std::string secondsText(std::chrono::milliseconds wait) {
  return fmt::format("{:g} seconds", static_cast<double>(wait.count()) / 1000.0);
}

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
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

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

class KeyringConversation;

constexpr const char* kUnreachable = "the desktop's keyring could not be reached";

// The session bus has no Secret Service, neither running nor startable: this
// desktop keeps no keyring, and the key lives in the key file as without a bus.
const Error& errNoSecretService() {
  static const Error err = Error::New("no Secret Service is running on the session bus");
  return err;
}

thread_local const std::function<void(bool)>* tPromptListener = nullptr;
thread_local KeyringConversation* tConversation = nullptr;

// One exchange with the Secret Service on this thread. Its calls run on a
// main context of its own, so that each can be given up at a deadline even
// when libsecret never answers, and through a service whose prompts it sees.
class KeyringConversation {
 public:
  KeyringConversation()
      : waits_(currentWaits()), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    outer_ = tConversation;
    tConversation = this;
  }
  ~KeyringConversation() {
    if (service_) g_object_unref(service_);
    // Objects released on this context leave their last clean-up to it.
    for (int i = 0; i < kCleanupRounds && g_main_context_iteration(context_, FALSE); ++i) {
    }
    promptEnded();
    tConversation = outer_;
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  KeyringConversation(const KeyringConversation&) = delete;
  KeyringConversation& operator=(const KeyringConversation&) = delete;

  // The key in the keyring, null when it holds none. A keyring that fails to
  // answer is asked again until the ready wait is over.
  Result<std::unique_ptr<SecretKey>> lookup() {
    const auto readyBy = SteadyClock::now() + waits_.ready;
    for (;;) {
      Attempt attempt = lookupOnce();
      if (!attempt.retry || SteadyClock::now() + waits_.retryPause > readyBy) {
        return std::move(attempt.result);
      }
      std::this_thread::sleep_for(waits_.retryPause);
    }
  }

  Error store(const SecretKey& key) {
    if (!service_) return unreachable("no keyring session");
    std::string text = crypto::base64Encode(key.bytes);
    SecretValue* value = secret_value_new(text.c_str(), -1, "text/plain");
    sodium_memzero(text.data(), text.size());
    GHashTable* attributes = secret_attributes_build(keyringSchema(), "purpose", kPurpose, nullptr);
    GAsyncResult* answer = call([&](GAsyncReadyCallback done, gpointer data) {
      secret_service_store(service_, keyringSchema(), attributes, SECRET_COLLECTION_DEFAULT,
                           "Ardvale Companion token key", value, cancellable_, done, data);
    });
    g_hash_table_unref(attributes);
    secret_value_unref(value);
    if (timedOut_) return timedOut(answer);
    GError* error = nullptr;
    gboolean stored = secret_service_store_finish(service_, answer, &error);
    g_object_unref(answer);
    if (stored) return Error();
    return notUnlocked("store the token key", error);
  }

  void promptStarted() {
    prompted_ = true;
    if (asking_) return;
    asking_ = true;
    if (tPromptListener) (*tPromptListener)(true);
  }
  void promptEnded() {
    if (!asking_) return;
    asking_ = false;
    if (tPromptListener) (*tPromptListener)(false);
  }

 private:
  struct Attempt {
    Result<std::unique_ptr<SecretKey>> result;
    bool retry = false;  // the keyring did not answer: it may not be ready yet
  };
  struct Answer {
    GAsyncResult* result = nullptr;
  };

  static void onAnswer(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<Answer*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
  }

  // Runs this context until `answer` has come or `until` has passed.
  bool waitUntil(const Answer& answer, SteadyClock::time_point until) {
    while (!answer.result) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) return false;
      GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
      g_source_set_callback(
          timer, [](gpointer) { return gboolean(G_SOURCE_REMOVE); }, nullptr, nullptr);
      g_source_attach(timer, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    return true;
  }

  // Starts one asynchronous libsecret call and waits for its answer, at most
  // the prompt wait. Past it the call is cancelled (timedOut_); an answer that
  // does not come even then is left behind, with its small record, and the
  // result is null.
  template <class Start>
  GAsyncResult* call(Start start) {
    if (timedOut_) return nullptr;
    auto* answer = new Answer;
    start(&KeyringConversation::onAnswer, answer);
    if (!waitUntil(*answer, SteadyClock::now() + waits_.prompt)) {
      timedOut_ = true;
      g_cancellable_cancel(cancellable_);
      if (!waitUntil(*answer, SteadyClock::now() + kCancelGrace)) return nullptr;
    }
    GAsyncResult* result = answer->result;
    delete answer;
    return result;
  }

  Attempt lookupOnce() {
    if (!service_) {
      if (Error absent = secretServiceAbsent()) return {fail(absent), !timedOut_};
      GAsyncResult* answer = call([&](GAsyncReadyCallback done, gpointer data) {
        secret_service_open(keyringServiceType(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                            cancellable_, done, data);
      });
      if (timedOut_) return {fail(timedOut(answer))};
      GError* error = nullptr;
      service_ = secret_service_open_finish(answer, &error);
      g_object_unref(answer);
      if (!service_) return {fail(unreachable(error)), true};
    }
    GHashTable* attributes = secret_attributes_build(keyringSchema(), "purpose", kPurpose, nullptr);
    GAsyncResult* answer = call([&](GAsyncReadyCallback done, gpointer data) {
      auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                  SECRET_SEARCH_LOAD_SECRETS);
      secret_service_search(service_, keyringSchema(), attributes, flags, cancellable_, done, data);
    });
    g_hash_table_unref(attributes);
    if (timedOut_) return {fail(timedOut(answer))};
    GError* error = nullptr;
    GList* items = secret_service_search_finish(service_, answer, &error);
    g_object_unref(answer);
    if (error) {
      if (prompted_) return {fail(notUnlocked("read the token key", error))};
      // The service may have gone away: the next attempt opens it anew.
      g_object_unref(service_);
      service_ = nullptr;
      return {fail(unreachable(error)), true};
    }
    std::unique_ptr<SecretKey> key;
    bool locked = false;
    for (GList* item = items; item && !key; item = item->next) {
      auto* secretItem = static_cast<SecretItem*>(item->data);
      if (secret_item_get_locked(secretItem)) {
        locked = true;
        continue;
      }
      key = decodeKey(secret_item_get_secret(secretItem));
    }
    g_list_free_full(items, g_object_unref);
    if (!key && locked) return {fail(notUnlocked("read the token key", nullptr))};
    return {std::move(key)};
  }

  // Whether the bus has a Secret Service (or can start one). libsecret keeps
  // a little of every open that fails, so a keyring that is not up yet is
  // asked for on the bus first.
  Error secretServiceAbsent() {
    GAsyncResult* answer = call([&](GAsyncReadyCallback done, gpointer data) {
      g_bus_get(G_BUS_TYPE_SESSION, cancellable_, done, data);
    });
    if (timedOut_) return timedOut(answer);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(answer, &error);
    g_object_unref(answer);
    // A bus that cannot be joined holds no keyring either.
    if (!bus) return wrap(kUnreachable, wrap(takeMessage(error), errNoSecretService()));
    auto ask = [&](const char* method, GVariant* args, const char* replyType) -> GVariant* {
      GAsyncResult* reply = call([&](GAsyncReadyCallback done, gpointer data) {
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(replyType),
                               G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, done, data);
      });
      if (!reply) return nullptr;
      GVariant* value = g_dbus_connection_call_finish(bus, reply, nullptr);
      g_object_unref(reply);
      return value;
    };
    bool present = false;
    if (GVariant* owned = ask("NameHasOwner", g_variant_new("(s)", kSecretServiceName), "(b)")) {
      gboolean hasOwner = FALSE;
      g_variant_get(owned, "(b)", &hasOwner);
      present = hasOwner;
      g_variant_unref(owned);
    }
    if (!present) {
      if (GVariant* names = ask("ListActivatableNames", nullptr, "(as)")) {
        const gchar** list = nullptr;
        g_variant_get(names, "(^a&s)", &list);
        for (const gchar** name = list; name && *name && !present; ++name) {
          present = std::string_view(*name) == kSecretServiceName;
        }
        g_free(list);
        g_variant_unref(names);
      }
    }
    g_object_unref(bus);
    if (timedOut_) return timedOut(nullptr);
    if (present) return Error();
    return wrap(kUnreachable, errNoSecretService());
  }

  // The key in a keyring item's value; null when the value is not one.
  static std::unique_ptr<SecretKey> decodeKey(SecretValue* value) {
    if (!value) return nullptr;
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    auto decoded = crypto::base64Decode(std::string_view(text, length), true);
    secret_value_unref(value);
    std::unique_ptr<SecretKey> key;
    if (decoded && decoded->size() == kKeyBytes) {
      key = std::make_unique<SecretKey>();
      std::copy(decoded->begin(), decoded->end(), key->bytes.begin());
    }
    if (decoded) sodium_memzero(decoded->data(), decoded->size());
    return key;
  }

  static std::string takeMessage(GError* error) {
    std::string message = error ? boundedText(error->message) : std::string();
    if (error) g_error_free(error);
    return message;
  }

  Error unreachable(GError* error) { return unreachable(takeMessage(error)); }
  Error unreachable(const std::string& why) {
    return Error::New(std::string(kUnreachable) + ": " + why);
  }

  Error timedOut(GAsyncResult* late) {
    if (late) g_object_unref(late);
    if (prompted_) {
      return Error::New("the desktop's keyring asked to be unlocked and got no answer within " +
                        secondsText(waits_.prompt));
    }
    return unreachable("it did not answer within " + secondsText(waits_.prompt));
  }

  // A call that failed after the keyring asked the user (who said no), or
  // that found the key locked.
  Error notUnlocked(const char* step, GError* error) {
    std::string why = takeMessage(error);
    if (prompted_ || why.empty()) {
      return Error::New("the desktop's keyring was not unlocked" + (why.empty() ? "" : ": " + why));
    }
    return Error::New(std::string(step) + " in the desktop's keyring: " + why);
  }

  static GType keyringServiceType();

  const KeyringWaits waits_;
  GMainContext* context_;
  GCancellable* cancellable_;
  SecretService* service_ = nullptr;
  KeyringConversation* outer_ = nullptr;
  bool prompted_ = false;  // the keyring asked the user during this exchange
  bool asking_ = false;    // and is asking now
  bool timedOut_ = false;
};

// A Secret Service whose prompts are seen: libsecret runs every prompt of its
// asynchronous calls through these two class functions.
SecretServiceClass* gPlainServiceClass = nullptr;

void promptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType* type,
                 GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
  if (tConversation) tConversation->promptStarted();
  gPlainServiceClass->prompt_async(self, prompt, type, cancellable, done, data);
}

GVariant* promptFinish(SecretService* self, GAsyncResult* result, GError** error) {
  if (tConversation) tConversation->promptEnded();
  return gPlainServiceClass->prompt_finish(self, result, error);
}

void initServiceClass(gpointer klass, gpointer) {
  gPlainServiceClass = SECRET_SERVICE_CLASS(g_type_class_peek_parent(klass));
  auto* watched = SECRET_SERVICE_CLASS(klass);
  watched->prompt_async = promptAsync;
  watched->prompt_finish = promptFinish;
}

GType KeyringConversation::keyringServiceType() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "ArdvaleWatchedSecretService", sizeof(SecretServiceClass),
      initServiceClass, sizeof(SecretService), nullptr, GTypeFlags{});
  return type;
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

// The user's key: from the key file when there is one (a link sealed where no
// keyring could be had), else from the keyring. With `create`, a missing key
// is made and kept in the keyring when the session has a bus with a Secret
// Service, else in the key file. A keyring that is there but does not answer
// or does not unlock is an error, never a reason to make a second key.
Result<FoundKey> findKey(bool create) {
  ensureSodium();
  std::unique_lock lock(keyCreationMutex(), std::defer_lock);
  if (create) lock.lock();

  auto path = keyFilePath();
  if (!path) return fail(path.error());
  auto fileKey = readKeyFile(*path);
  if (!fileKey) return fail(fileKey.error());
  if (*fileKey) return FoundKey{TokenKeyStore::keyFile, std::move(*fileKey)};

  std::optional<KeyringConversation> keyring;
  if (sessionBusReachable()) {
    keyring.emplace();
    auto inKeyring = keyring->lookup();
    if (inKeyring && *inKeyring) return FoundKey{TokenKeyStore::keyring, std::move(*inKeyring)};
    if (!inKeyring) {
      if (!create || !errors::is(inKeyring.error(), errNoSecretService())) {
        return fail(inKeyring.error());
      }
      keyring.reset();  // a desktop without a keyring: the key file
    }
  }

  if (!create) return FoundKey{};

  auto fresh = std::make_unique<SecretKey>();
  randombytes_buf(fresh->bytes.data(), fresh->bytes.size());
  if (keyring) {
    // A keyring that does not take the key is an error to report, not a
    // reason to keep keys in two places.
    if (Error err = keyring->store(*fresh)) return fail(err);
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

// Opens `blob` with `key` into `secret`.
bool opensWith(std::span<const std::uint8_t> blob, const SecretKey& key, std::string& secret) {
  return crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(secret.data()),
                                    blob.data() + crypto_secretbox_NONCEBYTES,
                                    blob.size() - crypto_secretbox_NONCEBYTES, blob.data(),
                                    key.bytes.data()) == 0;
}

}  // namespace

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
  ensureSodium();
  std::string secret(blob.size() - overhead, '\0');

  // A token sealed while the keyring was out of reach (no session bus) used
  // the key file: it opens without asking the keyring.
  auto path = keyFilePath();
  if (!path) return fail(path.error());
  auto fileKey = readKeyFile(*path);
  if (fileKey && *fileKey && opensWith(blob, **fileKey, secret)) return secret;
  bool tried = fileKey && *fileKey;

  if (sessionBusReachable()) {
    KeyringConversation keyring;
    auto inKeyring = keyring.lookup();
    if (!inKeyring) return fail(inKeyring.error());
    if (*inKeyring && opensWith(blob, **inKeyring, secret)) return secret;
    tried = tried || *inKeyring;
  }
  if (!fileKey && !tried) return fail(fileKey.error());
  if (!tried) return fail(Error::New("the key that protects saved credentials is missing"));
  return fail(Error::New("saved credential does not open with this user's key"));
}

void setKeyringWaits(const KeyringWaits& waits) {
  std::lock_guard lock(waitsMutex());
  configuredWaits() = waits;
}

KeyringPromptWatch::KeyringPromptWatch(std::function<void(bool asking)> listener)
    : listener_(std::move(listener)), outer_(tPromptListener) {
  tPromptListener = &listener_;
}

KeyringPromptWatch::~KeyringPromptWatch() {
  tPromptListener = outer_;
}

}  // namespace ardvale::platform
