/*
 * Tests policy verification and the policy service against a fake clock and a freshly generated
 * signer. PolicyTest builds a valid fixture policy, lets each case edit it, signs it under key-1,
 * and checks what VerifyPolicy returns. PolicyServiceTest adds a JSON store in a temporary
 * directory and a persist callback that counts saves and can be told to fail. This lets each test
 * compare what reached disk with what the service reports. The later tests cover concurrent
 * offers, restoring after a restart, the floor record's format and the rollback floor.
 */
#include "core/service/policy.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/runtime.h"
#include "core/foundation/storage.h"
#include "testing/signer.h"
#include "testing/test_build.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::EnvelopeFault;
using testing::Signer;

// Durations in milliseconds, the unit of the service's clock and of signedTime.
constexpr int64_t kHour = 3600000;
constexpr int64_t kDay = 24 * kHour;

std::string iso(int64_t ms) { return testing::RFC3339Ms(ms); }

// Lower-case hex SHA-256, 64 characters. The tests expect each watermark hash to equal this over
// the encoded payload.
std::string sha256Hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string out;
  char two[3];
  for (unsigned char b : md) {
    // Two hex digits plus the terminating NUL fill the three-byte buffer for each digest byte.
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// The signer's public key becomes the only policy key, under the ID key-1 that sign uses.
BuildConfig testBuild(const Signer& signer) {
  BuildConfig c = kestrune::testing::TestBuild();
  c.PolicyKeys = {{"key-1", signer.PublicKeyPEM()}};
  return c;
}

class PolicyTest : public ::testing::Test {
 protected:
  FakeClock clock;
  Signer signer = Signer::Generate();
  BuildConfig build = testBuild(signer);

  int64_t now() const { return clock.WallMs(); }

  // Valid from an hour ago for two days.
  Policy policy(int64_t version = 1) const { return testing::TestPolicy(build, now(), version); }

  // The same JSON bytes are both signed and hashed, so a test can derive the expected watermark
  // from them.
  static std::string payloadOf(const Policy& p) {
    Result<std::string> text = EncodeJSON(p);
    EXPECT_TRUE(text);
    return text.value_or("");
  }

  // Signs in the policy domain; a fault other than kNone yields an envelope broken in that one
  // way.
  std::string sign(const Policy& p, EnvelopeFault fault = EnvelopeFault::kNone) const {
    return signer.Envelope("key-1", kPolicyDomain, payloadOf(p), fault);
  }
};

void expectPolicyInvalid(const Result<VerifiedPolicy>& got, std::string_view what) {
  ASSERT_FALSE(got) << what;
  EXPECT_EQ(CodeOf(got.error()), "POLICY_INVALID") << what;
}

TEST_F(PolicyTest, VerifiesAgainstBuildAndClock) {
  const int64_t t = now();
  struct Case {
    const char* what;
    std::function<void(Policy&)> edit;
    bool ok;
  };
  // Each case edits a fresh fixture policy, which is valid from t minus one hour, so the boundary
  // cases sit at t, at t ± 1 ms and at the policy's own start and end.
  const Case cases[] = {
      {"the fixture", [](Policy&) {}, true},
      {"another product", [](Policy& p) { p.ProductID = "kestrune-other"; }, false},
      {"another environment", [](Policy& p) { p.Environment = "production"; }, false},
      {"another channel", [](Policy& p) { p.Channel = "stable"; }, false},
      {"a record rule", [](Policy& p) { p.Refresh.AccountIntervalSec = 59; }, false},
      // Validity window.
      {"valid from now", [&](Policy& p) { p.IssuedAt = p.NotBefore = iso(t); }, true},
      {"valid from a millisecond ahead", [&](Policy& p) { p.NotBefore = iso(t + 1); }, false},
      {"valid from a second ahead", [&](Policy& p) { p.NotBefore = iso(t + 1000); }, false},
      {"valid before its issue", [&](Policy& p) { p.IssuedAt = iso(t - kHour + 1); }, false},
      {"issued before it is valid", [&](Policy& p) { p.IssuedAt = iso(t - kHour - 1); }, true},
      // The window must have begun, so an issue time ahead of the clock never
      // passes, even within the tolerated skew.
      {"issued a minute ahead", [&](Policy& p) { p.IssuedAt = p.NotBefore = iso(t + 60000); }, false},
      {"expires now", [&](Policy& p) { p.ExpiresAt = iso(t); }, false},
      {"expires a millisecond from now", [&](Policy& p) { p.ExpiresAt = iso(t + 1); }, true},
      {"times with offsets", [&](Policy& p) { p.ExpiresAt = "2023-11-15T07:13:20.001+09:00"; }, true},
      {"expired with offsets", [&](Policy& p) { p.ExpiresAt = "2023-11-15T07:13:20+09:00"; }, false},
      // Endpoints.
      {"other order", [](Policy& p) { p.Endpoints.OrderedIDs = {"backup", "primary"}; }, true},
      {"one left out", [](Policy& p) { p.Endpoints.OrderedIDs = {"primary"}; }, false},
      {"one twice", [](Policy& p) { p.Endpoints.OrderedIDs = {"primary", "primary"}; }, false},
      {"an extra id", [](Policy& p) { p.Endpoints.OrderedIDs = {"primary", "backup", "third"}; }, false},
      {"an unknown id", [](Policy& p) { p.Endpoints.OrderedIDs = {"primary", "Backup"}; }, false},
      {"one disabled", [](Policy& p) { p.Endpoints.TemporarilyDisabledIDs = {"backup"}; }, true},
      {"all disabled", [](Policy& p) { p.Endpoints.TemporarilyDisabledIDs = {"backup", "primary"}; }, false},
      {"disabled twice", [](Policy& p) { p.Endpoints.TemporarilyDisabledIDs = {"backup", "backup"}; }, false},
      {"unknown disabled", [](Policy& p) { p.Endpoints.TemporarilyDisabledIDs = {"third"}; }, false},
      // Links.
      {"website elsewhere", [](Policy& p) { p.Links.Website = "https://www.kestrune.org/"; }, false},
      {"renew over http", [](Policy& p) { p.Links.Renew = "http://www.kestrune.net/renew"; }, false},
      {"help on another port", [](Policy& p) { p.Links.Help = "https://www.kestrune.net:8443/help"; }, false},
      {"help written otherwise", [](Policy& p) { p.Links.Help = "HTTPS://WWW.kestrune.net:443/a/../help"; }, true},
      // Routing resource.
      {"resource until a millisecond from now",
       [&](Policy& p) {
         // A resource expiring one millisecond after t passes, because its expiry only has to be
         // later than the verification time.
         p.Routing.Resource = Resource{"rules", 1, "https://rules.kestrune.net/r.json", std::string(64, 'a'), 10,
                                       iso(t + 1)};
       },
       true},
      {"resource expired now",
       [&](Policy& p) {
         // An expiry equal to t counts as already expired.
         p.Routing.Resource = Resource{"rules", 1, "https://rules.kestrune.net/r.json", std::string(64, 'a'), 10,
                                       iso(t)};
       },
       false},
      {"resource until the policy's end",
       [&](Policy& p) {
         // Equal to the policy's expiresAt is allowed; only a later expiry fails.
         p.Routing.Resource = Resource{"rules", 1, "https://rules.kestrune.net/r.json", std::string(64, 'a'), 10,
                                       p.ExpiresAt};
       },
       true},
      {"resource outliving the policy",
       [&](Policy& p) {
         // One millisecond past two days from t lies beyond the policy's expiry, so the resource
         // would outlive it.
         p.Routing.Resource = Resource{"rules", 1, "https://rules.kestrune.net/r.json", std::string(64, 'a'), 10,
                                       iso(t + 2 * kDay + 1)};
       },
       false},
      {"resource on a web origin",
       [&](Policy& p) {
         // The times are fine, but the host is one of the web origins, which are not resource
         // origins.
         p.Routing.Resource = Resource{"rules", 1, "https://www.kestrune.net/r.json", std::string(64, 'a'), 10,
                                       iso(t + kDay)};
       },
       false},
      // Maintenance window.
      {"24 hours", [&](Policy& p) { p.Maintenance = Maintenance{"m", iso(t), iso(t + kDay), {"linux"}}; }, true},
      {"24 hours and 1 ms",
       [&](Policy& p) { p.Maintenance = Maintenance{"m", iso(t), iso(t + kDay + 1), {"linux"}}; }, false},
      {"empty window", [&](Policy& p) { p.Maintenance = Maintenance{"m", iso(t), iso(t), {"linux"}}; }, false},
      {"ends before it starts",
       [&](Policy& p) { p.Maintenance = Maintenance{"m", iso(t), iso(t - 1), {"linux"}}; }, false},
      {"one millisecond", [&](Policy& p) { p.Maintenance = Maintenance{"m", iso(t), iso(t + 1), {"linux"}}; }, true},
      {"starts with the policy",
       [&](Policy& p) { p.Maintenance = Maintenance{"m", p.NotBefore, iso(t), {"darwin"}}; }, true},
      {"starts before the policy",
       [&](Policy& p) { p.Maintenance = Maintenance{"m", iso(t - kHour - 1), iso(t), {"darwin"}}; }, false},
      {"ends with the policy",
       [&](Policy& p) { p.Maintenance = Maintenance{"m", iso(t + kDay), p.ExpiresAt, {"win32"}}; }, true},
      {"ends after the policy",
       [&](Policy& p) { p.Maintenance = Maintenance{"m", iso(t + kDay), iso(t + 2 * kDay + 1), {"win32"}}; }, false},
      // Node operations.
      {"two nodes",
       [](Policy& p) { p.NodeOperations = {{"n1", true, false, false, {}, {}}, {"n2", false, true, false, 3, "g"}}; },
       true},
      {"one node twice",
       [](Policy& p) { p.NodeOperations = {{"n1", true, false, false, {}, {}}, {"n1", false, true, false, {}, {}}}; },
       false},
  };
  // Every case verifies at exactly t with no previous watermark. Passing cases must return the
  // policy unchanged, with version 1 and the payload's hash.
  for (const Case& c : cases) {
    Policy p = policy();
    c.edit(p);
    Result<VerifiedPolicy> got = VerifyPolicy(sign(p), std::nullopt, t, build);
    if (c.ok) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Text();
      EXPECT_EQ(got->Policy, p) << c.what;
      EXPECT_EQ(got->Watermark, (Watermark{1, sha256Hex(payloadOf(p))})) << c.what;
      EXPECT_FALSE(got->Unchanged) << c.what;
    } else {
      expectPolicyInvalid(got, c.what);
    }
  }
}

