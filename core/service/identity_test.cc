/*
 * Tests the identity text rules, the order and error codes of ValidateBuild's checks on production
 * and test builds, the PEM forms the key check accepts, helper placement for each platform word,
 * and the configuration embedded in the source tree. Most ValidateBuild cases start from a fixture
 * that passes every rule, apply one edit, and expect either the exact edited configuration back or
 * one error code. Because the validator stops at its first broken rule, cases that break two rules
 * at once fix which rule is checked first.
 */
#include "core/service/identity.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/service/envelope.h"
#include "core/foundation/json.h"
#include "core/foundation/storage.h"
#include "testing/signer.h"

namespace kestrune {
namespace {

using testing::Signer;

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A production build that passes every rule.
BuildConfig productionBuild() {
  // The keys are generated once per process, so every fixture built in a test carries the same two
  // keys, distinct from each other.
  static const std::string policyKey = Signer::Generate().PublicKeyPEM();
  static const std::string updateKey = Signer::Generate().PublicKeyPEM();
  BuildConfig c;
  c.SchemaVersion = 2;
  c.ProductID = "kestrune-network";
  c.AppID = "net.kestrune.desktop";
  c.Name = "Kestrune Network";
  c.Environment = "production";
  c.Channel = "stable";
  c.TenantID = "kestrune-network";
  c.AdapterID = "v2board-explicit-v1";
  c.DeploymentVerified = true;
  c.SubscriptionFormatID = "v2ray-uri-base64-v1";
  // The primary base URL has a path, which endpoints may have.
  c.APIEndpoints = {{"primary", "https://api1.kestrune.net/client/v1", 10},
                    {"backup", "https://api2.kestrune.net", 20}};
  c.TrustedSubscriptionOrigins = {"https://sub.kestrune.net/"};
  // The second web origin has no trailing slash and is still accepted as an origin.
  c.TrustedWebOrigins = {"https://www.kestrune.net/", "https://help.kestrune.net"};
  c.TrustedResourceOrigins = {"https://rules.kestrune.net/"};
  c.PolicyURLs = {"https://policy.kestrune.net/policy.json"};
  // The feed carries a query, which feed URLs may have and origins may not.
  c.UpdateFeedURLs = {"https://updates.kestrune.net/feed.json?channel=stable"};
  c.TrustedUpdateOrigins = {"https://dl.kestrune.net/"};
  // All three links lie on the trusted web origins, as the link step requires.
  c.Links = {"https://www.kestrune.net/", "https://www.kestrune.net/renew", "https://help.kestrune.net/faq"};
  c.PolicyKeys = {{"key-1", policyKey}};
  c.UpdateKeys = {{"key-1", updateKey}};
  // Exactly five entries, the count the production rules require.
  c.ProtocolCapabilities = {"vless-tls", "vless-reality", "vmess-ws-tls", "trojan-tls", "shadowsocks-aead"};
  c.NodeCapabilitiesConfirmed = true;
  c.AllowUnverifiedNodeTrials = false;
  // Two targets in two failure domains, the smallest set the production rules accept.
  c.HealthTargets = {{"https://check-a.kestrune.net/generate_204", 204, kEmptyDigest, "operator-a"},
                     {"https://check-b.kestrune.net/generate_204", 204, kEmptyDigest, "operator-b"}};
  c.HardLimits = {20, 15, 604800, 10485760, 5000};
  return c;
}

BuildConfig testBuild() {
  BuildConfig c = productionBuild();
  // Changing both fields keeps the pairing rule satisfied while skipping the production rules.
  c.Environment = "test";
  c.Channel = "test";
  return c;
}

std::string pemOf(std::string_view type, std::string_view body) {
  // The type is used exactly as given, so tests can build headers of another type or in lower
  // case; the block always ends with a line feed.
  return "-----BEGIN " + std::string(type) + "-----\n" + std::string(body) + "\n-----END " + std::string(type) +
         "-----\n";
}

struct Case {
  const char* what;
  std::function<void(BuildConfig&)> edit;
  // The expected code as text; an empty view means the case must be accepted.
  std::string_view code;  // empty: accepted
};

void expectCases(BuildConfig (*base)(), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A fresh base per case keeps one case's edit from reaching the next.
    BuildConfig config = base();
    c.edit(config);
    Result<BuildConfig> got = ValidateBuild(config);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
      // An accepted configuration must come back equal to the edited input, showing nothing is
      // repaired.
      EXPECT_EQ(*got, config) << c.what << ": the copy differs";
    } else {
      ASSERT_FALSE(got) << c.what << ": accepted";
      EXPECT_EQ(CodeOf(got.error()), c.code) << c.what;
    }
  }
}

