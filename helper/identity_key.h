// The helper's Ed25519 identity: made at install, kept as PEM beside the
// installed helper, used to sign the handshake challenge. The private file
// is readable by root alone; the public one is what clients trust.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/foundation/errors.h"

namespace kestrune {

inline constexpr std::string_view kHelperPrivateKeyFile = "server-key.pem";
inline constexpr std::string_view kHelperPublicKeyFile = "server-public.pem";
inline constexpr size_t kHelperKeyFileMaxBytes = 8192;

class HelperKey {
 public:
  ~HelperKey();
  HelperKey(HelperKey&&) noexcept;
  HelperKey& operator=(HelperKey&&) noexcept;

  static Result<HelperKey> Generate();
  // A PKCS#8 private key PEM holding an Ed25519 key.
  static Result<HelperKey> FromPrivatePEM(std::string_view pem);

  Result<std::string> PrivatePEM() const;
  // One SubjectPublicKeyInfo block.
  Result<std::string> PublicPEM() const;
  // Plain Ed25519: 64 bytes.
  Result<std::string> Sign(std::string_view message) const;

 private:
  explicit HelperKey(void* key) : key_(key) {}
  void* key_ = nullptr;  // EVP_PKEY
};

// RFC 4648 section 5, without padding.
std::string Base64URLNoPadding(std::string_view bytes);

}  // namespace kestrune