TEST_F(PolicyTest, RefusesBrokenEnvelopes) {
  Policy p = policy();
  p.UI.Announcement = Announcement{"a", "?\?>"};  // gives "+" or "/" in standard base64
  // Adding one byte when the payload length is a multiple of three keeps its unpadded base64 from
  // ending on a whole group, so the padding and final-bits faults have something to change.
  if (payloadOf(p).size() % 3 == 0) p.UI.Announcement->ID = "ab";
  // The envelope passes without a fault, so each refusal below comes from its fault alone.
  ASSERT_TRUE(VerifyPolicy(sign(p), std::nullopt, now(), build));
  for (EnvelopeFault f : {EnvelopeFault::kUnknownKeyID, EnvelopeFault::kBadSignature, EnvelopeFault::kPaddedPayload,
                          EnvelopeFault::kPaddedSignature, EnvelopeFault::kStandardAlphabetPayload,
                          EnvelopeFault::kWrongDomain, EnvelopeFault::kNoDomain, EnvelopeFault::kShortSignature,
                          EnvelopeFault::kLongSignature, EnvelopeFault::kNonCanonicalBits}) {
    expectPolicyInvalid(VerifyPolicy(sign(p, f), std::nullopt, now(), build), "fault " + std::to_string(int(f)));
  }
  // A release signature under the policy key is not a policy.
  expectPolicyInvalid(VerifyPolicy(signer.Envelope("key-1", kReleaseDomain, payloadOf(p)), std::nullopt, now(), build),
                      "release domain");
  // Signed by a key the build does not hold for policies.
  BuildConfig other = build;
  // key-1 now names a different key for policies, while the signer's real key sits only among the
  // update keys. Verification must consult PolicyKeys alone.
  other.PolicyKeys = {{"key-1", Signer::Generate().PublicKeyPEM()}};
  other.UpdateKeys = build.PolicyKeys;
  expectPolicyInvalid(VerifyPolicy(sign(p), std::nullopt, now(), other), "update key map");
}

