/*
 * Exercises the release checks: verifying signed indexes against a build and a stored watermark,
 * the record limits, version parsing and precedence, update selection, OS version comparison, the
 * artifact file check and the installation gate. Indexes come from an UpdateHost, which builds and
 * signs them with its own keys. Most index cases edit one field of a fresh index, sign it again
 * and expect either acceptance or a refusal carrying the single code UPDATE_VERIFY_FAILED. The
 * file checks write real files under a temporary directory named after the process.
 */
#include "core/service/release.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/runtime.h"
#include "testing/signer.h"
#include "testing/test_ca.h"
#include "testing/update_host.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::EnvelopeFault;
using testing::UpdateHost;

// Every verification below runs at this wall time, so the issue and expiry strings in the cases
// sit at fixed distances from it; two minutes later is the latest issue time accepted.
constexpr int64_t kNow = FakeClock::kStartWallMs;

// The host is not started: these tests only sign and read indexes.
class ReleaseTest : public ::testing::Test {
 protected:
  testing::TestCA ca;
  UpdateHost host{ca, UpdateHost::Package(1000)};
  // Starts empty; SetUp fills in the product, environment and channel before host.Configure sees
  // it.
  BuildConfig build;

  void SetUp() override {
    build.ProductID = "kestrune-network";
    build.Environment = "test";
    build.Channel = "test";
    // Runs after the three fields are set. The cases "other product", "production index" and
    // "stable channel" each change one of them and are refused.
    host.Configure(build);
  }

  // Signs the index with the host's index key and verifies it as a fresh client would: no stored
  // watermark and the clock at kNow, unless a case passes its own.
  Result<VerifiedRelease> verify(const ReleaseIndex& index, std::optional<Watermark> previous = std::nullopt,
                                 int64_t now = kNow) {
    return VerifyRelease(host.SignedIndex(index), build, previous, now);
  }
};

TEST_F(ReleaseTest, AcceptsTheHostsIndex) {
  Result<VerifiedRelease> r = verify(host.Index(3, kNow));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Index.ReleaseSequence, 3);
  // The watermark takes the release sequence as its version, so 3 here.
  EXPECT_EQ(r->Watermark.Version, 3);
  EXPECT_EQ(r->Watermark.Hash.size(), 64u);
  // False because there is no previous watermark for it to equal.
  EXPECT_FALSE(r->Unchanged);
}

