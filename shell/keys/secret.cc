#include "shell/keys/secret.h"

#include <libsecret/secret.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <thread>

namespace kestrune {

namespace {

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

// A cancellable that fires when the bound passes or the context ends, for one
// storage call.
class Bounded {
 public:
  Bounded(std::chrono::milliseconds bound, const Context& ends)
      : cancellable_(g_cancellable_new()),
        ended_(ends.OnDone([c = cancellable_] { g_cancellable_cancel(c); })) {
    if (ends.Done()) g_cancellable_cancel(cancellable_);
    if (bound.count() <= 0) return;
    timer_ = std::jthread([this, bound](std::stop_token stop) {
      std::mutex m;
      std::unique_lock lk(m);
      if (!std::condition_variable_any().wait_for(lk, stop, bound, [] { return false; }) && !stop.stop_requested()) {
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Bounded() {
    if (timer_.joinable()) {
      timer_.request_stop();
      timer_.join();
    }
    ended_.Reset();  // waits for a cancel running on another thread
    g_object_unref(cancellable_);
  }
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  DoneCallback ended_;
  std::jthread timer_;
};

class LibsecretService final : public SecretService {
 public:
  LibsecretService(std::chrono::milliseconds bound, Context ends) : bound_(bound), ends_(std::move(ends)) {}

  int ReadKey(const std::string& service, const std::string& account, std::string* out) override {
    Bounded call(bound_, ends_);
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(keySchema(), call.get(), &err, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
    if (err) {
      g_error_free(err);
      if (value) secret_value_unref(value);
      return kSecretUnavailable;
    }
    if (!value) return kSecretItemNotFound;
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    int status = kSecretDecode;
    if (data && len == kSessionKeyBytes) {
      out->assign(data, len);
      status = kSecretOK;
    }
    secret_value_unref(value);
    return status;
  }

  int WriteKey(const std::string& service, const std::string& account, std::string_view bytes) override {
    Bounded call(bound_, ends_);
    GError* err = nullptr;
    SecretValue* value =
        secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    const std::string label = service + " session key";
    gboolean ok = secret_password_store_binary_sync(keySchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                    call.get(), &err, "service", service.c_str(), "account",
                                                    account.c_str(), nullptr);
    secret_value_unref(value);
    if (err) g_error_free(err);
    return ok ? kSecretOK : kSecretUnavailable;
  }

 private:
  const std::chrono::milliseconds bound_;
  const Context ends_;
};

Error unavailable(int status) {
  return Error::Other(ErrorKind::IO, "keychain unavailable: " + std::to_string(status));
}

}  // namespace

std::shared_ptr<SecretService> libsecretService(std::chrono::milliseconds bound, Context ends) {
  return std::make_shared<LibsecretService>(bound, std::move(ends));
}

Error keychainItemMissing() { return Error::Other(ErrorKind::IO, "keychain item missing"); }

bool isKeychainItemMissing(const Error& e) {
  return e.Kind() == ErrorKind::IO && e.Text() == keychainItemMissing().Text();
}

Result<std::string> readSystemSecret(SecretService& secrets, const std::string& service, const std::string& account) {
  std::string out;
  int status = secrets.ReadKey(service, account, &out);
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

SystemKeyProvider::SystemKeyProvider(std::string service, std::shared_ptr<SecretService> secrets, RandomSource random)
    : service_(std::move(service)), secrets_(std::move(secrets)), random_(random ? random : &RAND_bytes) {}

Result<std::string> SystemKeyProvider::Key(bool create) {
  std::lock_guard lk(mu_);
  if (cached_.size() == kSessionKeyBytes) return std::string(cached_);
  const std::string account(kSessionKeyAccount);
  Result<std::string> key = readSystemSecret(*secrets_, service_, account);
  if (!key) {
    if (!isKeychainItemMissing(key.error()) || !create) return Fail(Error::KeyStorageUnavailable());
    std::string fresh(kSessionKeyBytes, '\0');
    if (random_(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(fresh.size())) != 1) {
      return Fail(Error::KeyStorageUnavailable());
    }
    if (!writeSystemSecret(*secrets_, service_, account, fresh)) return Fail(Error::KeyStorageUnavailable());
    key = std::move(fresh);
  }
  if (key->size() != kSessionKeyBytes) return Fail(Error::KeyStorageUnavailable());
  cached_ = *key;
  return std::string(cached_);
}

}  // namespace kestrune