TEST_F(PolicyTest, WatermarkOfThePreviousPolicy) {
  const std::string v5 = sign(policy(5));
  Result<VerifiedPolicy> first = VerifyPolicy(v5, std::nullopt, now(), build);
  ASSERT_TRUE(first);
  const Watermark mark = first->Watermark;

  // The same envelope checked against its own watermark passes and is marked Unchanged.
  Result<VerifiedPolicy> again = VerifyPolicy(v5, mark, now(), build);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Unchanged);

  Result<VerifiedPolicy> newer = VerifyPolicy(sign(policy(6)), mark, now(), build);
  ASSERT_TRUE(newer);
  EXPECT_FALSE(newer->Unchanged);

  // Against version 5's watermark, version 4 is refused, and so is a different payload under
  // version 5.
  expectPolicyInvalid(VerifyPolicy(sign(policy(4)), mark, now(), build), "rollback");
  Policy altered = policy(5);
  altered.UI.ShowTrafficSummary = true;
  expectPolicyInvalid(VerifyPolicy(sign(altered), mark, now(), build), "same version, other payload");
}

// A service over a real "policy.json" in a fresh directory.
class PolicyServiceTest : public PolicyTest {
 protected:
  // mkdtemp replaces the XXXXXX in place, so tmpl becomes the new directory's path.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-policy-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = dir + "/policy.json";
    // 1 << 20 is 1048576, the same value as kStoredRecordMaxBytes.
    store = NewJSONStore<PolicyRecord>(path, 1 << 20);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Each call makes a new service over the same store and clock. saves counts every persist call,
  // including the ones made to fail.
  std::shared_ptr<PolicyService> service() {
    return NewPolicyService(
        build,
        [this](const PolicyRecord& r) -> Status {
          ++saves;
          if (!failSave.empty()) return Fail(failSave);
          return store->Save(r);
        },
        [this] { return clock.WallMs(); });
  }

