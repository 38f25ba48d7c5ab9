#include "core/foundation/sessionstore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <utility>

namespace kestrune {
namespace {

constexpr size_t kHeaderBytes = kSessionMagic.size() + kSessionNonceBytes;

// Wipes a key copy when it goes out of scope.
class KeyWipe {
 public:
  explicit KeyWipe(Result<std::string>& key) : key_(key) {}
  KeyWipe(const KeyWipe&) = delete;
  KeyWipe& operator=(const KeyWipe&) = delete;
  ~KeyWipe() {
    if (key_ && !key_->empty()) OPENSSL_cleanse(key_->data(), key_->size());
  }

 private:
  Result<std::string>& key_;
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

unsigned char* bytesOf(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Appends the ciphertext and its tag to out. False on any library failure.
bool seal(std::string_view plaintext, std::string_view key, std::string_view nonce, std::string& out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1) {
    return false;
  }
  int len = 0;
  if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(kSessionMagic),
                        static_cast<int>(kSessionMagic.size())) != 1) {
    return false;
  }
  const size_t start = out.size();
  out.resize(start + plaintext.size() + kSessionTagBytes);
  unsigned char* dst = bytesOf(out) + start;
  if (EVP_EncryptUpdate(ctx.get(), dst, &len, bytesOf(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return false;
  }
  size_t written = static_cast<size_t>(len);
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) != 1) return false;
  written += static_cast<size_t>(len);
  if (written != plaintext.size()) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSessionTagBytes),
                             dst + written) == 1;
}

// The plaintext of a whole file that starts with the magic and is at least
// the header long; nothing when the tag does not verify.
std::optional<std::string> openFile(std::string_view file, std::string_view key) {
  const std::string_view nonce = file.substr(kSessionMagic.size(), kSessionNonceBytes);
  const std::string_view sealed = file.substr(kHeaderBytes);
  if (sealed.size() < kSessionTagBytes) return std::nullopt;
  const std::string_view body = sealed.substr(0, sealed.size() - kSessionTagBytes);
  std::string tag(sealed.substr(body.size()));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytesOf(key), bytesOf(nonce)) != 1) {
    return std::nullopt;
  }
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(kSessionMagic),
                        static_cast<int>(kSessionMagic.size())) != 1) {
    return std::nullopt;
  }
  std::string plain(body.size(), '\0');
  if (EVP_DecryptUpdate(ctx.get(), bytesOf(plain), &len, bytesOf(body), static_cast<int>(body.size())) != 1) {
    return std::nullopt;
  }
  size_t written = static_cast<size_t>(len);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
    return std::nullopt;
  }
  // Nothing decrypted counts until the tag has been checked here.
  if (EVP_DecryptFinal_ex(ctx.get(), bytesOf(plain) + written, &len) != 1) return std::nullopt;
  written += static_cast<size_t>(len);
  plain.resize(written);
  return plain;
}

bool isCancelled(const Error& err) {
  const AppError* app = err.FindApp();
  return app != nullptr && app->Code == kCancelled;
}

}  // namespace

namespace detail {

Result<std::string> sealSessionFile(std::string_view plaintext, std::string_view key,
                                    int (*source)(unsigned char* buf, int num)) {
  if (key.size() != kSessionKeyBytes || plaintext.size() > kSessionMaxPlaintext) {
    return Fail(Error::Other(ErrorKind::Internal, "cannot seal the session file"));
  }
  std::string file;
  file.reserve(kHeaderBytes + plaintext.size() + kSessionTagBytes);
  file.append(kSessionMagic);
  file.resize(kHeaderBytes);
  if (source(bytesOf(file) + kSessionMagic.size(), static_cast<int>(kSessionNonceBytes)) != 1) {
    return Fail(Error::Other(ErrorKind::Internal, "secure random source failed"));
  }
  const std::string nonce = file.substr(kSessionMagic.size(), kSessionNonceBytes);
  if (!seal(plaintext, key, nonce, file)) {
    return Fail(Error::Other(ErrorKind::Internal, "cannot seal the session file"));
  }
  return file;
}

}  // namespace detail

SecureStore::SecureStore(std::string path, std::shared_ptr<KeyProvider> provider, std::shared_ptr<FileSystem> fs)
    : path(std::move(path)), provider(std::move(provider)), fs(fs ? std::move(fs) : SharedSystemFileSystem()) {
  RemoveStaleTemporaryFiles(this->path, *this->fs);
}

std::unique_ptr<SecureStore> NewSecureStore(std::string path, std::shared_ptr<KeyProvider> provider,
                                            std::shared_ptr<FileSystem> fs) {
  return std::make_unique<SecureStore>(std::move(path), std::move(provider), std::move(fs));
}