// Empty, so it marks a case that must be accepted.
constexpr std::string_view kOk;
constexpr std::string_view kInvalid = "INVALID_INPUT";
constexpr std::string_view kRequired = "CONFIGURATION_REQUIRED";

TEST(IdentityRules, ProductAppAndDisplayNames) {
  struct {
    std::string text;
    bool ok;
  } products[] = {
      {"abc", true}, {"ab", false}, {"a" + std::string(39, 'b'), true}, {"a" + std::string(40, 'b'), false},
      {"ab-c", true}, {"a--1", true}, {"ab-", false}, {"1ab", false}, {"-ab", false}, {"Abc", false},
      {"a_b", false}, {"a.b", false}, {"", false},
  };
  for (const auto& c : products) EXPECT_EQ(ValidProductID(c.text), c.ok) << c.text;

  // Four bytes of prefix plus 116 letters is exactly the 120-byte limit; one more byte fails.
  const std::string app120 = "net." + std::string(116, 'k');
  struct {
    std::string text;
    bool ok;
  } apps[] = {
      {"net.kestrune", true}, {"net.kestrune.desktop", true}, {"n.1", true}, {"net.k-1.x-", true},
      {"kestrune", false}, {"Net.kestrune", false}, {"net.Kestrune", false}, {"1net.kestrune", false},
      {"-net.kestrune", false}, {"net..kestrune", false}, {"net.kestrune.", false}, {"net.kes_trune", false},
      {app120, true}, {app120 + "k", false},
  };
  for (const auto& c : apps) EXPECT_EQ(ValidAppID(c.text), c.ok) << c.text;

  // UTF-16 lengths from node: "\u{1F600}".repeat(32).length == 64, .repeat(33) == 66,
  // "中".repeat(64).length == 64, "a".repeat(63) + "\u{1F600}" is 65.
  const std::string grin = "\xF0\x9F\x98\x80";
  // grin32 holds 32 four-byte characters, each two UTF-16 units, so 64 units; one more makes 66
  // and fails.
  std::string grin32, wide64;
  for (int i = 0; i < 32; ++i) grin32 += grin;
  // 64 three-byte characters are 192 bytes but only 64 units, so the name passes.
  for (int i = 0; i < 64; ++i) wide64 += "\xe4\xb8\xad";
  struct {
    std::string text;
    bool ok;
  } names[] = {
      {"Kestrune Network", true}, {std::string(64, 'n'), true}, {std::string(65, 'n'), false}, {"", false},
      {grin32, true}, {grin32 + grin, false}, {wide64, true}, {std::string(63, 'a') + grin, false},
      {"Kestrune\x7f", true}, {"Kestrune\x1f", false}, {std::string("Kes\0trune", 9), false},
      {"Kestrune\tNetwork", false},
  };
  for (const auto& c : names) EXPECT_EQ(ValidDisplayName(c.text), c.ok) << c.text;
  // Each forbidden sign is appended to an otherwise valid name.
  for (char bad : std::string("\"'`$\\<>&/:*?|")) {
    EXPECT_FALSE(ValidDisplayName(std::string("Kestrune ") + bad)) << bad;
  }
}

