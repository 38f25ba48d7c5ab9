/*
 * Drives ClientController's Start and Stop against the in-memory stores, driver and panel of
 * LifecycleWorld. Bench adds a policy signer, a signed update host and a temporary directory, and
 * each test fills the stores, calls Make, runs Start or Stop, then checks the controller through
 * LifecyclePeer and the counters the fakes keep. Controller time moves only when a test advances
 * the fake clock, while every wait in a test is bounded in real time, so a hang fails the test
 * instead of stalling it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/controller/lifecycle_fakes_test.h"
#include "core/foundation/storage.h"
#include "core/service/release.h"
#include "testing/signer.h"
#include "testing/test_ca.h"
#include "testing/update_host.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::Signer;

// Built once per process and shared by every Bench's update host.
const testing::TestCA& SharedCA() {
  static const testing::TestCA ca;
  return ca;
}

// Empty when the key is missing or its value is not a string; flagOf does the same for booleans.
std::optional<std::string> textOf(const GeneralObject& o, std::string_view key) {
  const GeneralValue* v = o.Find(key);
  const std::string* s = v ? v->If<std::string>() : nullptr;
  return s ? std::optional<std::string>(*s) : std::nullopt;
}
std::optional<bool> flagOf(const GeneralObject& o, std::string_view key) {
  const GeneralValue* v = o.Find(key);
  const bool* b = v ? v->If<bool>() : nullptr;
  return b ? std::optional<bool>(*b) : std::nullopt;
}

// One controller over fakes, a policy signer, a release signer and a temporary directory.
struct Bench {
  // Runs after every member is built, so host.Configure edits world.build before any controller is
  // made; mkdtemp fills in the XXXXXX in place, and a failure is recorded without ending the test.
  Bench() {
    host.Configure(world.build);
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-lifecycle-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  // Stops the controller before removing the directory, since the telemetry queue file lives
  // there.
  ~Bench() {
    if (world.controller) (void)world.controller->Stop(Background());
    world.controller.reset();
    std::filesystem::remove_all(dir);
  }

  int64_t now() const { return world.fake.WallMs(); }
  // Signs under key-1 in the policy domain and verifies with the build's keys to get the hash; if
  // either step fails the test is marked failed and the hash is left empty.
  PolicyRecord signedPolicy(const Policy& p) {
    Result<std::string> payload = EncodeJSON(p);
    EXPECT_TRUE(payload);
    const std::string env = signer.Envelope("key-1", kPolicyDomain, payload.value_or(""));
    Result<VerifiedEnvelope> v = VerifyEnvelope(env, world.build.PolicyKeys, kPolicyDomain);
    EXPECT_TRUE(v);
    return PolicyRecord{.Envelope = env, .Watermark = {.Version = p.PolicyVersion, .Hash = v ? v->Hash : ""}};
  }
  // A release record as the update check stores it.
  PolicyRecord releaseRecord(const ReleaseIndex& index) {
    // Verified at the index's own issue time, so a record can still be built for an index that is
    // no longer valid now.
    const std::string env = host.SignedIndex(index);
    Result<VerifiedRelease> v = VerifyRelease(env, world.build, std::nullopt, *signedTime(index.IssuedAt));
    EXPECT_TRUE(v);
    return PolicyRecord{.Envelope = env, .Watermark = v ? v->Watermark : Watermark{}};
  }
  // Telemetry that keeps its queue on disk and uploads nowhere.
  void withTelemetry() {
    BuildConfig local = world.build;
    local.UpdateFeedURLs.clear();
    world.telemetry = NewTelemetry(dir + "/telemetry.json", nullptr, local, [] { return TelemetryInfo{}; },
                                   world.fake);
    ASSERT_FALSE(world.telemetry->Enabled());
  }
  // Whether the queue on disk holds the start-up event.
  bool telemetryWritten() const {
    // Reads at most 1 MiB, which is more than the queue reaches in these tests.
    Result<std::string> text = readBounded(dir + "/telemetry.json", 1 << 20);
    return text && text->find("\"start\"") != std::string::npos;
  }
  // Keeps only codes from the "lifecycle" stage, which excludes Start's own "startup" attempt
  // record.
  std::vector<ErrorCode> lifecycleCodes() {
    std::vector<ErrorCode> out;
    for (const DiagnosticsEvent& e : world.Peer().Events()) {
      if (e.Stage == "lifecycle") out.push_back(e.Code);
    }
    return out;
  }

  // Declared before world, which is built from this signer's public key.
  Signer signer = Signer::Generate();
  testing::UpdateHost host{SharedCA(), testing::UpdateHost::Package(1000)};
  LifecycleWorld world{lifecycleBuild(signer.PublicKeyPEM())};
  std::string dir;
};

class ControllerLifecycle : public ::testing::Test, protected Bench {};

// The panel's account fetch fails, so the first sync cannot overwrite what Start restored from
// disk.
TEST_F(ControllerLifecycle, StartRestoresWhatIsOnDisk) {
  withTelemetry();
  Preferences prefs;
  prefs.Mode = "global";
  prefs.CloseBehavior = "quit";
  prefs.Theme = "dark";
  world.prefs->Put(prefs);
  world.policies->Put(signedPolicy(basePolicy(now(), 4)));
  const PolicyRecord release = releaseRecord(host.Index(3, now()));
  world.releases->Put(release);
  Persisted stored = world.StoredSession(validAccount(now() + 30 * kDayMs));
  stored.Restrictions = {ErrorCode(kQuotaExhausted)};
  stored.TimeUpper = now() + kHourMs;  // an earlier run saw a later time
  world.secure->Put(stored);
  world.panel->SetAccountError(std::string(kControlUnavailable));
  world.Make();
  LifecyclePeer peer = world.Peer();

  ASSERT_TRUE(world.controller->Start(Background()));
  EXPECT_EQ(world.driver->initializes.Get(), 1);
  // Start's disconnect calls Cleanup once even when nothing was connected.
  EXPECT_EQ(world.driver->cleanups.Get(), 1) << "a connection left by an earlier run is cleared";
  EXPECT_EQ(world.download->prunes.Get(), 1);
  EXPECT_EQ(peer.Prefs(), prefs);
  std::optional<Policy> active = peer.Policies().Active();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->PolicyVersion, 4);
  EXPECT_EQ(peer.ReleaseWatermark(), std::optional<Watermark>(release.Watermark));
  const SessionState s = peer.State();
  ASSERT_TRUE(s.session);
  EXPECT_EQ(*s.session, stored.Session);
  EXPECT_EQ(s.account, stored.Account);
  EXPECT_TRUE(s.restrictions.at(std::string(kQuotaExhausted)));
  EXPECT_GE(peer.ConservativeNow(), now() + kHourMs) << "the clock's bound was not restored";
  // Signed in: the first synchronisation ran before Start returned.
  EXPECT_GE(world.panel->accounts.Get(), 1);

  const std::vector<DiagnosticsEvent> events = peer.Events();
  ASSERT_FALSE(events.empty());
  bool attempt = false;
  for (const DiagnosticsEvent& e : events) attempt = attempt || (e.Stage == "startup" && e.Code == "STARTUP_ATTEMPT");
  EXPECT_TRUE(attempt);
  bool start = false;
  for (const GeneralObject& e : world.telemetry->Recent(50)) {
    if (textOf(e, "type").value_or("") != "start") continue;
    start = true;
    EXPECT_EQ(flagOf(e, "helper"), std::optional<bool>(true));
    EXPECT_EQ(textOf(e, "storage"), std::optional<std::string>("encrypted"));
    EXPECT_EQ(flagOf(e, "loggedIn"), std::optional<bool>(true));
  }
  EXPECT_TRUE(start);

  // The schedule is armed and the tick loop runs on the controller's clock.
  const LifecyclePeer::Due due = peer.DueTimes();
  EXPECT_GT(due.full, peer.Mono());
  // The fake clock has not moved since Start, so the persist step falls due exactly one minute
  // (60000 ms) after Start armed the schedule.
  EXPECT_EQ(due.persist, peer.Mono() + 60000);
  // The loop's worker may not have armed its ticker yet: step until it ticks.
  const int before = world.driver->authorizedCount.Get();
  // Up to 100 one-second steps, each followed by a 50 ms real wait for a tick to reach the driver.
  for (int i = 0; i < 100 && !world.driver->authorizedCount.AwaitAtLeast(before + 1, 50ms); ++i) {
    world.fake.Advance(1s);
  }
  EXPECT_GT(world.driver->authorizedCount.Get(), before);
}

// Each case breaks one step in a fresh Bench and expects Start to still succeed, with exactly that
// step's code reported once.
TEST_F(ControllerLifecycle, StepFailuresAreReportedAndStartGoesOn) {
  struct Case {
    std::string name;
    std::function<void(Bench&)> arrange;
    ErrorCode want;
  };
  const std::vector<Case> cases = {
      {"helper status", [](Bench& t) { t.world.driver->initializeError = true; },
       ErrorCode(kComponentsUnavailable)},
      {"download prune", [](Bench& t) { t.world.download->pruneError = true; },
       ErrorCode(kUpdateDownloadFailed)},
      {"preferences load", [](Bench& t) { t.world.prefs->loadError = true; },
       ErrorCode(kStorageFailed)},
      {"policy load", [](Bench& t) { t.world.policies->loadError = true; }, ErrorCode(kPolicyInvalid)},
      {"policy of another product",
       [](Bench& t) {
         Policy p = basePolicy(t.now());
         p.ProductID = "kestrune-other";
         t.world.policies->Put(t.signedPolicy(p));
       },
       ErrorCode(kPolicyInvalid)},
      {"release load", [](Bench& t) { t.world.releases->loadError = true; },
       ErrorCode(kUpdateVerifyFailed)},
      {"release watermark mismatch",
       [](Bench& t) {
         PolicyRecord r = t.releaseRecord(t.host.Index(3, t.now()));
         r.Watermark.Version = 2;
         t.world.releases->Put(r);
       },
       ErrorCode(kUpdateVerifyFailed)},
      {"release hash mismatch",
       [](Bench& t) {
         PolicyRecord r = t.releaseRecord(t.host.Index(3, t.now()));
         r.Watermark.Hash = std::string(64, '0');
         t.world.releases->Put(r);
       },
       ErrorCode(kUpdateVerifyFailed)},
      {"release signed by another key",
       [](Bench& t) {
         PolicyRecord r = t.releaseRecord(t.host.Index(3, t.now()));
         // Changed after signing; the controller built by Make copies the build, so it checks the
         // release against the new key and rejects it.
         t.world.build.UpdateKeys = {{"key-1", Signer::Generate().PublicKeyPEM()}};
         t.world.releases->Put(r);
       },
       ErrorCode(kUpdateVerifyFailed)},
      {"session store locked", [](Bench& t) { t.world.secure->loadError = std::string(kStorageLocked); },
       ErrorCode(kStorageLocked)},
      {"leftover connection", [](Bench& t) { t.world.driver->failCleanups = 1; },
       ErrorCode(kNetworkRecoveryRequired)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench t;
    c.arrange(t);
    t.world.Make();
    LifecyclePeer peer = t.world.Peer();
    ASSERT_TRUE(t.world.controller->Start(Background()));
    EXPECT_EQ(t.lifecycleCodes(), std::vector<ErrorCode>{c.want});
    EXPECT_EQ(peer.Failure(), c.want);
    // Start went on to the end: the schedule is armed.
    EXPECT_GT(peer.DueTimes().prune, 0);
    if (c.want == kUpdateVerifyFailed) {
      EXPECT_FALSE(peer.ReleaseWatermark());
    }
  }
}

TEST_F(ControllerLifecycle, ExpiredReleaseIndexStillYieldsItsWatermark) {
  // Issued 30 days before now, so the index has expired by now even though it verified when
  // issued.
  ReleaseIndex index = host.Index(5, now() - 30 * kDayMs);  // expired 29 days ago
  const PolicyRecord r = releaseRecord(index);
  ASSERT_FALSE(VerifyRelease(r.Envelope, world.build, std::nullopt, now())) << "the fixture has not expired";
  world.releases->Put(r);
  world.Make();
  ASSERT_TRUE(world.controller->Start(Background()));
  EXPECT_EQ(world.Peer().ReleaseWatermark(), std::optional<Watermark>(r.Watermark));
  EXPECT_TRUE(lifecycleCodes().empty());
}

// The stored record is kept only when product and environment match the build; otherwise Start
// goes on as if signed out and reports nothing.
TEST_F(ControllerLifecycle, SessionOfAnotherBuildIsIgnoredSilently) {
  struct Case {
    std::string name;
    std::function<void(Persisted&)> edit;
  };
  const std::vector<Case> cases = {
      {"another product", [](Persisted& p) { p.ProductID = "kestrune-other"; }},
      {"another environment", [](Persisted& p) { p.Environment = "production"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench t;
    Persisted p = t.world.StoredSession(validAccount(t.now() + 30 * kDayMs));
    c.edit(p);
    t.world.secure->Put(p);
    t.world.Make();
    ASSERT_TRUE(t.world.controller->Start(Background()));
    const SessionState s = t.world.Peer().State();
    EXPECT_FALSE(s.session);
    EXPECT_FALSE(s.account);
    EXPECT_TRUE(t.lifecycleCodes().empty());
    EXPECT_FALSE(t.world.controller->View().LoggedIn);
    EXPECT_EQ(t.world.panel->accounts.Get(), 0);
  }
}

// The expired account adds kAccountExpired during restore, and with that gate closed Start skips
// its auto-connect.
TEST_F(ControllerLifecycle, ExpiredStoredAccountClosesTheGate) {
  world.secure->Put(world.StoredSession(validAccount(now() - kDayMs)));
  world.panel->hang = false;
  world.panel->SetAccountError(std::string(kControlUnavailable));  // no sync clears it
  Preferences prefs;
  prefs.Mode = "rule";
  prefs.CloseBehavior = "tray";
  prefs.Theme = "system";
  prefs.AutoConnect = true;
  world.prefs->Put(prefs);
  world.Make();
  ASSERT_TRUE(world.controller->Start(Background()));
  const SessionState s = world.Peer().State();
  ASSERT_TRUE(s.restrictions.contains(std::string(kAccountExpired)));
  EXPECT_TRUE(s.restrictions.at(std::string(kAccountExpired)));
  // Auto-connect with the gate closed: no attempt, and no error from that step.
  EXPECT_EQ(world.driver->prepares.Get(), 0);
  for (const ErrorCode& code : lifecycleCodes()) EXPECT_NE(code, kComponentsUnavailable);
}

// The started flag turns a second Start away before any store is read; a Stop before any Start
// sets closing, which turns Start away just the same.
TEST_F(ControllerLifecycle, SecondStartAndStartAfterStopTouchNothing) {
  world.Make();
  ASSERT_TRUE(world.controller->Start(Background()));
  const int loads = world.secure->loads.Get() + world.prefs->loads.Get() + world.policies->loads.Get();
  Status again = world.controller->Start(Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), kCancelled);
  EXPECT_EQ(world.secure->loads.Get() + world.prefs->loads.Get() + world.policies->loads.Get(), loads);
  EXPECT_EQ(world.driver->initializes.Get(), 1);

  // A separate world with its own stores and driver, so its counters start from zero.
  LifecycleWorld fresh{world.build};
  fresh.Make();
  ASSERT_TRUE(fresh.controller->Stop(Background()));
  Status late = fresh.controller->Start(Background());
  ASSERT_FALSE(late);
  EXPECT_EQ(CodeOf(late.error()), kCancelled);
  EXPECT_EQ(fresh.secure->loads.Get() + fresh.prefs->loads.Get() + fresh.policies->loads.Get() +
                fresh.releases->loads.Get(),
            0);
  EXPECT_EQ(fresh.driver->initializes.Get(), 0);
  EXPECT_EQ(fresh.download->prunes.Get(), 0);
}

// The first policy check blocks for an hour, while Start waits three seconds on the controller's
// clock for it.
TEST_F(ControllerLifecycle, PolicyFeedThatDoesNotAnswerHoldsStartThreeSeconds) {
  world.Make();
  LifecyclePeer peer = world.Peer();
  // Shared with the check, which outlives this body until the controller stops.
  auto entered = std::make_shared<Counter>();
  Context release = NewContext(Background());
  peer.SetFirstPolicyCheck([entered, release] {
    entered->Add();
    (void)Sleep(release, SystemClock(), 1h);
  });
  std::promise<MonoTime> returned;
  std::future<MonoTime> at = returned.get_future();
  std::jthread starter([&] {
    EXPECT_TRUE(world.controller->Start(Background()));
    returned.set_value(world.fake.Mono());
  });
  ASSERT_TRUE(entered->AwaitAtLeast(1));
  const MonoTime began = world.fake.Mono();
  // Move the fake clock in small steps up to the three seconds, then hold it
  // there: a Start that holds longer cannot return, however slow the machine.
  while (at.wait_for(20ms) != std::future_status::ready && world.fake.Mono() - began < 3s) world.fake.Advance(250ms);
  EXPECT_EQ(at.wait_for(10s), std::future_status::ready) << "Start held past its three seconds";
  // Let such a Start go, so that the test ends.
  while (at.wait_for(20ms) != std::future_status::ready && world.fake.Mono() - began < 10s) world.fake.Advance(250ms);
  if (at.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "Start never went on";
    release.Cancel();
  }
  const auto waited = at.get() - began;
  EXPECT_GE(waited, 3s);
  // Start should return within two 250 ms steps after the three seconds.
  EXPECT_LT(waited, 3s + 500ms);
  release.Cancel();
}

// Initialize hangs, so Start blocks inside the driver; a command must still be answered, which
// shows Start does not hold the controller's lock while it waits there.
TEST_F(ControllerLifecycle, CommandsAnswerWhileStartWaitsForTheHelper) {
  world.driver->hangInitialize = true;
  world.Make();
  std::promise<Status> started;
  std::future<Status> result = started.get_future();
  std::jthread starter([&] { started.set_value(world.controller->Start(Background())); });
  ASSERT_TRUE(world.driver->initializes.AwaitAtLeast(1));

  auto answered = std::async(std::launch::async, [&] { return world.controller->Command(Background(), R"({"type":"state"})"); });
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready) << "the command waited for start-up";
  EXPECT_TRUE(answered.get().OK);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);

  // Stop ends the start that hangs; it reports that it was cut short.
  ASSERT_TRUE(world.controller->Stop(Background()));
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  Status st = result.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), kCancelled);
  EXPECT_EQ(world.prefs->loads.Get(), 0) << "steps after the cut ran";
}

// After Start, one Stop must close the state, cancel running probes, end the tick loop,
// disconnect, pause downloads, save the session and write telemetry to disk.
TEST_F(ControllerLifecycle, StopTakesEverythingDownInOrder) {
  withTelemetry();
  world.secure->Put(world.StoredSession(validAccount(now() + 30 * kDayMs)));
  world.Make();
  LifecyclePeer peer = world.Peer();
  ASSERT_TRUE(world.controller->Start(Background()));
  bool probesCancelled = false;
  peer.SetProbeCancel([&] { probesCancelled = true; });
  const uint64_t login = peer.LoginGeneration();
  const int saves = world.secure->saves.Get();
  const int cleanups = world.driver->cleanups.Get();

  ASSERT_TRUE(world.controller->Stop(Background()));
  EXPECT_TRUE(peer.Closing());
  EXPECT_EQ(peer.LoginGeneration(), login + 1);
  EXPECT_TRUE(probesCancelled);
  EXPECT_TRUE(peer.TickLoopEnded());
  EXPECT_EQ(world.driver->cleanups.Get(), cleanups + 1);
  EXPECT_EQ(world.download->pauses.Get(), 1);
  EXPECT_EQ(world.secure->saves.Get(), saves + 1);
  EXPECT_TRUE(telemetryWritten());
  // Closing: only the listed commands are taken, and the tick does nothing.
  EXPECT_FALSE(world.controller->Command(Background(), R"({"type":"sync"})").OK);
  const LifecyclePeer::Due due = peer.DueTimes();
  peer.Tick();
  EXPECT_EQ(peer.DueTimes().persist, due.persist);
}

// One failed Cleanup makes the first Stop return at its disconnect; the second Stop runs every
// step again and finishes the rest.
TEST_F(ControllerLifecycle, StopThatFailedIsFinishedByTheNextStop) {
  withTelemetry();
  world.secure->Put(world.StoredSession(validAccount(now() + 30 * kDayMs)));
  world.Make();
  ASSERT_TRUE(world.controller->Start(Background()));
  const int saves = world.secure->saves.Get();
  ASSERT_FALSE(telemetryWritten());

  // The helper cannot clean up once: nothing after the disconnect runs.
  world.driver->failCleanups = 1;
  Status first = world.controller->Stop(Background());
  ASSERT_FALSE(first);
  EXPECT_EQ(CodeOf(first.error()), kNetworkRecoveryRequired);
  EXPECT_EQ(world.download->pauses.Get(), 0);
  EXPECT_EQ(world.secure->saves.Get(), saves);
  EXPECT_FALSE(telemetryWritten());

  ASSERT_TRUE(world.controller->Stop(Background()));
  EXPECT_EQ(world.download->pauses.Get(), 1);
  EXPECT_EQ(world.secure->saves.Get(), saves + 1);
  EXPECT_TRUE(telemetryWritten());
  ASSERT_TRUE(world.secure->Record());
  EXPECT_EQ(world.secure->Record()->Session, validSession());
}

// Stops run one after another under stopMu, and each runs every step, so three Stops pause
// downloads three times while state commands go on beside them.
TEST_F(ControllerLifecycle, ConcurrentStopsBothFinish) {
  world.secure->Put(world.StoredSession(validAccount(now() + 30 * kDayMs)));
  world.Make();
  ASSERT_TRUE(world.controller->Start(Background()));
  std::vector<std::jthread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (world.controller->Stop(Background())) ++ok;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) (void)world.controller->Command(Background(), R"({"type":"state"})");
  });
  // Clearing the vector joins every thread before the counts are read.
  threads.clear();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(world.download->pauses.Get(), 3);
  EXPECT_TRUE(world.Peer().TickLoopEnded());
}

}  // namespace
}  // namespace kestrune