  // Raw file bytes let tests check that a refusal leaves the file byte for byte as it was; a read
  // error yields an empty string.
  std::string fileBytes() const {
    Result<std::string> bytes = readBounded(path, 1 << 20);
    return bytes.value_or("");
  }

  std::optional<PolicyRecord> stored() {
    Result<std::optional<PolicyRecord>> got = store->Load();
    EXPECT_TRUE(got);
    return got.value_or(std::nullopt);
  }

  std::string dir;
  std::string path;
  std::unique_ptr<JSONStore<PolicyRecord>> store;
  std::string_view failSave;  // the code the next saves fail with; empty: they pass
  int saves = 0;
};

TEST_F(PolicyServiceTest, AcceptStoresThenInstalls) {
  auto svc = service();
  EXPECT_EQ(svc->Generation(), 0u);
  EXPECT_FALSE(svc->Active());
  EXPECT_FALSE(svc->Watermark());
  EXPECT_FALSE(svc->Envelope());

  // Kept as received, spacing included.
  const std::string env = "  " + sign(policy(1)) + "\n";
  Result<bool> changed = svc->Accept(env);
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(svc->Generation(), 1u);
  EXPECT_EQ(svc->Active(), policy(1));
  EXPECT_EQ(svc->Envelope(), env);
  const Watermark mark{1, sha256Hex(payloadOf(policy(1)))};
  EXPECT_EQ(svc->Watermark(), mark);
  // The store holds the envelope exactly as passed, leading spaces and trailing newline included.
  EXPECT_EQ(stored(), (PolicyRecord{env, mark}));

  // The same policy again: nothing to do, nothing written.
  changed = svc->Accept(sign(policy(1)));
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);
  EXPECT_EQ(svc->Generation(), 1u);
  // Still one save: the unchanged offer returns before persist is called.
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(svc->Envelope(), env);

  changed = svc->Accept(sign(policy(2)));
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(svc->Generation(), 2u);
  EXPECT_EQ(svc->Active(), policy(2));
  EXPECT_EQ(stored()->Watermark.Version, 2);
}

