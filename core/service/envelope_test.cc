#include "core/service/envelope.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "testing/signer.h"

namespace kestrune {
namespace {

using testing::EnvelopeFault;
using testing::Signer;

TEST(Base64URL, DecodesOnlyTheStrictForm) {
  struct {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"QQ", std::string("A")},
      {"QUI", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"-_8", std::string("\xfb\xff")},
      {"AA", std::string(1, '\0')},
      {"QR", std::nullopt},    // unused bits set
      {"QUJ", std::nullopt},   // unused bits set
      {"Q", std::nullopt},     // a lone character
      {"QUJDR", std::nullopt},
      {"QQ==", std::nullopt},  // padding
      {"QQ=", std::nullopt},
      {"+/8", std::nullopt},   // standard alphabet
      {"QQ\n", std::nullopt},
      {" QQ", std::nullopt},
      {"Q.Q", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64URL(c.text), c.bytes) << c.text;

  // Every length and byte value, against OpenSSL's encoder.
  std::string bytes;
  for (int n = 0; n < 300; ++n) {
    const std::string text = testing::Base64URL(bytes);
    EXPECT_EQ(decodeBase64URL(text), bytes) << text;
    bytes.push_back(static_cast<char>((n * 37 + 11) & 0xFF));
  }
}

// Expected bytes from Buffer.from(text, "base64url"), which ignores the unused bits.
TEST(Base64URL, LenientFormIgnoresTheUnusedBits) {
  struct {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"YQ", std::string("a")},
      {"YR", std::string("a")},
      {"YW", std::string("a")},
      {"YWI", std::string("ab")},
      {"YWJ", std::string("ab")},
      {"YWL", std::string("ab")},
      {"_-_-", std::string("\xff\xef\xfe")},
      {"_-8", std::string("\xff\xef")},
      {"_-_", std::string("\xff\xef")},
      {"AP_", std::string("\0\xff", 2)},
      {"eyJpZCI6MSwic2Vzc2lvbiI6ImFiLTEyIn0", std::string(R"({"id":1,"session":"ab-12"})")},
      {"eyJpZCI6MSwic2Vzc2lvbiI6ImFiLTEyIn1", std::string(R"({"id":1,"session":"ab-12"})")},
      {"eyJzZXNzaW9uIjoiYWItMTIifa", std::string(R"({"session":"ab-12"})")},
      // Still unpadded base64url and nothing else.
      {"Q", std::nullopt},
      {"QUJDR", std::nullopt},
      {"QQ==", std::nullopt},
      {"+/8", std::nullopt},
      {"QQ\n", std::nullopt},
      {"Q.Q", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64URLLenient(c.text), c.bytes) << c.text;
}

TEST(Watermarks, OrderAcceptedDocuments) {
  const std::string h1(64, 'a'), h2(64, 'b');
  struct {
    std::optional<Watermark> previous;
    Watermark next;
    std::optional<bool> unchanged;  // nullopt: refused
  } cases[] = {
      {std::nullopt, {1, h1}, false},
      {Watermark{5, h1}, {6, h2}, false},
      {Watermark{5, h1}, {5, h1}, true},
      {Watermark{5, h1}, {5, h2}, std::nullopt},  // two documents under one version
      {Watermark{5, h1}, {4, h1}, std::nullopt},  // rollback
      {Watermark{5, h1}, {4, h2}, std::nullopt},
  };
  for (const auto& c : cases) {
    Result<bool> got = CheckWatermark(c.previous, c.next);
    if (c.unchanged) {
      ASSERT_TRUE(got) << c.next.Version;
      EXPECT_EQ(*got, *c.unchanged) << c.next.Version;
    } else {
      ASSERT_FALSE(got) << c.next.Version;
      EXPECT_EQ(CodeOf(got.error()), "POLICY_INVALID");
    }
  }
}

class EnvelopeTest : public ::testing::Test {
 protected:
  Signer signer = Signer::Generate();
  std::map<std::string, std::string> keys{{"key-1", signer.PublicKeyPEM()}};

