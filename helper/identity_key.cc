/*
 * Keeps one OpenSSL EVP_PKEY behind an opaque pointer, so callers of HelperKey never touch OpenSSL
 * types. A key comes from Generate or FromPrivatePEM, and both make Ed25519 keys. Writing PEM goes
 * through a memory BIO that bioText drains and frees. The class is move-only: a moved-from object
 * holds null, which EVP_PKEY_free ignores. Every failure becomes an Internal error.
 */
#include "helper/identity_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/service/envelope.h"

namespace kestrune {

namespace {

EVP_PKEY* pkey(void* k) { return static_cast<EVP_PKEY*>(k); }

Error keyError(std::string text) { return Error::Other(ErrorKind::Internal, std::move(text)); }

// Takes ownership of the BIO and frees it on every path. Empty output counts as a failure.
Result<std::string> bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out = n > 0 ? std::string(data, size_t(n)) : std::string();
  BIO_free(bio);
  if (out.empty()) return std::unexpected(keyError("PEM writer produced nothing"));
  return out;
}

}  // namespace

HelperKey::~HelperKey() { EVP_PKEY_free(pkey(key_)); }
HelperKey::HelperKey(HelperKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
// The self-move check matters: without it the key would be freed and then kept.
HelperKey& HelperKey::operator=(HelperKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(pkey(key_));
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

Result<HelperKey> HelperKey::Generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return std::unexpected(keyError("Ed25519 key generation failed"));
  return HelperKey(key);
}

Result<HelperKey> HelperKey::FromPrivatePEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (bio == nullptr) return std::unexpected(keyError("out of memory"));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  // The BIO is freed before the type check, so a rejected key is the only thing left to free.
  BIO_free(bio);
  if (key == nullptr) return std::unexpected(keyError("no private key in the PEM text"));
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return std::unexpected(keyError("the private key is not Ed25519"));
  }
  return HelperKey(key);
}

Result<std::string> HelperKey::PrivatePEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // BIO_free ignores null, so one branch covers both a failed allocation and a failed write.
  if (bio == nullptr || PEM_write_bio_PrivateKey(bio, pkey(key_), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    return std::unexpected(keyError("cannot write the private key"));
  }
  return bioText(bio);
}

Result<std::string> HelperKey::PublicPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_PUBKEY(bio, pkey(key_)) != 1) {
    BIO_free(bio);
    return std::unexpected(keyError("cannot write the public key"));
  }
  return bioText(bio);
}

Result<std::string> HelperKey::Sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 signs the whole message in one pass, so no digest is given. len goes in as the buffer
  // size and comes back as the bytes written, which must be 64.
  const bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey(key_)) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || len != 64) return std::unexpected(keyError("Ed25519 signing failed"));
  return sig;
}

std::string Base64URLNoPadding(std::string_view bytes) { return encodeBase64URL(bytes); }

}  // namespace kestrune
