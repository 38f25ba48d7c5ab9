// An Ed25519 signer for tests and fake feeds: key pairs, signatures, and
// envelopes, correct or broken in one chosen way.
//
//   Signer signer = Signer::FromFile(std::string(KESTRUNE_SOURCE_DIR) + "/testing/keys/policy-test-key.pem");
//   build.PolicyKeys["key-1"] = signer.PublicKeyPEM();
//   std::string env = signer.Envelope("key-1", kPolicyDomain, policyJSON);
//   std::string bad = signer.Envelope("key-1", kPolicyDomain, policyJSON, EnvelopeFault::kBadSignature);
//
// OpenSSL failures, unreadable key files and faults that the given payload
// cannot show (padding where none is needed) end the process: they mean a
// broken machine or fixture, not a failing test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace kestrune::testing {

// The one way an envelope is broken.
enum class EnvelopeFault : uint8_t {
  kNone,
  kUnknownKeyID,               // keyId "unknown-key" in place of the given one
  kBadSignature,               // one bit of the signature flipped
  kShortSignature,             // the signature's first 63 bytes
  kLongSignature,              // the signature and one more byte
  kPaddedPayload,              // payload text padded with "="; needs a length not divisible by 3
  kPaddedSignature,            // signature text padded with "="
  kStandardAlphabetPayload,    // payload text with "+" and "/"; needs bytes that give either
  kStandardAlphabetSignature,  // signature text with "+" and "/"; needs a signature that gives either
  kNonCanonicalBits,           // payload text whose unused last bits are not zero
  kWrongDomain,                // signed for the other document kind
  kNoDomain,                   // signed over the payload alone
  kNotUTF8Payload,             // "\xff" appended to the payload, and that signed
};

// A signed document's time text, YYYY-MM-DDTHH:MM:SS.mmmZ, of milliseconds
// since the Unix epoch.
std::string RFC3339Ms(int64_t ms);

// What a single changed byte on disk leaves: one hex digit of a digest, or
// one character of an envelope's signature text, changed.
inline std::string OtherHexDigit(std::string hex, size_t at = 0) {
  hex[at] = hex[at] == '0' ? '1' : '0';
  return hex;
}
inline std::string OtherSignatureCharacter(std::string envelope) {
  const size_t at = envelope.find(R"("signature":")") + 13;
  envelope[at] = envelope[at] == 'A' ? 'B' : 'A';
  return envelope;
}

// Unpadded base64url.
std::string Base64URL(std::string_view bytes);
// Standard alphabet, with or without "=" padding.
std::string Base64Std(std::string_view bytes, bool pad);

class Signer {
 public:
  // A fresh key pair.
  static Signer Generate();
  // A private key in PEM (PKCS#8); text before the block is skipped.
  static Signer FromPEM(std::string_view privatePem);
  static Signer FromFile(const std::string& path);

  // The SubjectPublicKeyInfo block, as the build configuration carries it.
  std::string PublicKeyPEM() const;
  // PKCS#8, unencrypted.
  std::string PrivateKeyPEM() const;

  // A 64-byte Ed25519 signature of the message.
  std::string Sign(std::string_view message) const;
  // The signature of one document: the domain, a line feed, the payload.
  std::string SignDocument(std::string_view domain, std::string_view payload) const;
  // The envelope JSON text of the payload, signed for the domain.
  std::string Envelope(std::string_view keyId, std::string_view domain, std::string_view payload,
                       EnvelopeFault fault = EnvelopeFault::kNone) const;

 private:
  explicit Signer(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace kestrune::testing
