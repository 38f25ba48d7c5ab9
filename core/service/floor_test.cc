/*
 * Tests the naming of floor files and that a floor store believes only records whose envelopes
 * verify for this build and give exactly the stored watermark. Records are signed by a generated
 * key and their watermarks taken from the real policy and release verifiers. Refused records must
 * be set aside byte for byte and never written, and no single flipped bit in a stored floor may be
 * believed.
 */
#include "core/service/floor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/service/policy.h"
#include "core/service/release.h"
#include "testing/signer.h"
#include "testing/test_build.h"

namespace kestrune {
namespace {

using testing::Signer;

// A fixed clock in milliseconds for signing and verifying, so every record is reproducible.
constexpr int64_t kNow = 1765000000000;  // 2025-12-06
constexpr int64_t kHour = 3600000;
// 2^53-1, the highest version a floor may hold: an in-range value that the signature does not
// back.
constexpr int64_t kMaxSafe = 9007199254740991;

TEST(FloorFileName, EachBuildKeepsItsOwn) {
  struct Case {
    const char* what;
    std::string product, environment, channel;
    const char* want;
  };
  // The hashed names: sha256sum of the product id, first 16 digits.
  const std::vector<Case> cases = {
      {"the test build", "kestrune-network", "test", "test", "policy-floor.kestrune-network.test.test.json"},
      {"the shipped build", "kestrune-network", "production", "stable",
       "policy-floor.kestrune-network.production.stable.json"},
      {"a product id that is no file name", "Kestrune Network/α", "test", "test",
       "policy-floor.4533c968b20344f8.test.test.json"},
      {"a product id that would hide the file", ".kestrune", "production", "test",
       "policy-floor.847fb86475e0965b.production.test.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Start from the test build so all other fields stay valid; only the three naming fields vary.
    BuildConfig build = testing::TestBuild();
    build.ProductID = c.product;
    build.Environment = c.environment;
    build.Channel = c.channel;
    EXPECT_EQ(FloorFileName("policy", build), c.want);
  }
}

class FloorStoreTest : public ::testing::Test {
 protected:
  Signer signer = Signer::Generate();
  // Declared after signer, so withKeys can read its key; both key maps hold it, letting policy and
  // release envelopes verify.
  BuildConfig build = withKeys(testing::TestBuild());
  std::string dir;

  FloorStoreTest() {
    // A fresh directory per test, removed in the destructor, so no floor file leaks between tests.
    char tmpl[] = "/tmp/kestrune-floor-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  ~FloorStoreTest() override { std::filesystem::remove_all(dir); }

  BuildConfig withKeys(BuildConfig b) const {
    b.PolicyKeys = {{"key-1", signer.PublicKeyPEM()}};
    b.UpdateKeys = {{"key-1", signer.PublicKeyPEM()}};
    return b;
  }
  // The watermark comes from VerifyPolicy, so the record is what acceptance would store; on
  // failure it is empty and the EXPECT reports it.
  PolicyRecord policyRecord(const BuildConfig& b, int64_t version) const {
    Result<std::string> payload = EncodeJSON(testing::TestPolicy(b, kNow, version));
    EXPECT_TRUE(payload);
    const std::string env = signer.Envelope("key-1", kPolicyDomain, payload.value_or(""));
    Result<VerifiedPolicy> v = VerifyPolicy(env, std::nullopt, kNow, b);
    EXPECT_TRUE(v);
    return {env, v ? v->Watermark : Watermark{}};
  }
  // Issued an hour before kNow and expiring a day after, so the index verifies at kNow.
  PolicyRecord releaseRecord(const BuildConfig& b, int64_t sequence) const {
    const ReleaseIndex index{.SchemaVersion = 1,
                             .ProductID = b.ProductID,
                             .Environment = b.Environment,
                             .Channel = b.Channel,
                             .IssuedAt = testing::RFC3339Ms(kNow - kHour),
                             .ExpiresAt = testing::RFC3339Ms(kNow + 24 * kHour),
                             .ReleaseSequence = sequence,
                             .Artifacts = {},
                             .WithdrawnIDs = {}};
    Result<std::string> payload = EncodeJSON(index);
    EXPECT_TRUE(payload);
    const std::string env = signer.Envelope("key-1", kReleaseDomain, payload.value_or(""));
    Result<VerifiedRelease> v = VerifyRelease(env, b, std::nullopt, kNow);
    EXPECT_TRUE(v);
    return {env, v ? v->Watermark : Watermark{}};
  }
  static std::string encoded(const PolicyRecord& r) {
    Result<std::string> text = EncodeJSON(r);
    EXPECT_TRUE(text);
    return text.value_or("");
  }
};

// A record is believed only when its envelope verifies for this build and
// gives exactly the stored watermark; any other is set aside whole, and never
// written.
TEST_F(FloorStoreTest, BelievesOnlyARecordThatVerifiesForThisBuild) {
  // Another environment and channel, signed with the same key: its record must still not verify
  // for this build.
  BuildConfig shipped = build;
  shipped.Environment = "production";
  shipped.Channel = "stable";
  struct Kind {
    const char* what;
    const char* file;
    std::function<std::shared_ptr<FloorStore>()> store;
    std::function<PolicyRecord(const BuildConfig&, int64_t)> record;
  };
  const std::vector<Kind> kinds = {
      {"policy", "policy", [&] { return NewPolicyFloorStore(dir, build); },
       [&](const BuildConfig& b, int64_t v) { return policyRecord(b, v); }},
      {"release index", "release-index", [&] { return NewReleaseFloorStore(dir, build); },
       [&](const BuildConfig& b, int64_t v) { return releaseRecord(b, v); }},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    const PolicyRecord five = k.record(build, 5);
    const PolicyRecord shippedNine = k.record(shipped, 9);
    struct Case {
      const char* what;
      std::string bytes;
      bool believed;
    };
    // Each case alters one thing from the accepted record; only the untouched one is believed.
    const std::vector<Case> cases = {
        {"the accepted record", encoded(five), true},
        {"one hex digit of the hash", encoded({five.Envelope, {5, testing::OtherHexDigit(five.Watermark.Hash)}}),
         false},
        {"a version digit raised", encoded({five.Envelope, {9, five.Watermark.Hash}}), false},
        {"a version of 2^53-1", encoded({five.Envelope, {kMaxSafe, five.Watermark.Hash}}), false},
        {"one character of the signature",
         encoded({testing::OtherSignatureCharacter(five.Envelope), five.Watermark}), false},
        {"another build's record", encoded(shippedNine), false},
        {"an earlier build's bare watermark", R"({"hash":")" + five.Watermark.Hash + R"(","version":5})", false},
        {"cut short", encoded(five).substr(0, 100), false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::shared_ptr<FloorStore> store = k.store();
      const std::string path = dir + "/" + FloorFileName(k.file, build);
      // Written straight to the file, bypassing the checks in Save.
      ASSERT_TRUE(AtomicWrite(path, c.bytes));
      Result<std::optional<PolicyRecord>> got = store->Load();
      if (c.believed) {
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(**got, five);
        // value_or("x") makes an error fail the comparison, not pass as empty.
        EXPECT_EQ(store->SetAside().value_or("x"), std::nullopt) << "nothing to move";
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(CodeOf(got.error()), "STORAGE_FAILED");
        EXPECT_EQ(store->Unread(), std::nullopt) << "a record that was read";
        Result<std::optional<std::string>> moved = store->SetAside();
        ASSERT_TRUE(moved && *moved);
        Result<std::string> kept = readBounded(**moved, kFloorFileMaxBytes);
        EXPECT_EQ(kept.value_or(""), c.bytes);
        std::filesystem::remove(**moved);
        Result<std::optional<PolicyRecord>> again = store->Load();
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again) << "the document stands on its own";
        // Only texts that decode as a record can be handed to Save; the cut-short text and the
        // bare watermark are skipped.
        if (c.bytes.front() == '{' && c.bytes.back() == '}' && c.bytes.find("envelope") != std::string::npos) {
          PolicyRecord refused;
          ASSERT_TRUE(DecodeStrict(c.bytes, &refused, kFloorFileMaxBytes));
          EXPECT_FALSE(store->Save(refused)) << "never written";
          EXPECT_FALSE(std::filesystem::exists(path));
        }
      }
      // What verifies is written and read back.
      ASSERT_TRUE(store->Save(five));
      // Read back through a new store, so the record must come from disk.
      Result<std::optional<PolicyRecord>> back = k.store()->Load();
      ASSERT_TRUE(back && *back);
      EXPECT_EQ(**back, five);
      // Removed so the next case starts with no file.
      std::filesystem::remove(path);
    }
  }
}

// Without AtomicWrite's flushes: a few thousand writes of one small file.
void writePlain(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  EXPECT_EQ(std::fclose(f), 0);
}

// Every one-byte change of a stored floor (each byte with its lowest bit
// flipped, as a bad sector or a stray write leaves it) is refused: a record
// that still decodes never counts, whatever version or digest it now names.
TEST_F(FloorStoreTest, NoOneByteChangeIsBelieved) {
  const PolicyRecord five = policyRecord(build, 5);
  const std::string bytes = encoded(five);
  const std::string path = dir + "/" + FloorFileName("policy", build);
  std::shared_ptr<FloorStore> store = NewPolicyFloorStore(dir, build);
  int decodable = 0, believed = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string changed = bytes;
    // Flipping the lowest bit changes each byte by exactly one, e.g. '5' becomes '4'.
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    PolicyRecord record;
    // Counted so the test shows most changes reach verification instead of failing as JSON.
    decodable += DecodeStrict(changed, &record, kFloorFileMaxBytes).has_value();
    writePlain(path, changed);
    // One store serves every change; each Load resets the refusal flag.
    Result<std::optional<PolicyRecord>> got = store->Load();
    if (got) {
      ++believed;
      ADD_FAILURE() << "byte " << i << " changed, and believed";
    }
  }
  // Any believed change would also have been reported by byte position above.
  EXPECT_EQ(believed, 0);
  // Most changes stay in the envelope's text and still decode: only the
  // signature and the stored watermark tell them apart.
  EXPECT_GT(decodable, static_cast<int>(bytes.size() / 2));
}

}  // namespace
}  // namespace kestrune
