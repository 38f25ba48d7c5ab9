/*
 * Keeps the session key in the Secret Service through libsecret and hands it out through
 * SystemKeyProvider. Every storage operation goes through runSecretCall, which runs the blocking
 * libsecret work on a detached thread that shares a Call record with the caller, and returns early
 * when a bound passes or the context ends. LibsecretService builds its two operations on
 * searchItems: a read unlocks and loads all matching items, while a write first searches so that
 * it can refuse a duplicate. readSystemSecret and writeSystemSecret turn statuses into Errors.
 * SystemKeyProvider::Key reads the key, creates it if it is missing and creation was asked for,
 * and caches it under its mutex.
 */
#include "shell/keys/secret.h"

#include <libsecret/secret.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kestrune {

namespace {

// Built once on first use and returned by pointer, so every call gets the same static schema; the
// entry with a null name ends the attribute list.
const SecretSchema* keySchema() {
  // Items are matched by their two attributes alone, whoever created them.
  static const SecretSchema schema = {
      "org.kestrune.SessionKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// The state one storage call shares between the caller and its worker thread; the shared_ptr keeps
// it alive for whichever finishes last, so a worker that outlives the caller writes only here. mu
// guards done, status and value.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Stays kSecretUnavailable unless the worker stores its own status.
  int status = kSecretUnavailable;
  std::string value;
  // One cancellable per call, released with the record; both a passed bound and the context's end
  // cancel it.
  GCancellable* cancellable = g_cancellable_new();
  ~Call() { g_object_unref(cancellable); }
};

}  // namespace

int runSecretCall(std::chrono::milliseconds bound, const Context& ends, SecretCall storage, std::string* value) {
  auto call = std::make_shared<Call>();
  // The storage function moves into the thread, which fills its own string and publishes the
  // status and value under the lock before notifying; the caller's value pointer never reaches the
  // thread.
  std::thread([call, storage = std::move(storage)] {
    std::string got;
    const int status = storage(call->cancellable, &got);
    {
      std::lock_guard g(call->mu);
      call->status = status;
      call->value = std::move(got);
      call->done = true;
    }
    call->cv.notify_all();
  }).detach();
  // Declared before the lock, so released after it: its destructor waits for
  // a callback that takes the lock.
  DoneCallback ended = ends.OnDone([call] {
    g_cancellable_cancel(call->cancellable);
    std::lock_guard g(call->mu);
    call->cv.notify_all();
  });
  std::unique_lock lk(call->mu);
  // The wait ends once the worker has finished or the context has ended; the OnDone callback
  // notifies under the lock so that this predicate cannot miss the end.
  const auto settled = [&] { return call->done || ends.Done(); };
  // A positive bound waits at most that long; zero or a negative count waits with no limit, so
  // inTime is then always true.
  const bool inTime = bound.count() > 0 ? call->cv.wait_for(lk, bound, settled) : (call->cv.wait(lk, settled), true);
  // The worker's answer wins whenever it is there, even if the bound or the end arrived at the
  // same moment.
  if (call->done) {
    if (value) *value = std::move(call->value);
    return call->status;
  }
  // Only the timeout cancels here, because the end of the context cancels through the callback
  // above; in either case the worker is left running, detached.
  if (!inTime) g_cancellable_cancel(call->cancellable);
  return kSecretUnavailable;
}

namespace {

// The items carrying both attributes, as the flags ask; kSecretUnavailable
// when the service cannot be asked.
int searchItems(const std::string& service, const std::string& account, SecretSearchFlags flags,
                GCancellable* cancellable, GList** items) {
  // The table borrows its keys and values (no free functions are given) from the caller's strings,
  // so it is unreffed before they can go away.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  GError* err = nullptr;
  *items = secret_service_search_sync(nullptr, keySchema(), attributes, flags, cancellable, &err);
  g_hash_table_unref(attributes);
  if (err != nullptr) {
    g_error_free(err);
    // A failed search hands back no list, so the caller never reads or frees a partial one.
    g_list_free_full(std::exchange(*items, nullptr), g_object_unref);
    return kSecretUnavailable;
  }
  return kSecretOK;
}

class LibsecretService final : public SecretService {
 public:
  LibsecretService(std::chrono::milliseconds bound, Context ends) : bound_(bound), ends_(std::move(ends)) {}

  int ReadKey(const std::string& service, const std::string& account, std::string* out) override {
    return runSecretCall(
        bound_, ends_,
        [service, account](GCancellable* cancellable, std::string* value) {
          // Every matching item, locked ones included, each unlocked (one
          // prompt) and read: an item the user did not unlock must read as
          // unavailable, never as missing, or a fresh key would replace it.
          GList* items = nullptr;
          int status = searchItems(service, account,
                                   SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                                   cancellable, &items);
          if (status != kSecretOK) return status;
          // Only an empty search counts as missing; any found item, locked or not, leads to some
          // other answer.
          if (items == nullptr) return kSecretItemNotFound;
          // Starts as a decode failure, which is kept when the first item's data is not exactly
          // kSessionKeyBytes long, for example a 16-byte item stored by another program.
          status = kSecretDecode;
          for (GList* l = items; l != nullptr; l = l->next) {
            // A single item that is still locked after the unlock attempt makes the whole read
            // unavailable.
            if (secret_item_get_locked(SECRET_ITEM(l->data))) {
              status = kSecretUnavailable;
              break;
            }
          }
          if (status != kSecretUnavailable) {
            // Only the first matching item is read, even when the search returned several.
            SecretValue* secret = secret_item_get_secret(SECRET_ITEM(items->data));
            if (secret == nullptr) {
              status = kSecretUnavailable;
            } else {
              gsize len = 0;
              const gchar* data = secret_value_get(secret, &len);
              if (data && len == kSessionKeyBytes) {
                value->assign(data, len);
                status = kSecretOK;
              }
              secret_value_unref(secret);
            }
          }
          g_list_free_full(items, g_object_unref);
          return status;
        },
        out);
  }

