/*
 * Tests the controller's checks peer against a rig of local signed feeds, fake stores and a
 * controllable clock. The tests cover policy checks, update-index checks and opening the download
 * page. Each test builds a Rig and may change its build settings before Make(). It then publishes
 * signed bodies or scripts faults on the feeds, drives the peer directly, and compares the
 * controller's View with what the stores hold. The concurrent tests use std::async, store holds
 * and clock advances to fix the order in which the threads meet.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/checks_rig.h"
#include "core/foundation/json.h"
#include "testing/signer.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using checks::Rig;
using testing::EnvelopeFault;
using testing::FeedFault;

// Milliseconds in one day, used with rig.now() to back-date validity: rig.now() - 5 * kDay is five
// days in the past, which the expired cases rely on.
constexpr int64_t kDay = 86400000;

// Encodes a record as JSON text so it can be signed by hand; a failed encode marks the test failed
// through EXPECT_TRUE and yields an empty string so the test carries on.
std::string payload(const auto& record) {
  Result<std::string> text = EncodeJSON(record);
  EXPECT_TRUE(text);
  return text.value_or("");
}

// The View's Policy text expected once a version is accepted: the verified prefix followed by the
// decimal version, so 2 gives the prefix plus "2".
std::string policyText(int64_t version) { return std::string(kPolicyVerifiedPrefix) + std::to_string(version); }

// ------------------------------------------------------------------ policy

TEST(ChecksPolicy, NewerPolicyIsStoredBeforeItShows) {
  Rig rig;
  rig.Make();
  std::string shownDuringSave;
  // The hook runs while the store is writing and captures what the view showed at that moment; it
  // must still be the built-in policy, which proves the write comes before the display.
  rig.policyStore->duringSave = [&] { shownDuringSave = rig.controller->View().Policy; };
  const std::string v2 = rig.Policy(2);
  rig.policyFeed.Publish(v2);
  rig.peer().CheckPolicy();
  EXPECT_EQ(shownDuringSave, kPolicyBuiltIn);
  EXPECT_EQ(rig.controller->View().Policy, policyText(2));
  ASSERT_TRUE(rig.policyStore->File());
  EXPECT_EQ(rig.policyStore->File()->Envelope, v2);
  EXPECT_EQ(rig.policyStore->File()->Watermark.Version, 2);

  // A policy that cannot be stored never comes into force.
  rig.policyStore->refuse = true;
  rig.policyFeed.Publish(rig.Policy(3));
  rig.peer().CheckPolicy();
  EXPECT_EQ(rig.controller->View().Policy, policyText(2));
  EXPECT_EQ(rig.policyStore->File()->Envelope, v2);
  // A refused save keeps v2 in view and on disk and does not surface as an error in the view.
  EXPECT_FALSE(rig.controller->View().Error);
}

TEST(ChecksPolicy, RefusedPoliciesLeaveTheOldOneInForce) {
  Rig rig;
  rig.Make();
  const std::string v3 = rig.Policy(3);
  rig.policyFeed.Publish(v3);
  rig.peer().CheckPolicy();
  ASSERT_EQ(rig.controller->View().Policy, policyText(3));

  // An unsigned version 4 body, newer than the accepted 3, so in the signing cases below only the
  // signing fault can be the reason for refusal.
  const std::string newer = payload(rig.rules.PolicyFor(rig.build, std::nullopt, rig.now(), 4));
  struct Case {
    const char* what;
    std::string body;
    std::vector<FeedFault> faults;
  };
  // Each case is older than v3, signed with another key, a bad signature or the release domain,
  // expired five days ago, or fetched through a scripted feed failure; every one must leave v3 in
  // force.
  const std::vector<Case> cases = {
      {"rollback", rig.Policy(2), {}},
      {"wrong key", testing::Signer::Generate().Envelope("key-1", kPolicyDomain, newer), {}},
      {"bad signature", testing::PolicyTestSigner().Envelope("key-1", kPolicyDomain, newer, EnvelopeFault::kBadSignature), {}},
      {"release domain", testing::PolicyTestSigner().Envelope("key-1", kReleaseDomain, newer), {}},
      {"expired", rig.rules.Sign(rig.rules.PolicyFor(rig.build, std::nullopt, rig.now() - 5 * kDay, 4)), {}},
      {"server error", rig.Policy(4), {FeedFault::kServerError}},
      {"not found", rig.Policy(4), {FeedFault::kNotFound}},
  };
  for (const Case& c : cases) {
    rig.policyFeed.Publish(c.body);
    // Faults are scripted per case; cases whose fault lies in the body pass an empty list.
    rig.policyFeed.Script(c.faults);
    const size_t before = rig.policyFeed.Requests();
    rig.peer().CheckPolicy();
    // Exactly one request per case: the single configured URL is asked once, whatever went wrong.
    EXPECT_EQ(rig.policyFeed.Requests(), before + 1) << c.what;
    const AppView v = rig.controller->View();
    EXPECT_EQ(v.Policy, policyText(3)) << c.what;
    EXPECT_FALSE(v.Error) << c.what;
    ASSERT_TRUE(rig.policyStore->File()) << c.what;
    EXPECT_EQ(rig.policyStore->File()->Envelope, v3) << c.what;
  }
}

// A rig whose policy feeds are its own (serving v2) and a second one (v5).
struct TwoPolicyFeeds {
  Rig rig;
  // The second feed is built on the same rig ca as the rig's own feed and serves its own path.
  testing::SignedFeed second{rig.ca, "/second.json"};
  TwoPolicyFeeds() {
    EXPECT_TRUE(second.Start());
    // The URL list is set before Make(), which builds the controller from rig.build; the rig's own
    // feed is first.
    rig.build.PolicyURLs = {rig.policyFeed.URL(), second.URL()};
    rig.Make();
    rig.policyFeed.Publish(rig.Policy(2));
    second.Publish(rig.Policy(5));
  }
};

TEST(ChecksPolicy, SecondFeedAfterAFailureWithinTheLimit) {
  TwoPolicyFeeds feeds;
  Rig& rig = feeds.rig;
  testing::SignedFeed& second = feeds.second;
  // The first feed fails once with a server error, so the check goes on to the second URL and
  // takes its v5.
  rig.policyFeed.Script({FeedFault::kServerError});
  rig.peer().CheckPolicy();
  EXPECT_EQ(rig.controller->View().Policy, policyText(5));
  EXPECT_EQ(rig.policyFeed.Requests(), 1u);
  EXPECT_EQ(second.Requests(), 1u);

  // The first URL answers: later ones are not asked.
  rig.policyFeed.Publish(rig.Policy(6));
  rig.peer().CheckPolicy();
  EXPECT_EQ(rig.controller->View().Policy, policyText(6));
  EXPECT_EQ(second.Requests(), 1u);
}

TEST(ChecksPolicyConcurrent, SlowFeedEndsWithTheLimitAndChecksDoNotOverlap) {
  TwoPolicyFeeds feeds;
  Rig& rig = feeds.rig;
  testing::SignedFeed& second = feeds.second;
  // kSlow holds back the first feed's answer; the check's time limit runs on rig.clock, which the
  // test advances below.
  rig.policyFeed.Script({FeedFault::kSlow});
  auto running = std::async(std::launch::async, [&] { rig.peer().CheckPolicy(); });
  // Waits until the background check has reached the first feed, so the next call surely overlaps
  // it.
  ASSERT_TRUE(rig.policyFeed.Server().AwaitRequests(1, 20s));
  // A second check while one runs returns at once and asks no feed.
  rig.peer().CheckPolicy();
  EXPECT_EQ(rig.policyFeed.Requests(), 1u);
  // Advancing the fake clock by six seconds ends the running check through its time limit rather
  // than through a feed answer.
  rig.clock.Advance(6s);
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  running.get();
  EXPECT_EQ(second.Requests(), 0u) << "the limit is shared by every URL";
  // A check that ran out of time changes nothing: the built-in policy is still shown.
  EXPECT_EQ(rig.controller->View().Policy, kPolicyBuiltIn);

  // The flag was cleared: the next check runs.
  rig.peer().CheckPolicy();
  EXPECT_EQ(rig.controller->View().Policy, policyText(2));
}

TEST(ChecksPolicy, AcceptedPolicyAppliesItsRuleResource) {
  Rig rig;
  rig.Make();
  // Publishes a rules resource for "cn", version 3, valid for one more day; the v2 policy below
  // names it.
  const Resource r = rig.rules.Publish("/cn-3.json", "cn", 3, testing::RulesBody(testing::TestRules(40, 20, 7)),
                                       rig.now() + kDay);
  const std::string baselineFingerprint = rig.coordinator->Fingerprint();
  const std::string rulesBefore = rig.controller->View().Rules;
  rig.policyFeed.Publish(rig.Policy(2, r));
  rig.peer().CheckPolicy();
  // The resource is applied after CheckPolicy returns, so the test waits on view updates until the
  // coordinator's fingerprint equals the resource's SHA256.
  ASSERT_TRUE(rig.AwaitView([&](const AppView&) { return rig.coordinator->Fingerprint() == r.SHA256; }));
  // Guards against the wait passing trivially because the baseline rules already matched.
  EXPECT_NE(baselineFingerprint, r.SHA256);
  EXPECT_EQ(*rig.coordinator->Rules(), testing::TestRules(40, 20, 7));
  EXPECT_TRUE(rig.AwaitView([&](const AppView& v) { return v.Rules != rulesBefore; }));
  // The accepted policy caused exactly one fetch of the resource.
  EXPECT_EQ(rig.rules.Requests("/cn-3.json").size(), 1u);
}

TEST(ChecksPolicy, NoFeedRepublishesTheView) {
  Rig rig;
  // Cleared before Make(), so the controller is built with no policy feed at all.
  rig.build.PolicyURLs.clear();
  rig.Make();
  std::atomic<int> views{0};
  std::promise<void> seen;
  // The promise is set only on the first view; a std::promise can be set once, and later views
  // would otherwise throw.
  auto remove = rig.controller->Subscribe([&](const AppView&) {
    if (views++ == 0) seen.set_value();
  });
  rig.peer().CheckPolicy();
  // Even with no feed to ask, the check publishes a view.
  EXPECT_EQ(seen.get_future().wait_for(20s), std::future_status::ready);
  // Unsubscribes before the captured locals go out of scope.
  remove();
  EXPECT_EQ(rig.controller->View().Policy, kPolicyBuiltIn);
}

// ------------------------------------------------------------------ updates

TEST(ChecksUpdate, OfferIsStoredAndShown) {
  Rig rig;
  rig.Make();
  const std::string index = rig.Index(7);
  rig.releaseFeed.Publish(index);
  ASSERT_TRUE(rig.peer().CheckUpdate(Background()));
  // Held is the peer's in-memory release: status text, offered artifact, envelope and watermark,
  // compared below with the stored file and the view.
  const ChecksPeer::Release held = rig.peer().Held();
  EXPECT_EQ(held.status, "发现新版本 1.5.0，下载由你决定");
  ASSERT_TRUE(held.artifact);
  EXPECT_EQ(*held.artifact, rig.host.PackageArtifact());
  EXPECT_EQ(held.envelope, index);
  ASSERT_TRUE(held.watermark);
  EXPECT_EQ(held.watermark->Version, 7);
  ASSERT_TRUE(rig.releaseStore->File());
  EXPECT_EQ(rig.releaseStore->File()->Envelope, index);
  EXPECT_EQ(rig.releaseStore->File()->Watermark, *held.watermark);
  const AppView v = rig.controller->View();
  EXPECT_EQ(v.Update, held.status);
  EXPECT_FALSE(v.ManualUpdate) << "an unsigned update is still the user's download on this platform";
  EXPECT_EQ(v.Download.Status, "available");
  EXPECT_EQ(v.Download.Version.value_or(""), "1.5.0");

  // The same index again is written again.
  const int saves = rig.releaseStore->saves;
  ASSERT_TRUE(rig.peer().CheckUpdate(Background()));
  EXPECT_EQ(rig.releaseStore->saves, saves + 1);
}

// Publishes index 7 with its one artifact edited.
std::function<void(Rig&)> publishEdited(std::function<void(Artifact&)> edit) {
  return [edit](Rig& rig) {
    ReleaseIndex index = rig.host.Index(7, rig.now());
    edit(index.Artifacts[0]);
    rig.releaseFeed.Publish(rig.host.SignedIndex(index));
  };
}

TEST(ChecksUpdate, StatusTexts) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> arrange;
    bool ok;
    std::string status;
  };
  // Each case gets a fresh rig, and arrange runs before Make() so build changes such as clearing
  // UpdateFeedURLs take effect; ok true means the check succeeds even with nothing to offer, while
  // false cases must fail with UPDATE_VERIFY_FAILED.
  const std::vector<Case> cases = {
      {"nothing for this machine", publishEdited([](Artifact& a) { a.Version = "0.0.9"; }), true,
       "当前没有兼容的新版本"},
      {"system too old", publishEdited([](Artifact& a) { a.MinimumOS = "99"; }), true, "当前没有兼容的新版本"},
      {"unsigned on linux", publishEdited([](Artifact& a) { a.SignatureIdentity = "unsigned"; }), true,
       "发现新版本 1.5.0，下载由你决定"},
      {"no feed", [](Rig& rig) { rig.build.UpdateFeedURLs.clear(); }, true, "更新发布源尚未配置"},
      {"wrong signature",
       [](Rig& rig) {
         rig.releaseFeed.Publish(rig.host.IndexSigner().Envelope(
             "key-1", kReleaseDomain, payload(rig.host.Index(7, rig.now())), EnvelopeFault::kBadSignature));
       },
       false, "无法验证更新，请稍后重试"},
      {"policy key",
       [](Rig& rig) {
         rig.releaseFeed.Publish(
             testing::PolicyTestSigner().Envelope("key-1", kReleaseDomain, payload(rig.host.Index(7, rig.now()))));
       },
       false, "无法验证更新，请稍后重试"},
      {"expired", [](Rig& rig) { rig.releaseFeed.Publish(rig.host.SignedIndex(rig.host.Index(7, rig.now() - 5 * kDay))); },
       false, "无法验证更新，请稍后重试"},
      {"server error",
       [](Rig& rig) {
         rig.releaseFeed.Publish(rig.Index(7));
         rig.releaseFeed.Script({FeedFault::kServerError});
       },
       false, "无法验证更新，请稍后重试"},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.arrange(rig);
    rig.Make();
    Status st = rig.peer().CheckUpdate(Background());
    EXPECT_EQ(st.has_value(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(CodeOf(st.error()), "UPDATE_VERIFY_FAILED") << c.what;
    }
    EXPECT_EQ(rig.controller->View().Update, c.status) << c.what;
    EXPECT_FALSE(rig.controller->View().Error) << c.what << ": checks never set the error themselves";
    // On success with a feed, the download manager was given a selection; it holds a value only
    // when the status announces a found version, and is empty when nothing compatible was found.
    if (c.ok && !rig.build.UpdateFeedURLs.empty()) {
      ASSERT_FALSE(rig.download->selected.empty()) << c.what;
      EXPECT_EQ(rig.download->selected.back().has_value(), c.status.starts_with("发现")) << c.what;
    }
    if (!c.ok) {
      // A check that fails verification writes no release file.
      EXPECT_FALSE(rig.releaseStore->File()) << c.what;
    }
  }
}

TEST(ChecksUpdate, RollbackIsRefusedAndTheFileKept) {
  Rig rig;
  rig.Make();
  const std::string seven = rig.Index(7);
  rig.releaseFeed.Publish(seven);
  ASSERT_TRUE(rig.peer().CheckUpdate(Background()));
  // Version 6 is below the held 7, so it is a rollback.
  rig.releaseFeed.Publish(rig.Index(6));
  Status st = rig.peer().CheckUpdate(Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "UPDATE_VERIFY_FAILED");
  EXPECT_EQ(rig.controller->View().Update, "无法验证更新，请稍后重试");
  // Both the file and memory keep version 7.
  EXPECT_EQ(rig.releaseStore->File()->Envelope, seven);
  EXPECT_EQ(rig.peer().Held().watermark->Version, 7);
}

TEST(ChecksUpdate, SecondFeedAfterAFailure) {
  Rig rig;
  testing::SignedFeed second(rig.ca, "/second.json");
  ASSERT_TRUE(second.Start());
  rig.build.UpdateFeedURLs = {rig.releaseFeed.URL(), second.URL()};
  rig.Make();
  rig.releaseFeed.Publish(rig.Index(7));
  // The first feed fails once; the second serves version 8, which must be the one held.
  rig.releaseFeed.Script({FeedFault::kServerError});
  second.Publish(rig.Index(8));
  ASSERT_TRUE(rig.peer().CheckUpdate(Background()));
  EXPECT_EQ(rig.peer().Held().watermark->Version, 8);
  EXPECT_EQ(second.Requests(), 1u);
}

TEST(ChecksUpdate, RefusedSelectionEndsTheCheckAndKeepsMemoryWithTheFile) {
  Rig rig;
  rig.Make();
  rig.releaseFeed.Publish(rig.Index(7));
  ASSERT_TRUE(rig.peer().CheckUpdate(Background()));
  // The download manager refuses the next selection, so the verified index 8 cannot be offered.
  rig.download->refuse = true;
  const std::string eight = rig.Index(8);
  rig.releaseFeed.Publish(eight);
  Status st = rig.peer().CheckUpdate(Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "STORAGE_FAILED") << "the manager's own error";
  const ChecksPeer::Release held = rig.peer().Held();
  EXPECT_EQ(held.status, "更新已验证，但本机无法准备下载，请稍后重试") << "the index was verified";
  EXPECT_EQ(rig.controller->View().Update, held.status);
  ASSERT_TRUE(rig.releaseStore->File());
  EXPECT_EQ(rig.releaseStore->File()->Envelope, eight);
  ASSERT_TRUE(held.watermark);
  EXPECT_EQ(*held.watermark, rig.releaseStore->File()->Watermark);
  EXPECT_EQ(held.envelope, eight);
  EXPECT_FALSE(held.artifact) << "nothing the manager refused is offered";

  // Once the manager takes it, the same index is offered.
  rig.download->refuse = false;
  ASSERT_TRUE(rig.peer().CheckUpdate(Background()));
  EXPECT_EQ(rig.peer().Held().status, "发现新版本 1.5.0，下载由你决定");
}

TEST(ChecksUpdateConcurrent, JoinersWaitForTheRunningCheck) {
  Rig rig;
  rig.Make();
  rig.releaseFeed.Publish(rig.Index(7));
  // hold makes the store block inside its save until Release(), pinning the first check mid-run.
  rig.releaseStore->hold = true;
  auto first = std::async(std::launch::async, [&] { return rig.peer().CheckUpdate(Background()); });
  // Waits until the first check is inside its save, so the calls below surely overlap it.
  ASSERT_TRUE(rig.releaseStore->AwaitSaves(1));
  EXPECT_EQ(rig.controller->View().Update, "正在检查更新");
  auto joiner = std::async(std::launch::async, [&] { return rig.peer().CheckUpdate(Background()); });
  // A context cancelled before the call fails at once with CANCELLED instead of joining the
  // running check.
  Context gone = NewContext(Background());
  gone.Cancel();
  Status cancelled = rig.peer().CheckUpdate(gone);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(CodeOf(cancelled.error()), "CANCELLED");
  // After 300ms the joiner is still blocked on the first check.
  EXPECT_EQ(joiner.wait_for(300ms), std::future_status::timeout) << "the joiner must wait for the first";
  rig.releaseStore->Release();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(joiner.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(joiner.get());
  // One fetch and one save in total: the joiner shares the first check's work.
  EXPECT_EQ(rig.releaseFeed.Requests(), 1u) << "the joiner fetched nothing";
  EXPECT_EQ(rig.releaseStore->saves, 1);
}

TEST(ChecksUpdateConcurrent, InstallsCheckRunsItsOwnAfterJoining) {
  Rig rig;
  rig.Make();
  rig.releaseFeed.Publish(rig.Index(7));
  rig.releaseStore->hold = true;
  auto first = std::async(std::launch::async, [&] { return rig.peer().CheckUpdate(Background()); });
  ASSERT_TRUE(rig.releaseStore->AwaitSaves(1));
  // The true argument marks an install's check: it waits for the running check and then runs a
  // fetch of its own, which gives two feed requests.
  auto install = std::async(std::launch::async, [&] { return rig.peer().CheckUpdate(Background(), true); });
  EXPECT_EQ(install.wait_for(300ms), std::future_status::timeout);
  rig.releaseStore->Release();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(install.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(install.get());
  // Whatever the joined check left in memory, the install saw a fresh one of its own.
  EXPECT_EQ(rig.releaseFeed.Requests(), 2u);
  EXPECT_TRUE(rig.peer().Held().watermark);
}

TEST(ChecksUpdateConcurrent, JoinerReportsSuccessWhateverTheFirstFound) {
  Rig rig;
  rig.Make();
  rig.releaseFeed.Publish(rig.Index(7));
  rig.releaseStore->hold = true;
  // refuse makes the held save fail, so the first check ends in failure.
  rig.releaseStore->refuse = true;
  auto first = std::async(std::launch::async, [&] { return rig.peer().CheckUpdate(Background()); });
  ASSERT_TRUE(rig.releaseStore->AwaitSaves(1));
  auto joiner = std::async(std::launch::async, [&] { return rig.peer().CheckUpdate(Background()); });
  EXPECT_EQ(joiner.wait_for(300ms), std::future_status::timeout);
  rig.releaseStore->Release();
  Status st = first.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "UPDATE_VERIFY_FAILED") << "an index that cannot be stored is not verified";
  // The joiner reports success although the check it joined failed.
  EXPECT_TRUE(joiner.get());
}

// ------------------------------------------------------------------ download page

TEST(ChecksDownloadPage, SchemeAndHostOfTheFirstUpdateOrigin) {
  struct Case {
    const char* what;
    std::vector<std::string> updateOrigins;
    std::vector<std::string> webOrigins;
    // An empty code means the page must open.
    std::string code;  // empty: opened
    std::string page;
  };
  // The page is the first update origin's scheme, host and port with the path dropped, and it
  // opens only if it is listed in TrustedWebOrigins; later update origins are ignored, and no
  // origin or an ftp origin gives CONFIGURATION_REQUIRED.
  const std::vector<Case> cases = {
      {"path dropped", {"https://dl.kestrune.net:8443/stable/latest"}, {"https://dl.kestrune.net:8443/"}, "",
       "https://dl.kestrune.net:8443/"},
      {"first origin only", {"https://a.kestrune.net/", "https://b.kestrune.net/"}, {"https://b.kestrune.net/"},
       "INVALID_INPUT", ""},
      {"no update origin", {}, {"https://a.kestrune.net/"}, "CONFIGURATION_REQUIRED", ""},
      {"unparsable origin", {"ftp://a.kestrune.net/"}, {"https://a.kestrune.net/"}, "CONFIGURATION_REQUIRED", ""},
      {"untrusted page", {"https://a.kestrune.net/"}, {"https://kestrune.net/"}, "INVALID_INPUT", ""},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.build.TrustedUpdateOrigins = c.updateOrigins;
    rig.build.TrustedWebOrigins = c.webOrigins;
    rig.Make();
    Status st = rig.peer().OpenDownloadPage();
    if (c.code.empty()) {
      ASSERT_TRUE(st) << c.what << ": " << st.error().Text();
      ASSERT_EQ(rig.Opened().size(), 1u) << c.what;
      EXPECT_EQ(rig.Opened()[0].first, c.page) << c.what;
      // The opened pair's second member is empty for the download page.
      EXPECT_EQ(rig.Opened()[0].second, "") << c.what;
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(CodeOf(st.error()), c.code) << c.what;
      EXPECT_TRUE(rig.Opened().empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace kestrune
