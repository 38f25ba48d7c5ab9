#include "core/foundation/schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fixtures.h"

namespace kestrune {
namespace {

TEST(Preferences, DecodesAndChecksEveryMember) {
  struct Case {
    const char* doc;
    bool ok;
  } cases[] = {
      {R"({"mode":"rule","nodeId":null,"autoConnect":true,"launchAtLogin":false,"closeBehavior":"ask","theme":"light"})", true},
      {R"({"mode":"global","nodeId":"n1","autoConnect":false,"launchAtLogin":false,"closeBehavior":"tray","theme":"dark"})", true},
      {R"({"mode":"rule","nodeId":"","autoConnect":true,"launchAtLogin":false,"closeBehavior":"ask","theme":"light"})", false},
      {R"({"mode":"rule","autoConnect":true,"launchAtLogin":false,"closeBehavior":"ask","theme":"light"})", false},
      {R"({"mode":"Rule","nodeId":null,"autoConnect":true,"launchAtLogin":false,"closeBehavior":"ask","theme":"light"})", false},
      {R"({"mode":"rule","nodeId":null,"autoConnect":true,"launchAtLogin":false,"closeBehavior":"quit","theme":"light"})", false},
      {R"({"mode":"rule","nodeId":null,"autoConnect":true,"launchAtLogin":false,"closeBehavior":"ask","theme":"auto"})", false},
      {R"({"mode":"rule","nodeId":null,"autoConnect":"yes","launchAtLogin":false,"closeBehavior":"ask","theme":"light"})", false},
      {R"({"mode":"rule","nodeId":null,"autoConnect":true,"launchAtLogin":null,"closeBehavior":"ask","theme":"light"})", false},
      {R"({"mode":"rule","nodeId":null,"autoConnect":true,"launchAtLogin":false,"closeBehavior":"ask","theme":"light","extra":1})", false},
  };
  for (const auto& c : cases) {
    Preferences p;
    EXPECT_EQ(DecodeStrict(c.doc, &p, 4096).has_value(), c.ok) << c.doc;
  }
  Preferences p;
  p.Mode = "rule";
  p.CloseBehavior = "tray";
  p.Theme = "system";
  p.NodeID = std::string(256, 'n');
  EXPECT_TRUE(p.Validate());
  p.NodeID = std::string(257, 'n');
  EXPECT_FALSE(p.Validate());
}

TEST(Preferences, WritesCanonicallyAndReadsBack) {
  Preferences p{"global", std::string("node"), true, false, "ask", "dark"};
  Result<std::string> text = EncodeJSON(p);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"mode":"global","nodeId":"node","autoConnect":true,"launchAtLogin":false,"closeBehavior":"ask","theme":"dark"})");
  Preferences back;
  ASSERT_TRUE(DecodeStrict(*text, &back, 4096));
  EXPECT_EQ(back, p);
  p.NodeID.reset();
  EXPECT_EQ(EncodeJSON(p)->find(R"("nodeId":null)") != std::string::npos, true);
}

// ---------------------------------------------------------------------------
// Build configuration and policy records.

constexpr size_t kCap = 10 << 20;

using fixtures::applied;
using fixtures::edit;
using fixtures::listOf;
using fixtures::member;
using fixtures::Mutation;
using fixtures::repeat;

std::string urls(int n) {
  return listOf(n, [](int i) { return "\"https://h" + std::to_string(i) + ".kestrune.net/\""; });
}

std::string jsonString(std::string_view text) { return fixtures::jsonText(text); }

template <typename T>
void expectMutations(const std::string& fixture, const std::vector<Mutation>& mutations) {
  fixtures::expectMutations<T>(fixture, mutations, kCap);
}

const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kPem =
    R"("-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n-----END PUBLIC KEY-----\n")";
const std::string kEndpoints =
    R"([{"id":"primary","baseUrl":"https://api1.kestrune.net/client/v1","priority":10},)"
    R"({"id":"backup","baseUrl":"https://api2.kestrune.net","priority":20}])";
const std::string kBuildLinks =
    R"({"website":"https://www.kestrune.net/","renew":"https://www.kestrune.net/renew","help":null})";
const std::string kHealthTarget = R"({"url":"https://check-a.kestrune.net/generate_204","status":204,"bodySha256":")" +
                                  kEmptyDigest + R"(","failureDomain":"operator-a"})";
const std::string kHardLimits =
    R"({"startupNetworkBudgetSec":20,"networkTransactionSec":15,"maxSnapshotAgeSec":604800,)"
    R"("subscriptionDecodedMaxBytes":10485760,"subscriptionMaxNodes":5000})";
const std::string kCapabilities =
    R"(["vless-tls","vless-reality","vmess-ws-tls","trojan-tls","shadowsocks-aead"])";

// Canonical: members in declaration order, compact.
const std::string kBuild =
    R"({"schemaVersion":2,"productId":"kestrune-network","appId":"net.kestrune.desktop",)"
    R"("name":"Kestrune Network","environment":"production","channel":"stable",)"
    R"("tenantId":"kestrune-network","adapterId":"v2board-explicit-v1","deploymentVerified":true,)"
    R"("subscriptionFormatId":"v2ray-uri-base64-v1","apiEndpoints":)" + kEndpoints +
    R"(,"trustedSubscriptionOrigins":["https://sub1.kestrune.net/","https://sub2.kestrune.net/"],)"
    R"("trustedWebOrigins":["https://www.kestrune.net/"],"trustedResourceOrigins":["https://rules.kestrune.net/"],)"
    R"("policyUrls":["https://policy.kestrune.net/policy.json"],"updateFeedUrls":["https://updates.kestrune.net/feed.json"],)"
    R"("trustedUpdateOrigins":["https://dl.kestrune.net/"],"links":)" + kBuildLinks +
    R"(,"policyKeys":{"key-1":)" + kPem + R"(},"updateKeys":{"key-1":)" + kPem +
    R"(},"protocolCapabilities":)" + kCapabilities +
    R"(,"nodeCapabilitiesConfirmed":true,"allowUnverifiedNodeTrials":false,"healthTargets":[)" + kHealthTarget +
    R"(],"hardLimits":)" + kHardLimits + "}";