// Each limit is tested on both sides. 32 artifacts and 1024 withdrawn ids pass and one more fails;
// a withdrawn id of 160 characters passes and 161 fails; 2^31 bytes is the largest package
// accepted. An empty artifact list and an empty withdrawn id are both allowed.
TEST_F(ReleaseTest, RecordRules) {
  struct Case {
    std::string name;
    std::function<void(ReleaseIndex&)> edit;
    bool ok;
  };
  // Builds n copies of the host's package artifact, each id suffixed with its position, because a
  // repeated id alone refuses the index (see "duplicate id").
  auto artifacts = [&](int n) {
    return [this, n](ReleaseIndex& x) {
      x.Artifacts.clear();
      for (int i = 0; i < n; ++i) {
        Artifact a = host.PackageArtifact();
        a.ID += "-" + std::to_string(i);
        x.Artifacts.push_back(a);
      }
    };
  };
  auto withdrawn = [](int n) {
    // Every id has 160 characters, the longest accepted, so only the count decides the outcome.
    return [n](ReleaseIndex& x) { x.WithdrawnIDs.assign(static_cast<size_t>(n), std::string(160, 'w')); };
  };
  // Applies an edit to the first listed artifact only.
  auto art = [](std::function<void(Artifact&)> f) { return [f](ReleaseIndex& x) { f(x.Artifacts[0]); }; };
  // Of the combinations tried, linux/x64/deb, win32/x64/nsis and darwin/arm64/zip pass and the
  // other four are refused. UnpackedBytes must be above zero, while BackupBytes may be zero.
  // Sequences 0 and 2^53 are both refused. The issue time may lead the clock by exactly
  // kReleaseClockSkewMs (120000 ms), but not by one millisecond more. A repeated id is refused
  // even when the two versions differ.
  const std::vector<Case> cases = {
      {"32 artifacts", artifacts(32), true},
      {"33 artifacts", artifacts(33), false},
      {"no artifacts", artifacts(0), true},
      {"1024 withdrawn", withdrawn(1024), true},
      {"1025 withdrawn", withdrawn(1025), false},
      {"empty withdrawn id", [](ReleaseIndex& x) { x.WithdrawnIDs = {""}; }, true},
      {"withdrawn id of 161", [](ReleaseIndex& x) { x.WithdrawnIDs = {std::string(161, 'w')}; }, false},
      {"2^31 bytes", art([](Artifact& a) { a.Bytes = 2147483648; }), true},
      {"2^31+1 bytes", art([](Artifact& a) { a.Bytes = 2147483649; }), false},
      {"backup 0", art([](Artifact& a) { a.BackupBytes = 0; }), true},
      {"unpacked 0", art([](Artifact& a) { a.UnpackedBytes = 0; }), false},
      {"win32 arm64", art([](Artifact& a) { a.Platform = "win32", a.Arch = "arm64", a.Format = "nsis"; }), false},
      {"win32 x64 nsis", art([](Artifact& a) { a.Platform = "win32", a.Format = "nsis"; }), true},
      {"linux dmg", art([](Artifact& a) { a.Format = "dmg"; }), false},
      {"darwin nsis", art([](Artifact& a) { a.Platform = "darwin", a.Format = "nsis"; }), false},
      {"darwin arm64 zip", art([](Artifact& a) { a.Platform = "darwin", a.Arch = "arm64", a.Format = "zip"; }), true},
      {"linux arm64 deb", art([](Artifact& a) { a.Arch = "arm64"; }), false},
      {"bad id", art([](Artifact& a) { a.ID = "a b"; }), false},
      {"upper-case digest", art([](Artifact& a) { a.SHA256[0] = 'A'; }), false},
      {"helper protocol 2", art([](Artifact& a) { a.HelperProtocol = 2; }), false},
      {"unparsable version", art([](Artifact& a) { a.Version = "1.5"; }), false},
      {"untrusted url", art([](Artifact& a) { a.URL = "https://elsewhere.example/pkg.deb"; }), false},
      {"duplicate id",
       [this](ReleaseIndex& x) { x.Artifacts.push_back(host.PackageArtifact("1.6.0")), x.Artifacts[1].ID = x.Artifacts[0].ID; },
       false},
      {"other product", [](ReleaseIndex& x) { x.ProductID = "other"; }, false},
      {"production index", [](ReleaseIndex& x) { x.Environment = "production"; }, false},
      {"stable channel", [](ReleaseIndex& x) { x.Channel = "stable"; }, false},
      {"schema 2", [](ReleaseIndex& x) { x.SchemaVersion = 2; }, false},
      {"sequence 0", [](ReleaseIndex& x) { x.ReleaseSequence = 0; }, false},
      {"sequence 2^53", [](ReleaseIndex& x) { x.ReleaseSequence = 9007199254740992; }, false},
      {"issued 2 min ahead", [](ReleaseIndex& x) { x.IssuedAt = "2023-11-14T22:15:20.000Z"; }, true},
      {"issued 2 min 1 ms ahead", [](ReleaseIndex& x) { x.IssuedAt = "2023-11-14T22:15:20.001Z"; }, false},
      {"expired", [](ReleaseIndex& x) { x.ExpiresAt = "2023-11-14T22:13:20.000Z"; }, false},
      {"expires before issue",
       [](ReleaseIndex& x) { x.IssuedAt = "2023-11-14T22:14:00.000Z", x.ExpiresAt = "2023-11-14T22:13:59.000Z"; },
       false},
  };
  // kNow is 2023-11-14T22:13:20.000Z.
  for (const Case& c : cases) {
    // Each case starts from a fresh index of sequence 5, so its one edit is the only difference
    // from an index that passes.
    ReleaseIndex index = host.Index(5, kNow);
    c.edit(index);
    Result<VerifiedRelease> r = verify(index);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      // A refusal carries this one code, whatever its cause.
      EXPECT_EQ(CodeOf(r.error()), kUpdateVerifyFailed) << c.name;
    }
  }
}

// The payload is a valid index in every case, so only the envelope can be refused: the three
// faults, and a freshly generated key signing under the build's key id.
TEST_F(ReleaseTest, EnvelopeFaultsAndKeys) {
  Result<std::string> payload = EncodeJSON(host.Index(5, kNow));
  ASSERT_TRUE(payload);
  for (EnvelopeFault f : {EnvelopeFault::kBadSignature, EnvelopeFault::kWrongDomain, EnvelopeFault::kUnknownKeyID}) {
    const std::string env = host.IndexSigner().Envelope("key-1", kReleaseDomain, *payload, f);
    Result<VerifiedRelease> r = VerifyRelease(env, build, std::nullopt, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), kUpdateVerifyFailed);
  }
  // Signed by another key under the same id.
  const std::string other =
      testing::Signer::Generate().Envelope("key-1", kReleaseDomain, *payload, EnvelopeFault::kNone);
  EXPECT_FALSE(VerifyRelease(other, build, std::nullopt, kNow));
}