  int WriteKey(const std::string& service, const std::string& account, std::string_view bytes) override {
    // service, account and bytes are captured by value because the detached call may run on after
    // the caller, which only lent a string_view.
    return runSecretCall(
        bound_, ends_,
        [service, account, bytes = std::string(bytes)](GCancellable* cancellable, std::string*) {
          // The add never replaces: any item with these attributes, in any
          // collection and locked or not, refuses it.
          GList* items = nullptr;
          // No unlock flag is passed, so items that are still locked are listed too and refuse the
          // add.
          const int found = searchItems(service, account, SECRET_SEARCH_ALL, cancellable, &items);
          if (found != kSecretOK) return found;
          if (items != nullptr) {
            g_list_free_full(items, g_object_unref);
            return kSecretDuplicate;
          }
          GError* err = nullptr;
          SecretValue* secret =
              secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
          const std::string label = service + " session key";
          // Stores into the default collection; a failure of any kind, cancellation included,
          // becomes kSecretUnavailable and the error's message is dropped.
          const gboolean ok = secret_password_store_binary_sync(keySchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                                secret, cancellable, &err, "service", service.c_str(),
                                                                "account", account.c_str(), nullptr);
          secret_value_unref(secret);
          if (err) g_error_free(err);
          return ok ? kSecretOK : kSecretUnavailable;
        },
        nullptr);
  }

 private:
  const std::chrono::milliseconds bound_;
  const Context ends_;
};

// The status number goes into the text, so -25291 reads "keychain unavailable: -25291".
Error unavailable(int status) {
  return Error::Other(ErrorKind::IO, "keychain unavailable: " + std::to_string(status));
}

}  // namespace

std::shared_ptr<SecretService> libsecretService(std::chrono::milliseconds bound, Context ends) {
  return std::make_shared<LibsecretService>(bound, std::move(ends));
}

Error keychainItemMissing() { return Error::Other(ErrorKind::IO, "keychain item missing"); }

bool isKeychainItemMissing(const Error& e) {
  // Matched by kind and exact text, so any IO error carrying the same text counts as missing.
  return e.Kind() == ErrorKind::IO && e.Text() == keychainItemMissing().Text();
}

Result<std::string> readSystemSecret(SecretService& secrets, const std::string& service, const std::string& account) {
  std::string out;
  int status = secrets.ReadKey(service, account, &out);
  // Only kSecretItemNotFound becomes missing; decode, locked and every other status become
  // unavailable, with their number in the text.
  if (status == kSecretItemNotFound) return Fail(keychainItemMissing());
  if (status != kSecretOK) return Fail(unavailable(status));
  return out;
}

Status writeSystemSecret(SecretService& secrets, const std::string& service, const std::string& account,
                         std::string_view value) {
  int status = secrets.WriteKey(service, account, value);
  if (status != kSecretOK) return Fail(unavailable(status));
  return Ok();
}

// A null random source falls back to OpenSSL's RAND_bytes.
SystemKeyProvider::SystemKeyProvider(std::string service, std::shared_ptr<SecretService> secrets, RandomSource random)
    : service_(std::move(service)), secrets_(std::move(secrets)), random_(random ? random : &RAND_bytes) {}

Result<std::string> SystemKeyProvider::Key(bool create) {
  std::lock_guard lk(mu_);
  // A full-size cache is returned as a copy, so a caller that wipes its key leaves the cache
  // intact, and later locks of the storage go unnoticed.
  if (cached_.size() == kSessionKeyBytes) return std::string(cached_);
  const std::string account(kSessionKeyAccount);
  Result<std::string> key = readSystemSecret(*secrets_, service_, account);
  if (!key) {
    // Only a missing item with create set leads to a new key; a locked, refused or wrongly sized
    // item fails without a write.
    if (!isKeychainItemMissing(key.error()) || !create) return Fail(Error::KeyStorageUnavailable());
    std::string fresh(kSessionKeyBytes, '\0');
    // Any result but 1 from the source counts as a failure, and nothing is written.
    if (random_(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1) {
      return Fail(Error::KeyStorageUnavailable());
    }
    // A refused add, including kSecretDuplicate for an item created since the read, fails rather
    // than reading that item back.
    if (!writeSystemSecret(*secrets_, service_, account, fresh)) return Fail(Error::KeyStorageUnavailable());
    key = std::move(fresh);
  }
  // The read path passes on whatever length the service returned, so the size is checked again
  // before caching.
  if (key->size() != kSessionKeyBytes) return Fail(Error::KeyStorageUnavailable());
  // Cached only after every check has passed, so a failure lets the next call try the storage
  // again.
  cached_ = *key;
  return std::string(cached_);
}

}  // namespace kestrune
