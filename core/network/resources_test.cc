/*
 * Exercises the resource coordinator end to end: it starts on the embedded baseline rules, applies
 * signed policy envelopes whose resource is downloaded from a local test feed over HTTPS, saves
 * the outcome to a JSON file and restores it in a fresh coordinator. A fixture starts the feed,
 * builds each coordinator over a new store on one temporary file, and routes file writes and HTTP
 * requests through wrappers that record or break them. Tests check which rules and fingerprint are
 * in force, the status text, the saved ledger of identities and the error codes. Other tests cover
 * rollback, expiry, mirrors, failed saves, pattern-cost limits, cancellation and concurrent use.
 */
#include "core/network/resources.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/filesystem.h"
#include "core/foundation/runtime.h"
#include "core/foundation/storage.h"
#include "core/service/envelope.h"
#include "core/service/http.h"
#include "core/service/identity.h"
#include "testing/fixtures.h"
#include "testing/rule_feed.h"
#include "testing/test_ca.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Response;
using testing::RuleFeed;
using testing::RulesBody;
using testing::TestRules;

// One hour in milliseconds, the unit of now() and of the expiry times given to publish.
constexpr int64_t kHour = 3'600'000;
// SHA-256 of the baseline asset written compactly in file order, by python3's
// json.dumps(separators=(",", ":"), ensure_ascii=False) and by Node's
// JSON.stringify alike.
constexpr std::string_view kBaselineHash = "24a2e79f0460d24ac8de52612dc2c26e5bf58854890af2bee2ea1ab25ecc5beb";

// Reads a file under the source tree, capped at 64 MiB (64 << 20); a failed read is recorded as a
// test failure and yields an empty string so the caller can go on.
std::string source(const std::string& rel) {
  Result<std::string> text = readBounded(std::string(KESTRUNE_SOURCE_DIR) + "/" + rel, 64 << 20);
  EXPECT_TRUE(text) << rel;
  return text.value_or("");
}

// Decodes the shipped build config strictly (1 MiB cap) and validates it; if validation fails, the
// failure is recorded and the raw decoded config is returned so the fixture can still be built.
BuildConfig embeddedBuild() {
  BuildConfig raw;
  EXPECT_TRUE(DecodeStrict(source("assets/build-config.json"), &raw, 1 << 20));
  Result<BuildConfig> build = ValidateBuild(raw);
  EXPECT_TRUE(build);
  return build.value_or(raw);
}

// The embedded baseline, decoded strictly; tests compare the rules in force against it whenever no
// resource should be active.
Rules baselineRules() {
  Rules rules;
  EXPECT_TRUE(DecodeStrict(source("assets/baseline-rules.json"), &rules, 64 << 20));
  return rules;
}

// Sends everything on and notes the URLs asked for.
class RecordingTransport final : public Transport {
 public:
  explicit RecordingTransport(std::shared_ptr<Transport> inner) : inner_(std::move(inner)) {}
  // The URL is recorded before forwarding, so a request that stalls is already visible to URLs();
  // only the list is locked, so a slow download blocks no other request.
  Result<HTTPResponse> Request(const Context& ctx, const HTTPRequest& req) override {
    {
      std::lock_guard lock(mu_);
      urls_.push_back(req.URL);
    }
    Result<HTTPResponse> got = inner_->Request(ctx, req);
    // Counted after the inner request returns, so StopDuringADownload can tell that the download
    // had ended by the time Stop returned.
    ++finished;
    return got;
  }
  std::atomic<int> finished{0};
  // Returns a copy under the lock, so tests can compare its size before and after an apply while
  // other threads keep appending.
  std::vector<std::string> URLs() const {
    std::lock_guard lock(mu_);
    return urls_;
  }

 private:
  const std::shared_ptr<Transport> inner_;
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
};

// Counts replacements of files and, once armed, breaks the next save the way
// a crash or a full disk would.
class FaultyFileSystem final : public ForwardingFileSystem {
 public:
  // kNone forwards everything; each other value fails one step of a save: the write, the flush to
  // disk or the final rename.
  enum Fault { kNone, kShortWrite, kFsync, kRename };
  // Atomic because the test thread sets it while whichever thread performs the save reads it.
  std::atomic<Fault> fault{kNone};
  std::atomic<int> renames{0};

  ssize_t Write(int fd, const void* buf, size_t n) override {
    // Half the buffer reaches the file before the failure, like a disk that fills part-way; n > 1
    // keeps that half non-empty.
    if (fault == kShortWrite && n > 1) {
      (void)ForwardingFileSystem::Write(fd, buf, n / 2);
      errno = ENOSPC;
      return -1;
    }
    return ForwardingFileSystem::Write(fd, buf, n);
  }
  int Fsync(int fd) override {
    if (fault == kFsync) {
      errno = EIO;
      return -1;
    }
    return ForwardingFileSystem::Fsync(fd);
  }
  // A failed rename leaves the target file as it was, which FailedSaveLeavesTheOldFileUsable
  // checks byte for byte.
  int Rename(const std::string& from, const std::string& to) override {
    if (fault == kRename) {
      errno = EIO;
      return -1;
    }
    // Only renames that are passed on are counted, so a failed one never shows up as a replaced
    // file.
    ++renames;
    return ForwardingFileSystem::Rename(from, to);
  }
};

class ResourceCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, giving each test its own directory, which TearDown
    // removes.
    char tmpl[] = "/tmp/kestrune-rules-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The feed is started and configured here, before any test body runs, so tests can publish
    // before they start a coordinator.
    ASSERT_TRUE(feed.Start());
    feed.Configure(build);
  }
  void TearDown() override {
    // Tests that never start a coordinator leave it null.
    if (coordinator) coordinator->Stop();
    fs::remove_all(dir);
  }

  std::string path() const { return dir + "/rules.json"; }
  // Each call builds a new store on the same path with the same size cap and file system, so a
  // later load or start sees whatever the last save left, as after a restart.
  std::shared_ptr<JSONStore<ResourceCache>> newStore() {
    return std::make_shared<JSONStore<ResourceCache>>(path(), kResourceCacheMaxBytes, files);
  }
  // A coordinator as a fresh start of the program makes it.
  std::shared_ptr<ResourceCoordinator> start() {
    // Every start shares the baseline, transport, fake clock and the current build, so changes a
    // test makes to build before calling it are picked up.
    Result<std::shared_ptr<ResourceCoordinator>> made =
        NewResourceCoordinator(baseline, newStore(), transport, &clock, build);
    EXPECT_TRUE(made);
    if (!made) return nullptr;
    (*made)->OnChange([this] { ++changes; });
    return *made;
  }
  int64_t now() const { return clock.WallMs(); }
  // Policy version 1 by default; a test that applies again on the same coordinator passes a higher
  // one so the policy itself is newer.
  std::string envelope(const std::optional<Resource>& r, int64_t policyVersion = 1) const {
    return feed.PolicyEnvelope(build, r, now(), policyVersion);
  }
  // The path is "/id-version-seed.json", e.g. publish("cn", 2, 1) serves "/cn-2-1.json"; the body
  // is TestRules(40, 20, seed), so the seed alone decides the content and the digest.
  Resource publish(const std::string& id, int64_t version, int seed, int64_t lifetime = 24 * kHour) {
    return feed.Publish("/" + id + "-" + std::to_string(version) + "-" + std::to_string(seed) + ".json", id,
                        version, RulesBody(TestRules(40, 20, seed)), now() + lifetime);
  }
  // An apply whose download (on the feed) never answers, so it stays in
  // flight until it is overtaken, stopped or out of time; returned once the
  // request has arrived.
  std::future<Status> stalledApply(const Resource& r) {
    feed.Serve(r.URL.substr(r.URL.find('/', std::string_view("https://").size())), Response{.headerDelay = 60s});
    // Counting the feed's requests first lets the wait below tell when this apply's download has
    // actually arrived.
    const size_t before = feed.Server().Requests().size();
    auto applying =
        std::async(std::launch::async, [this, env = envelope(r)] { return coordinator->Apply(Background(), env); });
    EXPECT_TRUE(feed.Server().AwaitRequests(before + 1));
    return applying;
  }
  std::optional<ResourceCache> cached() {
    // A separate store is used so the file is read as saved, not as any coordinator holds it.
    Result<std::optional<ResourceCache>> got = newStore()->Load();
    EXPECT_TRUE(got);
    return got ? *got : std::nullopt;
  }
  // With no resource the seed is ignored: the baseline and its fixed digest must be in force.
  void expectInForce(const ResourceCoordinator& c, const std::optional<Resource>& r, int seed, const char* what) {
    if (r) {
      EXPECT_EQ(*c.Rules(), TestRules(40, 20, seed)) << what;
      EXPECT_EQ(c.Fingerprint(), r->SHA256) << what;
    } else {
      EXPECT_EQ(*c.Rules(), baseline) << what;
      EXPECT_EQ(c.Fingerprint(), kBaselineHash) << what;
    }
  }

  // Members are built in order: ca comes before the feed that uses it, and the build and baseline
  // are read from the source tree before SetUp runs.
  FakeClock clock;
  testing::TestCA ca;
  RuleFeed feed{ca};
  BuildConfig build = embeddedBuild();
  Rules baseline = baselineRules();
  std::string dir;
  std::shared_ptr<FaultyFileSystem> files = std::make_shared<FaultyFileSystem>();
  // Requests go straight over HTTPS, trusting only the test CA's bundle, and each is recorded on
  // the way.
  std::shared_ptr<RecordingTransport> transport =
      std::make_shared<RecordingTransport>(NewDirectHTTPSTransport(ca.BundlePath()));
  std::atomic<int> changes{0};
  std::shared_ptr<ResourceCoordinator> coordinator;
};

TEST_F(ResourceCoordinatorTest, StartsOnTheBaseline) {
  coordinator = start();
  ASSERT_TRUE(coordinator);
  // The status text that goes with the baseline being in force; later tests expect it back
  // whenever the baseline returns.
  EXPECT_EQ(coordinator->Status(), "使用内置大陆分流规则");
  expectInForce(*coordinator, std::nullopt, 0, "fresh");
  // No file yet: nothing to restore, and no failure to show.
  EXPECT_TRUE(coordinator->Restore());
  EXPECT_EQ(coordinator->Status(), "使用内置大陆分流规则");
}

// Each case breaks a valid TestRules(8, 4) in a single field, so the refusal is due to that field
// alone.
TEST(ResourceCoordinator, RefusesAnInvalidBaseline) {
  struct Case {
    const char* what;
    std::function<void(Rules&)> edit;
  } cases[] = {
      {"schema version", [](Rules& r) { r.SchemaVersion = 3; }},
      {"target", [](Rules& r) { r.Sections[0].Target = "proxy2"; }},
      {"domain kind", [](Rules& r) { r.Sections[0].Domains.push_back("suffix:example.com"); }},
      {"address", [](Rules& r) { r.Sections[0].IPs.push_back("10.0.0.0/33"); }},
  };
  for (const Case& c : cases) {
    Rules rules = TestRules(8, 4);
    c.edit(rules);
    // Null store, transport and clock and an empty build are passed, since only refusal of the
    // baseline is expected.
    auto made = NewResourceCoordinator(rules, nullptr, nullptr, nullptr, BuildConfig{});
    ASSERT_FALSE(made) << c.what;
    EXPECT_EQ(CodeOf(made.error()), "INVALID_INPUT") << c.what;
  }
}