TEST_F(PolicyServiceTest, RefusedPolicyNeverReplacesTheAcceptedOne) {
  auto svc = service();
  ASSERT_TRUE(svc->Accept(sign(policy(3))));
  const std::string bytes = fileBytes();
  ASSERT_FALSE(bytes.empty());
  Policy sameVersion = policy(3);
  sameVersion.Update.CheckIntervalSec = 3600;
  Policy expired = policy(4);
  expired.ExpiresAt = iso(now());
  Policy otherProduct = policy(4);
  otherProduct.ProductID = "kestrune-other";
  // Covers a rollback, another payload under the same version, three envelope faults, an expiry at
  // now, another product, an empty string and non-envelope JSON.
  const std::string offers[] = {
      sign(policy(2)),  // rollback
      sign(sameVersion),
      sign(policy(4), EnvelopeFault::kBadSignature),
      sign(policy(4), EnvelopeFault::kUnknownKeyID),
      sign(policy(4), EnvelopeFault::kWrongDomain),
      sign(expired),
      sign(otherProduct),
      "",
      "{}",
  };
  for (const std::string& offer : offers) {
    Result<bool> got = svc->Accept(offer);
    ASSERT_FALSE(got) << offer;
    EXPECT_EQ(CodeOf(got.error()), "POLICY_INVALID") << offer;
    EXPECT_EQ(svc->Generation(), 1u);
    EXPECT_EQ(svc->Active(), policy(3));
    EXPECT_EQ(svc->Watermark()->Version, 3);
    // Each refusal leaves generation, the active policy, the watermark and the file as they were.
    EXPECT_EQ(fileBytes(), bytes);
  }
  EXPECT_EQ(saves, 1);
}

TEST_F(PolicyServiceTest, FailedSaveLeavesTheOldPolicyInForce) {
  auto svc = service();
  ASSERT_TRUE(svc->Accept(sign(policy(1))));
  const std::string bytes = fileBytes();
  // Two different codes come back as they are, so Accept passes the save's error through rather
  // than replacing it.
  for (std::string_view code : {kStorageFailed, kCancelled}) {
    failSave = code;
    Result<bool> got = svc->Accept(sign(policy(2)));
    ASSERT_FALSE(got);
    EXPECT_EQ(CodeOf(got.error()), code);
    EXPECT_EQ(svc->Generation(), 1u);
    EXPECT_EQ(svc->Active(), policy(1));
    EXPECT_EQ(svc->Watermark()->Version, 1);
    EXPECT_EQ(fileBytes(), bytes);
  }
  // The same policy goes through once the store works again.
  failSave = {};
  Result<bool> got = svc->Accept(sign(policy(2)));
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  // The same envelope now saves, so nothing from the failed attempts blocks it.
  EXPECT_EQ(stored()->Watermark.Version, 2);

  // A real store failure: the file's directory is gone and cannot be made.
  fs::remove_all(dir);
  { std::FILE* f = std::fopen(dir.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
  // A plain file now stands at the directory's path, so the real store's save fails and Accept
  // reports STORAGE_FAILED.
  got = svc->Accept(sign(policy(3)));
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), "STORAGE_FAILED");
  EXPECT_EQ(svc->Active(), policy(2));
  // Removes that plain file before TearDown runs.
  fs::remove(dir);
}

TEST_F(PolicyServiceTest, WithoutAStoreNothingIsAccepted) {
  // A null persist gives a service that can verify but never save.
  auto svc = NewPolicyService(build, nullptr, [this] { return clock.WallMs(); });
  Result<bool> got = svc->Accept(sign(policy(1)));
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), "STORAGE_FAILED");
  EXPECT_FALSE(svc->Active());
  EXPECT_EQ(svc->Generation(), 0u);
  // Verification still comes first.
  got = svc->Accept(sign(policy(1), EnvelopeFault::kBadSignature));
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), "POLICY_INVALID");
}

