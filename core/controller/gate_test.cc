/*
 * Checks the gate functions against fixed fixtures: one valid account, one fully usable node, a
 * build, a session, and a snapshot created from them at kNow with the maximum age. Each
 * table-driven test starts from these fixtures and applies one edit, so every case isolates the
 * precedence or boundary it names. Many cases change two things at once so that the expected code
 * shows which check runs first. The ContentHash expectation pins the exact bytes
 * snapshotContentJSON writes, so any change to field order, escaping or fixture values changes it.
 */
#include "core/controller/gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kestrune {
namespace {

// Equals goodAccount's ExpiresAt in milliseconds and lies after kNow, so the fixture account is
// unexpired at kNow.
constexpr int64_t kExpiryMs = 1772323200000;  // 2026-03-01T00:00:00Z
constexpr int64_t kNow = 1767225600000;       // 2026-01-01T00:00:00Z

Account goodAccount() {
  // PlanName holds a tab, quotes, a backslash, a control byte and markup characters, so the
  // content hash also covers string escaping.
  return Account{.AccountID = "u-1001", .Email = "user@kestrune.net", .PlanName = "年付\t\"套餐\"\\\x01<&>",
                 .SessionStatus = "valid", .ServiceAllowed = "yes", .Banned = "no", .HasPlan = "yes",
                 .TrafficExhausted = "no", .ExpiryKind = "finite", .ExpiresAt = "2026-03-01T00:00:00Z",
                 .QuotaKind = "finite", .UsedBytes = "1073741824", .QuotaBytes = "107374182400",
                 .ResetAt = std::nullopt, .ObservedAt = "2026-01-15T08:30:00.123Z", .SourceEndpointID = "primary",
                 .AuthorizationEvidence = "plan-active"};
}

// Passes every node check in SnapshotGate because Compatible, TCP and UDP are all true.
ProxyNode goodNode() {
  ProxyNode n;
  n.ID = "35971be6e9bb024a895582fe0e42e04848a86da550aaef0fccbfba86f99f617d";
  n.Name = "香港 01";
  n.Group = "Asia";
  n.Region = "HK";
  n.Order = 1;
  n.Protocol = "vless";
  n.Host = "hk1.kestrune.net";
  n.Port = 443;
  n.Credential = "8c1f3b2a-6a43-4c1b-9d8e-0a1b2c3d4e5f";
  n.Method = "";  // set to the empty text: written, unlike the absent ones
  n.Transport = "ws";
  n.Security = "tls";
  n.SNI = "edge.kestrune.net";
  n.WSPath = "/ray";
  n.Compatible = true;
  n.TCP = true;
  n.UDP = true;
  n.IPv6 = "unknown";
  n.ConnectionFingerprint = "b367bf881dc31d7dacdad8f07aac2f8a6a419af9ef99ab4d2ff397c2e564c3df";
  n.Source = "subscription";
  return n;
}

BuildConfig build() {
  BuildConfig b;
  b.ProductID = "kestrune-network";
  b.Environment = "test";
  b.AdapterID = "v2board-explicit-v1";
  return b;
}

Session session() {
  return Session{.AccountID = "u-1001", .Email = "user@kestrune.net", .Token = "t",
                 .Generation = "6f1c2d3e-4b5a-4978-8c9d-0e1f2a3b4c5d"};
}

// The 604800 s age ends well before kExpiryMs, so UsableUntil is kNow + 604800000. On failure,
// EXPECT_TRUE records the error, and a default Snapshot lets the caller keep running.
Snapshot snapshot() {
  Result<Snapshot> s = CreateSnapshot(build(), session(), goodAccount(), ParsedNodes{.Nodes = {goodNode()}, .Quarantined = {}, .AuthoritativeEmpty = false}, kNow,
                                      604800, 7);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? *s : Snapshot{};
}

// Every gate check passes for this input, and each case edits exactly one thing from here.
GateInput openGate() {
  return GateInput{.Build = build(), .Session = session(), .Snapshot = snapshot(), .StartupAttempted = true,
                   .ClockTrusted = true, .Now = kNow, .Restrictions = {}};
}

// Each case edits a fresh copy of goodAccount. Cases that set two restricting fields show which
// rule comes first.
TEST(GateRestriction, FirstRuleWins) {
  struct Case {
    std::string name;
    std::function<void(Account&)> edit;
    int64_t now;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"valid", [](Account&) {}, kNow, ""},
      {"invalid session beats ban", [](Account& a) { a.SessionStatus = "invalid"; a.Banned = "yes"; }, kNow,
       "AUTH_INVALID"},
      {"banned", [](Account& a) { a.Banned = "yes"; a.HasPlan = "no"; }, kNow, "ACCOUNT_BANNED"},
      {"no plan", [](Account& a) { a.HasPlan = "no"; }, kNow, "NO_SERVICE"},
      {"service not allowed", [](Account& a) { a.ServiceAllowed = "no"; a.TrafficExhausted = "yes"; }, kNow,
       "NO_SERVICE"},
      {"expiry equal to now", [](Account&) {}, kExpiryMs, "ACCOUNT_EXPIRED"},
      {"expiry a millisecond later", [](Account&) {}, kExpiryMs - 1, ""},
      {"expired beats quota", [](Account& a) { a.TrafficExhausted = "yes"; }, kExpiryMs + 1, "ACCOUNT_EXPIRED"},
      {"finite without a time", [](Account& a) { a.ExpiresAt.reset(); }, kNow, ""},
      {"unreadable expiry", [](Account& a) { a.ExpiresAt = "next year"; }, kNow, "ACCOUNT_EXPIRED"},
      {"unlimited ignores the time", [](Account& a) { a.ExpiryKind = "unlimited"; }, kExpiryMs + 1, ""},
      {"traffic used up", [](Account& a) { a.TrafficExhausted = "yes"; }, kNow, "QUOTA_EXHAUSTED"},
      {"unknown never restricts",
       [](Account& a) {
         // None of these values is "invalid", "yes" or "no", so Restriction returns empty.
         // ServiceAllowed stays "yes" because the gate itself refuses anything else.
         a.SessionStatus = a.Banned = a.HasPlan = a.TrafficExhausted = "unknown";
         a.ServiceAllowed = "yes";
       },
       kNow, ""},
  };
  for (const Case& c : cases) {
    Account a = goodAccount();
    c.edit(a);
    EXPECT_EQ(Restriction(a, c.now), c.want) << c.name;
  }
}

