/*
 * Checks signed envelopes and the version rules for the documents they carry. VerifyEnvelope
 * decodes the JSON envelope and finds the PEM key by its key id. It decodes payload and signature
 * as strict base64url, verifies Ed25519 over a domain line plus the payload, then demands strict
 * JSON and returns the payload with its SHA-256 hex. CheckWatermark and AboveFloor compare version
 * and hash pairs. Every OpenSSL call here ends with the error queue cleared.
 */
#include "core/service/envelope.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/foundation/jstext.h"
#include "core/foundation/timefmt.h"
#include "core/foundation/validation.h"

namespace kestrune {
namespace {

// Every Envelope::Validate failure gives the same kPolicyInvalid error, with no detail.
std::unexpected<Error> policyInvalid() { return Fail(kPolicyInvalid); }

// 0-63 for the base64url alphabet, -1 for anything else ("=", "+", "/" included).
int base64URLValue(unsigned char c) {
  // For example 'a' gives 26 and '9' gives 61. Padding is rejected, so encoded text never carries
  // '='.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool base64URLText(std::string_view text) {
  // Empty text is refused, so an envelope needs a payload and signature of at least one character.
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (base64URLValue(c) < 0) return false;
  }
  return true;
}

bool asciiSpace(unsigned char c) {
  // The C white-space set, tested directly so no locale applies.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The Ed25519 key of a PEM text, or null: the text's first PEM block, which
// must hold an Ed25519 SubjectPublicKeyInfo in DER. With `onlyBlock`, the block
// must be of type "PUBLIC KEY" and followed by nothing but white space. Leaves
// no entry in OpenSSL's error queue, which other users of the library on this
// thread would otherwise see.
PKey ed25519FromPEM(std::string_view pem, bool onlyBlock = true) {
  // Every return path, early or late, frees the PEM parts and the BIO and clears OpenSSL's error
  // queue. The returned key is owned separately and outlives them.
  struct Cleanup {
    BIO* bio = nullptr;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    ~Cleanup() {
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      BIO_free(bio);
      ERR_clear_error();
    }
  } c;
  // BIO_new_mem_buf takes an int length, so longer text is refused before the cast.
  if (pem.empty() || pem.size() > size_t(INT32_MAX)) return nullptr;
  c.bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (c.bio == nullptr) return nullptr;
  long len = 0;
  // A public key block carries no headers.
  if (PEM_read_bio_ex(c.bio, &c.name, &c.header, &c.data, &len, PEM_FLAG_ONLY_B64) != 1) return nullptr;
  if (onlyBlock) {
    // BIO_get_mem_data gives the unread rest of the memory BIO after the first block. Any
    // non-space byte there, such as a second block, is refused.
    if (std::string_view(c.name) != "PUBLIC KEY") return nullptr;
    char* rest = nullptr;
    const long restLen = BIO_get_mem_data(c.bio, &rest);
    for (long i = 0; i < restLen; ++i) {
      if (!asciiSpace(static_cast<unsigned char>(rest[i]))) return nullptr;
    }
  }
  const unsigned char* p = c.data;
  PKey key(d2i_PUBKEY(nullptr, &p, len));
  if (!key || p != c.data + len) return nullptr;  // trailing bytes after the structure
  // A well-formed key of any other type, such as RSA, is refused.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  // DER only: the parser also takes long-form lengths where the short form fits
  // and a bit string with unused bits, which holds no 32-byte key; so the block
  // must be exactly the encoding of the key it yields.
  unsigned char* der = nullptr;
  const int derLen = i2d_PUBKEY(key.get(), &der);
  const bool canonical = derLen == len && std::memcmp(der, c.data, static_cast<size_t>(len)) == 0;
  // Freed before the result is used, so both outcomes release the encoding.
  OPENSSL_free(der);
  if (!canonical) return nullptr;
  return key;
}

bool verifyEd25519(EVP_PKEY* key, std::string_view message, std::string_view signature) {
  // Ed25519 is checked one-shot with no digest named, so the whole message is passed at once.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx != nullptr &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  ERR_clear_error();
  return ok;
}


}  // namespace

// Lower-case hex, 64 characters for 32 bytes: byte 0xAB gives "ab". This matches the form
// RollbackFloor::Validate demands.
std::optional<std::string> sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &n, EVP_sha256(), nullptr) != 1 || n != 32) {
    ERR_clear_error();
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0F]);
  }
  return out;
}

Status Envelope::Validate() const {
  // Only form is checked here; decoding and the signature are checked in VerifyEnvelope.
  if (!boundedText(KeyID, 1, 128)) return policyInvalid();
  if (!base64URLText(Payload) || !base64URLText(Signature)) return policyInvalid();
  return Ok();
}