TEST(ValidateBuild, RulesInTheirOrder) {
  expectCases(productionBuild, {
      {"the fixture", [](BuildConfig&) {}, kOk},
      // 1: the record rules first, with their own code.
      {"schema version", [](BuildConfig& c) { c.SchemaVersion = 3; }, kInvalid},
      {"empty product id is a record rule", [](BuildConfig& c) { c.ProductID = ""; }, kInvalid},
      // 2: identity texts.
      {"upper-case product", [](BuildConfig& c) { c.ProductID = "Kestrune"; }, kRequired},
      {"app id without a dot", [](BuildConfig& c) { c.AppID = "kestrune"; }, kRequired},
      {"app id with upper case", [](BuildConfig& c) { c.AppID = "net.Kestrune"; }, kRequired},
      {"name with a slash", [](BuildConfig& c) { c.Name = "Kestrune/Network"; }, kRequired},
      {"name of 65 units", [](BuildConfig& c) { c.Name = std::string(65, 'n'); }, kRequired},
      {"identity before pairing",
       [](BuildConfig& c) {
         // Breaks both the identity and the pairing rule; CONFIGURATION_REQUIRED shows identity is
         // checked first.
         c.AppID = "kestrune";
         c.Channel = "test";
       },
       kRequired},
      // 3: environment and channel pairing.
      {"production on test", [](BuildConfig& c) { c.Channel = "test"; }, kInvalid},
      {"test on stable", [](BuildConfig& c) { c.Environment = "test"; }, kInvalid},
      // 4: unique endpoint ids, whatever the URLs.
      {"two endpoints with one id", [](BuildConfig& c) { c.APIEndpoints[1].ID = "primary"; }, kInvalid},
      {"ids differing in case", [](BuildConfig& c) { c.APIEndpoints[1].ID = "Primary"; }, kOk},
      // 5: origins.
      {"origin with port 443", [](BuildConfig& c) { c.TrustedSubscriptionOrigins[0] = "https://sub.kestrune.net:443"; }, kOk},
      {"origin with a path", [](BuildConfig& c) { c.TrustedSubscriptionOrigins[0] = "https://sub.kestrune.net/x"; }, kInvalid},
      {"origin with a query", [](BuildConfig& c) { c.TrustedWebOrigins.push_back("https://x.kestrune.net/?a=1"); }, kInvalid},
      {"origin with an empty query", [](BuildConfig& c) { c.TrustedResourceOrigins[0] = "https://rules.kestrune.net/?"; }, kInvalid},
      {"http origin", [](BuildConfig& c) { c.TrustedUpdateOrigins[0] = "http://dl.kestrune.net/"; }, kInvalid},
      {"origin with a fragment", [](BuildConfig& c) { c.TrustedUpdateOrigins[0] = "https://dl.kestrune.net/#x"; }, kInvalid},
      // 6: endpoint base URLs may have a path, not a query.
      {"endpoint with a query", [](BuildConfig& c) { c.APIEndpoints[0].BaseURL += "?a=1"; }, kInvalid},
      {"http endpoint", [](BuildConfig& c) { c.APIEndpoints[1].BaseURL = "http://api2.kestrune.net"; }, kInvalid},
      // 7: feed URLs may carry a query (the fixture's update feed does), but must be https.
      {"http policy URL", [](BuildConfig& c) { c.PolicyURLs.push_back("http://policy.kestrune.net/p"); }, kInvalid},
      {"feed with user info", [](BuildConfig& c) { c.UpdateFeedURLs[0] = "https://u@updates.kestrune.net/f"; }, kInvalid},
      // 8: health targets: https, no query.
      {"health target with a query", [](BuildConfig& c) { c.HealthTargets[0].URL += "?x"; }, kInvalid},
      {"http health target", [](BuildConfig& c) { c.HealthTargets[1].URL = "http://check-b.kestrune.net/"; }, kInvalid},
      // 9: links on the trusted web origins.
      {"link on another host", [](BuildConfig& c) { c.Links.Renew = "https://pay.kestrune.net/renew"; }, kInvalid},
      {"link on another port", [](BuildConfig& c) { c.Links.Help = "https://help.kestrune.net:8443/faq"; }, kInvalid},
      {"link on an origin written with 443", [](BuildConfig& c) { c.Links.Help = "https://help.kestrune.net:443/x"; }, kOk},
      // 10: keys.
      {"policy key not PEM", [](BuildConfig& c) { c.PolicyKeys["key-2"] = "not a key"; }, kInvalid},
      {"update key missing its block", [](BuildConfig& c) { c.UpdateKeys["key-1"] = ""; }, kInvalid},
      {"key before any later rule",
       [](BuildConfig& c) {
         // A bad key together with a production fault gives INVALID_INPUT, so keys are checked
         // before the production rules.
         c.UpdateKeys["key-1"] = "x";
         c.DeploymentVerified = false;
       },
       kInvalid},
  });
}