// An accepted index's watermark guards the next one. A lower sequence is refused. The same
// sequence is accepted only with identical content, and is then flagged Unchanged. A higher
// sequence is accepted as new.
TEST_F(ReleaseTest, RollbackOfTheSequenceIsRefused) {
  Result<VerifiedRelease> seven = verify(host.Index(7, kNow));
  ASSERT_TRUE(seven);
  const Watermark stored = seven->Watermark;

  Result<VerifiedRelease> six = verify(host.Index(6, kNow), stored);
  ASSERT_FALSE(six);
  EXPECT_EQ(CodeOf(six.error()), kUpdateVerifyFailed);

  // Identical content at the stored sequence passes, and Unchanged tells the caller that nothing
  // new arrived.
  Result<VerifiedRelease> same = VerifyRelease(host.SignedIndex(host.Index(7, kNow)), build, stored, kNow);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Unchanged);

  ReleaseIndex changed = host.Index(7, kNow);
  changed.WithdrawnIDs = {"x"};
  // Sequence 7 with one withdrawn id added differs from the stored document, so reusing the
  // sequence is refused.
  EXPECT_FALSE(verify(changed, stored));

  Result<VerifiedRelease> eight = verify(host.Index(8, kNow), stored);
  ASSERT_TRUE(eight);
  EXPECT_FALSE(eight->Unchanged);
}