TEST_F(PolicyServiceTest, SaveRunsBeforeTheSwapAndOutsideTheStateLock) {
  std::shared_ptr<PolicyService> svc;
  std::optional<uint64_t> seenGeneration;
  std::optional<Policy> seenActive;
  // The callback calls Generation and Active while Accept still holds opMu. These take only mu, so
  // they return rather than block.
  svc = NewPolicyService(
      build,
      [&](const PolicyRecord& r) -> Status {
        // Readers get through while the save runs, and still see the old policy.
        seenGeneration = svc->Generation();
        seenActive = svc->Active();
        return store->Save(r);
      },
      [this] { return clock.WallMs(); });
  ASSERT_TRUE(svc->Accept(sign(policy(1))));
  // The first save sees generation 0 and no policy, because the swap happens only after persist
  // returns.
  EXPECT_EQ(seenGeneration, 0u);
  EXPECT_EQ(seenActive, std::nullopt);
  ASSERT_TRUE(svc->Accept(sign(policy(2))));
  EXPECT_EQ(seenGeneration, 1u);
  EXPECT_EQ(seenActive, policy(1));
}

TEST_F(PolicyServiceTest, RestoreAfterARestart) {
  {
    auto first = service();
    ASSERT_TRUE(first->Accept(sign(policy(7))));
  }
  auto svc = service();
  std::optional<PolicyRecord> record = stored();
  ASSERT_TRUE(record);
  // The new service learns the earlier state only through Restore of the stored record.
  ASSERT_TRUE(svc->Restore(*record));
  EXPECT_EQ(svc->Generation(), 0u);  // restoring is no change
  EXPECT_EQ(svc->Active(), policy(7));
  EXPECT_EQ(svc->Envelope(), record->Envelope);
  EXPECT_EQ(svc->Watermark(), record->Watermark);

  // The restored watermark guards against rollback.
  Result<bool> got = svc->Accept(sign(policy(7)));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // The restored version 7 blocks version 6, while version 8 becomes this service's first counted
  // change.
  got = svc->Accept(sign(policy(6)));
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), "POLICY_INVALID");
  got = svc->Accept(sign(policy(8)));
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(svc->Generation(), 1u);
}

TEST_F(PolicyServiceTest, RestoreJudgesAsOfTheStartOfTheWindow) {
  Policy p = policy(2);
  // The resource expires a day after now, inside the policy's window, so it is also valid as of
  // the policy's notBefore.
  p.Routing.Resource = Resource{"rules", 1, "https://rules.kestrune.net/r.json", std::string(64, 'a'), 10,
                                iso(now() + kDay)};
  const std::string env = sign(p);
  Result<VerifiedPolicy> verified = VerifyPolicy(env, std::nullopt, now(), build);
  ASSERT_TRUE(verified);
  const PolicyRecord record{env, verified->Watermark};

  // Long after it expired, and with the clock far back before it began.
  for (int64_t wall : {now() + 30 * kDay, now() - 30 * kDay}) {
    FakeClock later(wall);
    // No persist is given, because Restore never saves.
    auto svc = NewPolicyService(build, nullptr, [&] { return later.WallMs(); });
    // Thirty days either side of now the record still restores, being judged at its own notBefore,
    // yet Active stays empty because the clock is outside the window.
    ASSERT_TRUE(svc->Restore(record)) << wall;
    EXPECT_FALSE(svc->Active()) << wall;
    EXPECT_EQ(svc->Envelope(), env);
  }
}

TEST_F(PolicyServiceTest, RestoreRefusesAlteredRecords) {
  const std::string env = sign(policy(4));
  const Watermark mark{4, sha256Hex(payloadOf(policy(4)))};
  ASSERT_TRUE(service()->Restore({env, mark}));
  std::string otherHash = mark.Hash;
  // Changing the first hex digit gives a hash of the same shape that no longer matches.
  otherHash[0] = otherHash[0] == 'a' ? 'b' : 'a';
  Policy notYet = policy(4);  // valid only from the future is still valid as of its own start
  notYet.NotBefore = notYet.IssuedAt = iso(now() + kDay);
  Policy broken = policy(4);
  broken.Endpoints.OrderedIDs = {"primary"};
  // Each record fails for one reason: a hash or version that does not match the envelope, a bad
  // signature, a wrong domain, an endpoint list the build rejects, or an empty envelope.
  const PolicyRecord records[] = {
      {env, {4, otherHash}},
      {env, {5, mark.Hash}},
      {env, {3, mark.Hash}},
      {sign(policy(4), EnvelopeFault::kBadSignature), mark},
      {sign(policy(4), EnvelopeFault::kWrongDomain), mark},
      {sign(broken), {4, sha256Hex(payloadOf(broken))}},
      {"", mark},
  };
  for (const PolicyRecord& r : records) {
    auto svc = service();
    Status st = svc->Restore(r);
    ASSERT_FALSE(st) << r.Envelope << " " << r.Watermark.Version;
    EXPECT_EQ(CodeOf(st.error()), "POLICY_INVALID");
    EXPECT_FALSE(svc->Envelope());
    EXPECT_FALSE(svc->Watermark());
  }
  auto svc = service();
  // The future-dated record restores but stays inactive until the clock has advanced a day to its
  // notBefore.
  ASSERT_TRUE(svc->Restore({sign(notYet), {4, sha256Hex(payloadOf(notYet))}}));
  EXPECT_FALSE(svc->Active());
  clock.Advance(std::chrono::milliseconds(kDay));
  EXPECT_EQ(svc->Active(), notYet);
}