TEST(ResourceCoordinator, ValidateResource) {
  BuildConfig build;
  build.TrustedResourceOrigins = {"https://rules.kestrune.net/"};
  // A fixed wall time in milliseconds; the good descriptor expires one millisecond after it.
  const int64_t now = 1'700'000'000'000;
  const std::string body = RulesBody(TestRules(10, 5));
  Resource good;
  good.ID = "cn";
  good.Version = 4;
  good.URL = "https://rules.kestrune.net/cn.json";
  good.SHA256 = *sha256Hex(body);
  good.Bytes = static_cast<int64_t>(body.size());
  good.ExpiresAt = testing::RFC3339Ms(now + 1);
  ASSERT_TRUE(ValidateResource(body, now, good, build));
  EXPECT_EQ(*ValidateResource(body, now, good, build), TestRules(10, 5));
  Resource longest = good;
  longest.ID.clear();
  // 160 copies of a three-byte UTF-8 character make 480 bytes but 160 code points, so the limit
  // must count code points; 161 ASCII characters below are refused.
  for (int i = 0; i < 160; ++i) longest.ID += "规";  // code points, not bytes
  EXPECT_TRUE(ValidateResource(body, now, longest, build));
  EXPECT_TRUE((ResourceIdentity{longest.ID, longest.SHA256, 4}.Validate()));

  // A well-formed JSON document whose section target is not one the rules accept, used to show
  // that a body with correct size and digest is still checked as rules.
  const std::string notRules = R"({"schemaVersion":2,"sections":[{"target":"nowhere"}]})";
  struct Case {
    const char* what;
    std::function<void(Resource&, std::string&)> edit;
    std::string_view code;
  } cases[] = {
      {"a byte short", [](Resource&, std::string& b) { b.pop_back(); }, "POLICY_INVALID"},
      {"a byte over", [](Resource&, std::string& b) { b.push_back(' '); }, "POLICY_INVALID"},
      {"declared a byte more", [](Resource& r, std::string&) { ++r.Bytes; }, "POLICY_INVALID"},
      {"other digest", [](Resource& r, std::string&) { r.SHA256[0] = r.SHA256[0] == 'a' ? 'b' : 'a'; },
       "POLICY_INVALID"},
      {"altered body, same size", [](Resource&, std::string& b) { b[b.size() - 3] ^= 1; }, "POLICY_INVALID"},
      {"expires now", [&](Resource& r, std::string&) { r.ExpiresAt = testing::RFC3339Ms(now); }, "POLICY_INVALID"},
      {"expiry unreadable", [](Resource& r, std::string&) { r.ExpiresAt = "tomorrow"; }, "POLICY_INVALID"},
      {"version 0", [](Resource& r, std::string&) { r.Version = 0; }, "POLICY_INVALID"},
      // The ledger keeps ids of at most 160 code points: the policy may not name longer ones.
      {"id of 161 code points", [](Resource& r, std::string&) { r.ID = std::string(161, 'x'); }, "POLICY_INVALID"},
      {"id of 256 code points", [](Resource& r, std::string&) { r.ID = std::string(256, 'x'); }, "POLICY_INVALID"},
      {"upper-case digest", [](Resource& r, std::string&) { r.SHA256 = "A" + r.SHA256.substr(1); },
       "POLICY_INVALID"},
      {"untrusted host", [](Resource& r, std::string&) { r.URL = "https://other.kestrune.net/cn.json"; },
       "INVALID_INPUT"},
      {"not a rule set",
       [&](Resource& r, std::string& b) {
         b = notRules;
         r.SHA256 = *sha256Hex(b);
         r.Bytes = static_cast<int64_t>(b.size());
       },
       "INVALID_INPUT"},
  };
  // Each case edits a fresh copy of the good descriptor and body; integrity failures expect
  // POLICY_INVALID, while an untrusted origin or content that is not a rule set expects
  // INVALID_INPUT.
  for (const Case& c : cases) {
    Resource r = good;
    std::string b = body;
    c.edit(r, b);
    Result<Rules> got = ValidateResource(b, now, r, build);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.what;
  }
}

TEST_F(ResourceCoordinatorTest, NewerResourceReplacesTheRulesAndSurvivesARestart) {
  coordinator = start();
  // New content comes under a new id: an id names one content for good.
  const Resource v3 = publish("cn-3", 3, 1);
  // Apply fetches the body from the feed, checks it against the descriptor and saves it before the
  // status turns to the verified text with the version.
  ASSERT_TRUE(coordinator->Apply(Background(), envelope(v3)));
  EXPECT_EQ(coordinator->Status(), "规则已验证 v3");
  expectInForce(*coordinator, v3, 1, "v3 applied");
  EXPECT_EQ(changes, 2) << "pending, then done";

  const Resource v4 = publish("cn-4", 4, 2);
  const std::string env4 = envelope(v4, 2);
  ASSERT_TRUE(coordinator->Apply(Background(), env4));
  EXPECT_EQ(coordinator->Status(), "规则已验证 v4");
  expectInForce(*coordinator, v4, 2, "v4 applied");

  std::optional<ResourceCache> file = cached();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->PolicyEnvelope, env4);
  EXPECT_EQ(file->Body, RulesBody(TestRules(40, 20, 2)));
  // The ledger keeps every identity applied, in the order of application, not just the current
  // one.
  EXPECT_EQ(file->Identities,
            (std::vector<ResourceIdentity>{{"cn-3", v3.SHA256, 3}, {"cn-4", v4.SHA256, 4}}));

  // A restart: a new coordinator on the same file.
  coordinator->Stop();
  // A new coordinator over the same file starts on the baseline until Restore is called.
  coordinator = start();
  expectInForce(*coordinator, std::nullopt, 0, "before restore");
  ASSERT_TRUE(coordinator->Restore());
  EXPECT_EQ(coordinator->Status(), "规则已验证 v4");
  expectInForce(*coordinator, v4, 2, "restored");

  // The restored ledger still refuses the older version.
  Status st = coordinator->Apply(Background(), envelope(v3, 3));
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "POLICY_INVALID");
  expectInForce(*coordinator, v4, 2, "rollback after restart");
}

