/*
 * Implements the Ed25519 test signer on OpenSSL. Keys are generated or read from PEM and held in a
 * shared_ptr that frees them with EVP_PKEY_free; signatures are raw 64-byte Ed25519 over
 * "domain\npayload". Envelope assembles the JSON envelope with base64url fields, and each
 * EnvelopeFault other than kNone changes one stage: the payload bytes, what is signed, the
 * signature bytes, the key id, or the text encoding. Any OpenSSL or fixture failure calls die,
 * which prints the OpenSSL error queue and aborts.
 */
#include "testing/signer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/service/envelope.h"
#include "core/foundation/json.h"

namespace kestrune::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test signer: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) {
  // Every key reaches a Signer through here, so a null key aborts instead of yielding a Signer
  // without a key.
  if (key == nullptr) die("no key");
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The memory BIO still owns data, so its bytes are copied into the string before BIO_free
  // releases them.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

std::string toURLAlphabet(std::string text) {
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

char base64URLChar(int v) {
  // v must lie in 0..63; base64URLIndex below is its inverse on these 64 characters.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return kAlphabet[v];
}

int base64URLIndex(char c) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return int(kAlphabet.find(c));
}

}  // namespace

std::string Base64Std(std::string_view bytes, bool pad) {
  // EVP_EncodeBlock writes 4 characters per 3-byte group and then a NUL, hence the + 1; 5 bytes
  // need 4 * 2 + 1 = 9. The count it returns leaves out the NUL.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                int(bytes.size()));
  std::string text(reinterpret_cast<const char*>(out.data()), size_t(n));
  if (!pad) {
    while (!text.empty() && text.back() == '=') text.pop_back();
  }
  return text;
}

// EVP_EncodeBlock inserts no line breaks, so swapping + and / and dropping padding is enough to
// give unpadded base64url.
std::string Base64URL(std::string_view bytes) { return toURLAlphabet(Base64Std(bytes, false)); }

Signer Signer::Generate() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    die("cannot generate an Ed25519 key");
  }
  EVP_PKEY_CTX_free(ctx);
  return Signer(own(key));
}

Signer Signer::FromPEM(std::string_view privatePem) {
  BIO* bio = BIO_new_mem_buf(privatePem.data(), int(privatePem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Other key types are rejected here because Sign requires a 64-byte signature.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) die("not an Ed25519 private key");
  return Signer(own(key));
}

Signer Signer::FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(("cannot read " + path).c_str());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return FromPEM(text);
}

std::string Signer::PublicKeyPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_PUBKEY(bio, key_.get()) != 1) die("cannot write the public key");
  return bioText(bio);
}

std::string Signer::PrivateKeyPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    die("cannot write the private key");
  }
  return bioText(bio);
}

std::string Signer::Sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 signs the message in one pass with no digest, hence the null md, and its signatures
  // are 64 bytes, so any other length counts as failure.
  if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    die("cannot sign");
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string Signer::SignDocument(std::string_view domain, std::string_view payload) const {
  std::string message(domain);
  // The line feed separates the domain from the payload, so a signature made for one domain does
  // not verify for another.
  message.push_back('\n');
  message.append(payload);
  return Sign(message);
}

std::string Signer::Envelope(std::string_view keyId, std::string_view domain, std::string_view payload,
                             EnvelopeFault fault) const {
  using F = EnvelopeFault;
  std::string body(payload);
  // The byte is appended before signing, so the signature is valid over the altered body and only
  // its content is wrong.
  if (fault == F::kNotUTF8Payload) body.push_back('\xff');

  std::string signature;
  if (fault == F::kNoDomain) {
    signature = Sign(body);
  } else if (fault == F::kWrongDomain) {
    // The policy and release domains swap with each other, and any other domain gets "-other"
    // appended, so the signature is always made for a domain other than the one given.
    const std::string other = domain == kPolicyDomain    ? std::string(kReleaseDomain)
                              : domain == kReleaseDomain ? std::string(kPolicyDomain)
                                                         : std::string(domain) + "-other";
    signature = SignDocument(other, body);
  } else {
    signature = SignDocument(domain, body);
  }
  // Flipping one bit of byte 10 keeps the length at 64, so only verification can catch it.
  if (fault == F::kBadSignature) signature[10] = static_cast<char>(signature[10] ^ 0x01);
  if (fault == F::kShortSignature) signature.pop_back();
  if (fault == F::kLongSignature) signature.push_back('\0');

  kestrune::Envelope env;
  env.KeyID = fault == F::kUnknownKeyID ? "unknown-key" : std::string(keyId);
  // Correct encodings by default; the switch below replaces one of them for the encoding faults.
  env.Payload = Base64URL(body);
  env.Signature = Base64URL(signature);
  switch (fault) {
    case F::kPaddedPayload:
      // When the length is divisible by 3, padded and unpadded text are the same, so the fault
      // would not show.
      if (body.size() % 3 == 0) die("this payload needs no padding");
      env.Payload = toURLAlphabet(Base64Std(body, true));
      break;
    case F::kPaddedSignature:
      env.Signature = toURLAlphabet(Base64Std(signature, true));
      break;
    case F::kStandardAlphabetPayload:
      env.Payload = Base64Std(body, false);
      // Without + or / in the standard text, both alphabets give the same string and the fault
      // would not show.
      if (env.Payload == Base64URL(body)) die("this payload has no + or / in standard base64");
      break;
    case F::kStandardAlphabetSignature:
      env.Signature = Base64Std(signature, false);
      if (env.Signature == Base64URL(signature)) die("this signature has no + or / in standard base64");
      break;
    case F::kNonCanonicalBits: {
      // Lengths of 1 or 2 mod 3 end on a character with 4 or 2 unused low bits; with no remainder
      // every bit is used.
      if (body.size() % 3 == 0) die("this payload leaves no unused bits");
      // The lowest bit of the last character never reaches a byte here.
      char& last = env.Payload.back();
      // OR with 1 only sets bit 0, so the index stays within 0..63.
      last = base64URLChar(base64URLIndex(last) | 1);
      break;
    }
    default:
      break;
  }
  Result<std::string> text = EncodeJSON(env);
  if (!text) die("cannot write the envelope");
  return *text;
}

std::string RFC3339Ms(int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(ms)};
  // Flooring works for negative input too: -1 ms floors to 1969-12-31, with 86399999 ms left,
  // printed as 23:59:59.999.
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{t - day};
  char buf[40];
  // hh_mm_ss splits the time within the day, and subseconds is in milliseconds, so %03d prints
  // exactly the three fraction digits.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()), unsigned(date.month()),
                unsigned(date.day()), int(time.hours().count()), int(time.minutes().count()),
                int(time.seconds().count()), int(time.subseconds().count()));
  return buf;
}

}  // namespace kestrune::testing