TEST_F(PolicyServiceTest, ActiveOnlyInsideTheWindowAndAsACopy) {
  auto svc = service();
  Policy p = policy(1);
  p.NotBefore = p.IssuedAt = iso(now());
  p.ExpiresAt = iso(now() + 10000);
  p.NodeOperations = {{"n1", true, false, false, 1, "g"}};
  ASSERT_TRUE(svc->Accept(sign(p)));

  std::optional<Policy> copy = svc->Active();
  ASSERT_TRUE(copy);
  // Changing the returned copy must leave the service's policy as signed.
  copy->NodeOperations[0].Group = "changed";
  copy->Endpoints.OrderedIDs.clear();
  EXPECT_EQ(svc->Active(), p);

  // now() reads the same fake clock, so each SetWall is relative to the previous setting. The
  // second call puts it back at exactly notBefore.
  clock.SetWall(now() - 1);  // the system time set back before the window
  EXPECT_FALSE(svc->Active());
  clock.SetWall(now() + 1);
  EXPECT_EQ(svc->Active(), p);
  // From notBefore, the 9999th millisecond is the last valid one of the 10000 ms window. One more
  // reaches expiresAt, which is excluded.
  clock.Advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(svc->Active(), p);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(svc->Active());  // expired: kept, not active
  EXPECT_EQ(svc->Watermark()->Version, 1);
  EXPECT_EQ(svc->Generation(), 1u);
}

TEST_F(PolicyServiceTest, ConcurrentOffersKeepVersionsRising) {
  constexpr int kVersions = 24;
  std::vector<std::string> envelopes;
  for (int v = 1; v <= kVersions; ++v) envelopes.push_back(sign(policy(v)));
  std::vector<int> order(kVersions);
  for (int i = 0; i < kVersions; ++i) order[i] = i;
  // The fixed seed gives the same shuffled version order on every run.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));

  std::atomic<int> savedCount = 0;
  std::atomic<int64_t> lastSaved = 0;
  std::atomic<bool> rising = true;
  auto svc = NewPolicyService(
      build,
      [&](const PolicyRecord& r) -> Status {
        // exchange stores each saved version; a save not above the one before it marks the run as
        // failed.
        const int64_t before = lastSaved.exchange(r.Watermark.Version);
        if (r.Watermark.Version <= before) rising = false;
        ++savedCount;
        return store->Save(r);
      },
      [this] { return clock.WallMs(); });

  std::atomic<int> accepted = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      // Four workers split the shuffled list by stride, so each version is offered exactly once.
      for (int i = w; i < kVersions; i += 4) {
        Result<bool> got = svc->Accept(envelopes[order[i]]);
        if (got && *got) ++accepted;
      }
    });
  }
  // Reads run while the writers do; generation must never fall and any active policy must carry a
  // real version.
  std::thread reader([&] {
    uint64_t lastGen = 0;
    while (!stop) {
      const uint64_t gen = svc->Generation();
      if (gen < lastGen) rising = false;
      lastGen = gen;
      if (std::optional<Policy> p = svc->Active(); p && p->PolicyVersion < 1) rising = false;
    }
  });
  for (std::thread& t : threads) t.join();
  stop = true;
  reader.join();

  EXPECT_TRUE(rising);
  // Each true return made one save and one swap, so generation, the save count and accepted all
  // agree.
  EXPECT_EQ(svc->Generation(), uint64_t(accepted.load()));
  EXPECT_EQ(savedCount.load(), accepted.load());
  EXPECT_EQ(svc->Watermark()->Version, kVersions);  // the newest is never refused
  EXPECT_EQ(stored()->Watermark.Version, kVersions);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// A floor's record holds only what a verified document could have.