TEST_F(ResourceCoordinatorTest, RefusesRollbackAndKeepsTheRulesInForce) {
  coordinator = start();
  const Resource a7 = publish("a", 7, 1);
  ASSERT_TRUE(coordinator->Apply(Background(), envelope(a7)));

  const std::string sameVersionOtherBody = RulesBody(TestRules(40, 20, 9));
  struct Case {
    const char* what;
    Resource resource;
    bool ok;
  } cases[] = {
      {"older version, other id", publish("b", 5, 2), false},
      {"known id, other digest, higher version", publish("a", 8, 3), false},
      {"same version, other digest, other id", publish("b", 7, 4), false},
      {"altered body under the same version and id",
       feed.Publish("/a-7-altered.json", "a", 7, sameVersionOtherBody, now() + 24 * kHour), false},
  };
  // Each case gets a newer policy version, so the refusal can come only from the resource it
  // names.
  int policyVersion = 2;
  for (const Case& c : cases) {
    const size_t fetched = transport->URLs().size();
    Status st = coordinator->Apply(Background(), envelope(c.resource, policyVersion++));
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(CodeOf(st.error()), "POLICY_INVALID") << c.what;
    // No new URL recorded means the descriptor was refused before any download was attempted.
    EXPECT_EQ(transport->URLs().size(), fetched) << c.what << ": refused before any download";
    // The status switches to the unverified text while the earlier rules stay in force.
    EXPECT_EQ(coordinator->Status(), "新规则未验证，保留有效规则或内置规则") << c.what;
    expectInForce(*coordinator, a7, 1, c.what);
  }
  ASSERT_TRUE(cached());
  EXPECT_EQ(cached()->Identities, (std::vector<ResourceIdentity>{{"a", a7.SHA256, 7}}));

  // The same version and content under a new id is the same resource.
  const Resource b7 = feed.Publish("/b-7.json", "b", 7, RulesBody(TestRules(40, 20, 1)), now() + 24 * kHour);
  // Same seed, same body, so both ids carry one digest.
  ASSERT_EQ(b7.SHA256, a7.SHA256);
  ASSERT_TRUE(coordinator->Apply(Background(), envelope(b7, policyVersion++)));
  EXPECT_EQ(coordinator->Status(), "规则已验证 v7");
  // The ledger gains the new id as its own entry, after the first one.
  EXPECT_EQ(cached()->Identities,
            (std::vector<ResourceIdentity>{{"a", a7.SHA256, 7}, {"b", b7.SHA256, 7}}));
}

TEST_F(ResourceCoordinatorTest, ExpiredResourceFallsBackToTheBaseline) {
  coordinator = start();
  const Resource r = publish("cn", 2, 1, 2 * kHour);
  ASSERT_TRUE(coordinator->Apply(Background(), envelope(r)));
  expectInForce(*coordinator, r, 1, "fresh");

  // The resource lives 2 h: at 2 h minus 1 ms it is still in force, and at exactly 2 h the
  // baseline returns, so reaching the expiry time already counts as expired.
  clock.Advance(2h - 1ms);
  expectInForce(*coordinator, r, 1, "a millisecond before expiry");
  clock.Advance(1ms);
  expectInForce(*coordinator, std::nullopt, 0, "at expiry");
  EXPECT_EQ(coordinator->Status(), "使用内置大陆分流规则");

  // A restart after the expiry: the file restores, the ledger stays, the
  // baseline is in force.
  coordinator->Stop();
  coordinator = start();
  ASSERT_TRUE(coordinator->Restore());
  expectInForce(*coordinator, std::nullopt, 0, "restored after expiry");
  EXPECT_EQ(coordinator->Status(), "使用内置大陆分流规则");
  // Version 1 is below the ledger's 2, even though the resource that set that version has expired.
  const Resource older = publish("old", 1, 2);
  Status st = coordinator->Apply(Background(), envelope(older, 2));
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "POLICY_INVALID");
}

TEST_F(ResourceCoordinatorTest, PolicyWithoutResourceReturnsToTheBaseline) {
  coordinator = start();
  const Resource r = publish("cn", 2, 1);
  ASSERT_TRUE(coordinator->Apply(Background(), envelope(r)));
  // A policy naming no resource; the file keeps the ledger but stores no body.
  const std::string none = envelope(std::nullopt, 2);
  ASSERT_TRUE(coordinator->Apply(Background(), none));
  expectInForce(*coordinator, std::nullopt, 0, "no resource");
  EXPECT_EQ(coordinator->Status(), "使用内置大陆分流规则");
  std::optional<ResourceCache> file = cached();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->PolicyEnvelope, none);
  EXPECT_EQ(file->Body, std::nullopt);
  EXPECT_EQ(file->Identities, (std::vector<ResourceIdentity>{{"cn", r.SHA256, 2}}));
}

TEST_F(ResourceCoordinatorTest, SameDescriptorTwiceNeitherDownloadsNorWrites) {
  coordinator = start();
  const Resource r = publish("cn", 2, 1);
  ASSERT_TRUE(coordinator->Apply(Background(), envelope(r)));
  const size_t fetched = transport->URLs().size();
  // renames counts files replaced by a save, so an unchanged count means nothing was written.
  const int written = files->renames;
  // Another policy naming the very same descriptor.
  ASSERT_TRUE(coordinator->Apply(Background(), envelope(r, 2)));
  EXPECT_EQ(transport->URLs().size(), fetched);
  EXPECT_EQ(files->renames, written);
  EXPECT_EQ(coordinator->Status(), "规则已验证 v2");
}

TEST_F(ResourceCoordinatorTest, MirrorServesWhenThePrimaryFails) {
  testing::RuleFeed mirror(ca);
  ASSERT_TRUE(mirror.Start());
  const std::string body = RulesBody(TestRules(40, 20, 1));
  const Resource onMirror = mirror.Publish("/cn.json", "cn", 2, body, now() + 24 * kHour);

  struct Case {
    const char* what;
    std::function<void()> breakPrimary;
    std::string url;  // the descriptor's spelling of the primary
    // Index 0 is the primary origin, 1 the mirror origin.
    std::vector<int> origins;  // 0: the primary's origin, 1: the mirror's, as written
  };
  // The primary is the fixture's feed on localhost; its port goes into both the trusted origin and
  // the descriptor's URL.
  const std::string port = std::to_string(feed.Server().Port());
  const Case cases[] = {
      {"primary answers 404", [&] { feed.Serve("/cn.json", Response{.status = 404}); },
       "https://localhost:" + port + "/cn.json", {0, 1}},
      {"primary down, host in upper case", [&] { feed.Stop(); }, "https://LOCALHOST:" + port + "/cn.json", {0, 1}},
  };
  for (const Case& c : cases) {
    // Breaks the primary for this case: a 404 on the one path, or a stopped server.
    c.breakPrimary();
    // Both origins must be trusted for the mirror to be tried; build is read by start() below.
    build.TrustedResourceOrigins = {"https://localhost:" + port + "/", mirror.Origin()};
    coordinator = start();
    Resource r = onMirror;
    r.URL = c.url;
    const size_t before = transport->URLs().size();
    ASSERT_TRUE(coordinator->Apply(Background(), envelope(r))) << c.what;
    expectInForce(*coordinator, r, 1, c.what);
    const std::vector<std::string> all = transport->URLs();
    // Only the URLs requested since this case began; e.g. with 5 recorded before, entries 5 and
    // up.
    const std::vector<std::string> tried(all.begin() + static_cast<ptrdiff_t>(before), all.end());
    // The upper-case host in the second case must still be requested in lower case, and only once
    // before the mirror.
    EXPECT_EQ(tried, (std::vector<std::string>{"https://localhost:" + port + "/cn.json",
                                               mirror.Server().URL("/cn.json")}))
        << c.what << ": the primary once, in its canonical form, then the mirror";
    coordinator->Stop();
    // Removing the file drops the saved ledger, so the next case can apply the same id and version
    // again.
    fs::remove(path());
  }
}