std::string endpoint(int i) {
  return R"({"id":"ep)" + std::to_string(i) + R"(","baseUrl":"https://api.kestrune.net","priority":)" +
         std::to_string(i) + "}";
}

std::string healthTarget(std::string_view url, std::string_view status, std::string_view digest,
                         std::string_view domain) {
  return "{" + member("url", jsonString(url)) + "," + member("status", status) + "," +
         member("bodySha256", jsonString(digest)) + "," + member("failureDomain", jsonString(domain)) + "}";
}

TEST(BuildConfig, DecodesTheFixture) {
  BuildConfig c;
  ASSERT_TRUE(DecodeStrict(kBuild, &c, kCap));
  EXPECT_EQ(c.SchemaVersion, 2);
  EXPECT_EQ(c.AppID, "net.kestrune.desktop");
  ASSERT_EQ(c.APIEndpoints.size(), 2u);
  EXPECT_EQ(c.APIEndpoints[1].ID, "backup");
  EXPECT_EQ(c.APIEndpoints[1].Priority, 20);
  EXPECT_EQ(c.TrustedSubscriptionOrigins.size(), 2u);
  EXPECT_EQ(c.UpdateFeedURLs, std::vector<std::string>{"https://updates.kestrune.net/feed.json"});
  EXPECT_EQ(c.Links.Renew, "https://www.kestrune.net/renew");
  EXPECT_FALSE(c.Links.Help.has_value());
  ASSERT_EQ(c.PolicyKeys.count("key-1"), 1u);
  EXPECT_TRUE(c.PolicyKeys["key-1"].starts_with("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(c.ProtocolCapabilities.size(), 5u);
  ASSERT_EQ(c.HealthTargets.size(), 1u);
  EXPECT_EQ(c.HealthTargets[0].Status, 204);
  EXPECT_EQ(c.HealthTargets[0].BodySHA256, kEmptyDigest);
  EXPECT_EQ(c.HardLimits.SubscriptionDecodedMaxBytes, 10485760);
  EXPECT_TRUE(c.Validate());
}

TEST(BuildConfig, DefaultsStandInForAbsentMembers) {
  std::string doc = applied(kBuild, {R"("allowUnverifiedNodeTrials":false,)", "", true});
  doc = applied(doc, {R"("healthTargets":[)" + kHealthTarget + "],", "", true});
  BuildConfig c;
  c.AllowUnverifiedNodeTrials = true;
  c.HealthTargets.resize(2);
  ASSERT_TRUE(DecodeStrict(doc, &c, kCap));
  EXPECT_FALSE(c.AllowUnverifiedNodeTrials);
  EXPECT_TRUE(c.HealthTargets.empty());
  // Present members win over the defaults.
  ASSERT_TRUE(DecodeStrict(applied(kBuild, edit("allowUnverifiedNodeTrials", "false", "true", true)), &c, kCap));
  EXPECT_TRUE(c.AllowUnverifiedNodeTrials);
  EXPECT_EQ(c.HealthTargets.size(), 1u);
}

TEST(BuildConfig, RefusesEachBrokenRecordRule) {
  const std::string wide256 = repeat("\xe4\xb8\xad", 256);  // 256 code points, 768 bytes
  const std::string wide257 = repeat("\xe4\xb8\xad", 257);
  const std::string p = "\"productId\":\"kestrune-network\"";
  std::vector<Mutation> m = {
      // 1: schema version
      edit("schemaVersion", "2", "1", false),
      edit("schemaVersion", "2", "3", false),
      edit("schemaVersion", "2", "2.0", true),
      edit("schemaVersion", "2", "\"2\"", false),
      // 2 and 5: identity texts, 1 to 256 code points
      edit("productId", "\"kestrune-network\"", "\"\"", false),
      edit("productId", "\"kestrune-network\"", jsonString(wide256), true),
      edit("productId", "\"kestrune-network\"", jsonString(wide257), false),
      edit("appId", "\"net.kestrune.desktop\"", "\"\"", false),
      edit("appId", "\"net.kestrune.desktop\"", jsonString(std::string(256, 'a')), true),
      edit("appId", "\"net.kestrune.desktop\"", jsonString(std::string(257, 'a')), false),
      edit("name", "\"Kestrune Network\"", "\"\"", false),
      edit("name", "\"Kestrune Network\"", jsonString(wide257), false),
      edit("tenantId", "\"kestrune-network\"", "\"\"", false),
      edit("tenantId", "\"kestrune-network\"", jsonString(wide256), true),
      edit("tenantId", "\"kestrune-network\"", jsonString(wide257), false),
      // 3 and 4: environment and channel words, exactly
      edit("environment", "\"production\"", "\"test\"", true),
      edit("environment", "\"production\"", "\"PRODUCTION\"", false),
      edit("environment", "\"production\"", "\"Production\"", false),
      edit("environment", "\"production\"", "\"production \"", false),
      edit("channel", "\"stable\"", "\"test\"", true),
      edit("channel", "\"stable\"", "\"beta\"", false),
      edit("channel", "\"stable\"", "\"Stable\"", false),
      // 6: the fixed adapter and format words
      edit("adapterId", "\"v2board-explicit-v1\"", "\"v2board-explicit-v2\"", false),
      edit("adapterId", "\"v2board-explicit-v1\"", "\"V2board-explicit-v1\"", false),
      edit("subscriptionFormatId", "\"v2ray-uri-base64-v1\"", "\"v2ray-uri-base64-v2\"", false),
      edit("subscriptionFormatId", "\"v2ray-uri-base64-v1\"", "\"\"", false),
      // 7: endpoint and health target counts
      edit("apiEndpoints", kEndpoints, "[]", true),
      edit("apiEndpoints", kEndpoints, listOf(8, endpoint), true),
      edit("apiEndpoints", kEndpoints, listOf(9, endpoint), false),
      edit("healthTargets", "[" + kHealthTarget + "]", "[]", true),
      edit("healthTargets", "[" + kHealthTarget + "]", listOf(3, [&](int) { return kHealthTarget; }), true),
      edit("healthTargets", "[" + kHealthTarget + "]", listOf(4, [&](int) { return kHealthTarget; }), false),
      // 8: URL lists, count and elements
      edit("trustedSubscriptionOrigins", R"(["https://sub1.kestrune.net/","https://sub2.kestrune.net/"])", urls(16), true),
      edit("trustedSubscriptionOrigins", R"(["https://sub1.kestrune.net/","https://sub2.kestrune.net/"])", urls(17), false),
      edit("trustedSubscriptionOrigins", R"(["https://sub1.kestrune.net/","https://sub2.kestrune.net/"])", R"(["https://sub1.kestrune.net/","https://"])", false),
      edit("trustedWebOrigins", R"(["https://www.kestrune.net/"])", "[]", true),
      edit("trustedWebOrigins", R"(["https://www.kestrune.net/"])", urls(16), true),
      edit("trustedWebOrigins", R"(["https://www.kestrune.net/"])", urls(17), false),
      edit("trustedWebOrigins", R"(["https://www.kestrune.net/"])", R"(["/relative/path"])", false),
      edit("trustedResourceOrigins", R"(["https://rules.kestrune.net/"])", urls(16), true),
      edit("trustedResourceOrigins", R"(["https://rules.kestrune.net/"])", urls(17), false),
      edit("trustedResourceOrigins", R"(["https://rules.kestrune.net/"])", R"(["rules.kestrune.net"])", false),
      edit("trustedUpdateOrigins", R"(["https://dl.kestrune.net/"])", urls(16), true),
      edit("trustedUpdateOrigins", R"(["https://dl.kestrune.net/"])", urls(17), false),
      edit("trustedUpdateOrigins", R"(["https://dl.kestrune.net/"])", R"([""])", false),
      edit("policyUrls", R"(["https://policy.kestrune.net/policy.json"])", urls(8), true),
      edit("policyUrls", R"(["https://policy.kestrune.net/policy.json"])", urls(9), false),
      edit("policyUrls", R"(["https://policy.kestrune.net/policy.json"])", R"(["https://policy.kestrune.net/%zz"])", false),
      edit("updateFeedUrls", R"(["https://updates.kestrune.net/feed.json"])", urls(8), true),
      edit("updateFeedUrls", R"(["https://updates.kestrune.net/feed.json"])", urls(9), false),
      edit("updateFeedUrls", R"(["https://updates.kestrune.net/feed.json"])", R"(["https://updates.kestrune.net/feed.json",null])", false),
      // 9: key values up to 2048 code points; identifiers unchecked
      edit("policyKeys", "{\"key-1\":" + kPem + "}", "{\"\":" + jsonString(repeat("\xe4\xb8\xad", 2048)) + "}", true),
      edit("policyKeys", "{\"key-1\":" + kPem + "}", "{\"key-1\":" + kPem + ",\"key-2\":" + jsonString(std::string(2049, 'k')) + "}", false),
      edit("policyKeys", "{\"key-1\":" + kPem + "}", "{}", true),
      edit("policyKeys", "{\"key-1\":" + kPem + "}", "{\"key-1\":1}", false),
      edit("updateKeys", "{\"key-1\":" + kPem + "}", "{\"key-1\":" + jsonString(std::string(2048, 'k')) + "}", true),
      edit("updateKeys", "{\"key-1\":" + kPem + "}", "{\"key-1\":" + jsonString(repeat("\xe4\xb8\xad", 2049)) + "}", false),
      // 10: capability words; duplicates pass here
      edit("protocolCapabilities", kCapabilities, R"(["vless-tls","vless-tls"])", true),
      edit("protocolCapabilities", kCapabilities, "[]", true),
      edit("protocolCapabilities", kCapabilities, R"(["vless-tls","hysteria2"])", false),
      edit("protocolCapabilities", kCapabilities, R"(["VLESS-TLS"])", false),
      // 11: each API endpoint
      edit("apiEndpoints", kEndpoints, R"([{"id":"","baseUrl":"https://api.kestrune.net","priority":1}])", false),
      edit("apiEndpoints", kEndpoints, R"([{"id":)" + jsonString(wide257) + R"(,"baseUrl":"https://api.kestrune.net","priority":1}])", false),
      edit("apiEndpoints", kEndpoints, R"([{"id":"a","baseUrl":"api.kestrune.net","priority":1}])", false),
      edit("apiEndpoints", kEndpoints, R"([{"id":"a","baseUrl":"https://api.kestrune.net","priority":9007199254740991}])", true),
      edit("apiEndpoints", kEndpoints, R"([{"id":"a","baseUrl":"https://api.kestrune.net","priority":-9007199254740991}])", true),
      edit("apiEndpoints", kEndpoints, R"([{"id":"a","baseUrl":"https://api.kestrune.net","priority":9007199254740992}])", false),
      edit("apiEndpoints", kEndpoints, R"([{"id":"a","baseUrl":"https://api.kestrune.net","priority":1.5}])", false),
      edit("apiEndpoints", kEndpoints, R"([{"id":"a","baseUrl":"https://api.kestrune.net"}])", false),
      edit("apiEndpoints", kEndpoints, R"([{"id":"a","baseUrl":"https://api.kestrune.net","priority":1,"weight":1}])", false),
      edit("apiEndpoints", kEndpoints, R"([{"ID":"a","baseUrl":"https://api.kestrune.net","priority":1}])", false),
      edit("apiEndpoints", kEndpoints, R"([{"id":"a","baseUrl":"https://api.kestrune.net","priority":1},null])", false),
      // Uniqueness of identifiers is not a record rule.
      edit("apiEndpoints", kEndpoints, listOf(2, [](int) { return endpoint(1); }), true),
      // 12: each health target
      edit("healthTargets", "[" + kHealthTarget + "]", "[" + healthTarget("https://c.kestrune.net/", "200", kEmptyDigest, "a") + "]", true),
      edit("healthTargets", "[" + kHealthTarget + "]", "[" + healthTarget("https://c.kestrune.net/", "299", kEmptyDigest, "a") + "]", true),
      edit("healthTargets", "[" + kHealthTarget + "]", "[" + healthTarget("https://c.kestrune.net/", "199", kEmptyDigest, "a") + "]", false),
      edit("healthTargets", "[" + kHealthTarget + "]", "[" + healthTarget("https://c.kestrune.net/", "300", kEmptyDigest, "a") + "]", false),
      edit("healthTargets", "[" + kHealthTarget + "]", "[" + healthTarget("https://c.kestrune.net/", "204", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", "a") + "]", false),
      edit("healthTargets", "[" + kHealthTarget + "]", "[" + healthTarget("https://c.kestrune.net/", "204", kEmptyDigest.substr(1), "a") + "]", false),
      edit("healthTargets", "[" + kHealthTarget + "]", "[" + healthTarget("c.kestrune.net", "204", kEmptyDigest, "a") + "]", false),
      edit("healthTargets", "[" + kHealthTarget + "]", "[" + healthTarget("https://c.kestrune.net/", "204", kEmptyDigest, "") + "]", false),
      edit("healthTargets", "[" + kHealthTarget + "]", "[" + healthTarget("https://c.kestrune.net/", "204", kEmptyDigest, wide256) + "]", true),
      edit("healthTargets", "[" + kHealthTarget + "]", "[" + healthTarget("https://c.kestrune.net/", "204", kEmptyDigest, wide257) + "]", false),
      edit("healthTargets", "[" + kHealthTarget + "]", "[" + kHealthTarget + "," + healthTarget("https://c.kestrune.net/", "500", kEmptyDigest, "b") + "]", false),
      // 13: links, present but each may be null
      edit("links", kBuildLinks, R"({"website":null,"renew":null,"help":null})", true),
      edit("links", kBuildLinks, R"({"website":"https://www.kestrune.net/","renew":"https://www.kestrune.net/renew"})", false),
      edit("links", kBuildLinks, R"({"website":"www.kestrune.net","renew":null,"help":null})", false),
      edit("links", kBuildLinks, R"({"website":null,"renew":"","help":null})", false),
      edit("links", kBuildLinks, R"({"website":null,"renew":null,"help":"https://"})", false),
      edit("links", kBuildLinks, R"({"website":null,"renew":null,"help":null,"faq":null})", false),
      edit("links", kBuildLinks, "null", false),
      // 14: every hard limit exactly its fixed value
      edit("startupNetworkBudgetSec", "20", "19", false),
      edit("startupNetworkBudgetSec", "20", "21", false),
      edit("networkTransactionSec", "15", "14", false),
      edit("networkTransactionSec", "15", "16", false),
      edit("maxSnapshotAgeSec", "604800", "604799", false),
      edit("maxSnapshotAgeSec", "604800", "604801", false),
      edit("subscriptionDecodedMaxBytes", "10485760", "10485759", false),
      edit("subscriptionDecodedMaxBytes", "10485760", "10485761", false),
      edit("subscriptionMaxNodes", "5000", "4999", false),
      edit("subscriptionMaxNodes", "5000", "5001", false),
      edit("subscriptionMaxNodes", "5000", "5000.0", true),
      {R"(,"subscriptionMaxNodes":5000)", "", false},
      {R"("subscriptionMaxNodes":5000)", R"("subscriptionMaxNodes":5000,"extra":1)", false},
      edit("hardLimits", kHardLimits, "null", false),
      // Record shape: required members, nulls, unknown and case-different names
      {R"(,"links":)" + kBuildLinks, "", false},
      {R"(,"hardLimits":)" + kHardLimits, "", false},
      {R"("deploymentVerified":true,)", "", false},
      {R"(,"updateKeys":{"key-1":)" + kPem + "}", "", false},
      edit("deploymentVerified", "true", "null", false),
      edit("deploymentVerified", "true", "\"true\"", false),
      edit("nodeCapabilitiesConfirmed", "true", "1", false),
      edit("allowUnverifiedNodeTrials", "false", "null", false),
      edit("healthTargets", "[" + kHealthTarget + "]", "null", false),
      edit("trustedWebOrigins", R"(["https://www.kestrune.net/"])", "null", false),
      edit("policyKeys", "{\"key-1\":" + kPem + "}", "null", false),
      {p, p + R"(,"extra":true)", false},
      {p, p + R"(,"allowunverifiednodetrials":true)", false},
      {"\"schemaVersion\":2", "\"SchemaVersion\":2", false},
      {"\"tenantId\":", "\"tenantID\":", false},
      {"\"hardLimits\":", "\"HardLimits\":", false},
  };
  expectMutations<BuildConfig>(kBuild, m);
}

// Records built in memory go through the same rules: the enclosing record
// checks its nested records again.
TEST(BuildConfig, ValidateChecksNestedRecordsItself) {
  BuildConfig valid;
  ASSERT_TRUE(DecodeStrict(kBuild, &valid, kCap));
  std::vector<std::pair<const char*, std::function<void(BuildConfig&)>>> breaks = {
      {"endpoint id", [](BuildConfig& c) { c.APIEndpoints[1].ID.clear(); }},
      {"priority past 2^53-1", [](BuildConfig& c) { c.APIEndpoints[0].Priority = 9007199254740992; }},
      {"priority below -(2^53-1)", [](BuildConfig& c) { c.APIEndpoints[0].Priority = -9007199254740992; }},
      {"health status", [](BuildConfig& c) { c.HealthTargets[0].Status = 404; }},
      {"health digest", [](BuildConfig& c) { c.HealthTargets[0].BodySHA256 += "0"; }},
      {"link", [](BuildConfig& c) { c.Links.Help = "help"; }},
      {"hard limit", [](BuildConfig& c) { c.HardLimits.NetworkTransactionSec = 0; }},
      {"url element", [](BuildConfig& c) { c.TrustedUpdateOrigins.push_back("//dl.kestrune.net/"); }},
      {"key value", [](BuildConfig& c) { c.UpdateKeys["key-2"] = std::string(2049, 'k'); }},
  };
  for (const auto& [what, brk] : breaks) {
    BuildConfig c = valid;
    brk(c);
    Status st = c.Validate();
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT") << what;
  }
  BuildConfig c = valid;
  c.APIEndpoints[0].Priority = 9007199254740991;
  EXPECT_TRUE(c.Validate());
}

TEST(BuildConfig, RoundTripsCanonically) {
  BuildConfig c;
  ASSERT_TRUE(DecodeStrict(kBuild, &c, kCap));
  Result<std::string> text = EncodeJSON(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kBuild);
  BuildConfig back;
  ASSERT_TRUE(DecodeStrict(*text, &back, kCap));
  EXPECT_EQ(back, c);

  // Defaulted members are written out, and null links stay null.
  std::string doc = applied(kBuild, {R"("allowUnverifiedNodeTrials":false,)", "", true});
  doc = applied(doc, {R"("healthTargets":[)" + kHealthTarget + "],", "", true});
  doc = applied(doc, {kBuildLinks, R"({"website":null,"renew":null,"help":null})", true});
  ASSERT_TRUE(DecodeStrict(doc, &c, kCap));
  text = EncodeJSON(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("links":{"website":null,"renew":null,"help":null})"), std::string::npos);
  EXPECT_NE(text->find(R"("allowUnverifiedNodeTrials":false,"healthTargets":[],"hardLimits")"), std::string::npos);
  ASSERT_TRUE(DecodeStrict(*text, &back, kCap));
  EXPECT_EQ(back, c);
}

// ---------------------------------------------------------------------------

const std::string kRefresh =
    R"({"subscriptionIntervalSec":3600,"accountIntervalSec":600,"policyIntervalSec":900,"maxSnapshotAgeSec":86400})";
const std::string kUI =
    R"({"expiryReminderDays":[7,3,1],"showTrafficSummary":true,"announcement":{"id":"notice-1","text":"Welcome"}})";
const std::string kPolicyLinks =
    R"({"website":"https://www.kestrune.net/","renew":"https://www.kestrune.net/renew","help":"https://www.kestrune.net/help"})";
const std::string kNodeOps =
    R"([{"nodeId":"node-a","hiddenFromList":false,"eligibleForAuto":true,"disabledForConnection":false,"order":0,"group":"Asia"},)"
    R"({"nodeId":"node-b","hiddenFromList":true,"eligibleForAuto":false,"disabledForConnection":true}])";
const std::string kResource =
    R"({"id":"rules-cn","version":12,"url":"https://rules.kestrune.net/cn.json","sha256":")" + kEmptyDigest +
    R"(","bytes":1048576,"expiresAt":"2025-03-01T00:00:00Z"})";
const std::string kMaintenance =
    R"({"reason":"Scheduled upgrade","startsAt":"2025-01-10T01:00:00Z","endsAt":"2025-01-10T03:00:00Z","platforms":["darwin"]})";

const std::string kPolicy =
    R"({"schemaVersion":2,"policyVersion":7,"productId":"kestrune-network","environment":"production",)"
    R"("channel":"stable","issuedAt":"2025-01-01T00:00:00Z","notBefore":"2025-01-01T00:00:00Z",)"
    R"("expiresAt":"2025-02-01T00:00:00.5+08:00","requiredCapabilities":["tun","policy-schema-2"],)"
    R"("endpoints":{"orderedIds":["primary","backup"],"temporarilyDisabledIds":[]},"refresh":)" + kRefresh +
    R"(,"ui":)" + kUI + R"(,"links":)" + kPolicyLinks + R"(,"nodeOperations":)" + kNodeOps +
    R"(,"routing":{"templateId":"cn-direct-default-proxy-v1","dnsTemplateId":"real-dns-split-v1","resource":)" +
    kResource + R"(},"maintenance":null,"update":{"checkIntervalSec":21600,"noticeText":null}})";

std::string refresh(int64_t sub, int64_t account, int64_t policy, int64_t age) {
  return "{" + member("subscriptionIntervalSec", std::to_string(sub)) + "," +
         member("accountIntervalSec", std::to_string(account)) + "," +
         member("policyIntervalSec", std::to_string(policy)) + "," +
         member("maxSnapshotAgeSec", std::to_string(age)) + "}";
}

std::string ids(int n) {
  return listOf(n, [](int i) { return "\"ep" + std::to_string(i) + "\""; });
}

std::string nodeOp(std::string_view id, std::string_view extra) {
  return R"({"nodeId":)" + jsonString(id) +
         R"(,"hiddenFromList":false,"eligibleForAuto":true,"disabledForConnection":false)" +
         std::string(extra) + "}";
}

std::string resource(std::string_view version, std::string_view url, std::string_view digest,
                     std::string_view bytes, std::string_view expires) {
  return R"({"id":"r","version":)" + std::string(version) + ",\"url\":" + jsonString(url) +
         ",\"sha256\":" + jsonString(digest) + ",\"bytes\":" + std::string(bytes) +
         ",\"expiresAt\":" + jsonString(expires) + "}";
}

std::string maintenance(std::string_view reason, std::string_view starts, std::string_view ends,
                        std::string_view platforms) {
  return "{" + member("reason", jsonString(reason)) + "," + member("startsAt", jsonString(starts)) + "," +
         member("endsAt", jsonString(ends)) + "," + member("platforms", platforms) + "}";
}

TEST(Policy, DecodesTheFixture) {
  Policy p;
  ASSERT_TRUE(DecodeStrict(kPolicy, &p, kCap));
  EXPECT_EQ(p.PolicyVersion, 7);
  EXPECT_EQ(p.ExpiresAt, "2025-02-01T00:00:00.5+08:00");
  EXPECT_EQ(p.Endpoints.OrderedIDs, (std::vector<std::string>{"primary", "backup"}));
  EXPECT_EQ(p.Refresh.MaxSnapshotAgeSec, 86400);
  EXPECT_EQ(p.UI.ExpiryReminderDays, (std::vector<int64_t>{7, 3, 1}));
  ASSERT_TRUE(p.UI.Announcement);
  EXPECT_EQ(p.UI.Announcement->Text, "Welcome");
  EXPECT_EQ(p.Links.Help, "https://www.kestrune.net/help");
  ASSERT_EQ(p.NodeOperations.size(), 2u);
  EXPECT_EQ(p.NodeOperations[0].Order, std::optional<int64_t>(0));
  EXPECT_EQ(p.NodeOperations[0].Group, std::optional<std::string>("Asia"));
  EXPECT_FALSE(p.NodeOperations[1].Order.has_value());
  EXPECT_FALSE(p.NodeOperations[1].Group.has_value());
  EXPECT_TRUE(p.NodeOperations[1].DisabledForConnection);
  ASSERT_TRUE(p.Routing.Resource);
  EXPECT_EQ(p.Routing.Resource->Bytes, 1048576);
  EXPECT_FALSE(p.Maintenance.has_value());
  EXPECT_FALSE(p.Update.NoticeText.has_value());
  EXPECT_TRUE(p.Validate());
}

TEST(Policy, RefusesEachBrokenRecordRule) {
  const std::string wide256 = repeat("\xe4\xb8\xad", 256);
  const std::string wide257 = repeat("\xe4\xb8\xad", 257);
  const std::string upd = R"({"checkIntervalSec":21600,"noticeText":null})";
  const std::string ui = R"({"expiryReminderDays":[7,3,1],"showTrafficSummary":true,"announcement":)";
  const std::string eps = R"({"orderedIds":["primary","backup"],"temporarilyDisabledIds":[]})";
  const std::string routing = R"({"templateId":"cn-direct-default-proxy-v1","dnsTemplateId":"real-dns-split-v1","resource":)" + kResource + "}";
  const std::string d = kEmptyDigest;
  const std::string r = "https://rules.kestrune.net/cn.json";
  const std::string t = "2025-03-01T00:00:00Z";
  std::vector<Mutation> m = {
      // 1: header
      edit("schemaVersion", "2", "1", false),
      edit("schemaVersion", "2", "3", false),
      edit("policyVersion", "7", "0", false),
      edit("policyVersion", "7", "-1", false),
      edit("policyVersion", "7", "1", true),
      edit("policyVersion", "7", "9007199254740991", true),
      edit("policyVersion", "7", "9007199254740992", false),
      edit("productId", "\"kestrune-network\"", "\"\"", false),
      edit("productId", "\"kestrune-network\"", jsonString(wide256), true),
      edit("productId", "\"kestrune-network\"", jsonString(wide257), false),
      edit("environment", "\"production\"", "\"test\"", true),
      edit("environment", "\"production\"", "\"PRODUCTION\"", false),
      edit("channel", "\"stable\"", "\"test\"", true),
      edit("channel", "\"stable\"", "\"beta\"", false),
      edit("issuedAt", "\"2025-01-01T00:00:00Z\"", "\"2025-01-01 00:00:00Z\"", false),
      edit("issuedAt", "\"2025-01-01T00:00:00Z\"", "\"2025-01-01T00:00:00z\"", false),
      edit("notBefore", "\"2025-01-01T00:00:00Z\"", "\"2025-02-29T00:00:00Z\"", false),
      edit("notBefore", "\"2025-01-01T00:00:00Z\"", "\"2030-01-01T00:00:00Z\"", true),  // order unchecked
      edit("expiresAt", "\"2025-02-01T00:00:00.5+08:00\"", "\"2025-02-01T00:00Z\"", false),
      edit("expiresAt", "\"2025-02-01T00:00:00.5+08:00\"", "\"1700000000\"", false),
      // 2 and 3: capability count and words
      edit("requiredCapabilities", R"(["tun","policy-schema-2"])", "[]", true),
      edit("requiredCapabilities", R"(["tun","policy-schema-2"])", listOf(10, [](int) { return std::string("\"tun\""); }), true),
      edit("requiredCapabilities", R"(["tun","policy-schema-2"])", listOf(11, [](int) { return std::string("\"tun\""); }), false),
      edit("requiredCapabilities", R"(["tun","policy-schema-2"])", R"(["tun","policy-schema-3"])", false),
      edit("requiredCapabilities", R"(["tun","policy-schema-2"])", R"(["TUN"])", false),
      // 2 and 4: node operations
      edit("nodeOperations", kNodeOps, "[]", true),
      edit("nodeOperations", kNodeOps, listOf(5000, [](int i) { return nodeOp("n" + std::to_string(i), ""); }), true),
      edit("nodeOperations", kNodeOps, listOf(5001, [](int i) { return nodeOp("n" + std::to_string(i), ""); }), false),
      edit("nodeOperations", kNodeOps, "[" + nodeOp("", "") + "]", false),
      edit("nodeOperations", kNodeOps, "[" + nodeOp(wide256, "") + "]", true),
      edit("nodeOperations", kNodeOps, "[" + nodeOp(wide257, "") + "]", false),
      edit("nodeOperations", kNodeOps, "[" + nodeOp("n", R"(,"group":"")") + "]", false),
      edit("nodeOperations", kNodeOps, "[" + nodeOp("n", ",\"group\":" + jsonString(wide256)) + "]", true),
      edit("nodeOperations", kNodeOps, "[" + nodeOp("n", ",\"group\":" + jsonString(wide257)) + "]", false),
      edit("nodeOperations", kNodeOps, "[" + nodeOp("n", R"(,"group":null)") + "]", false),
      edit("nodeOperations", kNodeOps, "[" + nodeOp("n", R"(,"order":null)") + "]", false),
      edit("nodeOperations", kNodeOps, "[" + nodeOp("n", R"(,"order":-9007199254740991)") + "]", true),
      edit("nodeOperations", kNodeOps, "[" + nodeOp("n", R"(,"order":2.5)") + "]", false),
      edit("nodeOperations", kNodeOps, "[" + nodeOp("n", R"(,"order":"1")") + "]", false),
      edit("nodeOperations", kNodeOps, "[" + nodeOp("n", R"(,"Order":1)") + "]", false),
      edit("nodeOperations", kNodeOps, R"([{"nodeId":"n","hiddenFromList":false,"eligibleForAuto":true}])", false),
      edit("nodeOperations", kNodeOps, R"([{"nodeId":"n","hiddenFromList":null,"eligibleForAuto":true,"disabledForConnection":false}])", false),
      // 5: endpoints
      edit("endpoints", eps, R"({"orderedIds":[],"temporarilyDisabledIds":[]})", false),
      edit("endpoints", eps, R"({"orderedIds":)" + ids(8) + R"(,"temporarilyDisabledIds":[]})", true),
      edit("endpoints", eps, R"({"orderedIds":)" + ids(9) + R"(,"temporarilyDisabledIds":[]})", false),
      edit("endpoints", eps, R"({"orderedIds":["a"],"temporarilyDisabledIds":)" + ids(8) + "}", true),
      edit("endpoints", eps, R"({"orderedIds":["a"],"temporarilyDisabledIds":)" + ids(9) + "}", false),
      edit("endpoints", eps, R"({"orderedIds":["a",""],"temporarilyDisabledIds":[]})", false),
      edit("endpoints", eps, R"({"orderedIds":["a"],"temporarilyDisabledIds":[""]})", false),
      edit("endpoints", eps, R"({"orderedIds":["a"],"temporarilyDisabledIds":[)" + jsonString(wide256) + "]}", true),
      edit("endpoints", eps, R"({"orderedIds":[)" + jsonString(wide257) + R"(],"temporarilyDisabledIds":[]})", false),
      edit("endpoints", eps, R"({"orderedIds":["a"]})", false),
      edit("endpoints", eps, R"({"orderedIds":["a"],"temporarilyDisabledIds":null})", false),
      // 5: refresh, ranges then the relations between the intervals
      edit("refresh", kRefresh, refresh(3600, 3600, 300, 4041), true),
      edit("refresh", kRefresh, refresh(3600, 3600, 300, 4040), false),
      edit("refresh", kRefresh, refresh(1000, 60, 300, 1181), true),  // 1000 x 1.1 + 80 = 1180 exactly
      edit("refresh", kRefresh, refresh(1000, 60, 300, 1180), false),
      edit("refresh", kRefresh, refresh(600, 601, 300, 86400), false),
      edit("refresh", kRefresh, refresh(600, 600, 300, 86400), true),
      edit("refresh", kRefresh, refresh(299, 60, 300, 86400), false),
      edit("refresh", kRefresh, refresh(21600, 600, 300, 23841), true),
      edit("refresh", kRefresh, refresh(21600, 600, 300, 23840), false),
      edit("refresh", kRefresh, refresh(21601, 600, 300, 86400), false),
      edit("refresh", kRefresh, refresh(3600, 59, 300, 86400), false),
      edit("refresh", kRefresh, refresh(3600, 3601, 300, 86400), false),
      edit("refresh", kRefresh, refresh(3600, 600, 299, 86400), false),
      edit("refresh", kRefresh, refresh(3600, 600, 3600, 86400), true),
      edit("refresh", kRefresh, refresh(3600, 600, 3601, 86400), false),
      edit("refresh", kRefresh, refresh(300, 60, 300, 599), false),
      edit("refresh", kRefresh, refresh(300, 60, 300, 600), true),
      edit("refresh", kRefresh, refresh(3600, 600, 300, 604800), true),
      edit("refresh", kRefresh, refresh(3600, 600, 300, 604801), false),
      // 5: ui
      edit("ui", kUI, R"({"expiryReminderDays":[],"showTrafficSummary":false,"announcement":null})", true),
      edit("ui", kUI, R"({"expiryReminderDays":[30,30,1,1,1],"showTrafficSummary":false,"announcement":null})", true),
      edit("ui", kUI, R"({"expiryReminderDays":[7,6,5,4,3,2],"showTrafficSummary":false,"announcement":null})", false),
      edit("ui", kUI, R"({"expiryReminderDays":[0],"showTrafficSummary":false,"announcement":null})", false),
      edit("ui", kUI, R"({"expiryReminderDays":[31],"showTrafficSummary":false,"announcement":null})", false),
      edit("ui", kUI, R"({"expiryReminderDays":[-1],"showTrafficSummary":false,"announcement":null})", false),
      edit("ui", kUI, R"({"expiryReminderDays":[7],"showTrafficSummary":false})", false),
      edit("ui", kUI, R"({"expiryReminderDays":[7],"showTrafficSummary":null,"announcement":null})", false),
      edit("ui", kUI, ui + R"({"id":"n","text":""}})", true),
      edit("ui", kUI, ui + R"({"id":"n","text":)" + jsonString(repeat("\xe4\xb8\xad", 2000)) + "}}", true),
      edit("ui", kUI, ui + R"({"id":"n","text":)" + jsonString(repeat("\xe4\xb8\xad", 2001)) + "}}", false),
      edit("ui", kUI, ui + R"({"id":"","text":"t"}})", false),
      edit("ui", kUI, ui + R"({"id":)" + jsonString(wide257) + R"(,"text":"t"}})", false),
      edit("ui", kUI, ui + R"({"id":"n","text":null}})", false),
      edit("ui", kUI, ui + R"({"id":"n"}})", false),
      // 5: links, none may be null
      edit("links", kPolicyLinks, R"({"website":null,"renew":"https://www.kestrune.net/renew","help":"https://www.kestrune.net/help"})", false),
      edit("links", kPolicyLinks, R"({"website":"https://www.kestrune.net/","renew":"","help":"https://www.kestrune.net/help"})", false),
      edit("links", kPolicyLinks, R"({"website":"https://www.kestrune.net/","renew":"https://www.kestrune.net/renew","help":"help"})", false),
      edit("links", kPolicyLinks, R"({"website":"https://www.kestrune.net/","renew":"https://www.kestrune.net/renew"})", false),
      edit("links", kPolicyLinks, R"({"website":"mailto:help@kestrune.net","renew":"https://r.kestrune.net","help":"https://h.kestrune.net"})", true),
      // 5: routing and its resource
      edit("routing", routing, R"({"templateId":"cn-direct-default-proxy-v1","dnsTemplateId":"real-dns-split-v1","resource":null})", true),
      edit("routing", routing, R"({"templateId":"cn-direct-default-proxy-v2","dnsTemplateId":"real-dns-split-v1","resource":null})", false),
      edit("routing", routing, R"({"templateId":"cn-direct-default-proxy-v1","dnsTemplateId":"fake-dns-split-v1","resource":null})", false),
      edit("routing", routing, R"({"templateId":"cn-direct-default-proxy-v1","dnsTemplateId":"real-dns-split-v1"})", false),
      edit("resource", kResource, resource("1", r, d, "1", t), true),
      edit("resource", kResource, resource("9007199254740991", r, d, "33554432", t), true),
      edit("resource", kResource, resource("0", r, d, "1", t), false),
      edit("resource", kResource, resource("1", r, d, "0", t), false),
      edit("resource", kResource, resource("1", r, d, "33554433", t), false),
      edit("resource", kResource, resource("1", "cn.json", d, "1", t), false),
      edit("resource", kResource, resource("1", r, d.substr(0, 63) + "A", "1", t), false),
      edit("resource", kResource, resource("1", r, d, "1", "2025-03-01"), false),
      edit("resource", kResource, R"({"id":"","version":1,"url":")" + r + R"(","sha256":")" + d + R"(","bytes":1,"expiresAt":")" + t + "\"}", false),
      edit("resource", kResource, R"({"version":1,"url":")" + r + R"(","sha256":")" + d + R"(","bytes":1,"expiresAt":")" + t + "\"}", false),
      // 5: update
      edit("update", upd, R"({"checkIntervalSec":3599,"noticeText":null})", false),
      edit("update", upd, R"({"checkIntervalSec":3600,"noticeText":null})", true),
      edit("update", upd, R"({"checkIntervalSec":86400,"noticeText":null})", true),
      edit("update", upd, R"({"checkIntervalSec":86401,"noticeText":null})", false),
      edit("update", upd, R"({"checkIntervalSec":3600,"noticeText":""})", true),
      edit("update", upd, R"({"checkIntervalSec":3600,"noticeText":)" + jsonString(repeat("\xe4\xb8\xad", 1000)) + "}", true),
      edit("update", upd, R"({"checkIntervalSec":3600,"noticeText":)" + jsonString(std::string(1001, 'n')) + "}", false),
      edit("update", upd, R"({"checkIntervalSec":3600})", false),
      // 6: maintenance
      edit("maintenance", "null", kMaintenance, true),
      edit("maintenance", "null", maintenance("r", "2025-01-10T01:00:00Z", "2025-01-10T00:00:00Z", R"(["win32","darwin","linux"])"), true),
      edit("maintenance", "null", maintenance("r", "2025-01-10T01:00:00Z", "2025-01-10T03:00:00Z", "[]"), false),
      edit("maintenance", "null", maintenance("r", "2025-01-10T01:00:00Z", "2025-01-10T03:00:00Z", R"(["darwin","macos"])"), false),
      edit("maintenance", "null", maintenance("r", "2025-01-10T01:00:00Z", "2025-01-10T03:00:00Z", R"(["Linux"])"), false),
      edit("maintenance", "null", maintenance("", "2025-01-10T01:00:00Z", "2025-01-10T03:00:00Z", R"(["linux"])"), false),
      edit("maintenance", "null", maintenance(repeat("\xf0\x9f\x9b\xa0", 500), "2025-01-10T01:00:00Z", "2025-01-10T03:00:00Z", R"(["linux"])"), true),
      edit("maintenance", "null", maintenance(repeat("\xf0\x9f\x9b\xa0", 501), "2025-01-10T01:00:00Z", "2025-01-10T03:00:00Z", R"(["linux"])"), false),
      edit("maintenance", "null", maintenance("r", "2025-01-10", "2025-01-10T03:00:00Z", R"(["linux"])"), false),
      edit("maintenance", "null", maintenance("r", "2025-01-10T01:00:00Z", "2025-01-32T03:00:00Z", R"(["linux"])"), false),
      {R"(,"maintenance":null)", "", false},
      // Record shape: required members, nulls, unknown and case-different names
      {R"(,"update":)" + upd, "", false},
      {R"("requiredCapabilities":["tun","policy-schema-2"],)", "", false},
      edit("endpoints", eps, "null", false),
      edit("routing", routing, "null", false),
      edit("requiredCapabilities", R"(["tun","policy-schema-2"])", "null", false),
      edit("policyVersion", "7", "\"7\"", false),
      {"\"policyVersion\":7", "\"PolicyVersion\":7", false},
      {"\"schemaVersion\":2", "\"schemaVersion\":2,\"signature\":\"\"", false},
      {"\"checkIntervalSec\":", "\"checkintervalsec\":", false},
      {R"("templateId":)", R"("templateID":)", false},
  };
  expectMutations<Policy>(kPolicy, m);
}

TEST(Policy, ValidateChecksNestedRecordsItself) {
  Policy valid;
  ASSERT_TRUE(DecodeStrict(kPolicy, &valid, kCap));
  kestrune::Maintenance window{"r", "2025-01-10T01:00:00Z", "2025-01-10T03:00:00Z", {"linux"}};
  std::vector<std::pair<const char*, std::function<void(Policy&)>>> breaks = {
      {"node operation group", [](Policy& p) { p.NodeOperations[1].Group = ""; }},
      {"node operation order past 2^53-1", [](Policy& p) { p.NodeOperations[0].Order = 9007199254740992; }},
      {"ordered ids", [](Policy& p) { p.Endpoints.OrderedIDs.clear(); }},
      {"refresh relation", [](Policy& p) { p.Refresh.AccountIntervalSec = 3600; p.Refresh.SubscriptionIntervalSec = 1800; }},
      {"reminder day", [](Policy& p) { p.UI.ExpiryReminderDays.push_back(0); }},
      {"announcement", [](Policy& p) { p.UI.Announcement->ID.clear(); }},
      {"links", [](Policy& p) { p.Links.Website.clear(); }},
      {"resource bytes", [](Policy& p) { p.Routing.Resource->Bytes = 0; }},
      {"resource version", [](Policy& p) { p.Routing.Resource->Version = 9007199254740992; }},
      {"update notice", [](Policy& p) { p.Update.NoticeText = std::string(1001, 'x'); }},
      {"maintenance platform", [&](Policy& p) { p.Maintenance = window; p.Maintenance->Platforms = {"beos"}; }},
      {"maintenance time", [&](Policy& p) { p.Maintenance = window; p.Maintenance->EndsAt = "soon"; }},
  };
  for (const auto& [what, brk] : breaks) {
    Policy p = valid;
    brk(p);
    Status st = p.Validate();
    ASSERT_FALSE(st) << what;
    EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT") << what;
  }
  Policy p = valid;
  p.Maintenance = window;
  EXPECT_TRUE(p.Validate());
}

TEST(Policy, RoundTripsCanonically) {
  for (const std::string& doc :
       {kPolicy, applied(kPolicy, edit("maintenance", "null", kMaintenance, true))}) {
    Policy p;
    ASSERT_TRUE(DecodeStrict(doc, &p, kCap));
    Result<std::string> text = EncodeJSON(p);
    ASSERT_TRUE(text);
    // Declaration order, nulls kept, an absent order and group left out and a
    // present zero order written.
    EXPECT_EQ(*text, doc);
    Policy back;
    ASSERT_TRUE(DecodeStrict(*text, &back, kCap));
    EXPECT_EQ(back, p);
  }
}

}  // namespace
}  // namespace kestrune