TEST(ValidateBuild, ProductionRules) {
  expectCases(productionBuild, {
      {"unverified node trials", [](BuildConfig& c) { c.AllowUnverifiedNodeTrials = true; }, kRequired},
      {"one health target", [](BuildConfig& c) { c.HealthTargets.pop_back(); }, kRequired},
      {"no health targets", [](BuildConfig& c) { c.HealthTargets.clear(); }, kRequired},
      {"one failure domain", [](BuildConfig& c) { c.HealthTargets[1].FailureDomain = "operator-a"; }, kRequired},
      {"three targets, two domains",
       [](BuildConfig& c) { c.HealthTargets.push_back(c.HealthTargets[0]); }, kOk},
      {"deployment not verified", [](BuildConfig& c) { c.DeploymentVerified = false; }, kRequired},
      {"capabilities not confirmed", [](BuildConfig& c) { c.NodeCapabilitiesConfirmed = false; }, kRequired},
      {"four capabilities", [](BuildConfig& c) { c.ProtocolCapabilities.pop_back(); }, kRequired},
      {"six capabilities", [](BuildConfig& c) { c.ProtocolCapabilities.push_back("vless-tls"); }, kRequired},
      {"five entries with a repeat", [](BuildConfig& c) { c.ProtocolCapabilities[4] = "vless-tls"; }, kOk},
      {"no endpoints", [](BuildConfig& c) { c.APIEndpoints.clear(); }, kRequired},
      {"no policy URL", [](BuildConfig& c) { c.PolicyURLs.clear(); }, kRequired},
      {"no update feed", [](BuildConfig& c) { c.UpdateFeedURLs.clear(); }, kRequired},
      {"no origins at all",
       [](BuildConfig& c) {
         c.TrustedSubscriptionOrigins.clear();
         c.TrustedWebOrigins.clear();
         c.TrustedResourceOrigins.clear();
         c.TrustedUpdateOrigins.clear();
         // Links are cleared too, so the link step has nothing to check against the emptied web
         // origins and the case reaches the production rules.
         c.Links = {};
       },
       kRequired},
      {"no policy key", [](BuildConfig& c) { c.PolicyKeys.clear(); }, kRequired},
      {"no update key", [](BuildConfig& c) { c.UpdateKeys.clear(); }, kRequired},
      {"product id with test", [](BuildConfig& c) { c.ProductID = "kestrune-test"; }, kRequired},
      {"app id with example", [](BuildConfig& c) { c.AppID = "net.example.desktop"; }, kRequired},
      {"tenant with TEST in capitals", [](BuildConfig& c) { c.TenantID = "KESTRUNE-TEST"; }, kRequired},
      {"tenant unconfigured", [](BuildConfig& c) { c.TenantID = "Unconfigured"; }, kRequired},
      {"word across the joins", [](BuildConfig& c) { c.ProductID = "kestrune-te"; c.AppID = "st.kestrune"; }, kRequired},
      {"help link null", [](BuildConfig& c) { c.Links.Help.reset(); }, kRequired},
      {"website null", [](BuildConfig& c) { c.Links.Website.reset(); }, kRequired},
      // 9: placeholder hosts, after canonicalisation.
      {"feed under localhost", [](BuildConfig& c) { c.UpdateFeedURLs[0] = "https://updates.localhost/feed"; }, kRequired},
      {"feed on localhost with a port", [](BuildConfig& c) { c.UpdateFeedURLs[0] = "https://LOCALHOST:8443/f"; }, kRequired},
      {"feed ending in .invalid", [](BuildConfig& c) { c.UpdateFeedURLs[0] = "https://feed.invalid/f"; }, kRequired},
      {"feed under example.org", [](BuildConfig& c) { c.UpdateFeedURLs[0] = "https://cdn.example.org/f"; }, kRequired},
      {"policy on example.com", [](BuildConfig& c) { c.PolicyURLs[0] = "https://example.com/p"; }, kRequired},
      {"endpoint under .test", [](BuildConfig& c) { c.APIEndpoints[0].BaseURL = "https://api.test/v1"; }, kRequired},
      {"origin under .example", [](BuildConfig& c) { c.TrustedSubscriptionOrigins[0] = "https://sub.example/"; }, kRequired},
      {"update origin example.net", [](BuildConfig& c) { c.TrustedUpdateOrigins[0] = "https://example.net/"; }, kRequired},
      {"links on localhost",
       [](BuildConfig& c) {
         // The web origin moves to localhost as well, so the links pass the trust step and fail
         // only on the placeholder check.
         c.TrustedWebOrigins = {"https://localhost/"};
         c.Links = {"https://localhost/", "https://localhost/r", "https://localhost/h"};
       },
       kRequired},
      {"names that only contain the words",
       [](BuildConfig& c) {
         // Names that contain the reserved words without ending in a reserved label are all
         // accepted.
         c.UpdateFeedURLs[0] = "https://myexample.com/f";
         c.PolicyURLs[0] = "https://notlocalhost/p";
         c.APIEndpoints[0].BaseURL = "https://api.testing/v1";
         c.TrustedUpdateOrigins[0] = "https://example.com.kestrune.net/";
       },
       kOk},
      {"an IP address", [](BuildConfig& c) { c.APIEndpoints[0].BaseURL = "https://[2001:db8::1]:8443/v1"; }, kOk},
      {"health targets are not checked",
       [](BuildConfig& c) { c.HealthTargets[0].URL = "https://localhost/generate_204"; }, kOk},
  });
}