TEST_F(ResourceCoordinatorTest, BodyOverItsDeclaredSizeIsCutOffAndRefused) {
  coordinator = start();
  const Resource v1 = publish("cn", 1, 1);
  ASSERT_TRUE(coordinator->Apply(Background(), envelope(v1)));

  Resource big = publish("cn2", 2, 2);
  // 8 MiB where the descriptor promises the small body.
  feed.Serve("/cn2-2-2.json", Response{.body = std::string(8 << 20, ' ')});
  Status st = coordinator->Apply(Background(), envelope(big, 2));
  ASSERT_FALSE(st);
  // An oversized body yields CONTROL_UNAVAILABLE, not POLICY_INVALID, and the saved v1 body stays
  // as it was.
  EXPECT_EQ(CodeOf(st.error()), "CONTROL_UNAVAILABLE");
  expectInForce(*coordinator, v1, 1, "after the oversized body");
  EXPECT_EQ(coordinator->Status(), "新规则未验证，保留有效规则或内置规则");
  EXPECT_EQ(cached()->Body, RulesBody(TestRules(40, 20, 1)));
}

TEST_F(ResourceCoordinatorTest, FailedSaveLeavesTheOldFileUsable) {
  coordinator = start();
  const Resource v1 = publish("cn", 1, 1);
  const std::string env1 = envelope(v1);
  ASSERT_TRUE(coordinator->Apply(Background(), env1));
  const std::optional<std::string> before = fixtures::ReadFile(path());
  ASSERT_TRUE(before);

  int version = 2;
  // Each fault is tried on a new version, 2 then 3 then 4, with the seed equal to the version so
  // each body differs.
  for (FaultyFileSystem::Fault fault : {FaultyFileSystem::kShortWrite, FaultyFileSystem::kFsync,
                                        FaultyFileSystem::kRename}) {
    const Resource next = publish("cn-" + std::to_string(version), version, version);
    files->fault = fault;
    Status st = coordinator->Apply(Background(), envelope(next, version));
    // The fault is cleared right after the apply, so the restart below can read the file normally.
    files->fault = FaultyFileSystem::kNone;
    ++version;
    ASSERT_FALSE(st) << fault;
    EXPECT_EQ(CodeOf(st.error()), "STORAGE_FAILED") << fault;
    // Stored before it is in force: the failed save changed nothing.
    expectInForce(*coordinator, v1, 1, "after a failed save");
    // The file must be byte for byte what the last good save wrote.
    EXPECT_EQ(fixtures::ReadFile(path()), before) << fault;

    // And a restart finds the old file whole.
    auto restarted = start();
    ASSERT_TRUE(restarted->Restore()) << fault;
    expectInForce(*restarted, v1, 1, "restored after a failed save");
  }
}

TEST_F(ResourceCoordinatorTest, LedgerOfFullSize) {
  // A known id takes a higher version only for the same content.
  const Resource known = publish("id-7", 2, 1);
  std::vector<ResourceIdentity> ledger;
  // kResourceLedgerMax entries with version 1; entry 7 carries the digest of the resource
  // published as "id-7", the rest digests of their index strings.
  for (size_t i = 0; i < kResourceLedgerMax; ++i) {
    ledger.push_back({"id-" + std::to_string(i), i == 7 ? known.SHA256 : *sha256Hex(std::to_string(i)), 1});
  }
  ASSERT_TRUE(newStore()->Save({envelope(std::nullopt), std::nullopt, ledger}));
  coordinator = start();
  ASSERT_TRUE(coordinator->Restore());

  // A new id cannot enter a full ledger, so the apply is refused.
  Status st = coordinator->Apply(Background(), envelope(publish("new-id", 2, 3), 2));
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "POLICY_INVALID");

  ASSERT_TRUE(coordinator->Apply(Background(), envelope(known, 3)));
  std::vector<ResourceIdentity> want = ledger;
  // A known id with its own content at a higher version replaces its entry, which moves to the
  // end: id-7 leaves position 7 and is appended with version 2.
  want.erase(want.begin() + 7);
  want.push_back({"id-7", known.SHA256, 2});
  EXPECT_EQ(cached()->Identities, want);
}