namespace {

// Packs 6 bits per character and emits a byte whenever 8 are pending. Only the low bits are read,
// so higher bits shifting out of the unsigned 32-bit value lose nothing.
std::optional<std::string> decodeBase64URLText(std::string_view text, bool zeroTail) {
  if (text.size() % 4 == 1) return std::nullopt;  // a lone character holds no whole byte
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : text) {
    const int v = base64URLValue(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | uint32_t(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // Whatever is left over must be zero, so each byte string has one text.
  if (zeroTail && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> decodeBase64URL(std::string_view text) { return decodeBase64URLText(text, true); }

// No padding. 1, 2 and 3 bytes give 2, 3 and 4 characters, and the reserve (n*4+2)/3 matches: n =
// 2 gives 3.
std::string encodeBase64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // Missing bytes are zero, so the leftover bits are zero and the text decodes under the strict
  // rule.
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    if (rest == 2) out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

// Same as decodeBase64URL except that nonzero leftover bits are ignored.
std::optional<std::string> decodeBase64URLLenient(std::string_view text) {
  return decodeBase64URLText(text, false);
}

Status checkEd25519PublicKeyPEM(std::string_view pem) {
  // Uses the strict form: one "PUBLIC KEY" block and nothing after it but white space.
  if (!ed25519FromPEM(pem)) return Fail(kInvalidInput);
  return Ok();
}

// Looser than the strict check: any block type and any trailing text are accepted. The key must
// still be canonical Ed25519 DER, and it comes back as its 32 raw bytes.
std::optional<std::string> ed25519KeyOfFirstPEMBlock(std::string_view pem) {
  PKey key = ed25519FromPEM(pem, false);
  if (!key) return std::nullopt;
  std::string raw(32, '\0');
  size_t n = raw.size();
  const bool ok = EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &n) == 1;
  ERR_clear_error();
  if (!ok || n != 32) return std::nullopt;
  return raw;
}

bool verifyEd25519Raw(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // Ed25519 public keys are exactly 32 bytes; other lengths are refused without calling OpenSSL.
  if (publicKey.size() != 32) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
  if (!key) {
    ERR_clear_error();
    return false;
  }
  return verifyEd25519(key.get(), message, signature);
}

std::optional<int64_t> signedTime(std::string_view text) { return ParseRFC3339Ms(text); }

// The cause text is wrapped around an app error of the given code, so callers match on the code
// and logs show the cause.
Error RefusedBecause(std::string_view code, std::string cause) {
  return Error::Wrap(std::move(cause), Error::App(code));
}

// Each refusal carries the caller's code. The order matters: the payload is parsed as JSON only
// after its signature verifies.
Result<VerifiedEnvelope> VerifyEnvelope(std::string_view text, const std::map<std::string, std::string>& keys,
                                        std::string_view domain, std::string_view code) {
  auto refused = [code](std::string cause) { return std::unexpected(RefusedBecause(code, std::move(cause))); };
  Envelope env;
  // Limits the envelope's size by kEnvelopeMaxBytes, leaving the payload still in base64url.
  if (!DecodeStrict(text, &env, kEnvelopeMaxBytes)) return refused("not a signed envelope");

  // The key id is the sender's text: quoted, so a log line stays one line.
  const std::string keyID = JSString(env.KeyID);
  const auto found = keys.find(env.KeyID);
  if (found == keys.end()) return refused("signed with key " + keyID + ", which this build does not hold");
  // This build's own key must also pass the strict PEM check, or the envelope is refused.
  PKey key = ed25519FromPEM(found->second);
  if (!key) return refused("this build's key " + keyID + " is not an Ed25519 public key");

  std::optional<std::string> payload = decodeBase64URL(env.Payload);
  // Rejects text that is not valid UTF-8 before anything is signed or parsed.
  if (!payload || !validUTF8(*payload)) return refused("the payload is not base64url of UTF-8 text");
  std::optional<std::string> signature = decodeBase64URL(env.Signature);
  // Ed25519 signatures are always 64 bytes.
  if (!signature || signature->size() != 64) return refused("the signature is not 64 bytes of base64url");

  // With domain D and payload P the signed bytes are D, a newline, then P. A signature made for
  // one domain does not verify under another, even with the same key and payload.
  std::string message;
  message.reserve(domain.size() + 1 + payload->size());
  message.append(domain);
  message.push_back('\n');
  message.append(*payload);
  if (!verifyEd25519(key.get(), message, *signature)) {
    return refused("the signature does not verify under key " + keyID + " for this kind of document");
  }

  if (!StrictJSON(*payload, kEnvelopeMaxBytes)) return refused("the payload is not strict JSON");
  // The digest is of the decoded payload bytes, not of the base64url text.
  std::optional<std::string> hash = sha256Hex(*payload);
  if (!hash) return refused("the payload's digest could not be taken");
  return VerifiedEnvelope{std::move(*payload), std::move(*hash)};
}

// Returns false for a document to take and true for the one already taken (same version and hash).
// An older version or a different hash under the same version is an error: previous 7 and next 5
// give "... 5 is below the 7 already taken".
Result<bool> CheckWatermark(const std::optional<Watermark>& previous, const Watermark& next, std::string_view code,
                            std::string_view number) {
  if (!previous) return false;
  const std::string held = std::to_string(previous->Version);
  if (previous->Version > next.Version) {
    return std::unexpected(RefusedBecause(
        code, "an older document: " + std::string(number) + " " + std::to_string(next.Version) +
                  " is below the " + held + " already taken"));
  }
  if (previous->Version == next.Version) {
    if (previous->Hash != next.Hash) {
      return std::unexpected(RefusedBecause(
          code, "another document under the " + std::string(number) + " " + held + " already taken"));
    }
    return true;
  }
  return false;
}

bool AboveFloor(const std::optional<Watermark>& floor, const Watermark& next) {
  if (!floor) return true;
  // Passes only a higher version, or the floor's own document: same version and same hash.
  return next.Version > floor->Version || (next.Version == floor->Version && next.Hash == floor->Hash);
}

Status RollbackFloor::Validate() const {
  const bool hex = Hash.size() == 64 && std::all_of(Hash.begin(), Hash.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  // A version from 1 to kMaxSafeInt and 64 lower-case hex digits are required; anything else, such
  // as version 0 or upper-case hex, fails as kStorageFailed.
  if (Version < 1 || Version > kMaxSafeInt || !hex) return Fail(kStorageFailed);
  return Ok();
}

}  // namespace kestrune