// Every refusal keeps the one code but says, for the logs, which check
// refused the index: its text is the cause, then the code's message once.
TEST_F(ReleaseTest, ARefusalNamesTheCheckThatRefusedIt) {
  Result<std::string> payload = EncodeJSON(host.Index(5, kNow));
  ASSERT_TRUE(payload);
  // Signs the unedited sequence-5 payload with one envelope fault applied.
  auto faulty = [&](EnvelopeFault f) { return host.IndexSigner().Envelope("key-1", kReleaseDomain, *payload, f); };
  // Edits a fresh sequence-5 index and signs it properly, so only the checks after the signature
  // can refuse it.
  auto signedAs = [&](std::function<void(ReleaseIndex&)> edit) {
    ReleaseIndex index = host.Index(5, kNow);
    edit(index);
    return host.SignedIndex(index);
  };
  Result<VerifiedRelease> seven = verify(host.Index(7, kNow));
  ASSERT_TRUE(seven);
  ReleaseIndex otherSeven = host.Index(7, kNow);
  otherSeven.WithdrawnIDs = {"x"};
  // The host's package id, which the causes of the per-artifact checks quote.
  const std::string id = host.PackageArtifact().ID;
  struct Case {
    const char* what;
    std::string envelope;
    std::optional<Watermark> previous;
    std::string cause;
  };
  // A foreign key, a flipped signature bit and the wrong domain share one cause, so the log does
  // not tell these three apart. The unknown key id, the 63-byte signature and the missing envelope
  // each have a cause of their own.
  const std::vector<Case> cases = {
      {"a key id this build does not hold", faulty(EnvelopeFault::kUnknownKeyID), std::nullopt,
       R"(signed with key "unknown-key", which this build does not hold)"},
      {"another key under the build's key id",
       testing::Signer::Generate().Envelope("key-1", kReleaseDomain, *payload, EnvelopeFault::kNone), std::nullopt,
       R"(the signature does not verify under key "key-1" for this kind of document)"},
      {"a flipped bit of the signature", faulty(EnvelopeFault::kBadSignature), std::nullopt,
       R"(the signature does not verify under key "key-1" for this kind of document)"},
      {"signed as a policy", faulty(EnvelopeFault::kWrongDomain), std::nullopt,
       R"(the signature does not verify under key "key-1" for this kind of document)"},
      {"a signature of 63 bytes", faulty(EnvelopeFault::kShortSignature), std::nullopt,
       "the signature is not 64 bytes of base64url"},
      {"no envelope", "{}", std::nullopt, "not a signed envelope"},
      {"schema 2", signedAs([](ReleaseIndex& x) { x.SchemaVersion = 2; }), std::nullopt,
       "the payload is not a release index within the record's rules"},
      {"the stable channel", signedAs([](ReleaseIndex& x) { x.Channel = "stable"; }), std::nullopt,
       R"(made for "kestrune-network" test/stable, not this build's "kestrune-network" test/test)"},
      {"issued 2 min 1 ms ahead", signedAs([](ReleaseIndex& x) { x.IssuedAt = "2023-11-14T22:15:20.001Z"; }),
       std::nullopt, "issued 2023-11-14T22:15:20.001Z, ahead of the clock"},
      {"expired", signedAs([](ReleaseIndex& x) { x.ExpiresAt = "2023-11-14T22:13:20.000Z"; }), std::nullopt,
       "expired 2023-11-14T22:13:20.000Z"},
      {"an id listed twice", signedAs([&](ReleaseIndex& x) { x.Artifacts.push_back(x.Artifacts[0]); }),
       std::nullopt, "artifact " + id + " is listed twice"},
      {"an untrusted host",
       signedAs([](ReleaseIndex& x) { x.Artifacts[0].URL = "https://elsewhere.example/pkg.deb"; }), std::nullopt,
       "artifact " + id + " is not on a trusted host"},
      {"linux with dmg", signedAs([](ReleaseIndex& x) { x.Artifacts[0].Format = "dmg"; }), std::nullopt,
       "artifact " + id + " is linux/x64/dmg, not an allowed combination"},
      {"an older sequence", host.SignedIndex(host.Index(6, kNow)), seven->Watermark,
       "an older document: sequence 6 is below the 7 already taken"},
      {"a reused sequence", host.SignedIndex(otherSeven), seven->Watermark,
       "another document under the sequence 7 already taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<VerifiedRelease> r = VerifyRelease(c.envelope, build, c.previous, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), kUpdateVerifyFailed);
    EXPECT_EQ(r.error().Text(), c.cause + ": " + std::string(MessageOf(kUpdateVerifyFailed)));
  }
}

// A leading lower-case v and surrounding white space are accepted. An upper-case V is refused, as
// are two parts, leading zeros in a part or a numeric prerelease identifier, an empty prerelease
// and an empty identifier between dots. Build metadata after + is dropped. The major part may
// reach 2^53 - 1 but not 2^53.
TEST(ReleaseVersion, Parse) {
  struct Case {
    std::string text;
    bool ok;
    std::array<int64_t, 3> main;
    std::vector<std::string> pre;
  };
  const std::vector<Case> cases = {
      {"v1.2.3", true, {1, 2, 3}, {}},
      {" \t1.2.3\xE3\x80\x80", true, {1, 2, 3}, {}},
      {"1.2.3+build.5", true, {1, 2, 3}, {}},
      {"1.0.0-alpha.1+x", true, {1, 0, 0}, {"alpha", "1"}},
      {"1.2.3-0", true, {1, 2, 3}, {"0"}},
      {"9007199254740991.0.0", true, {9007199254740991, 0, 0}, {}},
      {"9007199254740992.0.0", false, {}, {}},
      {"1.2", false, {}, {}},
      {"01.2.3", false, {}, {}},
      {"1.2.3-01", false, {}, {}},
      {"1.2.3-", false, {}, {}},
      {"V1.2.3", false, {}, {}},
      {"", false, {}, {}},
      {"1.2.3-a..b", false, {}, {}},
      {std::string(250, ' ') + "1.2.3", true, {1, 2, 3}, {}},
      {std::string(254, ' ') + "1.2.3", false, {}, {}},
  };
  // 250 spaces plus five characters are read, but 254 plus five are not, so the whole text, spaces
  // included, is capped somewhere from 255 to 258 bytes.
  for (const Case& c : cases) {
    std::optional<releaseVersion> v = parseReleaseVersion(c.text);
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->main, c.main) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
  }
}

// Every pair of the ascending list is compared both ways and with itself. A prerelease sorts below
// its release, numeric identifiers compare as numbers (beta.2 before beta.11), a numeric
// identifier sorts below an alphanumeric one (alpha.1 before alpha.beta), and more identifiers
// with an equal start sort higher (alpha before alpha.1).
TEST(ReleaseVersion, Precedence) {
  const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
                                              "1.0.1",        "1.1.0",         "2.0.0"};
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compareReleaseVersion(*parseReleaseVersion(ascending[i]), *parseReleaseVersion(ascending[j])), want)
          << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata plays no part in precedence.
  EXPECT_EQ(compareReleaseVersion(*parseReleaseVersion("1.0.0+a"), *parseReleaseVersion("1.0.0+b")), 0);
  // Beyond 2^53 the numeric identifiers read as the same double.
  EXPECT_EQ(compareReleaseVersion(*parseReleaseVersion("1.0.0-9007199254740993"),
                                  *parseReleaseVersion("1.0.0-9007199254740992")),
            0);
}