TEST_F(ResourceCoordinatorTest, RestoreRefusesABrokenFile) {
  const Resource r = publish("cn", 2, 1);
  const std::string env = envelope(r);
  const std::string body = RulesBody(TestRules(40, 20, 1));
  struct Case {
    const char* what;
    std::function<void()> write;
    std::string_view code;
  } cases[] = {
      {"not JSON", [&] { ASSERT_TRUE(AtomicWrite(path(), "{")); }, "STORAGE_FAILED"},
      {"envelope of another key",
       [&] {
         // A freshly generated signer under the same key name "key-1", so the envelope is well
         // formed but its signature does not match the feed's key.
         const testing::Signer other = testing::Signer::Generate();
         const std::string forged = other.Envelope("key-1", kPolicyDomain, *EncodeJSON(feed.PolicyFor(build, r, now())));
         ASSERT_TRUE(newStore()->Save({forged, body, {}}));
       },
       "POLICY_INVALID"},
      {"a ledger id twice",
       [&] {
         // The same id twice in a ledger must make the whole file refused.
         ASSERT_TRUE(newStore()->Save({env, body, {{"x", r.SHA256, 1}, {"x", r.SHA256, 1}}}));
       },
       "POLICY_INVALID"},
      {"ledger knows the id with another digest",
       [&] { ASSERT_TRUE(newStore()->Save({env, body, {{"cn", *sha256Hex("other"), 2}}})); }, "POLICY_INVALID"},
      {"body altered", [&] { ASSERT_TRUE(newStore()->Save({env, body + " ", {}})); }, "POLICY_INVALID"},
  };
  // Each case writes its file first, then starts a fresh coordinator; all of them end on the
  // baseline with the unverified status, and only unreadable JSON gives STORAGE_FAILED.
  for (const Case& c : cases) {
    c.write();
    coordinator = start();
    Status st = coordinator->Restore();
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(CodeOf(st.error()), c.code) << c.what;
    EXPECT_EQ(coordinator->Status(), "新规则未验证，保留有效规则或内置规则") << c.what;
    expectInForce(*coordinator, std::nullopt, 0, c.what);
  }
}

// Compiling a resource's patterns is bounded and done once: when it is
// applied. Connecting and restarting use the verdict kept with it.
TEST_F(ResourceCoordinatorTest, PatternsAreCheckedOnceWhenApplied) {
  coordinator = start();
  const Rules rules = TestRules(1000, 10, 9101);
  size_t patterns = 0;
  // Counts the domains written as "regexp:" patterns, so the apply is known to have patterns to
  // compile.
  for (const RuleSection& section : rules.Sections) {
    patterns += std::ranges::count_if(section.Domains, [](const std::string& d) { return d.starts_with("regexp:"); });
  }
  ASSERT_GT(patterns, 0u);
  const Resource r = feed.Publish("/checked.json", "cn-checked", 5, RulesBody(rules), now() + 24 * kHour);
  // RuleRegexpCompilations is a running count; tests compare it before and after a step.
  uint64_t before = RuleRegexpCompilations();
  ASSERT_TRUE(coordinator->Apply(Background(), envelope(r)));
  EXPECT_GT(RuleRegexpCompilations(), before);
  std::optional<ResourceCache> file = cached();
  ASSERT_TRUE(file);
  // The file keeps a mark derived from the digest, which a later start can trust in place of
  // compiling again.
  EXPECT_EQ(file->Checked, RulesCheckedMark(r.SHA256));

  // What a connect does with the rules in force: no pattern compiled again.
  before = RuleRegexpCompilations();
  // Validate on the rules in force must not compile anything again.
  EXPECT_TRUE(coordinator->Rules()->Validate());
  EXPECT_EQ(RuleRegexpCompilations(), before);

  // A start-up on a file that carries the verdict compiles nothing; one from
  // before verdicts were kept checks the patterns then, once.
  struct Case {
    const char* what;
    int seed;
    bool verdict;
    bool compiles;
  } cases[] = {{"with the verdict", 9102, true, false}, {"without a verdict", 9103, false, true}};
  for (const Case& c : cases) {
    const std::string body = RulesBody(TestRules(1000, 10, c.seed));
    const Resource res = feed.Publish("/c" + std::to_string(c.seed) + ".json", "cn-" + std::to_string(c.seed), 6,
                                      body, now() + 24 * kHour);
    // A record written directly, as a start-up would find it; Checked is set only for the case
    // with a verdict.
    ResourceCache record{envelope(res), body, {{res.ID, res.SHA256, res.Version}}};
    if (c.verdict) record.Checked = RulesCheckedMark(res.SHA256);
    ASSERT_TRUE(newStore()->Save(record)) << c.what;
    coordinator->Stop();
    coordinator = start();
    before = RuleRegexpCompilations();
    ASSERT_TRUE(coordinator->Restore()) << c.what;
    // Compilation happens on Restore only when the file carries no verdict.
    EXPECT_EQ(RuleRegexpCompilations() > before, c.compiles) << c.what;
    EXPECT_EQ(coordinator->Fingerprint(), res.SHA256) << c.what;
    before = RuleRegexpCompilations();
    EXPECT_TRUE(coordinator->Rules()->Validate()) << c.what;
    EXPECT_EQ(RuleRegexpCompilations(), before) << c.what;
  }
}