  void expectRefused(std::string_view text, std::string_view what) { expectRefusedWith(text, keys, what); }
  static void expectRefusedWith(std::string_view text, const std::map<std::string, std::string>& keyMap,
                                std::string_view what) {
    Result<VerifiedEnvelope> got = VerifyEnvelope(text, keyMap, kPolicyDomain);
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(CodeOf(got.error()), "POLICY_INVALID") << what;
  }
};

TEST_F(EnvelopeTest, GivesThePayloadAndItsHash) {
  // sha256 from `printf '{"a":1}' | sha256sum`.
  const std::string text = signer.Envelope("key-1", kPolicyDomain, R"({"a":1})");
  Result<VerifiedEnvelope> got = VerifyEnvelope(text, keys, kPolicyDomain);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Payload, R"({"a":1})");
  EXPECT_EQ(got->Hash, "015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862");
  // The release kind checks against its own domain and key map.
  const std::string release = signer.Envelope("key-1", kReleaseDomain, "[1,2]");
  EXPECT_TRUE(VerifyEnvelope(release, keys, kReleaseDomain));
}

TEST_F(EnvelopeTest, RefusesEveryBrokenEnvelope) {
  // "?" at an offset of 2 mod 3 gives "/" in the standard alphabet; 8 bytes need padding.
  const std::string payload = R"({"a":"??>"})";
  ASSERT_NE(payload.size() % 3, 0u);
  const std::string sig = testing::Base64URL(signer.SignDocument(kPolicyDomain, payload));
  const std::string p64 = testing::Base64URL(payload);
  struct {
    const char* what;
    EnvelopeFault fault;
  } faults[] = {
      {"unknown key id", EnvelopeFault::kUnknownKeyID},
      {"bad signature", EnvelopeFault::kBadSignature},
      {"63-byte signature", EnvelopeFault::kShortSignature},
      {"65-byte signature", EnvelopeFault::kLongSignature},
      {"padded payload", EnvelopeFault::kPaddedPayload},
      {"padded signature", EnvelopeFault::kPaddedSignature},
      {"standard-alphabet payload", EnvelopeFault::kStandardAlphabetPayload},
      {"non-zero trailing bits", EnvelopeFault::kNonCanonicalBits},
      {"signed for releases", EnvelopeFault::kWrongDomain},
      {"signed without the domain", EnvelopeFault::kNoDomain},
      {"payload not UTF-8", EnvelopeFault::kNotUTF8Payload},
  };
  ASSERT_TRUE(VerifyEnvelope(signer.Envelope("key-1", kPolicyDomain, payload), keys, kPolicyDomain));
  for (const auto& f : faults) expectRefused(signer.Envelope("key-1", kPolicyDomain, payload, f.fault), f.what);

  const Signer other = Signer::Generate();
  expectRefused(other.Envelope("key-1", kPolicyDomain, payload), "another key under the id");
  expectRefused(R"({"keyId":"key-1","payload":")" + p64 + R"(","signature":")" + sig + R"(","x":1})",
                "unknown member");
  expectRefused(R"({"keyId":"key-1","payload":")" + p64 + R"("})", "no signature");
  expectRefused(R"({"keyId":"key-1","payload":"","signature":")" + sig + R"("})", "empty payload");
  expectRefused(R"({"keyId":"","payload":")" + p64 + R"(","signature":")" + sig + R"("})", "empty key id");
  expectRefused(R"({"keyId":"key-1","payload":")" + p64 + R"(","signature":")" + sig + R"("} x)", "trailing text");
  expectRefused("[]", "not an object");
  // The signed bytes must be one strict JSON document.
  expectRefused(signer.Envelope("key-1", kPolicyDomain, R"({"a":1,"a":2})"), "duplicate key");
  expectRefused(signer.Envelope("key-1", kPolicyDomain, R"({"a":1} {})"), "two documents");
  expectRefused(signer.Envelope("key-1", kPolicyDomain, "plain text"), "not JSON");

  std::map<std::string, std::string> broken{{"key-1", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n"}};
  EXPECT_FALSE(VerifyEnvelope(signer.Envelope("key-1", kPolicyDomain, payload), broken, kPolicyDomain));
  // The right key, but its structure in BER with a long-form length: not DER.
  const std::string& pem = keys["key-1"];
  std::string b64;
  for (char ch : pem.substr(pem.find('\n'), pem.find("-----END") - pem.find('\n'))) {
    if (ch == '+') b64 += '-';
    else if (ch == '/') b64 += '_';
    else if (ch != '\n' && ch != '=') b64 += ch;
  }
  const std::optional<std::string> der = decodeBase64URL(b64);
  ASSERT_TRUE(der);
  ASSERT_EQ(der->substr(0, 2), "\x30\x2a");
  auto wrap = [](const std::string& bytes) {
    return "-----BEGIN PUBLIC KEY-----\n" + testing::Base64Std(bytes, true) + "\n-----END PUBLIC KEY-----\n";
  };
  std::map<std::string, std::string> rewrapped{{"key-1", wrap(*der)}};
  EXPECT_TRUE(VerifyEnvelope(signer.Envelope("key-1", kPolicyDomain, payload), rewrapped, kPolicyDomain));
  rewrapped["key-1"] = wrap("\x30\x81" + der->substr(1));
  expectRefusedWith(signer.Envelope("key-1", kPolicyDomain, payload), rewrapped, "long-form length");
  EXPECT_FALSE(VerifyEnvelope(signer.Envelope("key-1", kPolicyDomain, payload), {}, kPolicyDomain));
}

TEST_F(EnvelopeTest, StandardAlphabetSignatureIsRefused) {
  // Try payloads until the signature holds "+" or "/" in standard base64; most do.
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 100);
    const std::string payload = "[" + std::to_string(i) + "]";
    const std::string sig = signer.SignDocument(kPolicyDomain, payload);
    if (testing::Base64Std(sig, false) == testing::Base64URL(sig)) continue;
    expectRefused(signer.Envelope("key-1", kPolicyDomain, payload, EnvelopeFault::kStandardAlphabetSignature),
                  "standard-alphabet signature");
    break;
  }
}

TEST_F(EnvelopeTest, KeyIDAndSizeBounds) {
  const std::string id128(128, 'k'), id129(129, 'k');
  keys[id128] = keys[id129] = signer.PublicKeyPEM();
  EXPECT_TRUE(VerifyEnvelope(signer.Envelope(id128, kPolicyDomain, "{}"), keys, kPolicyDomain));
  expectRefused(signer.Envelope(id129, kPolicyDomain, "{}"), "129-character key id");
  const std::string wide128 = [] {
    std::string s;
    for (int i = 0; i < 128; ++i) s += "\xe4\xb8\xad";  // code points, not bytes
    return s;
  }();
  keys[wide128] = signer.PublicKeyPEM();
  EXPECT_TRUE(VerifyEnvelope(signer.Envelope(wide128, kPolicyDomain, "{}"), keys, kPolicyDomain));

  // The cap bounds the envelope text, so the document inside stays under three quarters of it.
  auto docOf = [](size_t size) { return R"({"a":")" + std::string(size - 8, 'x') + R"("})"; };
  ASSERT_EQ(docOf(196000).size(), 196000u);
  EXPECT_TRUE(VerifyEnvelope(signer.Envelope("key-1", kPolicyDomain, docOf(196000)), keys, kPolicyDomain));
  const std::string big = signer.Envelope("key-1", kPolicyDomain, docOf(196600));
  ASSERT_GT(big.size(), kEnvelopeMaxBytes);
  expectRefused(big, "envelope over 256 KiB");
  // The cap itself, filled up with white space after the object.
  const std::string small = signer.Envelope("key-1", kPolicyDomain, "{}");
  EXPECT_TRUE(VerifyEnvelope(small + std::string(262144 - small.size(), ' '), keys, kPolicyDomain));
  expectRefused(small + std::string(262145 - small.size(), ' '), "one byte over 256 KiB");
}

}  // namespace
}  // namespace kestrune