// These artifacts have no URL, size or digest, so selection does not depend on the rules that
// Validate enforces.
TEST(SelectUpdate, PicksTheNewestCompatible) {
  auto artifact = [](std::string id, std::string version, std::string platform, std::string format,
                     std::string minimumOS = "1") {
    return Artifact{.ID = id, .Version = version, .Platform = platform, .Arch = "x64", .Format = format,
                    .MinimumOS = minimumOS};
  };
  const auto yes = [](std::string_view) { return true; };
  ReleaseIndex darwin{.Artifacts = {artifact("a140", "1.4.0", "darwin", "zip"), artifact("a150", "1.5.0", "darwin", "zip"),
                                    artifact("a160", "1.6.0", "darwin", "dmg")}};
  auto pick = [](const std::optional<Artifact>& a) { return a ? a->ID : std::string("none"); };
  // a160 is the newest but is a darwin dmg, which is passed over, so 1.5.0 is picked.
  EXPECT_EQ(pick(SelectUpdate("darwin", "x64", "1.3.0", yes, darwin)), "a150");
  darwin.WithdrawnIDs = {"a150"};
  // With a150 withdrawn, the next newest, a140, is chosen.
  EXPECT_EQ(pick(SelectUpdate("darwin", "x64", "1.3.0", yes, darwin)), "a140");
  darwin.WithdrawnIDs = {};
  // When 1.5.0 is running, nothing but the passed-over a160 is strictly newer.
  EXPECT_EQ(pick(SelectUpdate("darwin", "x64", "1.5.0", yes, darwin)), "none");
  EXPECT_EQ(pick(SelectUpdate("darwin", "arm64", "1.3.0", yes, darwin)), "none");
  // An unparsable running version offers nothing rather than everything.
  EXPECT_EQ(pick(SelectUpdate("darwin", "x64", "not a version", yes, darwin)), "none");
  // A null CompatibilityTest also offers nothing.
  EXPECT_EQ(pick(SelectUpdate("darwin", "x64", "1.3.0", nullptr, darwin)), "none");

  // d150 and d150b both parse to 1.5.0, the leading v being accepted. w200 counts only when win32
  // is asked for.
  ReleaseIndex linux{.Artifacts = {artifact("d151", "1.5.1", "linux", "deb", "13"),
                                   artifact("d150", "1.5.0", "linux", "deb", "12"),
                                   artifact("d150b", "v1.5.0", "linux", "deb", "12"),
                                   artifact("w200", "2.0.0", "win32", "nsis")}};
  const auto debian12 = [](std::string_view min) { return OSVersionAtLeast("12", min); };
  // 1.5.1 needs a newer system; of the equal 1.5.0 entries the first listed wins.
  EXPECT_EQ(pick(SelectUpdate(kThisPlatform, kThisArch, "1.4.9", debian12, linux)), "d150");
  // The win32 artifact's minimumOS "1" is met by the same test, so platform and architecture alone
  // pick it.
  EXPECT_EQ(pick(SelectUpdate("win32", "x64", "1.4.9", debian12, linux)), "w200");
  // A prerelease of 1.5.1 ranks below 1.5.1, so d151 is an update for it.
  EXPECT_EQ(pick(SelectUpdate(kThisPlatform, kThisArch, "1.5.1-rc.1", yes, linux)), "d151");
}

// A missing part counts as zero on either side. More than four parts or any non-numeric text gives
// false. A part too large for a 64-bit integer still compares instead of failing.
TEST(OSVersion, AtLeast) {
  struct Case {
    std::string current, minimum;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"14.2", "14.2.0", true},
                                         {"13.6.1", "14", false},
                                         {"14", "14.0.0", true},
                                         {"14.1", "14.0.9", true},
                                         {"12", "12", true},
                                         {"12", "11.9.9.9", true},
                                         {"12", "12.0.0.1", false},
                                         {"14.2 beta", "14", false},
                                         {"14", "1.2.3.4.5", false},
                                         {"", "1", false},
                                         {"99999999999999999999", "1", true}}) {
    EXPECT_EQ(OSVersionAtLeast(c.current, c.minimum), c.want) << c.current << " >= " << c.minimum;
  }
}