// A verdict kept by an earlier version's check is no verdict of this one: the
// body is checked again at start, and a set this check refuses leaves the
// baseline in force, as any refused resource does. The file stays readable.
TEST_F(ResourceCoordinatorTest, AnEarlierChecksVerdictIsCheckedAgain) {
  // Patterns each too large to share an automaton and past ASCII (RE2 alone
  // matches them), one more than may be matched on their own together.
  const auto large = [](int seed, size_t i) {
    // The {1,63} and {2,3} repetitions make each pattern's program large, and the number pair
    // keeps every pattern distinct.
    return "regexp:^([a-z0-9-]{1,63}\\.){2,3}up" + std::to_string(seed) + "x" + std::to_string(i) +
           "\\.(com|net|caf\\x{e9})$";
  };
  // substr(7) drops the seven characters of "regexp:", leaving the pattern itself.
  const std::optional<size_t> size = RuleRegexpProgramSize(large(0, 0).substr(7));
  ASSERT_TRUE(size);
  // Each pattern alone is over the shared-program limit, so none may share an automaton.
  ASSERT_GT(*size, kRulesRegexpSharedProgram);
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> mark;
    bool refused;
  } cases[] = {
      {"a bare digest, as older files keep", [](const std::string& sha) { return sha; }, true},
      {"another check's mark", [](const std::string& sha) { return "check-1:" + sha; }, true},
      {"this check's mark", [](const std::string& sha) { return RulesCheckedMark(sha); }, false},
  };
  // The seed grows per case and also serves as version, path and id suffix, so no two cases
  // collide.
  int seed = 9300;
  for (const Case& c : cases) {
    ++seed;
    Rules rules = TestRules(40, 20, seed);
    // floor(kRulesRegexpAloneProgram / size) + 1 patterns, e.g. a limit of 1000 and a size of 300
    // give i from 0 to 3, four patterns totalling 1200, one more than fits.
    for (size_t i = 0; i <= kRulesRegexpAloneProgram / *size; ++i) rules.Sections.front().Domains.push_back(large(seed, i));
    const std::string body = RulesBody(rules);
    const Resource res = feed.Publish("/up" + std::to_string(seed) + ".json", "cn-up" + std::to_string(seed), seed, body,
                                      now() + 24 * kHour);
    ResourceCache record{envelope(res), body, {{res.ID, res.SHA256, res.Version}}};
    // The mark decides whether this check's verdict is taken; only RulesCheckedMark's own form is,
    // a bare digest or another prefix is not.
    record.Checked = c.mark(res.SHA256);
    ASSERT_TRUE(newStore()->Save(record)) << c.what;
    if (coordinator) coordinator->Stop();
    coordinator = start();
    Status st = coordinator->Restore();
    if (!c.refused) {
      // The verdict of this very check is taken as kept.
      EXPECT_TRUE(st) << c.what;
      EXPECT_EQ(coordinator->Fingerprint(), res.SHA256) << c.what;
      continue;
    }
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT") << c.what;
    // The error text names the cost as the reason.
    EXPECT_NE(st.error().Text().find("too costly to match"), std::string::npos) << st.error().Text();
    EXPECT_EQ(coordinator->Status(), "新规则未验证，保留有效规则或内置规则") << c.what;
    expectInForce(*coordinator, std::nullopt, 0, c.what);
  }
}

// A stored resource refused at a restart (checked again after an upgrade,
// or damaged) leaves the baseline in force, never the ledger empty: an older
// resource must not come back with the next policy, and the next file keeps
// what was seen.
TEST_F(ResourceCoordinatorTest, ARefusedStoredResourceKeepsItsLedger) {
  const Resource seen = publish("cn-9", 9, 1);
  const Resource stored = publish("cn-10", 10, 2);
  // cn-9 and cn-10 are both recorded as seen; the stored body below belongs to neither.
  const std::vector<ResourceIdentity> ledger{{"cn-9", seen.SHA256, 9}, {"cn-10", stored.SHA256, 10}};
  // The body no longer matches its digest.
  ASSERT_TRUE(newStore()->Save({envelope(stored), RulesBody(TestRules(40, 20, 7)), ledger}));
  coordinator = start();
  Status st = coordinator->Restore();
  ASSERT_FALSE(st);
  expectInForce(*coordinator, std::nullopt, 0, "refused at restore");

  // Version 8 is below both ledger entries, so the refused restore must still have loaded the
  // ledger.
  st = coordinator->Apply(Background(), envelope(publish("cn-old", 8, 3), 2));
  ASSERT_FALSE(st) << "an older version after a refused restore";
  EXPECT_EQ(CodeOf(st.error()), "POLICY_INVALID");
  expectInForce(*coordinator, std::nullopt, 0, "rollback refused");

  const Resource newer = publish("cn-11", 11, 4);
  ASSERT_TRUE(coordinator->Apply(Background(), envelope(newer, 3)));
  expectInForce(*coordinator, newer, 4, "a newer one applies");
  ASSERT_TRUE(cached());
  std::vector<ResourceIdentity> want = ledger;
  // The new identity is appended after the two kept from the refused file.
  want.push_back({"cn-11", newer.SHA256, 11});
  EXPECT_EQ(cached()->Identities, want);
}

// A signed resource within the entry limits whose patterns would take the
// better part of a minute to compile is refused within the apply's bound.
TEST_F(ResourceCoordinatorTest, CostlyPatternsAreRefusedWithinTheApplyBound) {
  Rules rules;
  rules.SchemaVersion = 2;
  // Four sections of 50,000 distinct patterns each, 200,000 in all, with a body over 10 MiB.
  for (int s = 0; s < 4; ++s) {
    RuleSection section;
    section.Target = "proxy";
    for (int i = 0; i < 50000; ++i) {
      section.Domains.push_back("regexp:^[a-z0-9]{1,20}\\.s" + std::to_string(s * 50000 + i) +
                                "[a-z]{1,20}\\.example{1,5}\\.com$");
    }
    rules.Sections.push_back(std::move(section));
  }
  const std::string body = RulesBody(rules);
  ASSERT_GT(body.size(), 10u << 20);
  coordinator = start();
  const Resource r = feed.Publish("/costly.json", "cn-costly", 7, body, now() + 24 * kHour);
  // Real time is measured here, since the compile cost being bounded is real, not clock-driven.
  const auto started = std::chrono::steady_clock::now();
  Status st = coordinator->Apply(Background(), envelope(r));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
  // The refusal must come before kResourceApplyLimit elapses.
  EXPECT_LT(took, kResourceApplyLimit);
  EXPECT_EQ(coordinator->Status(), "新规则未验证，保留有效规则或内置规则");
  expectInForce(*coordinator, std::nullopt, 0, "refused");
}