Result<std::string> SecureStore::keyLocked(bool create) {
  if (!provider) return Fail(Error::KeyStorageUnavailable());
  Result<std::string> key = provider->Key(create);
  if (!key) return key;
  if (key->size() != kSessionKeyBytes) {
    OPENSSL_cleanse(key->data(), key->size());
    return Fail(Error::Other(ErrorKind::InvalidKey, "invalid encryption key"));
  }
  return key;
}

Result<std::optional<Persisted>> SecureStore::Load() {
  std::lock_guard lock(mu);
  RemoveStaleTemporaryFiles(path, *fs);
  Result<std::string> bytes = readBounded(path, kSessionMaxFile, *fs);
  if (!bytes) {
    if (!IsNotFound(bytes.error())) {
      unreadable = true;
      return Fail(kStorageFailed);
    }
    unreadable = false;
    // No file, no key to read: the key storage is left alone until a save
    // needs a key. Asking would make a desktop without a login keyring ask
    // the user for a new keyring's password before anyone has signed in.
    if (mode.load() != kEncrypted) setMode(kSessionModeMemory);
    return memory;
  }

  // Read in full: from here on "locked" alone guards the file.
  unreadable = false;
  Result<std::string> key = keyLocked(false);
  KeyWipe wipe(key);
  const std::string_view file = *bytes;
  if (!key || file.size() < kSessionMagic.size() || file.substr(0, kSessionMagic.size()) != kSessionMagic ||
      file.size() < kHeaderBytes) {
    setMode(kSessionModeLocked);
    return Fail(kStorageLocked);
  }
  std::optional<std::string> plain = openFile(file, *key);
  Persisted fresh{};
  if (!plain || !DecodeStrict(*plain, &fresh, kSessionMaxPlaintext)) {
    setMode(kSessionModeLocked);
    return Fail(kStorageLocked);
  }
  memory = std::move(fresh);
  setMode(kSessionModeEncrypted);
  return memory;
}

Status SecureStore::Save(const Persisted& record, StillValid stillValid) {
  std::lock_guard lock(mu);
  if (stillValid && !stillValid()) return Fail(kCancelled);
  if (mode.load() == kLocked) return Fail(kStorageLocked);
  // Whatever the file holds, it was not seen: replacing it could lose a session.
  if (unreadable) return Fail(kStorageFailed);

  Result<std::string> encoded = EncodeJSON(record);
  if (!encoded || encoded->size() > kSessionMaxPlaintext) return Fail(kStorageFailed);
  // Only what reads back strictly and validly is ever kept or written.
  Persisted fresh{};
  if (!DecodeStrict(*encoded, &fresh, kSessionMaxPlaintext)) return Fail(kStorageFailed);

  Result<std::string> key = keyLocked(true);
  KeyWipe wipe(key);
  if (!key) {
    if (!key.error().Is(ErrorKind::KeyStorageUnavailable)) return Fail(kStorageFailed);
    setMode(kSessionModeMemory);
    memory = std::move(fresh);
    return Ok();
  }

  Result<std::string> file = detail::sealSessionFile(*encoded, *key, &RAND_bytes);
  if (!file) return Fail(kStorageFailed);
  Status written = AtomicWrite(path, *file, stillValid, *fs);
  if (!written) return isCancelled(written.error()) ? written : Fail(kStorageFailed);

  // The file is in place either way; only a still-current caller's record
  // becomes the one kept in memory.
  if (!stillValid || stillValid()) memory = std::move(fresh);
  setMode(kSessionModeEncrypted);
  return Ok();
}

Status SecureStore::Clear() {
  std::lock_guard lock(mu);
  if (fs->Unlink(path) != 0 && errno != ENOENT) return Fail(kStorageFailed);
  memory.reset();
  unreadable = false;
  Result<std::string> key = keyLocked(false);
  KeyWipe wipe(key);
  setMode(key ? kSessionModeEncrypted : kSessionModeMemory);
  return Ok();
}

// Read without the lock: a save may hold it while the key storage waits on the
// user, and the view must not wait with it.
std::string SecureStore::Mode() {
  switch (mode.load()) {
    case kEncrypted:
      return std::string(kSessionModeEncrypted);
    case kLocked:
      return std::string(kSessionModeLocked);
    default:
      return std::string(kSessionModeMemory);
  }
}

void SecureStore::setMode(std::string_view m) {
  mode.store(m == kSessionModeEncrypted ? kEncrypted : m == kSessionModeLocked ? kLocked : kMemory);
}

}  // namespace kestrune