// Quotes around the value are removed and an unquoted value is taken as written. A file without
// VERSION_ID and a missing file both give nullopt.
TEST(OSVersion, ReadsVersionIDFromOsRelease) {
  EXPECT_EQ(osReleaseVersionID("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"), "12");
  EXPECT_EQ(osReleaseVersionID("VERSION_ID=22.04\n"), "22.04");
  EXPECT_EQ(osReleaseVersionID("ID=arch\n"), std::nullopt);
  EXPECT_EQ(ReadOSVersion("/nonexistent/os-release"), std::nullopt);
  // This machine's own file names a version this build can compare.
  std::optional<std::string> mine = ReadOSVersion();
  ASSERT_TRUE(mine);
  EXPECT_TRUE(OSVersionAtLeast(*mine, *mine));
}

// Each test gets the directory created in SetUp and loses it, with its contents, in TearDown.
class ArtifactFileTest : public ::testing::Test {
 protected:
  testing::TestCA ca;
  UpdateHost host{ca, UpdateHost::Package(200000)};
  fs::path dir = fs::temp_directory_path() / ("release-test-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  // Writes the bytes verbatim in binary mode and returns the path for VerifyArtifact.
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  }
};

// The file's size must match the artifact's exactly, neither longer nor shorter. A file of the
// right size with one bit flipped fails on the digest.
TEST_F(ArtifactFileTest, VerifyArtifact) {
  const Artifact a = host.PackageArtifact();
  EXPECT_TRUE(VerifyArtifact(write("ok", host.Bytes()), a));
  EXPECT_FALSE(VerifyArtifact(write("long", host.Bytes() + "x"), a));
  EXPECT_FALSE(VerifyArtifact(write("short", host.Bytes().substr(1)), a));
  std::string flipped = host.Bytes();
  flipped[7] ^= 1;
  EXPECT_FALSE(VerifyArtifact(write("flipped", flipped), a));
  EXPECT_FALSE(VerifyArtifact((dir / "missing").string(), a));
  // The link points at the file that passed above, so only the link itself causes the refusal.
  fs::create_symlink(dir / "ok", dir / "link");
  EXPECT_FALSE(VerifyArtifact((dir / "link").string(), a)) << "a link is never followed";
  Artifact huge = a;
  huge.Bytes = 0;
  // An empty file against a size of 0 is still refused, so equal sizes alone do not pass.
  EXPECT_FALSE(VerifyArtifact(write("empty", ""), huge));
}

// The gate checks the index's expiry before network readiness. It also refuses an artifact that is
// withdrawn, or that is not listed with the same id and digest.
TEST(InstallationGate, Order) {
  Artifact a{.ID = "pkg", .SHA256 = std::string(64, 'a')};
  ReleaseIndex index{.ExpiresAt = "2023-11-15T00:00:00Z", .Artifacts = {a}};
  const int64_t before = kNow;  // 2023-11-14T22:13:20Z
  EXPECT_TRUE(InstallationGate(a, index, before, true));
  EXPECT_EQ(CodeOf(InstallationGate(a, index, before, false)), kNetworkRecoveryRequired);
  // 86400000 ms is one day past kNow, beyond ExpiresAt, so expiry is reported even though the
  // network is also down.
  EXPECT_EQ(CodeOf(InstallationGate(a, index, kNow + 86400000, false)), kUpdateVerifyFailed)
      << "an expired index comes before the network";
  ReleaseIndex withdrawn = index;
  withdrawn.WithdrawnIDs = {"pkg"};
  EXPECT_EQ(CodeOf(InstallationGate(a, withdrawn, before, true)), kUpdateVerifyFailed);
  const std::string message(MessageOf(kUpdateVerifyFailed));
  EXPECT_EQ(InstallationGate(a, withdrawn, before, true).error().Text(),
            "artifact pkg is withdrawn by the index: " + message);
  Artifact other = a;
  other.SHA256[0] = 'b';
  // Same id, different digest: the index must list the artifact with this digest, not just this
  // id.
  EXPECT_EQ(CodeOf(InstallationGate(other, index, before, true)), kUpdateVerifyFailed);
  EXPECT_EQ(InstallationGate(other, index, before, true).error().Text(),
            "artifact pkg is not in the index with this digest: " + message);
  // An expiry that does not parse as a time is refused rather than treated as never expiring.
  index.ExpiresAt = "not a time";
  EXPECT_EQ(CodeOf(InstallationGate(a, index, before, true)), kUpdateVerifyFailed);
}

}  // namespace
}  // namespace kestrune