TEST(ValidateBuild, NonProductionBuildsSkipTheProductionRules) {
  expectCases(testBuild, {
      {"test on test", [](BuildConfig&) {}, kOk},
      {"null links, no keys, no targets",
       [](BuildConfig& c) {
         c.Links = {};
         c.PolicyKeys.clear();
         c.UpdateKeys.clear();
         c.HealthTargets.clear();
         c.DeploymentVerified = false;
         c.AllowUnverifiedNodeTrials = true;
         // Outside production, identity texts may contain the reserved words.
         c.ProductID = "kestrune-test";
       },
       kOk},
      {"placeholder hosts", [](BuildConfig& c) { c.UpdateFeedURLs[0] = "https://updates.localhost/feed"; }, kOk},
      {"still the trust rules", [](BuildConfig& c) { c.TrustedWebOrigins[0] = "https://www.kestrune.net/x"; }, kInvalid},
      {"still the identity rules", [](BuildConfig& c) { c.Name = "a:b"; }, kRequired},
  });
}

TEST(ValidateBuild, AbsentHealthTargetsBecomeAnEmptyList) {
  BuildConfig base = testBuild();
  base.HealthTargets.clear();
  Result<std::string> text = EncodeJSON(base);
  ASSERT_TRUE(text);
  // The member is removed with its leading comma so the remaining JSON stays well-formed.
  const std::string member = R"(,"healthTargets":[])";
  const size_t at = text->find(member);
  ASSERT_NE(at, std::string::npos);
  text->erase(at, member.size());
  BuildConfig decoded;
  // The decoded record must match the one encoded with an empty list, so absence and emptiness
  // give equal configurations.
  ASSERT_TRUE(DecodeStrict(*text, &decoded, 10 << 20));
  Result<BuildConfig> got = ValidateBuild(decoded);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->HealthTargets.empty());
  EXPECT_EQ(*got, base);
}