// The fraction is cut to milliseconds and the +08:00 offset is removed, giving kExpiryMs + 123.
TEST(GateExpiry, Millis) {
  EXPECT_EQ(expiryMillis(std::nullopt), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(expiryMillis("not a time"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(expiryMillis("2026-03-01T00:00:00Z"), kExpiryMs);
  EXPECT_EQ(expiryMillis("2026-03-01T08:00:00.123456789+08:00"), kExpiryMs + 123);
}

TEST(GateSnapshot, CreateFillsEveryMember) {
  const Snapshot s = snapshot();
  EXPECT_EQ(s.ProductID, "kestrune-network");
  EXPECT_EQ(s.Environment, "test");
  EXPECT_EQ(s.AdapterID, "v2board-explicit-v1");
  EXPECT_EQ(s.AccountID, "u-1001");
  EXPECT_EQ(s.SessionGeneration, session().Generation);
  EXPECT_EQ(s.OpSeq, 7);
  EXPECT_EQ(s.FullSyncCompletedAt, kNow);
  // No earlier plan end, so the age limit of 604800000 ms sets the end.
  EXPECT_EQ(s.UsableUntil, kNow + 604800000);
  EXPECT_EQ(s.MaxAgeAtCommitSec, 604800);
  EXPECT_EQ(s.Nodes.size(), 1u);
  // python3: sha256 of json.dumps({"account":..,"nodes":[..]}, ensure_ascii=False, separators=(',',':')).
  EXPECT_EQ(s.ContentHash, "ff7836431e8b2443df36268a1b761af29f01a72ce7701cdaffa72a258fc1de3b");
  EXPECT_TRUE(s.Validate());
}

TEST(GateSnapshot, CreateLimitsAndExpiry) {
  // Every call has no nodes and two quarantined entries, so QuarantinedNodeCount and
  // AuthoritativeEmpty can be checked on any successful result.
  const auto create = [](int64_t now, int64_t age, int64_t seq, Account a = goodAccount()) {
    return CreateSnapshot(build(), session(), a, ParsedNodes{.Nodes = {}, .Quarantined = {{0, "x"}, {3, "y"}},
                                                             .AuthoritativeEmpty = true},
                          now, age, seq);
  };
  // 600 and 604800 are inclusive bounds; one second outside either is refused.
  EXPECT_EQ(CodeOf(create(kNow, 599, 0)), "INVALID_INPUT");
  EXPECT_EQ(CodeOf(create(kNow, 604801, 0)), "INVALID_INPUT");
  EXPECT_EQ(CodeOf(create(-1, 600, 0)), "INVALID_INPUT");
  // One past the largest nowMs allowed with a 600 s age: nowMs + 600000 would exceed kMaxSafe by
  // 1.
  EXPECT_EQ(CodeOf(create(9007199254740991 - 600000 + 1, 600, 0)), "INVALID_INPUT");
  EXPECT_EQ(CodeOf(create(kNow, 600, -1)), "INVALID_INPUT");
  // kMaxSafe + 1 is refused, while the call below shows that kMaxSafe itself is accepted.
  EXPECT_EQ(CodeOf(create(kNow, 600, 9007199254740992)), "INVALID_INPUT");
  Account bad = goodAccount();
  bad.Email = "not an address";
  // The invalid email makes Validate fail, and CreateSnapshot reports INVALID_INPUT.
  EXPECT_EQ(CodeOf(create(kNow, 600, 0, bad)), "INVALID_INPUT");

  Result<Snapshot> s = create(kNow, 600, 9007199254740991);
  ASSERT_TRUE(s);
  // The plan ends far later, so the 600 s age sets the limit.
  EXPECT_EQ(s->UsableUntil, kNow + 600000);
  EXPECT_EQ(s->QuarantinedNodeCount, 2);
  EXPECT_TRUE(s->AuthoritativeEmpty);
  EXPECT_TRUE(s->Nodes.empty());
  // The plan ends before the age runs out.
  s = create(kExpiryMs - 1000, 604800, 1);
  ASSERT_TRUE(s);
  // kExpiryMs - 1000 + 604800000 is past kExpiryMs, so the plan's end wins.
  EXPECT_EQ(s->UsableUntil, kExpiryMs);
  Account unreadable = goodAccount();
  unreadable.ExpiresAt = "2026-02-30T00:00:00Z";
  EXPECT_EQ(CodeOf(create(kNow, 600, 0, unreadable)), "INVALID_INPUT");  // the account rule refuses it first
}

TEST(GateSnapshot, ContentTextEscapes) {
  std::string out;
  // The 17 bytes are a, U+2028, b, U+2029, c, DEL, 0xff, the three bytes ed a0 80, then backspace,
  // form feed and 0x1f. DEL stays raw, while 0xff and each byte of ed a0 80 become U+FFFD, four in
  // all.
  appendPlainJSONString(out, std::string("a\u2028b\u2029c\x7f\xff\xed\xa0\x80\b\f\x1f", 17));
  EXPECT_EQ(out, "\"a\\u2028b\\u2029c\x7f\\ufffd\\ufffd\\ufffd\\ufffd\\b\\f\\u001f\"");
}

TEST(GateSnapshot, TightenOnlyMovesEarlier) {
  const Snapshot base = snapshot();  // usable until kNow + 7 days
  struct Case {
    std::string name;
    std::optional<Account> account;
    int64_t age;
    int64_t want;
  };
  Account later = goodAccount();
  later.ExpiresAt = "2027-01-01T00:00:00Z";
  Account sooner = goodAccount();
  sooner.ExpiresAt = "2026-01-01T02:00:00Z";
  Account unreadable = goodAccount();
  unreadable.ExpiresAt = "soon";
  // Each expected value is min(base UsableUntil, sync time + clamped age, plan end). A huge age
  // clamps to a week and changes nothing, and the sooner expiry gives kNow + 7200000.
  const std::vector<Case> cases = {
      {"age zero", std::nullopt, 0, kNow},
      {"negative age", std::nullopt, -5, kNow},
      {"huge age counts as a week", std::nullopt, 10000000, kNow + 604800000},
      {"shorter age", std::nullopt, 3600, kNow + 3600000},
      {"later expiry never raises", later, 604800, kNow + 604800000},
      {"sooner expiry", sooner, 604800, 1767232800000},
      {"unreadable expiry lies in the past", unreadable, 604800, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) {
    Snapshot t = TightenSnapshot(base, c.account, c.age);
    EXPECT_EQ(t.UsableUntil, c.want) << c.name;
    // Restoring UsableUntil before comparing whole snapshots proves that no other member changed.
    t.UsableUntil = base.UsableUntil;
    EXPECT_EQ(t, base) << c.name << ": only usableUntil may change";
  }
  // After a tightening to 600 s, a later call with the full week cannot lengthen it back.
  Snapshot shortened = TightenSnapshot(base, std::nullopt, 600);
  EXPECT_EQ(TightenSnapshot(shortened, std::nullopt, 604800).UsableUntil, kNow + 600000);
}

// The cases follow the gate's order, and each pairs its failure with a condition a later check
// would catch, so the expected code proves the earlier check wins.
TEST(GateSnapshotGate, ChecksInOrder) {
  struct Case {
    std::string name;
    std::function<void(GateInput&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"open", [](GateInput&) {}, ""},
      {"no session beats an untrusted clock",
       [](GateInput& g) { g.Session.reset(); g.ClockTrusted = false; }, "AUTH_INVALID"},
      {"sticky auth invalid", [](GateInput& g) { g.Restrictions["AUTH_INVALID"] = true; }, "AUTH_INVALID"},
      {"no start-up attempt, no snapshot",
       [](GateInput& g) { g.StartupAttempted = false; g.Snapshot.reset(); }, "CONTROL_UNAVAILABLE"},
      {"clock untrusted", [](GateInput& g) { g.ClockTrusted = false; g.Restrictions["ACCOUNT_BANNED"] = true; },
       "CLOCK_UNTRUSTED"},
      {"no snapshot", [](GateInput& g) { g.Snapshot.reset(); }, "CONTROL_UNAVAILABLE"},
      {"other product", [](GateInput& g) { g.Snapshot->ProductID = "other"; }, "CONTROL_UNAVAILABLE"},
      {"other environment", [](GateInput& g) { g.Snapshot->Environment = "production"; }, "CONTROL_UNAVAILABLE"},
      {"other adapter", [](GateInput& g) { g.Snapshot->AdapterID = "x"; }, "CONTROL_UNAVAILABLE"},
      {"other account", [](GateInput& g) { g.Session->AccountID = "u-2"; }, "CONTROL_UNAVAILABLE"},
      {"other session generation", [](GateInput& g) { g.Session->Generation = "new"; }, "CONTROL_UNAVAILABLE"},
      {"banned beats quota",
       [](GateInput& g) { g.Restrictions = {{"QUOTA_EXHAUSTED", true}, {"ACCOUNT_BANNED", true}}; },
       "ACCOUNT_BANNED"},
      {"sticky no service", [](GateInput& g) { g.Restrictions["NO_SERVICE"] = true; }, "NO_SERVICE"},
      {"sticky expired", [](GateInput& g) { g.Restrictions["ACCOUNT_EXPIRED"] = true; }, "ACCOUNT_EXPIRED"},
      {"sticky quota", [](GateInput& g) { g.Restrictions["QUOTA_EXHAUSTED"] = true; }, "QUOTA_EXHAUSTED"},
      {"sticky no nodes", [](GateInput& g) { g.Restrictions["NO_AUTHORIZED_NODES"] = true; },
       "NO_AUTHORIZED_NODES"},
      {"a cleared flag does not count", [](GateInput& g) { g.Restrictions["ACCOUNT_BANNED"] = false; }, ""},
      {"other sticky codes do not count", [](GateInput& g) { g.Restrictions["RATE_LIMITED"] = true; }, ""},
      {"account expired", [](GateInput& g) { g.Now = kExpiryMs; }, "ACCOUNT_EXPIRED"},
      {"traffic used up", [](GateInput& g) { g.Snapshot->Account.TrafficExhausted = "yes"; }, "QUOTA_EXHAUSTED"},
      {"service unknown", [](GateInput& g) { g.Snapshot->Account.ServiceAllowed = "unknown"; }, "NO_SERVICE"},
      {"usable until now", [](GateInput& g) { g.Now = g.Snapshot->UsableUntil; }, "SNAPSHOT_EXPIRED"},
      {"past the maximum age",
       [](GateInput& g) { g.Snapshot = TightenSnapshot(*g.Snapshot, std::nullopt, 600); g.Now = kNow + 600000; },
       "SNAPSHOT_EXPIRED"},
      {"usable a millisecond longer", [](GateInput& g) { g.Now = g.Snapshot->UsableUntil - 1; }, ""},
      {"no nodes", [](GateInput& g) { g.Snapshot->Nodes.clear(); }, "NO_AUTHORIZED_NODES"},
      {"tcp only", [](GateInput& g) { g.Snapshot->Nodes[0].UDP = false; }, "NO_COMPATIBLE_NODES"},
      {"incompatible", [](GateInput& g) { g.Snapshot->Nodes[0].Compatible = false; }, "NO_COMPATIBLE_NODES"},
      {"one usable node among others",
       [](GateInput& g) {
         // The inserted first node lacks TCP, so the gate has to look past it to the usable
         // original.
         ProxyNode bad = g.Snapshot->Nodes[0];
         bad.TCP = false;
         g.Snapshot->Nodes.insert(g.Snapshot->Nodes.begin(), bad);
       },
       ""},
  };
  for (const Case& c : cases) {
    GateInput in = openGate();
    c.edit(in);
    EXPECT_EQ(SnapshotGate(in), c.want) << c.name;
  }
}

TEST(GateMaintenance, WindowAndPlatform) {
  const auto policy = [](std::string starts, std::string ends, std::vector<std::string> platforms) {
    Policy p;
    p.Maintenance = Maintenance{.Reason = "upgrade", .StartsAt = std::move(starts), .EndsAt = std::move(ends),
                                .Platforms = std::move(platforms)};
    return std::optional<Policy>(p);
  };
  const std::string from = "2026-01-01T00:00:00Z";
  const std::string to = "2026-01-01T02:00:00Z";
  struct Case {
    std::string name;
    std::optional<Policy> policy;
    int64_t now;
    bool want;
  };
  // The window runs from kNow to kNow + 7200000, and the end instant itself falls outside.
  const std::vector<Case> cases = {
      {"no policy", std::nullopt, kNow, false},
      {"no window", Policy{}, kNow, false},
      {"linux at the start", policy(from, to, {"darwin", "linux"}), kNow, true},
      {"linux before the end", policy(from, to, {"linux"}), 1767232800000 - 1, true},
      {"at the end", policy(from, to, {"linux"}), 1767232800000, false},
      {"before the start", policy(from, to, {"linux"}), kNow - 1, false},
      {"other platforms only", policy(from, to, {"darwin", "win32"}), kNow, false},
      {"case matters", policy(from, to, {"Linux"}), kNow, false},
      {"unreadable start", policy("soon", to, {"linux"}), kNow, false},
      {"unreadable end", policy(from, "later", {"linux"}), kNow, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maintenanceApplies(c.policy, kBuildPlatform, c.now), c.want) << c.name;
  }
  // Matching uses the platform argument, so a name other than kBuildPlatform matches its own
  // entry.
  EXPECT_TRUE(maintenanceApplies(policy(from, to, {"darwin"}), "darwin", kNow));
}

}  // namespace
}  // namespace kestrune
