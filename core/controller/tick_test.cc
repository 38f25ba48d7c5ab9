/*
 * Drives the controller's periodic tick by hand against fake panel, driver, storage and clocks,
 * checking which jobs each tick starts and when each job falls due again. TickBench owns a
 * LifecycleWorld built with its own signer's public key, so the policies it signs are accepted.
 * Tests call Make, set state through LifecyclePeer, call Schedule to arm the due times, then Tick,
 * and read the due times and the fakes back. Due times are on the monotonic clock, so a test
 * forces a job by moving its due time to Mono(), not by moving the wall time. Work that a tick
 * starts on other threads is awaited with AwaitAtLeast, settleSync or AwaitReminderIdle before its
 * effects are checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/controller/gate.h"
#include "core/controller/lifecycle_fakes_test.h"
#include "core/foundation/storage.h"
#include "testing/file_faults.h"
#include "testing/signer.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::Signer;

// A controller that is not started: each test arms the schedule and ticks by hand.
struct TickBench {
  // The fake panel answers account requests with an account that lasts 30 days past the bench's
  // start, so syncs that ticks start succeed without a restriction.
  TickBench() { world.panel->SetAccount(validAccount(now() + 30 * kDayMs)); }
  // Stop is called only when Make built a controller, and its result is ignored; the controller is
  // then released before the bench's members are destroyed.
  ~TickBench() {
    if (world.controller) (void)world.controller->Stop(Background());
    world.controller.reset();
  }

  // Wall time of the fake clock in ms; every expiry and usable-until the bench builds is relative
  // to it.
  int64_t now() const { return world.fake.WallMs(); }
  // A failed encode marks the test failed and signs an empty payload instead of stopping, so the
  // caller goes on.
  std::string sign(const Policy& p) {
    Result<std::string> payload = EncodeJSON(p);
    EXPECT_TRUE(payload);
    return signer.Envelope("key-1", kPolicyDomain, payload.value_or(""));
  }
  // On failure ASSERT_TRUE returns only from this helper, not from the calling test; the message
  // carries the store's error text.
  void accept(const Policy& p) {
    Result<bool> r = world.Peer().Policies().Accept(sign(p));
    ASSERT_TRUE(r) << r.error().Text();
  }
  // A committed snapshot of the panel's two nodes, usable for the given time.
  Snapshot snapshot(int64_t usableForMs) {
    // Both share links are parsed as one subscription body, so the snapshot holds the panel's two
    // nodes.
    Result<ParsedNodes> parsed =
        memoryParse()(Background(), std::string(kShareLinkA) + std::string(kShareLinkB), SubscriptionDescriptor{});
    EXPECT_TRUE(parsed);
    Result<Snapshot> s = CreateSnapshot(world.build, validSession(), validAccount(now() + 30 * kDayMs),
                                        parsed.value_or(ParsedNodes{}), now(), kMaxSnapshotAgeSec, 1);
    EXPECT_TRUE(s);
    Snapshot out = s.value_or(Snapshot{});
    // Overwritten after creation so each test chooses how long the snapshot stays usable, whatever
    // CreateSnapshot computed; for example, signedIn(30000) leaves 30 s.
    out.UsableUntil = now() + usableForMs;
    return out;
  }
  // Signed in with an open gate.
  void signedIn(int64_t usableForMs = 6 * kHourMs) {
    LifecyclePeer peer = world.Peer();
    peer.SetState(validSession(), validAccount(now() + 30 * kDayMs), snapshot(usableForMs));
    peer.TrustClock();
  }
  // Waits for the synchronisation a tick started: a later account-only
  // request joins it, or runs behind it.
  void settleSync() { (void)world.Peer().Syncer().Request(Background(), false); }

  // Declared before world so it is built first: world's initializer reads its public key, and
  // members are initialised in declaration order.
  Signer signer = Signer::Generate();
  LifecycleWorld world{lifecycleBuild(signer.PublicKeyPEM())};
};

// Fixture for tests that use the bench's own world; the table tests below build a fresh TickBench
// per case instead, so no state crosses cases.
class ControllerTick : public ::testing::Test, protected TickBench {};

TEST_F(ControllerTick, ScheduleFromPolicyOrDefaults) {
  struct Case {
    std::string name;
    bool withPolicy;
    int64_t full, account, policy, update;  // seconds; jittered ones within ±10 %
  };
  // With a policy, the full and account periods become 3600 s and 600 s and update follows
  // CheckIntervalSec; the policy period stays 900 s in both cases.
  const std::vector<Case> cases = {
      {"built-in", false, 1800, 300, 900, 21600},
      {"policy", true, 3600, 600, 900, 7200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world per case that shares the bench's build, so the policy accepted in one case
    // cannot leak into another.
    LifecycleWorld w{world.build};
    w.Make();
    LifecyclePeer peer = w.Peer();
    if (c.withPolicy) {
      Policy p = basePolicy(w.fake.WallMs());
      p.Update.CheckIntervalSec = 7200;
      // sign uses the bench's signer, whose key is in world.build and so also in w.
      ASSERT_TRUE(peer.Policies().Accept(sign(p)));
    }
    peer.Schedule();
    const int64_t t = peer.Mono();
    const LifecyclePeer::Due d = peer.DueTimes();
    // Jitter bounds in ms: for the built-in account period of 300 s the due time must land in
    // [270000, 330000) after t.
    const auto within = [&](int64_t due, int64_t sec) {
      EXPECT_GE(due - t, sec * 900) << sec;
      EXPECT_LT(due - t, sec * 1100) << sec;
    };
    within(d.full, c.full);
    within(d.account, c.account);
    within(d.policy, c.policy);
    // Update, persist and prune have no jitter: exactly the period, 60 s and one hour.
    EXPECT_EQ(d.update - t, c.update * 1000);
    EXPECT_EQ(d.persist - t, 60000);
    EXPECT_EQ(d.prune - t, 3600000);
  }
}

TEST_F(ControllerTick, SystemTimeChangesNeitherStallNorHurryTheSchedule) {
  struct Case {
    std::string name;
    int64_t wallStepMs;              // the system time is set by this much
    std::chrono::seconds elapsed;    // real time that passes
    bool accountDue;
  };
  // The built-in account period is 300 s ±10 %, so at most 330 s; 331 s of real time always
  // reaches it and 100 s never does, whatever the wall clock did.
  const std::vector<Case> cases = {
      {"set back a day, the period passes", -kDayMs, 331s, true},
      {"set forward a day, no time passes", kDayMs, 0s, false},
      {"set back a day, half the period passes", -kDayMs, 100s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifecycleWorld w{world.build};
    w.panel->SetAccount(validAccount(w.fake.WallMs() + 30 * kDayMs));
    w.Make();
    LifecyclePeer peer = w.Peer();
    peer.SetState(validSession(), validAccount(w.fake.WallMs() + 30 * kDayMs), std::nullopt);
    peer.Schedule();
    const LifecyclePeer::Due before = peer.DueTimes();
    // The wall step comes first and the monotonic advance second; the test expects only the
    // advance to bring a due time closer.
    w.fake.SetWall(w.fake.WallMs() + c.wallStepMs);
    w.fake.Advance(c.elapsed);
    peer.Tick();
    const LifecyclePeer::Due after = peer.DueTimes();
    EXPECT_EQ(after.account != before.account, c.accountDue);
    EXPECT_EQ(after.full, before.full) << "the full period is far off in every case";
    // Prune is an hour away, and no case advances that far.
    EXPECT_EQ(after.prune, before.prune);
    if (c.accountDue) {
      // The account request runs off the test thread, so it is awaited rather than counted at
      // once.
      EXPECT_TRUE(w.panel->accounts.AwaitAtLeast(1));
    }
  }
}

TEST_F(ControllerTick, FullSyncWhenTheSnapshotNearsItsEnd) {
  struct Case {
    std::string name;
    int64_t usableForMs;
    bool accountReached, fullReached;
    bool wantFull, wantAccount;
  };
  // An account sync with 60 s or less of usable time left becomes a full one; with 61 s it stays
  // account-only, and a near end with nothing due starts nothing.
  const std::vector<Case> cases = {
      {"30 s left, account due", 30000, true, false, true, false},
      {"60 s left, account due", 60000, true, false, true, false},
      {"61 s left, account due", 61000, true, false, false, true},
      {"30 s left, nothing due", 30000, false, false, false, false},
      {"hours left, full due", 6 * kHourMs, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bench per case, so the fixture's own world stays unmade and each case starts with fresh
    // fakes.
    TickBench t;
    t.world.Make();
    LifecyclePeer peer = t.world.Peer();
    t.signedIn(c.usableForMs);
    peer.Schedule();
    LifecyclePeer::Due d = peer.DueTimes();
    const int64_t m = peer.Mono();
    // A job is forced due by setting its due time to the current monotonic time.
    if (c.accountReached) d.account = m;
    if (c.fullReached) d.full = m;
    peer.SetDue(d);
    peer.Tick();
    const LifecyclePeer::Due after = peer.DueTimes();
    // The full due time moves only when a full sync started.
    EXPECT_EQ(after.full != d.full, c.wantFull);
    // Any sync, full or account-only, reschedules the account period, so a full sync moves it too.
    EXPECT_EQ(after.account != d.account, c.wantFull || c.wantAccount);
    if (c.wantFull || c.wantAccount) {
      ASSERT_TRUE(t.world.panel->accounts.AwaitAtLeast(1));
      // Waits for the started sync to finish, so the node count below is final.
      t.settleSync();
      // Only a full sync fetches nodes; an account-only sync leaves the count at zero.
      EXPECT_EQ(t.world.panel->nodes.Get() > 0, c.wantFull);
    }
  }
}

TEST_F(ControllerTick, WithoutASessionOnlyChecksRun) {
  world.Make();
  LifecyclePeer peer = world.Peer();
  peer.Schedule();
  const int64_t m = peer.Mono();
  // Every job is due at once, and no session is set.
  peer.SetDue({m, m, m, m, m, m});
  peer.Tick();
  const LifecyclePeer::Due after = peer.DueTimes();
  // The sync jobs stay due and untouched because they need a session, while the local checks are
  // rescheduled.
  EXPECT_EQ(after.full, m);
  EXPECT_EQ(after.account, m);
  EXPECT_GT(after.policy, m);
  EXPECT_GT(after.update, m);
  EXPECT_GT(after.prune, m);
  EXPECT_EQ(world.download->prunes.Get(), 1);
  // The driver is told 0, the value the maintenance test expects when a window applies, and no
  // account request reaches the panel.
  EXPECT_EQ(world.driver->Authorized(), std::vector<int64_t>{0});
  EXPECT_EQ(world.panel->accounts.Get(), 0);
}

TEST_F(ControllerTick, FirstSyncThatFailedRetriesOnTheBackoff) {
  // Every account request fails with the unavailable code, so the first sync counts a failure and
  // starts the back-off.
  world.panel->SetAccountError(std::string(kControlUnavailable));
  world.Make();
  LifecyclePeer peer = world.Peer();
  peer.SetState(validSession(), std::nullopt, std::nullopt);
  // The sync is requested by hand, not by a tick, so the failure exists before Schedule arms the
  // periods.
  ASSERT_TRUE(peer.Syncer().Request(Background(), true));
  ASSERT_EQ(peer.Syncer().Failures(), 1);
  const int asked = world.panel->accounts.Get();  // once per endpoint
  ASSERT_GE(asked, 1);
  // Scheduling after the failure puts the full due time on the back-off of 30 s ±10 %, not on the
  // 30-minute period.
  peer.Schedule();
  const LifecyclePeer::Due before = peer.DueTimes();

  // Still inside the back-off (at least 27 s): nothing starts.
  world.fake.Advance(20s);
  peer.Tick();
  EXPECT_EQ(peer.DueTimes().full, before.full);

  // Past it (at most 33 s): a full synchronisation, long before the 30-minute period.
  world.fake.Advance(14s);
  peer.Tick();
  // 20 s + 14 s = 34 s, past the 33 s upper bound, so this tick starts the sync.
  EXPECT_NE(peer.DueTimes().full, before.full);
  // The retry reaches the panel again, on its own worker.
  EXPECT_TRUE(world.panel->accounts.AwaitAtLeast(asked + 1));
}

TEST_F(ControllerTick, MaintenanceWindows) {
  struct Case {
    std::string name;
    std::vector<std::string> platforms;
    int64_t startsIn, endsIn;  // ms from now
    bool applies;
  };
  // The window is half-open: its start counts as inside and its end as outside, and only a listed
  // platform, here "linux", is affected.
  const std::vector<Case> cases = {
      {"this platform, inside", {"linux"}, -kHourMs, kHourMs, true},
      {"other platforms", {"darwin", "win32"}, -kHourMs, kHourMs, false},
      {"this platform, at its end", {"linux"}, -kHourMs, 0, false},
      {"this platform, at its start", {"linux"}, 0, kHourMs, true},
      {"this platform, not begun", {"linux"}, 1000, kHourMs, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TickBench t;
    t.world.Make();
    LifecyclePeer peer = t.world.Peer();
    t.signedIn();
    Policy p = basePolicy(t.now());
    // Start and end are the helper's RFC3339Ms strings, offset from the fake wall time.
    p.Maintenance = Maintenance{.Reason = "upgrade", .StartsAt = testing::RFC3339Ms(t.now() + c.startsIn),
                                .EndsAt = testing::RFC3339Ms(t.now() + c.endsIn), .Platforms = c.platforms};
    t.accept(p);
    peer.SetLastPolicyVersion(1);  // not a policy change here
    // Connected to the first node, so a window that applies has a connection to take down.
    ASSERT_TRUE(peer.Connect(peer.State().snapshot->Nodes[0]));
    bool probesCancelled = false;
    // Records whether the tick cancels running probes, which only an applying window does.
    peer.SetProbeCancel([&] { probesCancelled = true; });
    peer.Schedule();
    // Cleanups are counted after connecting, so only the tick's own teardown is measured.
    const int cleanups = t.world.driver->cleanups.Get();
    EXPECT_EQ(t.world.controller->View().Connection, "Connected");

    peer.Tick();
    const std::vector<int64_t> sent = t.world.driver->Authorized();
    ASSERT_EQ(sent.size(), 1u);
    // Each tick sends one authorization: 0 under maintenance, otherwise the snapshot's
    // usable-until.
    EXPECT_EQ(sent[0], c.applies ? 0 : peer.State().snapshot->UsableUntil);
    EXPECT_EQ(probesCancelled, c.applies);
    // Maintenance turns off the wanted connection and cleans up once.
    EXPECT_EQ(peer.Network().DesiredConnected, !c.applies);
    EXPECT_EQ(t.world.driver->cleanups.Get(), cleanups + (c.applies ? 1 : 0));
  }
}

TEST_F(ControllerTick, NewPolicyAndTheConnectedNode) {
  struct Case {
    std::string name;
    bool disableConnected;
    bool stays;
  };
  const std::vector<Case> cases = {
      {"disabled for connection", true, false},
      {"another node disabled", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TickBench t;
    t.world.Make();
    LifecyclePeer peer = t.world.Peer();
    t.signedIn();
    const std::vector<ProxyNode> nodes = peer.State().snapshot->Nodes;
    ASSERT_EQ(nodes.size(), 2u);
    ASSERT_TRUE(peer.Connect(nodes[0]));
    // Marks the first node as the one actually in use, which the disable check compares against.
    peer.SetActualNode(nodes[0].ID);
    peer.Schedule();
    peer.Tick();  // no policy yet: nothing changes
    ASSERT_TRUE(peer.Network().DesiredConnected);

    // Version 2 is checked below as the version the tick takes up.
    Policy p = basePolicy(t.now(), 2);
    NodeOperation op;
    op.NodeID = c.disableConnected ? nodes[0].ID : nodes[1].ID;
    op.DisabledForConnection = true;
    p.NodeOperations = {op};
    t.accept(p);
    // Saves are counted after accepting, so only the tick's own write is measured.
    const int saves = t.world.secure->saves.Get();
    peer.Tick();
    EXPECT_EQ(peer.LastPolicyVersion(), 2);
    // Disabling the node in use drops the wanted connection; disabling another node keeps it.
    EXPECT_EQ(peer.Network().DesiredConnected, c.stays);
    // The change is written at once, with the snapshot tightened to the policy's maximum age.
    EXPECT_EQ(t.world.secure->saves.Get(), saves + 1);
    const Snapshot s = *peer.State().snapshot;
    // The tightened limit is the smaller of the 6 h set by signedIn and one day (86400 s) after
    // the last full sync.
    EXPECT_EQ(s.UsableUntil, std::min(t.now() + 6 * kHourMs, s.FullSyncCompletedAt + 86400 * 1000));
    EXPECT_TRUE(peer.Failure().empty()) << "the policy's disconnect is not reported";
  }
}

TEST_F(ControllerTick, RoutingRulesChange) {
  struct Case {
    std::string name;
    bool connected;
  };
  const std::vector<Case> cases = {{"connected", true}, {"disconnected", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TickBench t;
    // A coordinator whose current rules value is 64 'b's, installed as the controller's resources
    // in place of the default.
    auto rules = std::make_shared<ResourceCoordinator>(Rules{}, std::string(64, 'b'), nullptr, nullptr,
                                                       t.world.fake, t.world.build);
    t.world.Make([&](ControllerDeps& d) { d.Resources = rules; });
    LifecyclePeer peer = t.world.Peer();
    t.signedIn();
    if (c.connected) {
      ASSERT_TRUE(peer.Connect(peer.State().snapshot->Nodes[0]));
    }
    // The installed rules differ from the coordinator's, so the first tick sees a change.
    peer.SetInstalledRules(std::string(64, 'a'));
    peer.Schedule();
    const int cleanups = t.world.driver->cleanups.Get();
    peer.Tick();
    // The tick records the new rules whether or not a connection exists.
    EXPECT_EQ(peer.InstalledRules(), std::string(64, 'b'));
    // A wanted connection is rebuilt by a network-change recovery on its own
    // worker; while disconnected nothing is taken down.
    if (c.connected) {
      EXPECT_TRUE(t.world.driver->cleanups.AwaitAtLeast(cleanups + 1));
    } else {
      EXPECT_EQ(t.world.driver->cleanups.Get(), cleanups);
    }
    // Counted after the first change has settled.
    const int settled = t.world.driver->cleanups.Get();
    // A second tick with nothing new installs nothing again, and while disconnected it causes no
    // further cleanup.
    peer.Tick();
    EXPECT_EQ(peer.InstalledRules(), std::string(64, 'b'));
    if (!c.connected) {
      EXPECT_EQ(t.world.driver->cleanups.Get(), settled);
    }
  }
}

TEST_F(ControllerTick, ReminderDaysFromThePolicyUnchanged) {
  struct Case {
    std::string name;
    std::optional<std::vector<int64_t>> days;  // none: no policy
    std::optional<int64_t> threshold;
  };
  // With 2 days left before expiry, the built-in days give threshold 3, policy days {5, 1} give 5,
  // and an empty policy list gives no reminder at all.
  const std::vector<Case> cases = {
      {"no policy", std::nullopt, 3},
      {"policy days", std::vector<int64_t>{5, 1}, 5},
      {"empty list", std::vector<int64_t>{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TickBench t;
    // The save callback may run on the reminder worker, so the record is guarded by savedMu and
    // read only after AwaitReminderIdle.
    std::vector<ReminderState> saved;
    std::mutex savedMu;
    t.world.reminders = std::make_shared<ExpiryReminders>(
        t.world.build.TenantID,
        [&](const ReminderState& s) -> Status {
          std::lock_guard g(savedMu);
          saved.push_back(s);
          return Ok();
        },
        [](int64_t) -> Status { return Ok(); });
    t.world.Make();
    LifecyclePeer peer = t.world.Peer();
    t.signedIn();
    // An account two days from expiry replaces the 30-day one and the snapshot is kept, so a
    // reminder falls due.
    peer.SetState(validSession(), validAccount(t.now() + 2 * kDayMs), peer.State().snapshot);
    if (c.days) {
      Policy p = basePolicy(t.now());
      p.UI.ExpiryReminderDays = *c.days;
      t.accept(p);
    }
    peer.Schedule();
    peer.Tick();
    // Reminders run off the tick, so the check must finish before the saved records are read.
    ASSERT_TRUE(peer.AwaitReminderIdle());
    std::lock_guard g(savedMu);
    if (!c.threshold) {
      EXPECT_TRUE(saved.empty());
      // continue ends the scope, which releases the lock before the next case.
      continue;
    }
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].Events.at(0).ThresholdDays, *c.threshold);
  }
}

// A reminder the desktop could not show (no notification service) leaves the
// view alone and stays due; one that was shown but could not be written says so.
TEST_F(ControllerTick, AReminderNobodySawIsSilent) {
  struct Case {
    std::string name;
    bool shown;
    bool saved;
    ErrorCode error;  // the view's error after the check
  };
  const std::vector<Case> cases = {
      {"no notification service", false, true, ""},
      {"shown, file not written", true, false, std::string(kStorageFailed)},
      {"shown and written", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TickBench t;
    auto notified = std::make_shared<Counter>();
    // The callbacks follow the case: notify fails with the components-unavailable code when not
    // shown, and save fails with the storage code when not written.
    t.world.reminders = std::make_shared<ExpiryReminders>(
        t.world.build.TenantID,
        [saved = c.saved](const ReminderState&) -> Status { return saved ? Ok() : Fail(kStorageFailed); },
        [notified, shown = c.shown](int64_t) -> Status {
          notified->Add();
          return shown ? Ok() : Fail(kComponentsUnavailable);
        });
    t.world.Make();
    LifecyclePeer peer = t.world.Peer();
    t.signedIn();
    peer.SetState(validSession(), validAccount(t.now() + 2 * kDayMs), peer.State().snapshot);
    // The view's failure before the tick; an unshown reminder must leave it unchanged.
    const ErrorCode before = peer.Failure();
    peer.Schedule();
    peer.Tick();
    ASSERT_TRUE(peer.AwaitReminderIdle());
    // Notify is tried exactly once in every case.
    EXPECT_EQ(notified->Get(), 1);
    EXPECT_EQ(peer.Failure(), c.error.empty() ? before : c.error);
    EXPECT_EQ(t.world.reminders->State().Events.size(), c.shown ? 1u : 0u) << "an unseen reminder was recorded";
  }
}

TEST_F(ControllerTick, ConcurrentTicksWaitForAReminderThatIsStuck) {
  auto saves = std::make_shared<Counter>(), shown = std::make_shared<Counter>();
  // Cancelling release wakes the notify callback from its one-hour sleep.
  Context release = NewContext(Background());
  world.reminders = std::make_shared<ExpiryReminders>(
      world.build.TenantID,
      [saves](const ReminderState&) -> Status {
        saves->Add();
        return Ok();
      },
      [shown, release](int64_t) -> Status {
        shown->Add();
        (void)Sleep(release, SystemClock(), 1h);  // a notification service that does not answer
        return Ok();
      });
  world.Make();
  LifecyclePeer peer = world.Peer();
  signedIn();
  peer.SetState(validSession(), validAccount(now() + 2 * kDayMs), peer.State().snapshot);
  peer.Schedule();
  peer.Tick();
  // The first check is now blocked inside notify.
  ASSERT_TRUE(shown->AwaitAtLeast(1));
  // A renewal meanwhile: a check started now would have a new reminder to give.
  peer.SetState(validSession(), validAccount(now() + 2 * kDayMs + 1000), peer.State().snapshot);
  std::vector<std::jthread> tickers;
  // Four ticks race while the first check is still blocked.
  for (int i = 0; i < 4; ++i) tickers.emplace_back([&] { peer.Tick(); });
  // clear() joins all four threads before release is cancelled, so each Tick must return without
  // waiting on the stuck check, or this line would hang.
  tickers.clear();
  release.Cancel();
  ASSERT_TRUE(peer.AwaitReminderIdle());
  EXPECT_EQ(saves->Get(), 1) << "checks piled up behind the stuck one";
  // The next tick after it ended gives the new reminder.
  peer.Tick();
  ASSERT_TRUE(peer.AwaitReminderIdle());
  // Exactly one more save and one more notify: the four concurrent ticks left nothing queued.
  EXPECT_EQ(saves->Get(), 2);
  EXPECT_EQ(shown->Get(), 2);
}

// "reminders.json" as the shell keeps it: read when a reminder first falls
// due, and again at the next one when that read failed; a file a later build
// wrote is set aside. Either way the reminders go on being recorded.
TEST_F(ControllerTick, RemindersFileIsReadWhenAReminderFallsDue) {
  // Both ways of failing to read the file: a read error injected once, and a file with an unknown
  // field.
  for (const bool undecodable : {false, true}) {
    SCOPED_TRACE(undecodable ? "a later build's file" : "a read error");
    TickBench t;
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards dir holds the real directory
    // name.
    std::string dir = (std::filesystem::temp_directory_path() / "kestrune-remind-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/reminders.json";
    const Account account = validAccount(t.now() + 2 * kDayMs);
    // The key from tenant, account id and expiry in ms under which the test expects the reminder
    // to be recorded.
    const std::string key = reminderKey(t.world.build.TenantID, account.AccountID, expiryMillis(account.ExpiresAt));
    // An earlier run gave the seven-day reminder.
    const ReminderState earlier{1, {{key, 7, expiryMillis(account.ExpiresAt)}}};
    std::string bytes = EncodeJSON(earlier).value_or("");
    // An extra field inserted right after the opening brace makes a file this build cannot decode.
    if (undecodable) bytes.insert(1, R"("later":1,)");
    ASSERT_TRUE(AtomicWrite(path, bytes));
    auto files = std::make_shared<testing::ReadFaults>();
    // Only the first read of the path fails with EIO; later reads succeed.
    if (!undecodable) files->Fail(path, EIO, 1);
    std::shared_ptr<ValueStore<ReminderState>> store = NewJSONStore<ReminderState>(path, kRemindersFileLimit, files);
    auto shown = std::make_shared<Counter>();
    t.world.reminders = std::make_shared<ExpiryReminders>(
        t.world.build.TenantID, [store](const ReminderState& s) { return store->Save(s); },
        [shown](int64_t) -> Status {
          shown->Add();
          return Ok();
        },
        [store] { return LoadOrSetAside(*store); });
    t.world.Make();
    LifecyclePeer peer = t.world.Peer();
    t.signedIn();
    peer.SetState(validSession(), account, peer.State().snapshot);
    peer.Schedule();
    // Two ticks, each waited out, so a failed first read gets its retry.
    for (int tick = 0; tick < 2; ++tick) {
      peer.Tick();
      ASSERT_TRUE(peer.AwaitReminderIdle());
    }
    // Only one reminder is shown across both ticks.
    EXPECT_EQ(shown->Get(), 1);
    // Read back through a store without injected faults.
    Result<std::optional<ReminderState>> file = NewJSONStore<ReminderState>(path, kRemindersFileLimit)->Load();
    ASSERT_TRUE(file && *file);
    ASSERT_EQ((*file)->Events.size(), 1u);
    EXPECT_EQ((*file)->Events[0].Key, key);
    // The file ends with the single three-day event for this key.
    EXPECT_EQ((*file)->Events[0].ThresholdDays, 3);
    // The diagnostics name the file once, as for every stored file.
    auto said = [&](std::string_view stage, std::string_view code) {
      int n = 0;
      for (const DiagnosticsEvent& e : peer.Events()) n += e.Stage == stage && e.Code == code;
      return n;
    };
    if (undecodable) {
      // The undecodable bytes are kept unchanged beside the file, read back with a 64 KiB limit.
      EXPECT_EQ(readBounded(path + ".unreadable", 1 << 16).value_or(""), bytes);
      EXPECT_EQ(said(kStageReset, "reminders.json.unreadable"), 1);
    } else {
      // The injected failure fired once, and a read error sets nothing aside.
      EXPECT_EQ(files->Refused(path), 1);
      EXPECT_FALSE(std::filesystem::exists(path + ".unreadable"));
      EXPECT_EQ(said(kStageUnreadable, "reminders.json"), 1);
      EXPECT_EQ(said(kStageReset, "reminders.json.unreadable"), 0);
    }
    std::filesystem::remove_all(dir);
  }
}

TEST_F(ControllerTick, PersistAndPruneFailuresAreReported) {
  // Every prune fails, which the view reports as the update-download failure.
  world.download->pruneError = true;
  world.Make();
  LifecyclePeer peer = world.Peer();
  signedIn();
  peer.Schedule();
  const int saves = world.secure->saves.Get();
  LifecyclePeer::Due d = peer.DueTimes();
  // Persist and prune are both forced due now.
  d.persist = d.prune = peer.Mono();
  peer.SetDue(d);
  peer.Tick();
  EXPECT_EQ(world.secure->saves.Get(), saves + 1);
  EXPECT_EQ(world.download->prunes.Get(), 1);
  EXPECT_EQ(peer.Failure(), kUpdateDownloadFailed);
  // Neither is due again for their periods.
  peer.Tick();
  // Saves and prunes stay unchanged: each job was rescheduled for its full period even though the
  // prune failed.
  EXPECT_EQ(world.secure->saves.Get(), saves + 1);
  EXPECT_EQ(world.download->prunes.Get(), 1);
}

}  // namespace
}  // namespace kestrune