TEST(ValidateBuild, PublicKeyForms) {
  const std::string good = Signer::Generate().PublicKeyPEM();
  // The base64 lines between the BEGIN and END lines, without the armour.
  const std::string body = good.substr(good.find('\n') + 1, good.find("\n-----END") - good.find('\n') - 1);
  // Public keys of other algorithms, made with `openssl genpkey` and `openssl pkey -pubout`.
  const std::string x25519 = pemOf("PUBLIC KEY", "MCowBQYDK2VuAyEAVGVnSDzIMmP69iQaYu+CSDfNWDqNNoJqogmNbWs3Qnc=");
  const std::string p256 = pemOf("PUBLIC KEY",
                                 "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEHVFaKudzw8sNt1nVXApiQM2/Okjd\n"
                                 "Cuq1WJFXV4Dvhh1W8WtuAtp2sqN19l6NKJdrOkLN+5LZEDlJumuWUtULFA==");
  const std::string ed448 = pemOf("PUBLIC KEY",
                                  "MEMwBQYDK2VxAzoAmLDXGMMI0fE1wFa8+Ov1fDT4L103ZzhJh7FUFfQPTr1Ju5mD\n"
                                  "bhNP5zQQ6nqxFZx50CqGEOFbSi2A");
  // The key's DER bytes, to re-wrap and to extend by one byte after its structure.
  std::string raw;
  {
    // Turns standard base64 into the URL alphabet without padding so decodeBase64URL can read it.
    std::string b64 = body;
    for (char& ch : b64) {
      if (ch == '+') ch = '-';
      if (ch == '/') ch = '_';
    }
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    std::optional<std::string> bytes = decodeBase64URL(b64);
    ASSERT_TRUE(bytes);
    raw = *bytes;
  }
  // The same key with one zero byte appended after its structure.
  const std::string trailing = pemOf("PUBLIC KEY", testing::Base64Std(raw + std::string(1, '\0'), true));
  // The same key in BER that is not DER: a long-form length where the short form
  // fits (outer sequence, then the bit string). And a bit string of 255 bits,
  // which holds no 32-byte key. Python's cryptography refuses the first two.
  ASSERT_EQ(raw.substr(0, 12), std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12));
  const std::string longOuter = pemOf("PUBLIC KEY", testing::Base64Std("\x30\x81" + raw.substr(1), true));
  const std::string longBits = pemOf(
      "PUBLIC KEY", testing::Base64Std("\x30\x2b" + raw.substr(2, 8) + "\x81" + raw.substr(10), true));
  std::string bits255 = raw;
  bits255[11] = '\x01';
  bits255.back() = static_cast<char>(bits255.back() & 0xFE);
  const std::string padded = pemOf("PUBLIC KEY", testing::Base64Std(bits255, true));
  // The same block without its final line feed.
  std::string noFinalNewline = good;
  noFinalNewline.pop_back();
  // Every line feed is preceded by a carriage return.
  std::string crlf;
  for (char ch : good) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }

  struct {
    const char* what;
    std::string pem;
    bool ok;
  } cases[] = {
      {"as written by OpenSSL", good, true},
      {"without the final line feed", noFinalNewline, true},
      {"with CRLF lines", crlf, true},
      {"followed by white space", good + "\n \t\r\n", true},
      {"re-wrapped from its bytes", pemOf("PUBLIC KEY", testing::Base64Std(raw, true)), true},
      {"followed by text", good + "x", false},
      {"followed by a second block", good + good, false},
      {"another block type", pemOf("RSA PUBLIC KEY", body), false},
      {"a private key", Signer::Generate().PrivateKeyPEM(), false},
      {"lower-case type", pemOf("public key", body), false},
      {"X25519", x25519, false},
      {"P-256", p256, false},
      {"Ed448", ed448, false},
      {"a byte after the structure", trailing, false},
      {"a long-form outer length", longOuter, false},
      {"a long-form bit string length", longBits, false},
      {"a bit string of 255 bits", padded, false},
      {"no block", body, false},
      {"empty", "", false},
  };
  // Each form is checked directly and again as an extra update key on a test build, where any
  // rejection must surface as INVALID_INPUT.
  for (const auto& c : cases) {
    EXPECT_EQ(checkEd25519PublicKeyPEM(c.pem).has_value(), c.ok) << c.what;
    BuildConfig config = testBuild();
    config.UpdateKeys["key-2"] = c.pem;
    Result<BuildConfig> got = ValidateBuild(config);
    EXPECT_EQ(got.has_value(), c.ok) << c.what;
    if (!got) {
      EXPECT_EQ(CodeOf(got.error()), kInvalid) << c.what;
    }
  }
}