// A resource as large as allowed, full of patterns that compile to nothing
// but take long to read, is refused well within the apply's bound; a policy
// check that brings it again compiles nothing.
TEST_F(ResourceCoordinatorTest, RefusedPatternsAreRefusedQuicklyAndOnlyOnce) {
  Rules rules;
  rules.SchemaVersion = 2;
  RuleSection section{"proxy", {}, {}};
  for (int i = 0; i < 55000; ++i) {
    std::string p = "regexp:(?i)0" + std::to_string(i);
    while (p.size() + 6 <= 7 + 512) p += "\\pL{0}";
    section.Domains.push_back(std::move(p));
  }
  rules.Sections.push_back(std::move(section));
  const std::string body = RulesBody(rules);
  // 55,000 such patterns make a body over 30 MiB, yet within kResourceMaxBytes.
  ASSERT_GT(body.size(), 30u << 20);
  ASSERT_LE(body.size(), kResourceMaxBytes);
  coordinator = start();
  const Resource r = feed.Publish("/folded.json", "cn-folded", 8, body, now() + 24 * kHour);

  uint64_t before = RuleRegexpCompilations();
  const auto started = std::chrono::steady_clock::now();
  Status st = coordinator->Apply(Background(), envelope(r));
  ASSERT_FALSE(st);
  // Refused by the work budget after a few patterns, not by the apply's time
  // limit (CANCELLED) after thousands.
  EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
  EXPECT_GT(RuleRegexpCompilations(), before);
  // Between 1 and 49 compilations in all, so only a few patterns were tried before refusal.
  EXPECT_LT(RuleRegexpCompilations() - before, 50u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kResourceApplyLimit);
  expectInForce(*coordinator, std::nullopt, 0, "refused");

  before = RuleRegexpCompilations();
  // The same resource under a newer policy is refused with no compilation at all, so the earlier
  // refusal is remembered.
  st = coordinator->Apply(Background(), envelope(r, 2));
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
  EXPECT_EQ(RuleRegexpCompilations(), before);
  EXPECT_EQ(coordinator->Status(), "新规则未验证，保留有效规则或内置规则");
}

TEST_F(ResourceCoordinatorTest, StopDuringADownload) {
  coordinator = start();
  auto applying = stalledApply(publish("cn", 2, 1));
  // While the download is stalled the status shows the updating text and the previous rules stay
  // in force.
  EXPECT_EQ(coordinator->Status(), "规则正在更新，继续使用当前规则");
  coordinator->Stop();
  // Stop returns once the apply's work has: its download is over.
  EXPECT_EQ(transport->finished, 1);
  Status st = applying.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "CANCELLED");
  EXPECT_EQ(coordinator->Status(), "使用内置大陆分流规则");
  expectInForce(*coordinator, std::nullopt, 0, "stopped");
  // A stopped apply saves nothing, so no file exists yet.
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(changes, 1) << "only the start of the apply";
}

TEST_F(ResourceCoordinatorTest, OneApplyIsBoundedToTwelveSeconds) {
  // A mirror that would answer: the time limit, not a lack of sources, ends the apply.
  testing::RuleFeed mirror(ca);
  ASSERT_TRUE(mirror.Start());
  const Resource r = publish("cn", 2, 1);
  // The mirror serves the same path, so it could answer if it were ever tried.
  mirror.Publish("/cn-2-1.json", "cn", 2, RulesBody(TestRules(40, 20, 1)), now() + 24 * kHour);
  build.TrustedResourceOrigins.push_back(mirror.Origin());
  coordinator = start();
  auto applying = stalledApply(r);
  // Advancing the fake clock by 12 s is what ends the apply; the stalled download would otherwise
  // wait its 60 s.
  clock.Advance(12s);
  Status st = applying.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "CANCELLED");
  EXPECT_EQ(coordinator->Status(), "新规则未验证，保留有效规则或内置规则");
  // One URL means the mirror was never tried once the time was up.
  EXPECT_EQ(transport->URLs().size(), 1u) << "no mirror once the time is up";
  EXPECT_TRUE(mirror.Requests("/cn-2-1.json").empty());
}

TEST_F(ResourceCoordinatorTest, NewerApplyOvertakesARunningOne) {
  coordinator = start();
  auto first = stalledApply(publish("cn", 2, 1));
  const Resource fast = publish("cn-3", 3, 2);
  // The newer apply completes while the first is still stalled, and the first is cancelled.
  ASSERT_TRUE(coordinator->Apply(Background(), envelope(fast, 2)));
  Status st = first.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "CANCELLED");
  EXPECT_EQ(coordinator->Status(), "规则已验证 v3");
  expectInForce(*coordinator, fast, 2, "the second apply");
  // Three changes: the start of each apply and the end of the second; the cancelled one announces
  // no end.
  EXPECT_EQ(changes, 3) << "both starts and the second's end";
}

TEST_F(ResourceCoordinatorTest, ConcurrentApplyStopAndReaders) {
  coordinator = start();
  std::vector<Resource> published;
  // Six resources where id suffix, version and seed are all v, so a winner's version also gives
  // its seed.
  for (int v = 1; v <= 6; ++v) published.push_back(publish("cn-" + std::to_string(v), v, v));
  std::atomic<bool> done{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        std::shared_ptr<const Rules> rules = coordinator->Rules();
        const std::string fp = coordinator->Fingerprint();
        const std::string status = coordinator->Status();
        EXPECT_FALSE(rules->Sections.empty());
        // A fingerprint is 64 hex digits whether it names a resource or the baseline.
        EXPECT_EQ(fp.size(), 64u);
        EXPECT_FALSE(status.empty());
      }
    });
  }
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&, w] {
        // Writer w applies indices w, w+3, ..., so each resource is applied once, with policy
        // version i + 1.
        for (size_t i = static_cast<size_t>(w); i < published.size(); i += 3) {
          Status st = coordinator->Apply(Background(), envelope(published[i], static_cast<int64_t>(i) + 1));
          if (!st) {
            const std::string code = CodeOf(st.error());
            EXPECT_TRUE(code == "CANCELLED" || code == "POLICY_INVALID") << code;
          }
        }
      });
    }
    writers.emplace_back([&] {
      // Stop races the applies; the writers accept CANCELLED or POLICY_INVALID as outcomes.
      for (int i = 0; i < 3; ++i) coordinator->Stop();
    });
  }
  done = true;
  // Clearing the vector joins the readers after done has told them to stop.
  readers.clear();
  // Whatever won, the state is whole: the rules in force are the ones the
  // fingerprint names, and the file restores to the same.
  const std::string fp = coordinator->Fingerprint();
  // The fingerprint names either one of the published resources or, if none matches, the baseline.
  const auto won = std::ranges::find(published, fp, &Resource::SHA256);
  if (won != published.end()) {
    expectInForce(*coordinator, *won, static_cast<int>(won->Version), "final");
    auto restarted = start();
    ASSERT_TRUE(restarted->Restore());
    EXPECT_EQ(restarted->Fingerprint(), fp);
  } else {
    expectInForce(*coordinator, std::nullopt, 0, "final");
  }
}

}  // namespace
}  // namespace kestrune
