// The session key in the system's key storage: one Secret Service item with
// the attributes service=<appId> and account="session-key", holding exactly 32
// random bytes. It is created on first need, never updated or deleted, and
// cached for the life of the process. An item that stays locked (the unlock
// prompt dismissed or failed) is unavailable, not missing. Every failure reaches the session store
// as Error::KeyStorageUnavailable(), which it answers with its memory or
// locked mode.
//
//   auto provider = std::make_shared<SystemKeyProvider>(build.AppID, libsecretService());
//   auto store = NewSecureStore(dataDir + "/session.v2.enc", provider);
//
// SystemKeyProvider is safe for concurrent use: one lock is held across the
// whole of every Key call, storage calls included (a prompt holds up the rest).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/foundation/errors.h"
#include "core/foundation/runtime.h"
#include "core/foundation/sessionstore.h"

typedef struct _GCancellable GCancellable;

namespace kestrune {

inline constexpr std::string_view kSessionKeyAccount = "session-key";

// Statuses of the storage calls.
inline constexpr int kSecretOK = 0;
inline constexpr int kSecretItemNotFound = -25300;
inline constexpr int kSecretDuplicate = -25299;    // an item with these attributes exists already
inline constexpr int kSecretDecode = -26275;       // the item's data is not exactly 32 bytes
inline constexpr int kSecretUnavailable = -25291;  // no usable service: absent, locked, refused, timed out

// The two storage calls the provider needs. Implementations keep no state
// that the calls depend on.
class SecretService {
 public:
  virtual ~SecretService() = default;
  // kSecretOK with the 32 bytes in *out, or a status: kSecretItemNotFound
  // only when no item exists at all, kSecretUnavailable when one stays locked.
  virtual int ReadKey(const std::string& service, const std::string& account, std::string* out) = 0;
  // Adds the item; kSecretDuplicate when one exists already, which is
  // never written over. kSecretOK or a status.
  virtual int WriteKey(const std::string& service, const std::string& account, std::string_view value) = 0;
};

// The Secret Service on the session bus. A bound of zero lets a call wait as
// long as the service takes (an unlock prompt included); any other bound
// cancels the call when it passes. Every call also ends when `ends` does: a
// quit must not wait for a prompt nobody answers.
std::shared_ptr<SecretService> libsecretService(std::chrono::milliseconds bound = std::chrono::milliseconds(0),
                                                Context ends = Background());

// One storage call on a thread of its own: the caller gets its status (and
// the value it wrote) or, when the bound (if not zero) passes or `ends` ends
// first, kSecretUnavailable at once, and the call's cancellable is cancelled.
// A call that does not heed that (a prompt whose bus went away) finishes
// alone later: a quit never waits for the key storage.
using SecretCall = std::function<int(GCancellable* cancellable, std::string* value)>;
int runSecretCall(std::chrono::milliseconds bound, const Context& ends, SecretCall call, std::string* value);

// The fixed error of a missing item, and the test for it.
Error keychainItemMissing();
bool isKeychainItemMissing(const Error& e);

// 32 bytes, "keychain item missing", or "keychain unavailable: <status>".
Result<std::string> readSystemSecret(SecretService& secrets, const std::string& service, const std::string& account);
// Ok or "keychain unavailable: <status>".
Status writeSystemSecret(SecretService& secrets, const std::string& service, const std::string& account,
                         std::string_view value);

class SystemKeyProvider final : public KeyProvider {
 public:
  // RAND_bytes' contract: 1 on success.
  using RandomSource = int (*)(unsigned char* buf, int num);

  SystemKeyProvider(std::string service, std::shared_ptr<SecretService> secrets, RandomSource random = nullptr);

  [[nodiscard]] Result<std::string> Key(bool create) override;

 private:
  std::mutex mu_;
  const std::string service_;
  const std::shared_ptr<SecretService> secrets_;
  const RandomSource random_;
  std::string cached_;
};

}  // namespace kestrune