TEST(HelperPlace, LabelAndRootOnEveryPlatform) {
  const BuildConfig c = productionBuild();
  // The label is the app ID with ".helper" appended.
  EXPECT_EQ(HelperLabel(c), "net.kestrune.desktop.helper");
  struct {
    std::optional<std::string_view> platform;
    std::string exe;
    std::string want;
  } cases[] = {
      {std::nullopt, "/opt/kestrune/bin/kestrune", "/usr/lib/kestrune-network"},  // this system's own word
      {"linux", "/opt/kestrune/bin/kestrune", "/usr/lib/kestrune-network"},
      {"freebsd", "", "/usr/lib/kestrune-network"},
      {"Darwin", "", "/usr/lib/kestrune-network"},
      {"darwin", "/Applications/K.app/Contents/MacOS/k", "/Library/PrivilegedHelperTools/net.kestrune.desktop.helper"},
      {"win32", "C:\\Program Files\\Kestrune\\kestrune.exe", "C:\\Program Files\\Kestrune\\kestrune-network-service"},
      {"windows", "C:\\Kestrune\\bin/kestrune.exe", "C:\\Kestrune\\bin\\kestrune-network-service"},
      {"win32", "C:\\Kestrune\\\\/", "C:\\kestrune-network-service"},
      {"win32", "kestrune.exe\\", "kestrune-network-service"},
      {"win32", "\\kestrune.exe", "\\kestrune-network-service"},
      {"win32", "/opt/kestrune/bin/kestrune", "/opt/kestrune/bin/kestrune-network-service"},
      {"win32", "/opt/kestrune/bin/../lib/kestrune", "/opt/kestrune/lib/kestrune-network-service"},
      {"win32", "/kestrune", "/kestrune-network-service"},
      {"win32", "kestrune", "kestrune-network-service"},
      {"win32", "", "kestrune-network-service"},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(HelperRoot(c, t.exe, t.platform), t.want) << t.platform.value_or("(none)") << " " << t.exe;
  }
}

// The embedded configuration of this tree: a test build that later code and the
// demo run use, with key-1 of each kind held (private half) in testing/keys.
TEST(EmbeddedBuild, DecodesStrictlyAndValidates) {
  // The file is read with a 10 MiB bound.
  Result<std::string> text = readBounded(std::string(KESTRUNE_SOURCE_DIR) + "/assets/build-config.json", 10 << 20);
  ASSERT_TRUE(text) << text.error().Text();
  BuildConfig config;
  ASSERT_TRUE(DecodeStrict(*text, &config, 10485760));
  Result<BuildConfig> valid = ValidateBuild(config);
  ASSERT_TRUE(valid) << valid.error().Text();
  EXPECT_EQ(valid->Environment, "test");
  EXPECT_EQ(valid->Channel, "test");
  // Never mistakable for a live deployment.
  config.Environment = "production";
  config.Channel = "stable";
  Result<BuildConfig> asProduction = ValidateBuild(config);
  ASSERT_FALSE(asProduction);
  EXPECT_EQ(CodeOf(asProduction.error()), kRequired);
}

TEST(EmbeddedBuild, TestKeysMatchTheEmbeddedPublicKeys) {
  Result<std::string> text = readBounded(std::string(KESTRUNE_SOURCE_DIR) + "/assets/build-config.json", 10 << 20);
  ASSERT_TRUE(text);
  BuildConfig config;
  ASSERT_TRUE(DecodeStrict(*text, &config, 10485760));
  const std::string keys = std::string(KESTRUNE_SOURCE_DIR) + "/testing/keys/";
  const Signer policy = Signer::FromFile(keys + "policy-test-key.pem");
  const Signer update = Signer::FromFile(keys + "update-test-key.pem");
  ASSERT_EQ(config.PolicyKeys.count("key-1"), 1u);
  ASSERT_EQ(config.UpdateKeys.count("key-1"), 1u);
  // Trailing line feeds are stripped because the embedded key texts must equal the signers' PEM
  // without them.
  auto trimmed = [](std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  EXPECT_EQ(trimmed(policy.PublicKeyPEM()), config.PolicyKeys["key-1"]);
  EXPECT_EQ(trimmed(update.PublicKeyPEM()), config.UpdateKeys["key-1"]);
  // The policy and update keys must differ.
  EXPECT_NE(config.PolicyKeys["key-1"], config.UpdateKeys["key-1"]);
  // And they sign what the embedded keys verify, each for its own document kind only.
  const std::string doc = R"({"probe":true})";
  EXPECT_TRUE(VerifyEnvelope(policy.Envelope("key-1", kPolicyDomain, doc), config.PolicyKeys, kPolicyDomain));
  EXPECT_TRUE(VerifyEnvelope(update.Envelope("key-1", kReleaseDomain, doc), config.UpdateKeys, kReleaseDomain));
  // An update signature fails against the policy key set, so one set's key does not verify as the
  // other's.
  EXPECT_FALSE(VerifyEnvelope(update.Envelope("key-1", kPolicyDomain, doc), config.PolicyKeys, kPolicyDomain));
}

}  // namespace
}  // namespace kestrune