TEST_F(PolicyServiceTest, FloorRecordReadsOnlyAWatermarkAVerifiedDocumentCouldHave) {
  const std::string hash(64, 'a');
  struct Case {
    const char* what;
    std::string content;
    bool reads;
  };
  // A floor reads only with a positive integer version up to 2^53 − 1 and a 64-character
  // lower-case hex hash, and with no other member.
  const std::vector<Case> cases = {
      {"a floor", R"({"hash":")" + hash + R"(","version":41})", true},
      {"the largest safe integer", R"({"hash":")" + hash + R"(","version":9007199254740991})", true},
      {"zero", R"({"hash":")" + hash + R"(","version":0})", false},
      {"negative", R"({"hash":")" + hash + R"(","version":-3})", false},
      {"a fraction", R"({"hash":")" + hash + R"(","version":1.5})", false},
      {"past 2^53", R"({"hash":")" + hash + R"(","version":9007199254740993})", false},
      {"upper-case hex", R"({"hash":")" + std::string(64, 'A') + R"(","version":4})", false},
      {"a short hash", R"({"hash":")" + std::string(63, 'a') + R"(","version":4})", false},
      {"no hash", R"({"version":4})", false},
      {"a later member", R"({"hash":")" + hash + R"(","later":1,"version":4})", false},
      {"cut short", R"({"hash":")" + hash + R"(","vers)", false},
  };
  const std::string floorPath = dir + "/policy-floor.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case overwrites the same file, so no case sees content left by the one before.
    ASSERT_TRUE(AtomicWrite(floorPath, c.content));
    // A fresh store with the floor cap loads the file; only whether a value came back is checked.
    Result<std::optional<RollbackFloor>> got = NewJSONStore<RollbackFloor>(floorPath, kFloorRecordMaxBytes)->Load();
    EXPECT_EQ(got.has_value(), c.reads);
  }
}

// The floor bars an older policy and another document under its own version,
// never the very document it was taken from.
TEST_F(PolicyServiceTest, FloorBarsOlderPoliciesAndOtherDocumentsUnderItsVersion) {
  const std::string five = sign(policy(5));
  Result<VerifiedPolicy> verified = VerifyPolicy(five, std::nullopt, now(), build);
  ASSERT_TRUE(verified);
  Policy other = policy(5);
  other.UI.Announcement = Announcement{"n-1", "another text under the same version"};
  const std::string otherFive = sign(other);

  auto svc = service();
  // The floor comes from a verified version-5 document that was never accepted, so the service has
  // no record yet.
  svc->RaiseFloor(verified->Watermark);
  svc->RaiseFloor(Watermark{3, std::string(64, 'b')});  // never lowered
  EXPECT_EQ(svc->Floor(), verified->Watermark);
  // Version 4 is below the floor, and otherFive is a different document under the floor's version;
  // both are refused.
  for (const std::string& barred : {sign(policy(4)), otherFive}) {
    const Result<bool> got = svc->Accept(barred);
    ASSERT_FALSE(got);
    EXPECT_EQ(CodeOf(got.error()), "POLICY_INVALID");
  }
  // Restoring a record is held to it too.
  Result<VerifiedPolicy> four = VerifyPolicy(sign(policy(4)), std::nullopt, now(), build);
  ASSERT_TRUE(four);
  // Restore is refused by the floor even though the record matches its own envelope.
  EXPECT_FALSE(svc->Restore(PolicyRecord{sign(policy(4)), four->Watermark}));
  EXPECT_EQ(saves, 0);
  EXPECT_FALSE(svc->Watermark());

  // The floor's own document passes, and with no current record it counts as a change.
  Result<bool> same = svc->Accept(five);
  ASSERT_TRUE(same && *same) << "the floor's own document";
  Result<bool> six = svc->Accept(sign(policy(6)));
  ASSERT_TRUE(six && *six);
  EXPECT_EQ(svc->Floor()->Version, 6) << "an accepted policy raises the floor";
}

}  // namespace
}  // namespace kestrune
