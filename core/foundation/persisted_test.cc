/*
 * Tests the persisted record types through strict JSON decoding, in-memory validation and
 * canonical re-encoding. Canonical JSON fixtures for each record are built up and nested, so that
 * the Persisted fixture holds all the others. Each rule test applies small text edits to a fixture
 * and states whether the edited document must still be accepted. These edits cover both the
 * Validate rules and the shape rules: null versus absent, member names, types and unknown members.
 * A further test changes decoded records in memory to reach int64 values the reader cannot
 * produce. The round-trip test checks that encoding gives back the fixture byte for byte, and that
 * omitted, empty and null optional members stay distinct.
 */
#include "core/foundation/persisted.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/validation.h"
#include "testing/fixtures.h"

namespace kestrune {
namespace {

// 32 << 20 is 33554432; it is the single limit passed to every strict decode in these tests.
constexpr size_t kCap = 32 << 20;

using fixtures::applied;
using fixtures::edit;
using fixtures::jsonText;
using fixtures::listOf;
using fixtures::member;
using fixtures::Mutation;
using fixtures::repeat;

// Binds the shared cap, so that each rule test passes only a fixture and its list of edits with
// their expected verdicts.
template <typename T>
void expectMutations(const std::string& fixture, const std::vector<Mutation>& mutations) {
  fixtures::expectMutations<T>(fixture, mutations, kCap);
}

// Repeating this text shows that length limits count code points: 256 copies are 768 bytes yet
// still fit a 256 limit.
const std::string kWide = "\xe4\xb8\xad";  // one code point, three bytes
// Distinct digest texts, so that ids, fingerprints and the content hash in one fixture differ from
// each other.
const std::string kDigestA = "35971be6e9bb024a895582fe0e42e04848a86da550aaef0fccbfba86f99f617d";
const std::string kDigestB = "b367bf881dc31d7dacdad8f07aac2f8a6a419af9ef99ab4d2ff397c2e564c3df";
const std::string kDigestC = "1779f59f4df251f6b81aeb08fb52a5d84ad4eef833c7fdf0bc576cd1aab11d24";
const std::string kDigestD = "f5c5e9d4ee1417e3a32768de168763086745a523f8ffbaa2ba615f6149f16a25";
const std::string kDigestE = "16a0eeb0791b6c92451fd284dd9f599e0a7dbe7f6ebea6e2d2d06c7f74aec112";
// kDigestA in upper case; it is used only to show that digest fields reject upper-case hex.
const std::string kUpperDigest = "35971BE6E9BB024A895582FE0E42E04848A86DA550AAEF0FCCBFBA86F99F617D";

// Every fixture is canonical: members in declaration order, compact.
const std::string kSession =
    R"({"accountId":"u-1001","email":"user@kestrune.net","token":"eyJhbGciOiJIUzI1NiJ9.e30.sig",)"
    R"("generation":"6f1c2d3e-4b5a-4978-8c9d-0e1f2a3b4c5d"})";

// A finite plan that allows service.
const std::string kAccount =
    R"({"accountId":"u-1001","email":"user@kestrune.net","planName":"年付套餐","sessionStatus":"valid",)"
    R"("serviceAllowed":"yes","banned":"no","hasPlan":"yes","trafficExhausted":"no","expiryKind":"finite",)"
    R"("expiresAt":"2026-03-01T00:00:00Z","quotaKind":"finite","usedBytes":"1073741824",)"
    R"("quotaBytes":"107374182400","resetAt":"2026-02-01T00:00:00+08:00","observedAt":"2026-01-15T08:30:00.123Z",)"
    R"("sourceEndpointId":"primary","authorizationEvidence":"plan-active"})";

// An unlimited account whose service state is unknown: every nullable member null.
const std::string kAccountUnknown =
    R"({"accountId":"u-1001","email":"user@kestrune.net","planName":"","sessionStatus":"unknown",)"
    R"("serviceAllowed":"unknown","banned":"unknown","hasPlan":"unknown","trafficExhausted":"unknown",)"
    R"("expiryKind":"unlimited","expiresAt":null,"quotaKind":"unlimited","usedBytes":null,"quotaBytes":null,)"
    R"("resetAt":null,"observedAt":"2026-01-15T08:31:00Z","sourceEndpointId":"backup","authorizationEvidence":""})";

// A node with every optional member present.
const std::string kNode =
    R"({"id":")" + kDigestA + R"(","name":"香港 01","group":"Asia","region":"HK","order":1,"protocol":"vless",)"
    R"("host":"hk1.kestrune.net","port":443,"credential":"8c1f3b2a-6a43-4c1b-9d8e-0a1b2c3d4e5f",)"
    R"("method":"none","transport":"ws","security":"tls","sni":"edge.kestrune.net","flow":"x",)"
    R"("publicKey":"pk","shortId":"ab12","fingerprint":"chrome","wsPath":"/ray","wsHost":"cdn.kestrune.net",)"
    R"("compatible":true,"incompatibility":null,"tcp":true,"udp":true,"ipv6":"unknown",)"
    R"("connectionFingerprint":")" + kDigestB + R"(","source":"subscription"})";

// A node with none of the optional members.
const std::string kNodeBare =
    R"({"id":")" + kDigestC + R"(","name":"","group":"","region":null,"order":-1,"protocol":"unsupported",)"
    R"("host":"","port":0,"credential":"","transport":"tcp","security":"none","compatible":false,)"
    R"("incompatibility":"unsupported protocol","tcp":false,"udp":false,"ipv6":"verified",)"
    R"("connectionFingerprint":")" + kDigestD + R"(","source":"subscription"})";

// fullSyncCompletedAt + 604800 s = 1769070600000.
const std::string kSnapshot =
    R"({"productId":"kestrune-network","environment":"production","adapterId":"v2board-explicit-v1",)"
    R"("accountId":"u-1001","sessionGeneration":"6f1c2d3e-4b5a-4978-8c9d-0e1f2a3b4c5d","opSeq":42,)"
    R"("account":)" + kAccount + R"(,"nodes":[)" + kNode + "," + kNodeBare +
    R"(],"fullSyncCompletedAt":1768465800000,"usableUntil":1769070600000,"maxAgeAtCommitSec":604800,)"
    R"("quarantinedNodeCount":2,"authoritativeEmpty":false,"contentHash":")" + kDigestE + R"("})";

// The snapshot carries the finite, allowed account, while the top-level account is the unknown one
// with every nullable member null, so one document covers both shapes.
const std::string kPersisted =
    R"({"schemaVersion":1,"productId":"kestrune-network","environment":"production","session":)" + kSession +
    R"(,"snapshot":)" + kSnapshot + R"(,"account":)" + kAccountUnknown +
    R"(,"restrictions":["NO_SERVICE","QUOTA_EXHAUSTED"],"timeUpper":1768465900000})";

// Decodes the full fixture and spot-checks values from every level, including the nested nodes and
// both accounts.
TEST(PersistedRecords, DecodeTheFixtures) {
  Persisted p;
  ASSERT_TRUE(DecodeStrict(kPersisted, &p, kCap));
  EXPECT_EQ(p.SchemaVersion, 1);
  EXPECT_EQ(p.Session.Token, "eyJhbGciOiJIUzI1NiJ9.e30.sig");
  EXPECT_EQ(p.Session.Generation, "6f1c2d3e-4b5a-4978-8c9d-0e1f2a3b4c5d");
  ASSERT_TRUE(p.Snapshot.has_value());
  EXPECT_EQ(p.Snapshot->OpSeq, 42);
  // The multi-byte plan name is kept as the same UTF-8 text.
  EXPECT_EQ(p.Snapshot->Account.PlanName, "年付套餐");
  EXPECT_EQ(p.Snapshot->Account.ExpiresAt, "2026-03-01T00:00:00Z");
  EXPECT_EQ(p.Snapshot->Account.QuotaBytes, "107374182400");
  ASSERT_EQ(p.Snapshot->Nodes.size(), 2u);
  const ProxyNode& full = p.Snapshot->Nodes[0];
  EXPECT_EQ(full.ID, kDigestA);
  EXPECT_EQ(full.Region, "HK");
  EXPECT_EQ(full.Port, 443);
  EXPECT_EQ(full.WSHost, "cdn.kestrune.net");
  EXPECT_FALSE(full.Incompatibility.has_value());
  const ProxyNode& bare = p.Snapshot->Nodes[1];
  EXPECT_FALSE(bare.Region.has_value());
  // Order has no range rule at this level, so a negative value decodes.
  EXPECT_EQ(bare.Order, -1);
  // A member left out of the JSON decodes as an empty optional, not as an empty string.
  EXPECT_FALSE(bare.Method.has_value());
  EXPECT_FALSE(bare.SNI.has_value());
  EXPECT_EQ(bare.Incompatibility, "unsupported protocol");
  EXPECT_EQ(p.Snapshot->UsableUntil, 1769070600000);
  EXPECT_EQ(p.Snapshot->ContentHash, kDigestE);
  ASSERT_TRUE(p.Account.has_value());
  EXPECT_FALSE(p.Account->ExpiresAt.has_value());
  EXPECT_FALSE(p.Account->UsedBytes.has_value());
  EXPECT_EQ(p.Restrictions, (std::vector<ErrorCode>{"NO_SERVICE", "QUOTA_EXHAUSTED"}));
  EXPECT_EQ(p.TimeUpper, 1768465900000);
  // The decoded fixture must also pass the full rule check, so every edit below starts from a
  // valid record.
  EXPECT_TRUE(p.Validate());
}

TEST(PersistedRecords, SessionRules) {
  // Kept as JSON text so that several edits below, including the removal of the member, can match
  // it exactly.
  const std::string token = R"("eyJhbGciOiJIUzI1NiJ9.e30.sig")";
  // The first group tests each member's limits; the group after the shape comment tests null,
  // absent, wrongly typed, renamed and unknown members, all of which must be rejected.
  expectMutations<Session>(kSession, {
      edit("accountId", R"("u-1001")", R"("")", false),
      edit("accountId", R"("u-1001")", jsonText(std::string(5000, 'a')), true),  // no upper bound
      edit("email", R"("user@kestrune.net")", R"("")", false),
      edit("email", R"("user@kestrune.net")", R"("user@kestrune")", false),
      edit("email", R"("user@kestrune.net")", R"(".user@kestrune.net")", false),
      edit("email", R"("user@kestrune.net")", R"("o'neil+vpn@mail-1.kestrune.net")", true),
      edit("token", token, R"("")", true),
      edit("token", token, jsonText(repeat(kWide, 8192)), true),
      edit("token", token, jsonText(repeat(kWide, 8193)), false),
      edit("token", token, jsonText(std::string(8193, 't')), false),
      edit("generation", R"("6f1c2d3e-4b5a-4978-8c9d-0e1f2a3b4c5d")", R"("")", false),
      edit("generation", R"("6f1c2d3e-4b5a-4978-8c9d-0e1f2a3b4c5d")", R"("g")", true),
      // Shape: null, absent, wrong type, unknown or case-different names.
      edit("token", token, "null", false),
      edit("generation", R"("6f1c2d3e-4b5a-4978-8c9d-0e1f2a3b4c5d")", "1", false),
      {R"(,"token":)" + token, "", false},
      {R"("accountId":)", R"("accountID":)", false},
      {R"("accountId":"u-1001")", R"("accountId":"u-1001","extra":null)", false},
  });
}

TEST(PersistedRecords, AccountRules) {
  // "@kestrune.net" has 13 characters, so this gives 241 'a's and makes the full address exactly
  // 254 characters, the e-mail limit.
  const std::string local254(254 - std::string_view("@kestrune.net").size(), 'a');
  const std::string email = R"("user@kestrune.net")";
  // The expiry and quota pairs are replaced as a whole, because their rules tie two members
  // together and single edits would only test one side.
  const std::string expiry = R"("expiryKind":"finite","expiresAt":"2026-03-01T00:00:00Z")";
  const std::string quota = R"("quotaKind":"finite","usedBytes":"1073741824","quotaBytes":"107374182400")";
  // Counts are edited at both sides of their limits, for example 1 followed by 29 zeros is 30
  // digits and passes, while 31 digits fail.
  expectMutations<Account>(kAccount, {
      // 1
      edit("accountId", R"("u-1001")", R"("")", false),
      edit("accountId", R"("u-1001")", jsonText(repeat(kWide, 256)), true),
      edit("accountId", R"("u-1001")", jsonText(repeat(kWide, 257)), false),
      // 2: the e-mail's own limit of 254 is the tighter one
      edit("email", email, jsonText(local254 + "@kestrune.net"), true),
      edit("email", email, jsonText(local254 + "a@kestrune.net"), false),
      edit("email", email, R"("user.@kestrune.net")", false),
      edit("email", email, R"("user@kestrune.n")", false),
      // 3: a kept lone surrogate counts as one code point
      edit("planName", R"("年付套餐")", R"("")", true),
      edit("planName", R"("年付套餐")", jsonText(repeat("\\ud800", 256)), true),
      edit("planName", R"("年付套餐")", jsonText(repeat("\\ud800", 257)), false),
      edit("planName", R"("年付套餐")", jsonText(repeat(kWide, 257)), false),
      // 4: the words, case-sensitive
      edit("sessionStatus", R"("valid")", R"("invalid")", true),
      edit("sessionStatus", R"("valid")", R"("unknown")", true),
      edit("sessionStatus", R"("valid")", R"("Valid")", false),
      edit("sessionStatus", R"("valid")", R"("yes")", false),
      edit("serviceAllowed", R"("yes")", R"("no")", true),
      edit("serviceAllowed", R"("yes")", R"("true")", false),
      edit("banned", R"("no")", R"("yes")", true),
      edit("banned", R"("no")", R"("")", false),
      edit("hasPlan", R"("yes")", R"("unknown")", true),
      edit("hasPlan", R"("yes")", R"("YES")", false),
      edit("trafficExhausted", R"("no")", R"("unknown")", true),
      edit("trafficExhausted", R"("no")", R"("no ")", false),
      // 5 and 10: a time exactly when the expiry is finite
      {expiry, R"("expiryKind":"finite","expiresAt":null)", false},
      {expiry, R"("expiryKind":"unlimited","expiresAt":null)", true},
      {expiry, R"("expiryKind":"unknown","expiresAt":null)", true},
      {expiry, R"("expiryKind":"unlimited","expiresAt":"2026-03-01T00:00:00Z")", false},
      {expiry, R"("expiryKind":"unknown","expiresAt":"2026-03-01T00:00:00Z")", false},
      {expiry, R"("expiryKind":"never","expiresAt":null)", false},
      {expiry, R"("expiryKind":"finite","expiresAt":"2026-02-29T00:00:00Z")", false},
      {expiry, R"("expiryKind":"finite","expiresAt":"2028-02-29T23:59:59.123456789012+08:00")", true},
      {expiry, R"("expiryKind":"finite","expiresAt":"2026-03-01 00:00:00Z")", false},
      {expiry, R"("expiryKind":"unlimited")", false},  // nullable, so it must be present
      // 6 and 11: a finite quota needs its bytes; other kinds may carry them
      edit("quotaKind", R"("finite")", R"("unlimited")", true),
      edit("quotaKind", R"("finite")", R"("Finite")", false),
      {quota, R"("quotaKind":"finite","usedBytes":null,"quotaBytes":"0")", true},
      {quota, R"("quotaKind":"finite","usedBytes":"1","quotaBytes":null)", false},
      {quota, R"("quotaKind":"unknown","usedBytes":null,"quotaBytes":null)", true},
      {quota, R"("quotaKind":"unlimited","usedBytes":"5","quotaBytes":"10")", true},
      // 7: decimal count texts
      edit("usedBytes", R"("1073741824")", R"("0")", true),
      edit("usedBytes", R"("1073741824")", jsonText("1" + std::string(29, '0')), true),
      edit("usedBytes", R"("1073741824")", jsonText("1" + std::string(30, '0')), false),
      edit("usedBytes", R"("1073741824")", R"("01")", false),
      edit("usedBytes", R"("1073741824")", R"("-1")", false),
      edit("usedBytes", R"("1073741824")", R"("+1")", false),
      edit("usedBytes", R"("1073741824")", R"("1.5")", false),
      edit("usedBytes", R"("1073741824")", R"("")", false),
      edit("usedBytes", R"("1073741824")", "1073741824", false),
      edit("quotaBytes", R"("107374182400")", jsonText(std::string(30, '9')), true),
      edit("quotaBytes", R"("107374182400")", jsonText(std::string(31, '9')), false),
      edit("quotaBytes", R"("107374182400")", R"("00")", false),
      edit("quotaBytes", R"("107374182400")", R"("1e3")", false),
      {R"(,"usedBytes":"1073741824")", "", false},
      // 8
      edit("resetAt", R"("2026-02-01T00:00:00+08:00")", "null", true),
      edit("resetAt", R"("2026-02-01T00:00:00+08:00")", R"("2026-02-01T00:00:00z")", false),
      edit("resetAt", R"("2026-02-01T00:00:00+08:00")", R"("2026-02-01T24:00:00Z")", false),
      {R"(,"resetAt":"2026-02-01T00:00:00+08:00")", "", false},
      edit("observedAt", R"("2026-01-15T08:30:00.123Z")", "null", false),
      edit("observedAt", R"("2026-01-15T08:30:00.123Z")", R"("2026-01-15T08:30Z")", false),
      edit("observedAt", R"("2026-01-15T08:30:00.123Z")", R"("2026-01-15T08:30:00Z\n")", false),
      // 9
      edit("sourceEndpointId", R"("primary")", R"("")", false),
      edit("sourceEndpointId", R"("primary")", jsonText(repeat(kWide, 256)), true),
      edit("sourceEndpointId", R"("primary")", jsonText(repeat(kWide, 257)), false),
      edit("authorizationEvidence", R"("plan-active")", jsonText(repeat(kWide, 512)), true),
      edit("authorizationEvidence", R"("plan-active")", jsonText(repeat(kWide, 513)), false),
      // 12: allowed service needs evidence
      edit("authorizationEvidence", R"("plan-active")", R"("")", false),
      // Shape
      edit("planName", R"("年付套餐")", "null", false),
      edit("expiresAt", R"("2026-03-01T00:00:00Z")", "1772323200000", false),
      {R"(,"planName":"年付套餐")", "", false},
      {R"("observedAt":)", R"("observedat":)", false},
      {R"("accountId":"u-1001")", R"("accountId":"u-1001","tier":"gold")", false},
  });
  // Without allowed service, empty evidence passes.
  std::string doc = applied(kAccount, edit("serviceAllowed", R"("yes")", R"("unknown")", true));
  // The second edit applies to the document already edited, so both changes hold together; either
  // change alone is covered by the list above.
  doc = applied(doc, edit("authorizationEvidence", R"("plan-active")", R"("")", true));
  Account a;
  // With service "unknown" and no evidence, the allowed-service rule does not apply, so the
  // document must decode.
  EXPECT_TRUE(DecodeStrict(doc, &a, kCap));
  doc = applied(kAccount, edit("serviceAllowed", R"("yes")", R"("no")", true));
  doc = applied(doc, edit("authorizationEvidence", R"("plan-active")", R"("")", true));
  EXPECT_TRUE(DecodeStrict(doc, &a, kCap));
  // Uses the fixture whose nullable members are null, to show that removing such a member fails
  // even though null itself is accepted.
  expectMutations<Account>(kAccountUnknown, {
      // null and absent stay apart for every nullable member
      {R"(,"resetAt":null)", "", false},
      {R"(,"quotaBytes":null)", "", false},
      {R"(,"expiresAt":null)", "", false},
      {R"("authorizationEvidence":"")", R"("authorizationEvidence":null)", false},
  });
}

TEST(PersistedRecords, ProxyNodeRules) {
  // Kept as JSON text so that the credential edits can match the fixture's exact value.
  const std::string credential = R"("8c1f3b2a-6a43-4c1b-9d8e-0a1b2c3d4e5f")";
  // The id edits cover case, length one short, one long and empty; the later groups show that
  // optional members may be absent or empty but never null, while nullable ones must be present.
  expectMutations<ProxyNode>(kNode, {
      // 1
      edit("id", jsonText(kDigestA), jsonText(kUpperDigest), false),
      edit("id", jsonText(kDigestA), jsonText(kDigestA.substr(1)), false),
      edit("id", jsonText(kDigestA), jsonText(kDigestA + "0"), false),
      edit("id", jsonText(kDigestA), R"("")", false),
      // 2
      edit("name", R"("香港 01")", R"("")", true),
      edit("name", R"("香港 01")", jsonText(repeat(kWide, 256)), true),
      edit("name", R"("香港 01")", jsonText(repeat(kWide, 257)), false),
      edit("group", R"("Asia")", jsonText(std::string(256, 'g')), true),
      edit("group", R"("Asia")", jsonText(std::string(257, 'g')), false),
      // 3
      edit("protocol", R"("vless")", R"("vmess")", true),
      edit("protocol", R"("vless")", R"("trojan")", true),
      edit("protocol", R"("vless")", R"("shadowsocks")", true),
      edit("protocol", R"("vless")", R"("unsupported")", true),
      edit("protocol", R"("vless")", R"("VLESS")", false),
      edit("protocol", R"("vless")", R"("hysteria2")", false),
      // 4
      edit("host", R"("hk1.kestrune.net")", jsonText(std::string(253, 'h')), true),
      edit("host", R"("hk1.kestrune.net")", jsonText(std::string(254, 'h')), false),
      edit("host", R"("hk1.kestrune.net")", jsonText(repeat(kWide, 254)), false),
      // 5
      edit("port", "443", "0", true),
      edit("port", "443", "65535", true),
      edit("port", "443", "65536", false),
      edit("port", "443", "-1", false),
      edit("port", "443", "443.5", false),
      edit("port", "443", R"("443")", false),
      // 6
      edit("credential", credential, jsonText(repeat(kWide, 2048)), true),
      edit("credential", credential, jsonText(repeat(kWide, 2049)), false),
      // 7
      edit("transport", R"("ws")", R"("tcp")", true),
      edit("transport", R"("ws")", R"("grpc")", false),
      edit("security", R"("tls")", R"("reality")", true),
      edit("security", R"("tls")", R"("none")", true),
      edit("security", R"("tls")", R"("xtls")", false),
      edit("ipv6", R"("unknown")", R"("verified")", true),
      edit("ipv6", R"("unknown")", R"("yes")", false),
      // 8
      edit("connectionFingerprint", jsonText(kDigestB), jsonText(kUpperDigest), false),
      edit("connectionFingerprint", jsonText(kDigestB), R"("")", false),
      // The rest is free at this level.
      edit("order", "1", "-9007199254740991", true),
      edit("order", "1", "9007199254740992", false),
      edit("source", R"("subscription")", R"("")", true),
      // Optional members: absent or empty, never null.
      {R"("method":"none",)", "", true},
      {R"("flow":"x",)", "", true},
      {R"(,"wsHost":"cdn.kestrune.net")", "", true},
      edit("sni", R"("edge.kestrune.net")", R"("")", true),
      edit("sni", R"("edge.kestrune.net")", "null", false),
      edit("shortId", R"("ab12")", "null", false),
      // Nullable members: null but present.
      edit("region", R"("HK")", "null", true),
      {R"(,"region":"HK")", "", false},
      edit("incompatibility", "null", R"("no udp")", true),
      {R"(,"incompatibility":null)", "", false},
      // Required members and types.
      edit("compatible", "true", R"("true")", false),
      edit("udp", "true", "null", false),
      {R"(,"tcp":true)", "", false},
      {R"(,"source":"subscription")", "", false},
      {R"("wsPath":)", R"("wspath":)", false},
      {R"("tcp":true)", R"("tcp":true,"quic":false)", false},
  });
}

// Beyond its own limits, a snapshot must reject any broken account or node nested in it.
TEST(PersistedRecords, SnapshotRules) {
  // The three window members are edited together, since the UsableUntil rule depends on all three.
  const std::string window = R"("fullSyncCompletedAt":1768465800000,"usableUntil":1769070600000,"maxAgeAtCommitSec":604800)";
  // Must match the fixture's node list exactly, so that whole-list edits find their target.
  const std::string nodes = "[" + kNode + "," + kNodeBare + "]";
  // Port 70000 is above 65535, so this node fails only on its port.
  const std::string brokenNode = applied(kNodeBare, edit("port", "0", "70000", false));
  // A finite quota with null bytes breaks only the quota rule, so the nested account is invalid on
  // its own.
  const std::string brokenAccount = applied(kAccount, edit("quotaBytes", R"("107374182400")", "null", false));
  // The window cases include 600 s: 1768465800000 + 600000 = 1768466400000 passes, while one ms
  // later fails.
  expectMutations<Snapshot>(kSnapshot, {
      // 1
      edit("opSeq", "42", "9007199254740991", true),
      edit("opSeq", "42", "-9007199254740991", true),
      edit("opSeq", "42", "9007199254740992", false),
      edit("opSeq", "42", "4.2", false),
      // 2
      edit("nodes", nodes, "[]", true),
      edit("nodes", nodes, listOf(5000, [&](int) { return kNodeBare; }), true),
      edit("nodes", nodes, listOf(5001, [&](int) { return kNodeBare; }), false),
      // 3 (the usable time kept inside the shorter windows)
      {window, R"("fullSyncCompletedAt":1768465800000,"usableUntil":1768465800000,"maxAgeAtCommitSec":600)", true},
      {window, R"("fullSyncCompletedAt":1768465800000,"usableUntil":1768465800000,"maxAgeAtCommitSec":599)", false},
      {window, R"("fullSyncCompletedAt":1768465800000,"usableUntil":1768465800000,"maxAgeAtCommitSec":604801)", false},
      {window, R"("fullSyncCompletedAt":1768465800000,"usableUntil":1768465800000,"maxAgeAtCommitSec":0)", false},
      // 4
      edit("quarantinedNodeCount", "2", "0", true),
      edit("quarantinedNodeCount", "2", "-1", false),
      // 5
      edit("contentHash", jsonText(kDigestE), jsonText(kUpperDigest), false),
      edit("contentHash", jsonText(kDigestE), R"("")", false),
      edit("contentHash", jsonText(kDigestE), "null", false),
      // 6: usable for at most the age in force at commit
      edit("usableUntil", "1769070600000", "1769070600001", false),
      edit("usableUntil", "1769070600000", "0", true),
      {window, R"("fullSyncCompletedAt":1768465800000,"usableUntil":1768466400000,"maxAgeAtCommitSec":600)", true},
      {window, R"("fullSyncCompletedAt":1768465800000,"usableUntil":1768466400001,"maxAgeAtCommitSec":600)", false},
      {window, R"("fullSyncCompletedAt":-9007199254740991,"usableUntil":-9007199254740991,"maxAgeAtCommitSec":600)", true},
      // 7 and 8: nested records, whose error comes back unchanged
      edit("account", kAccount, brokenAccount, false),
      edit("account", kAccount, "null", false),
      edit("nodes", nodes, "[" + kNode + "," + brokenNode + "]", false),
      edit("nodes", nodes, "[" + kNode + ",null]", false),
      // The identity members and the empty flag are the gate's to compare.
      edit("productId", R"("kestrune-network")", R"("")", true),
      edit("adapterId", R"("v2board-explicit-v1")", R"("other")", true),
      edit("sessionGeneration", R"("6f1c2d3e-4b5a-4978-8c9d-0e1f2a3b4c5d")", R"("")", true),
      edit("authoritativeEmpty", "false", "true", true),
      // Shape
      edit("nodes", nodes, "null", false),
      edit("authoritativeEmpty", "false", "0", false),
      {R"(,"quarantinedNodeCount":2)", "", false},
      {R"("opSeq":42)", R"("opSeq":42,"hash":"")", false},
  });
}

// Tests the top-level rules and how failures two levels down reach the top.
TEST(PersistedRecords, PersistedRules) {
  const std::string restrictions = R"(["NO_SERVICE","QUOTA_EXHAUSTED"])";
  // The list of all codes below is built from this table, so its size is pinned first.
  const auto table = ErrorTable();
  ASSERT_EQ(table.size(), 27u);
  // Builds a JSON array holding every code in the table once, all of which must be accepted
  // together.
  const std::string allCodes = listOf(27, [&](int i) { return jsonText(table[i].code); });
  // 604801 s is one second over the age limit, so only the snapshot's own rule fails.
  const std::string brokenSnapshot = applied(kSnapshot, edit("maxAgeAtCommitSec", "604800", "604801", false));
  // Two levels down: the snapshot's account, and its second node.
  const std::string snapshotBadAccount = applied(
      kSnapshot, edit("serviceAllowed", R"("yes")", R"("maybe")", false));
  // Replaces the last hex digit of the second node's fingerprint with 'g', so the fingerprint is
  // still 64 characters long but no longer a valid digest.
  const std::string snapshotBadNode = applied(
      kSnapshot, edit("connectionFingerprint", jsonText(kDigestD), jsonText(kDigestD.substr(0, 63) + "g"), false));
  // An unknown expiry that carries a time breaks the rule that ties expiry kind to the time.
  const std::string brokenAccount = applied(
      kAccountUnknown, edit("expiresAt", "null", R"("2026-03-01T00:00:00Z")", false));
  // An empty generation is the only fault in this session.
  const std::string brokenSession = applied(
      kSession, edit("generation", R"("6f1c2d3e-4b5a-4978-8c9d-0e1f2a3b4c5d")", R"("")", false));
  // "1.0" for the schema version is accepted, which shows that the reader takes an integral number
  // written with a fraction part as 1.
  expectMutations<Persisted>(kPersisted, {
      // 1
      edit("schemaVersion", "1", "2", false),
      edit("schemaVersion", "1", "0", false),
      edit("schemaVersion", "1", "1.0", true),
      edit("timeUpper", "1768465900000", "9007199254740991", true),
      edit("timeUpper", "1768465900000", "-9007199254740991", true),
      edit("timeUpper", "1768465900000", "9007199254740992", false),
      // 2 to 4: nested records, present or null
      edit("session", kSession, brokenSession, false),
      edit("session", kSession, "null", false),
      edit("snapshot", kSnapshot, "null", true),
      edit("snapshot", kSnapshot, brokenSnapshot, false),
      edit("snapshot", kSnapshot, snapshotBadAccount, false),
      edit("snapshot", kSnapshot, snapshotBadNode, false),
      edit("account", kAccountUnknown, "null", true),
      edit("account", kAccountUnknown, kAccount, true),
      edit("account", kAccountUnknown, brokenAccount, false),
      {R"(,"snapshot":)" + kSnapshot, "", false},
      {R"(,"account":)" + kAccountUnknown, "", false},
      // 5: the known codes only, exactly as written
      edit("restrictions", restrictions, "[]", true),
      edit("restrictions", restrictions, allCodes, true),
      edit("restrictions", restrictions, R"(["CANCELLED","CANCELLED"])", true),
      edit("restrictions", restrictions, R"(["cancelled"])", false),
      edit("restrictions", restrictions, R"([" CANCELLED"])", false),
      edit("restrictions", restrictions, R"(["CANCELLED "])", false),
      edit("restrictions", restrictions, R"([""])", false),
      edit("restrictions", restrictions, R"(["NO_SERVICE","SERVICE_SUSPENDED"])", false),
      edit("restrictions", restrictions, R"(["NO_SERVICE",null])", false),
      edit("restrictions", restrictions, R"(["NO_SERVICE",6])", false),
      edit("restrictions", restrictions, "null", false),
      {R"(,"restrictions":)" + restrictions, "", false},
      // The build identity is the controller's to compare.
      {R"("schemaVersion":1,"productId":"kestrune-network","environment":"production")",
       R"("schemaVersion":1,"productId":"other","environment":"")", true},
      // Shape
      {R"("timeUpper":)", R"("TimeUpper":)", false},
      {R"("schemaVersion":1)", R"("schemaVersion":1,"version":1)", false},
  });
  // Both nullable records null at once.
  std::string doc = applied(kPersisted, edit("snapshot", kSnapshot, "null", true));
  // Both optional records are nulled together, to show that neither one depends on the other.
  doc = applied(doc, edit("account", kAccountUnknown, "null", true));
  Persisted p;
  // The decode must pass and leave both records absent rather than default-filled.
  ASSERT_TRUE(DecodeStrict(doc, &p, kCap));
  EXPECT_FALSE(p.Snapshot.has_value());
  EXPECT_FALSE(p.Account.has_value());
}

// Builders call Validate on records they made in memory, where the reader's
// number limits do not stand in front of the rules.
TEST(PersistedRecords, ValidateInMemory) {
  // Each case starts from this decoded, valid record.
  Persisted valid;
  ASSERT_TRUE(DecodeStrict(kPersisted, &valid, kCap));
  // These int64 extremes can only be reached in memory, because the reader rejects values beyond
  // plus or minus (2^53-1).
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Each case names its change for the failure message, applies it with a callable and states the
  // expected verdict.
  struct Case {
    const char* what;
    std::function<void(Persisted&)> change;
    bool ok;
  };
  // The cases reach every nesting level, including the last node and the snapshot's own account,
  // and the int64 extremes that could overflow the window sum.
  const std::vector<Case> cases = {
      {"time upper past 2^53-1", [](Persisted& p) { p.TimeUpper = kMaxSafeInt + 1; }, false},
      {"time upper at -(2^53-1)", [](Persisted& p) { p.TimeUpper = -kMaxSafeInt; }, true},
      {"time upper below -(2^53-1)", [](Persisted& p) { p.TimeUpper = -kMaxSafeInt - 1; }, false},
      {"schema version", [](Persisted& p) { p.SchemaVersion = 2; }, false},
      {"op seq past 2^53-1", [](Persisted& p) { p.Snapshot->OpSeq = kMaxSafeInt + 1; }, false},
      {"op seq lowest", [](Persisted& p) { p.Snapshot->OpSeq = kMin; }, false},
      // The window's sum must not overflow, whatever the values.
      {"sync time at the top of int64", [](Persisted& p) { p.Snapshot->FullSyncCompletedAt = kMax; }, false},
      {"usable until at the top of int64", [](Persisted& p) { p.Snapshot->UsableUntil = kMax; }, false},
      {"age at the top of int64", [](Persisted& p) { p.Snapshot->MaxAgeAtCommitSec = kMax; }, false},
      {"window beyond 2^53-1",
       [](Persisted& p) {
         // Both ends at 2^53-1 pass, because the window check allows any UsableUntil up to
         // FullSyncCompletedAt plus the age.
         p.Snapshot->FullSyncCompletedAt = kMaxSafeInt;
         p.Snapshot->UsableUntil = kMaxSafeInt;
       },
       true},
      {"usable until past 2^53-1",
       [](Persisted& p) {
         // The window would allow this value, so the failure comes only from the safe-integer
         // bound on UsableUntil.
         p.Snapshot->FullSyncCompletedAt = kMaxSafeInt;
         p.Snapshot->UsableUntil = kMaxSafeInt + 1;
       },
       false},
      {"quarantined count lowest", [](Persisted& p) { p.Snapshot->QuarantinedNodeCount = kMin; }, false},
      {"port at the top of int64", [](Persisted& p) { p.Snapshot->Nodes[1].Port = kMax; }, false},
      {"5001 nodes", [](Persisted& p) { p.Snapshot->Nodes.resize(5001, p.Snapshot->Nodes[0]); }, false},
      {"5000 nodes", [](Persisted& p) { p.Snapshot->Nodes.resize(5000, p.Snapshot->Nodes[0]); }, true},
      {"last node", [](Persisted& p) { p.Snapshot->Nodes.back().IPv6 = "no"; }, false},
      {"snapshot account", [](Persisted& p) { p.Snapshot->Account.SourceEndpointID.clear(); }, false},
      {"account", [](Persisted& p) { p.Account->QuotaKind = "finite"; }, false},
      {"session", [](Persisted& p) { p.Session.AccountID.clear(); }, false},
      {"restriction", [](Persisted& p) { p.Restrictions.push_back("Cancelled"); }, false},
      {"no snapshot or account",
       [](Persisted& p) {
         p.Snapshot.reset();
         p.Account.reset();
       },
       true},
  };
  // Runs every case on its own copy, so that one change never leaks into the next case.
  for (const Case& c : cases) {
    // The copy also duplicates the optional snapshot and account, which the cases change through
    // their arrows.
    Persisted p = valid;
    c.change(p);
    Status st = p.Validate();
    if (c.ok) {
      EXPECT_TRUE(st) << c.what;
    } else {
      ASSERT_FALSE(st) << c.what;
      // A failure must carry the invalid-input code, and ASSERT_FALSE stops the test before
      // st.error() is read on a success.
      EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT") << c.what;
    }
  }
}

// Encodes the decoded fixture and decodes it again, checking the text and the values.
TEST(PersistedRecords, RoundTripCanonically) {
  Persisted p;
  ASSERT_TRUE(DecodeStrict(kPersisted, &p, kCap));
  Result<std::string> text = EncodeJSON(p);
  ASSERT_TRUE(text);
  // The fixtures are canonical, so the encoding must reproduce the fixture byte for byte.
  EXPECT_EQ(*text, kPersisted);
  Persisted back;
  ASSERT_TRUE(DecodeStrict(*text, &back, kCap));
  // Relies on the defaulted operator==, which compares every member at every level.
  EXPECT_EQ(back, p);

  // Null records and empty restrictions are written out; an absent optional
  // node member is left out and reads back absent.
  p.Snapshot->Nodes[0].Flow.reset();
  // Flow is an omit-empty member and Region a nullable one, so after reset one is left out and the
  // other is written as null.
  p.Snapshot->Nodes[0].Region.reset();
  // The snapshot is copied before it is reset, so it can be encoded on its own below.
  Snapshot snap = *p.Snapshot;
  p.Snapshot.reset();
  p.Account.reset();
  p.Restrictions.clear();
  text = EncodeJSON(p);
  ASSERT_TRUE(text);
  // Null records and an empty array are written out rather than dropped, since decoding requires
  // all three members.
  EXPECT_NE(text->find(R"("snapshot":null,"account":null,"restrictions":[],)"), std::string::npos) << *text;
  ASSERT_TRUE(DecodeStrict(*text, &back, kCap));
  EXPECT_EQ(back, p);

  // The snapshot is encoded on its own, to inspect how the first node's reset members come out.
  text = EncodeJSON(snap);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find(R"("flow")"), std::string::npos);
  // Region is written as null right after name and group, which shows that the member keeps its
  // place in declaration order.
  EXPECT_NE(text->find(R"("region":null,"order":1)"), std::string::npos);
  Snapshot snapBack;
  ASSERT_TRUE(DecodeStrict(*text, &snapBack, kCap));
  EXPECT_EQ(snapBack, snap);

  // Every optional member present but empty reads back present and empty, and
  // is written again; the bare node holds none of them.
  ProxyNode bare;
  // The bare node decodes with none of the omit-empty members present.
  ASSERT_TRUE(DecodeStrict(kNodeBare, &bare, kCap));
  // The loop covers each omit-empty member in turn, so that every one of them is shown to keep an
  // empty string apart from absence.
  for (auto member : {&ProxyNode::Method, &ProxyNode::SNI, &ProxyNode::Flow, &ProxyNode::PublicKey,
                      &ProxyNode::ShortID, &ProxyNode::Fingerprint, &ProxyNode::WSPath, &ProxyNode::WSHost}) {
    EXPECT_FALSE((bare.*member).has_value());
    ProxyNode node = bare;
    // An empty string makes the optional present, which is different from leaving it unset.
    node.*member = "";
    text = EncodeJSON(node);
    ASSERT_TRUE(text);
    // The empty member must now appear in the output, so the text cannot equal the bare fixture.
    EXPECT_NE(*text, kNodeBare);
    ProxyNode back;
    ASSERT_TRUE(DecodeStrict(*text, &back, kCap)) << *text;
    EXPECT_EQ(back, node) << *text;
    // After decoding, the member is present and empty, not absent.
    EXPECT_EQ(back.*member, "") << *text;
  }
  ProxyNode node;
  // The method is inserted right after credential, its declared position, so the canonical
  // encoding can match the text exactly.
  const std::string withMethod = applied(kNodeBare, {R"("credential":"",)", R"("credential":"","method":"",)", true});
  ASSERT_TRUE(DecodeStrict(withMethod, &node, kCap));
  EXPECT_EQ(node.Method, "");
  EXPECT_EQ(EncodeJSON(node).value_or(""), withMethod);
  // A null is neither absent nor a text.
  const std::string nullMethod = applied(kNodeBare, {R"("credential":"",)", R"("credential":"","method":null,)", true});
  // A null for an omit-empty member must fail to decode, even though both absence and an empty
  // string are accepted.
  EXPECT_FALSE(DecodeStrict(nullMethod, &node, kCap));
}

}  // namespace
}  // namespace kestrune
