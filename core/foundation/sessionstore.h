// The encrypted session store: the Persisted record sealed with AES-256-GCM in
// one file, under a 32-byte key that a KeyProvider hands over on every call.
//
//   auto store = NewSecureStore(dataDir + "/" + std::string(kSessionFileName), provider);
//   Result<std::optional<Persisted>> got = store->Load();  // STORAGE_LOCKED: cannot open it
//   Status st = store->Save(record, [&] { return generation == captured; });
//   if (store->Mode() == kSessionModeMemory) { /* nothing reached the disk */ }
//
// File layout: the 20-byte magic ("KESTRUNE-SESSION-V2" and a zero byte), a
// 12-byte nonce new for every write, then the ciphertext of the record's
// canonical JSON with the 16-byte tag at its end; the magic is the additional
// authenticated data.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/errors.h"
#include "core/foundation/persisted.h"
#include "core/foundation/storage.h"

namespace kestrune {

inline constexpr std::string_view kSessionFileName = "session.v2.enc";
inline constexpr std::string_view kSessionMagic{"KESTRUNE-SESSION-V2\0", 20};
inline constexpr size_t kSessionNonceBytes = 12;
inline constexpr size_t kSessionTagBytes = 16;
inline constexpr size_t kSessionKeyBytes = 32;
inline constexpr size_t kSessionMaxPlaintext = 33554432;  // 32 MiB
inline constexpr size_t kSessionMaxFile = 33554560;       // 32 MiB + 128

inline constexpr std::string_view kSessionModeMemory = "memory";
inline constexpr std::string_view kSessionModeEncrypted = "encrypted";
inline constexpr std::string_view kSessionModeLocked = "locked";

// Where the session key lives. With create false: the existing key or an
// error; with create true a new random key is made and stored when there is
// none. No usable key storage is Error::KeyStorageUnavailable().
class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  [[nodiscard]] virtual Result<std::string> Key(bool create) = 0;
};

// The controller's view of the store.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Deletes the file and forgets the record; STORAGE_FAILED only.
  [[nodiscard]] virtual Status Clear() = 0;
  // The record, none, STORAGE_FAILED or STORAGE_LOCKED.
  [[nodiscard]] virtual Result<std::optional<Persisted>> Load() = 0;
  // "memory", "encrypted" or "locked".
  [[nodiscard]] virtual std::string Mode() = 0;
  // CANCELLED, STORAGE_LOCKED or STORAGE_FAILED. A success in "memory" mode
  // wrote nothing. A file the last load could not read is never replaced.
  [[nodiscard]] virtual Status Save(const Persisted& record, StillValid stillValid = {}) = 0;
};

// One lock orders every operation, the key provider's call, the file write
// and the still-valid check included: the check must not call back into the
// store. Mode alone never waits for the lock. A file that cannot be opened puts the store into "locked", where
// saving is refused until Clear deletes the file. A file that could not even
// be read (no access, a read error, over the cap, not a regular file) keeps
// the mode but refuses every save with STORAGE_FAILED until a load succeeds
// or Clear runs. Creating the store and every load remove the stale
// temporary files of its file. Safe for concurrent use.
class SecureStore final : public SessionStore {
 public:
  // A null provider counts as one that always reports no key storage; a null
  // file system is the real one.
  SecureStore(std::string path, std::shared_ptr<KeyProvider> provider, std::shared_ptr<FileSystem> fs = nullptr);
  SecureStore(const SecureStore&) = delete;
  SecureStore& operator=(const SecureStore&) = delete;

  [[nodiscard]] Status Clear() override;
  [[nodiscard]] Result<std::optional<Persisted>> Load() override;
  [[nodiscard]] std::string Mode() override;
  [[nodiscard]] Status Save(const Persisted& record, StillValid stillValid = {}) override;

 private:
  Result<std::string> keyLocked(bool create);
  void setMode(std::string_view m);

  enum ModeValue : uint8_t { kMemory, kEncrypted, kLocked };

  std::mutex mu;
  const std::string path;
  const std::shared_ptr<KeyProvider> provider;
  const std::shared_ptr<FileSystem> fs;
  std::atomic<uint8_t> mode{kMemory};  // written under mu, read without it
  std::optional<Persisted> memory;  // the last record loaded or saved
  bool unreadable = false;          // the last load failed to read an existing file
};

std::unique_ptr<SecureStore> NewSecureStore(std::string path, std::shared_ptr<KeyProvider> provider,
                                            std::shared_ptr<FileSystem> fs = nullptr);

namespace detail {
// The whole file for the plaintext: magic, a nonce from source (RAND_bytes'
// contract, 1 on success) and the sealed plaintext. Fails when the source
// does; the key must be 32 bytes.
Result<std::string> sealSessionFile(std::string_view plaintext, std::string_view key,
                                    int (*source)(unsigned char* buf, int num));
}  // namespace detail

}  // namespace kestrune
