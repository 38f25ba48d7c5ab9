// The sync coordinator end to end: the real adapter over loopback TLS against
// the fake panel, the real endpoint pool, the session record over a real
// encrypted store in a temporary directory, and a fake clock for every limit.
#include "core/controller/sync.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/controller/gate.h"
#include "core/controller/session_record.h"
#include "core/foundation/clock.h"
#include "core/foundation/sessionstore.h"
#include "core/foundation/storage.h"
#include "core/network/subscription.h"
#include "core/service/http.h"
#include "testing/fake_panel.h"
#include "testing/test_ca.h"

namespace kestrune {
namespace {

namespace kit = kestrune::testing;
using namespace std::chrono_literals;

// The credentials SetUp gives the fake panel's account and SignIn logs in with; the wrong-password
// test changes only the password.
constexpr std::string_view kEmail = "user@kestrune.net";
constexpr std::string_view kPassword = "secret";
// These two lines form the account's subscription body; with the "vless-tls" capability given to
// the parse hook, a full run yields two nodes, the first named "A".
constexpr std::string_view kNodeA =
    "vless://7a1f9c2e-3b4d-4e5f-8a6b-9c0d1e2f3a4b@a.kestrune.net:443?security=tls&sni=a.kestrune.net#A\n";
constexpr std::string_view kNodeB =
    "vless://7a1f9c2e-3b4d-4e5f-8a6b-9c0d1e2f3a4b@b.kestrune.net:443?security=tls&sni=b.kestrune.net#B\n";
// FakeClock::kStartWallMs as an HTTP date (python3: email.utils.formatdate(1700000000, usegmt=True)).
constexpr std::string_view kStartDate = "Tue, 14 Nov 2023 22:13:20 GMT";
// Exactly one hour after kStartDate, so a server date of this value disagrees with the fake clock
// by 3,600,000 ms.
constexpr std::string_view kHourLaterDate = "Tue, 14 Nov 2023 23:13:20 GMT";

// A function-local static, so every test in the binary shares one CA, built on first use; C++
// makes that first construction thread-safe.
const kit::TestCA& SharedCA() {
  static const kit::TestCA ca;
  return ca;
}

// The 1 << 20 bound (1,048,576 bytes) caps both the file read and the strict decode. EXPECT is
// used because a function returning a value cannot ASSERT, so a bad contract is recorded and a
// default one is still returned.
PanelContract embeddedContract() {
  PanelContract out;
  Result<std::string> text = readBounded(std::string(KESTRUNE_SOURCE_DIR) + "/assets/adapter-contract.json", 1 << 20);
  EXPECT_TRUE(text && DecodeStrict(*text, &out, 1 << 20));
  return out;
}

// The bool argument is ignored; because OnDisk builds its own store with this same 32-byte key, it
// can open what the fixture's store wrote.
class TestKeys final : public KeyProvider {
 public:
  Result<std::string> Key(bool) override { return std::string(32, 'k'); }
};

// The real store; a test can fail the next saves or look at memory during one.
class WatchedStore final : public SessionStore {
 public:
  explicit WatchedStore(std::unique_ptr<SecureStore> s) : inner(std::move(s)) {}
  Status Clear() override { return inner->Clear(); }
  Result<std::optional<Persisted>> Load() override { return inner->Load(); }
  std::string Mode() override { return inner->Mode(); }
  // onSave runs before failIf, so a watcher also sees records that are then refused. A refused
  // record never reaches the inner store, so the file keeps the last saved record.
  Status Save(const Persisted& record, StillValid stillValid) override {
    if (onSave) onSave(record);
    if (failIf && failIf(record)) return Fail(kStorageFailed);
    return inner->Save(record, std::move(stillValid));
  }
  std::unique_ptr<SecureStore> inner;
  std::function<void(const Persisted&)> onSave;
  // Tested per record, so a test can refuse only the saves that carry, for example, a changed
  // snapshot.
  std::function<bool(const Persisted&)> failIf;  // set before the run it is for
};

class SyncCoordinatorTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so tmpl becomes the created directory. The account's
  // expiredAt of 1,900,000,000 s lies about 200,000,000 s after the fake clock's start of
  // 1,700,000,000 s, so the plan is live unless a test edits it.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-sync-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    panel.PutPlan({.id = 1, .name = "Pro"});
    panel.PutAccount({.email = std::string(kEmail), .password = std::string(kPassword), .planId = 1,
                      .expiredAt = 1'900'000'000, .transferEnable = 1 << 30, .upload = 10, .download = 20,
                      .nodes = std::string(kNodeA) + std::string(kNodeB)});
    ASSERT_TRUE(panel.Start());
    build.ProductID = "kestrune-network";
    build.Environment = "test";
    build.AdapterID = "v2board-explicit-v1";
    build.DeploymentVerified = true;
    panel.Configure(build);
    // Tests that need other endpoints overwrite build.APIEndpoints after SetUp and before Wire,
    // which copies build into every component it makes.
    store = std::make_shared<WatchedStore>(NewSecureStore(path(), std::make_shared<TestKeys>()));
    ASSERT_TRUE(store->Load());  // as at start; with a key, saves reach the file
  }

  // The coordinator goes first because its worker calls the hooks taken from the record; removing
  // the record first could leave a run calling into a destroyed object.
  void TearDown() override {
    sync.reset();
    record.reset();
    panel.Stop();
    std::filesystem::remove_all(dir);
  }

  std::string path() const { return dir + "/" + std::string(kSessionFileName); }

  // Everything but the panel, over the build as the test left it.
  void Wire(int64_t restoredUpper = 0) {
    clock = NewConservativeClock(restoredUpper, fake);
    adapter = std::make_shared<V2BoardAdapter>(
        build, embeddedContract(), std::make_shared<DirectHTTPSTransport>(10s, ca.BundlePath()), fake);
    record = std::make_unique<SessionRecord>(build, mu, state, *store, *clock,
                                             SessionOwner{.MaxSnapshotAgeLocked = {}, .InstalledLocked = {},
                                                          .CancelProbesLocked = {}, .Disconnect = {},
                                                          .CancelSync = [this] { sync->Cancel(); }, .Fail = {},
                                                          .Record = {}, .Emit = [this] { ++emits; }});
    // The pool times endpoints by the conservative clock, so fake.Advance also ages its ordering.
    pool = NewEndpointPool(build.APIEndpoints, [this] { return clock->Now(); });
    SyncHooks hooks = record->Hooks();
    // AuthoritativeEmpty comes from the fetched descriptor, so this hook can only pass it on.
    hooks.Parse = [](const Context&, const std::string& body, const SubscriptionDescriptor& d) {
      return ParseSubscription(body, SubscriptionOptions{.ProtocolCapabilities = {"vless-tls"}, .Confirmed = true,
                                                         .AuthoritativeEmpty = d.AuthoritativeEmpty,
                                                         .Source = "subscription"});
    };
    // The copy keeps the record's own hooks. The wrappers below capture it by value and call
    // through it; if they called through hooks instead, they would call themselves.
    const SyncHooks plain = hooks;
    // Called on every session read. BlockedRunEndingLateKeepsTheBlockItRanInto counts these reads
    // to move the clock in the middle of a run.
    hooks.Session = [this, plain] {
      if (onSession) onSession();
      return plain.Session();
    };
    hooks.AccountCurrent = [this, plain](const std::string& g, const Account& a) {
      if (onAccount) onAccount();
      return plain.AccountCurrent(g, a);
    };
    // Every code the coordinator hands to DoneCurrent is logged in order, before the record judges
    // it, and "" means success. onDone runs after the record has applied the report.
    hooks.DoneCurrent = [this, plain](const std::string& g, const ErrorCode& c) {
      {
        std::lock_guard l(outcomesMu);
        outcomes.push_back(c);
      }
      plain.DoneCurrent(g, c);
      if (onDone) onDone();
    };
    // The jitter source reads the atomic on each call, so a test can set u between runs.
    sync = std::make_unique<SyncCoordinator>(build, adapter, pool, hooks, fake, [this] { return jitter.load(); });
  }

  // This logs in through the adapter directly, against the last endpoint, and only sets
  // state.session; no sync runs and nothing is saved.
  void SignIn() {
    Result<Session> s = adapter->Login(Background(), build.APIEndpoints.back().ID, kEmail, kPassword);
    ASSERT_TRUE(s) << s.error().Text();
    std::lock_guard g(mu);
    state.session = *s;
  }

  // Returns a copy under outcomesMu because the coordinator's worker appends while tests read.
  std::vector<ErrorCode> Outcomes() {
    std::lock_guard l(outcomesMu);
    return outcomes;
  }
  SessionState State() {
    std::lock_guard g(mu);
    return state;
  }
  // A separate store on the same file and key reads what was actually written, not the watched
  // store's memory; with no file it yields nullopt.
  std::optional<Persisted> OnDisk() {
    Result<std::optional<Persisted>> r = NewSecureStore(path(), std::make_shared<TestKeys>())->Load();
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }
  size_t Count(std::string_view p) const { return panel.Requests(p).size(); }

  // Members initialise in declaration order, so ca is bound before panel{ca} uses it.
  const kit::TestCA& ca = SharedCA();
  kit::FakePanel panel{ca};
  std::string dir;
  BuildConfig build;
  FakeClock fake;
  std::shared_ptr<ConservativeClock> clock;
  std::shared_ptr<WatchedStore> store;
  std::shared_ptr<V2BoardAdapter> adapter;
  std::shared_ptr<EndpointPool> pool;
  // Guards state; the record is built with this same mutex and state, so tests lock it to read or
  // change what the record sees.
  std::mutex mu;
  SessionState state;
  std::unique_ptr<SessionRecord> record;
  std::unique_ptr<SyncCoordinator> sync;
  // 0.5 makes the jitter factor 0.9 + 0.2 × 0.5 = 1.0, so by default the back-off is the
  // unjittered one.
  std::atomic<double> jitter{0.5};
  std::atomic<int> emits{0};
  std::function<void()> onAccount;
  std::function<void()> onDone;  // after the run's report, before it ends
  std::function<void()> onSession;  // each time a run reads the session
  std::mutex outcomesMu;
  std::vector<ErrorCode> outcomes;
};

// The watcher compares the first save that holds a snapshot with whether state already shows one;
// false means the snapshot reached the store before it became visible.
TEST_F(SyncCoordinatorTest, SignInAndFullSyncCommitsBeforeShowing) {
  Wire();
  SignIn();
  // The first save with a snapshot is the commit; later background saves repeat it.
  std::optional<bool> visibleAtSave;
  store->onSave = [&](const Persisted& p) {
    std::lock_guard g(mu);
    if (p.Snapshot && !visibleAtSave) visibleAtSave = state.snapshot.has_value();
  };
  // The second argument asks for a full run, which also fetches the nodes; Request returns once a
  // run has served it.
  ASSERT_TRUE(sync->Request(Background(), true));
  EXPECT_EQ(visibleAtSave, std::optional<bool>(false)) << "the snapshot was visible before it was written";
  EXPECT_EQ(Outcomes(), std::vector<ErrorCode>{""});
  const SessionState s = State();
  ASSERT_TRUE(s.snapshot);
  ASSERT_EQ(s.snapshot->Nodes.size(), 2u);
  EXPECT_EQ(s.snapshot->Nodes[0].Name, "A");
  EXPECT_EQ(s.syncStatus, "Fresh");
  EXPECT_TRUE(s.startupAttempted);
  EXPECT_EQ(s.snapshot->SessionGeneration, s.session->Generation);
  std::optional<Persisted> disk = OnDisk();
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->Snapshot, s.snapshot);
  EXPECT_EQ(disk->Session, *s.session);
  EXPECT_TRUE(disk->Restrictions.empty());
  EXPECT_EQ(sync->BlockedUntil(), 0);
}

// Without a session the coordinator has nothing to run on, which the zero info-request count and
// the empty outcomes show.
TEST_F(SyncCoordinatorTest, WrongPasswordSignsNothingIn) {
  Wire();
  Result<Session> s = adapter->Login(Background(), "primary", kEmail, "wrong");
  EXPECT_EQ(CodeOf(s), "LOGIN_FAILED");
  // Without a session a run asks nothing and reports nothing.
  ASSERT_TRUE(sync->Request(Background(), true));
  EXPECT_TRUE(Outcomes().empty());
  EXPECT_EQ(Count(kit::kFakeInfoPath), 0u);
}

TEST_F(SyncCoordinatorTest, PanelDownFailsOverToTheSecondEndpoint) {
  // Nothing listens on port 1: the connection is refused.
  build.APIEndpoints = {APIEndpoint{.ID = "down", .BaseURL = "https://127.0.0.1:1/", .Priority = 10},
                        APIEndpoint{.ID = "primary", .BaseURL = panel.BaseURL(), .Priority = 20}};
  // Wire must come after the endpoint change because it builds the adapter and the pool from
  // build.
  Wire();
  SignIn();
  ASSERT_TRUE(sync->Request(Background(), true));
  EXPECT_EQ(Outcomes(), std::vector<ErrorCode>{""});
  EXPECT_TRUE(State().snapshot);
  // The working endpoint now goes first.
  ASSERT_FALSE(pool->Candidates(std::nullopt).empty());
  // "down" was listed first with Priority 10, yet after its refused connection the pool puts
  // "primary" ahead of it.
  EXPECT_EQ(pool->Candidates(std::nullopt)[0].ID, "primary");
}

// Both endpoints point at the same panel, so a failover shows up as a second info request.
TEST_F(SyncCoordinatorTest, EndpointLevelErrorsOnlyFailOver) {
  build.APIEndpoints = {APIEndpoint{.ID = "one", .BaseURL = panel.BaseURL(), .Priority = 10},
                        APIEndpoint{.ID = "two", .BaseURL = panel.BaseURL(), .Priority = 20}};
  Wire();
  SignIn();
  // The baseline is taken after SignIn so that the login's own requests are not counted against
  // the run.
  const size_t signIn = Count(kit::kFakeInfoPath);
  // One scripted 502 page: "one" fails, "two" answers, so the run succeeds with two requests.
  panel.Script(kit::kFakeInfoPath, {.status = 502, .body = kit::HTMLErrorPage(502)});
  ASSERT_TRUE(sync->Request(Background(), false));
  EXPECT_EQ(Outcomes(), std::vector<ErrorCode>{""});
  EXPECT_EQ(Count(kit::kFakeInfoPath), signIn + 2);
  // A 429 is not the endpoint's fault: no second try.
  fake.Advance(1h);
  // Unlike the 502, this single 429 ends the run as RATE_LIMITED after one request, bringing the
  // total to signIn + 3.
  panel.Script(kit::kFakeInfoPath, {.status = 429, .headers = {{"Retry-After", "600"}}});
  ASSERT_TRUE(sync->Request(Background(), false));
  EXPECT_EQ(Outcomes().back(), "RATE_LIMITED");
  EXPECT_EQ(Count(kit::kFakeInfoPath), signIn + 3);
}

// With the default u of 0.5, the first failure's own back-off is 30,000 ms, so the server's
// 600,000 ms sets the block.
TEST_F(SyncCoordinatorTest, ServerRetryDelayWinsWhenLarger) {
  Wire();
  SignIn();
  panel.Script(kit::kFakeInfoPath, {.status = 429, .headers = {{"Retry-After", "600"}}});
  ASSERT_TRUE(sync->Request(Background(), true));
  EXPECT_EQ(Outcomes(), std::vector<ErrorCode>{"RATE_LIMITED"});
  EXPECT_EQ(sync->BlockedUntil() - clock->Now(), 600000);
  EXPECT_EQ(State().syncStatus, "Unavailable");
  // A hint past an hour counts as an hour.
  fake.Advance(601s);
  panel.Script(kit::kFakeInfoPath, {.status = 429, .headers = {{"Retry-After", "86400"}}});
  ASSERT_TRUE(sync->Request(Background(), true));
  // The 86,400 s hint is capped to 3,600,000 ms, which still exceeds this second failure's 60,000
  // ms back-off.
  EXPECT_EQ(sync->BlockedUntil() - clock->Now(), 3600000);
}

TEST_F(SyncCoordinatorTest, BackoffDoublesWithJitterUpToFiveMinutes) {
  Wire();
  SignIn();
  // kAlways keeps every info request failing with 500 until ClearScripts.
  panel.Script(kit::kFakeInfoPath, {.status = 500}, kit::FakePanel::kAlways);
  struct Step {
    double u;
    int64_t wantMs;
  };
  // 30 s × 2^min(f,4), at most 300 s, × (0.9 + 0.2u), truncated.
  const std::vector<Step> steps = {{0.0, 27000},  {0.5, 60000},  {0.999, 131976},
                                   {0.25, 228000}, {0.0, 270000}, {0.9999999, 329999}};
  // Tracing the formula: failure 0 with u = 0 gives 30,000 × 0.9 = 27,000; failure 2 with u =
  // 0.999 gives 120,000 × 1.0998 = 131,976; failure 4 gives 30,000 × 16 = 480,000, capped to
  // 300,000, then × 0.9 = 270,000; failure 5 with u = 0.9999999 gives 300,000 × 1.09999998 =
  // 329,999.994, truncated to 329,999.
  for (size_t i = 0; i < steps.size(); ++i) {
    jitter = steps[i].u;
    ASSERT_TRUE(sync->Request(Background(), false));
    EXPECT_EQ(Outcomes().back(), "CONTROL_UNAVAILABLE") << i;
    EXPECT_EQ(sync->BlockedUntil() - clock->Now(), steps[i].wantMs) << "failure " << i;
    EXPECT_EQ(sync->Failures(), static_cast<int>(i) + 1);
    // Advancing by exactly the block puts the clock at BlockedUntil, which the next run is allowed
    // to reach.
    fake.Advance(std::chrono::milliseconds(steps[i].wantMs));
  }
  // One success clears the block and the count.
  panel.ClearScripts();
  ASSERT_TRUE(sync->Request(Background(), false));
  EXPECT_EQ(Outcomes().back(), "");
  EXPECT_EQ(sync->BlockedUntil(), 0);
  EXPECT_EQ(sync->Failures(), 0);
}

// With u = 0 the single 500 blocks for 27,000 ms, so a run 10 s later still falls inside the
// block.
TEST_F(SyncCoordinatorTest, RunWhileBlockedIsRateLimitedWithoutAsking) {
  Wire();
  SignIn();
  jitter = 0.0;
  panel.Script(kit::kFakeInfoPath, {.status = 500});
  ASSERT_TRUE(sync->Request(Background(), true));
  const int64_t blocked = sync->BlockedUntil();
  const size_t asked = Count(kit::kFakeInfoPath);
  fake.Advance(10s);
  ASSERT_TRUE(sync->Request(Background(), true));
  EXPECT_EQ(Outcomes(), (std::vector<ErrorCode>{"CONTROL_UNAVAILABLE", "RATE_LIMITED"}));
  EXPECT_EQ(Count(kit::kFakeInfoPath), asked);
  // The refused run asked nobody: neither one more failure nor a longer block.
  EXPECT_EQ(sync->Failures(), 1);
  EXPECT_EQ(sync->BlockedUntil(), blocked);
}

TEST_F(SyncCoordinatorTest, AccountVerdictsAndRefusedRunsLeaveNoBlock) {
  Wire();
  SignIn();
  jitter = 0.0;
  // A first full run succeeds, so the failure below comes from an account-only run that already
  // has a snapshot.
  ASSERT_TRUE(sync->Request(Background(), true));
  // One real failure: 27 s of block, which presses inside it leave as they are.
  panel.Script(kit::kFakeInfoPath, {.status = 500});
  fake.Advance(1s);
  ASSERT_TRUE(sync->Request(Background(), false));
  const int64_t blocked = sync->BlockedUntil();
  ASSERT_EQ(blocked - clock->Now(), 27000);
  // Three presses 5 s apart end 15 s after the failure, still inside the 27 s block.
  for (int i = 0; i < 3; ++i) {
    fake.Advance(5s);
    ASSERT_TRUE(sync->Request(Background(), true));
    EXPECT_EQ(Outcomes().back(), "RATE_LIMITED");
    EXPECT_EQ(sync->Failures(), 1);
    EXPECT_EQ(sync->BlockedUntil(), blocked);
  }
  // The plan ends; the panel says so, which proves it reachable.
  fake.Advance(20s);
  const int64_t nowSec = clock->Now() / 1000;
  ASSERT_TRUE(panel.EditAccount(kEmail, [&](kit::FakeAccount& a) { a.expiredAt = nowSec - 60; }));
  struct Press {
    std::function<void(kit::FakeAccount&)> panelSide;
    ErrorCode want;
  };
  // Expired twice, then banned, then renewed for 86,400 × 30 = 2,592,000 s. Each is a full run
  // that the panel answers, so each clears the block and the failure count.
  const std::vector<Press> presses = {
      {{}, "ACCOUNT_EXPIRED"},
      {{}, "ACCOUNT_EXPIRED"},
      {[](kit::FakeAccount& a) { a.banned = true; }, "ACCOUNT_BANNED"},
      {[&](kit::FakeAccount& a) {
         a.banned = false;
         a.expiredAt = nowSec + 86400 * 30;
       },
       ""},
  };
  for (size_t i = 0; i < presses.size(); ++i) {
    SCOPED_TRACE(i);
    if (presses[i].panelSide) {
      ASSERT_TRUE(panel.EditAccount(kEmail, presses[i].panelSide));
    }
    const size_t asked = Count(kit::kFakeInfoPath);
    ASSERT_TRUE(sync->Request(Background(), true));
    EXPECT_EQ(Outcomes().back(), presses[i].want);
    EXPECT_EQ(Count(kit::kFakeInfoPath), asked + 1) << "the run did not reach the panel";
    EXPECT_EQ(sync->BlockedUntil(), 0);
    EXPECT_EQ(sync->Failures(), 0);
  }
  // The final full run on a renewed account lifts the restrictions the earlier verdicts set.
  EXPECT_TRUE(State().restrictions.empty());
  EXPECT_EQ(State().syncStatus, "Fresh");
}

TEST_F(SyncCoordinatorTest, BlockedRunEndingLateKeepsTheBlockItRanInto) {
  Wire();
  SignIn();
  // With u = 0.5 the back-off is 30,000 ms for failure 1 and 60,000 ms for failure 2, both shorter
  // than the server's 600 s.
  jitter = 0.5;
  panel.Script(kit::kFakeInfoPath, {.status = 429, .headers = {{"Retry-After", "600"}}});
  ASSERT_TRUE(sync->Request(Background(), true));
  const int64_t blocked = sync->BlockedUntil();
  fake.Advance(300s);
  // The clock moves on while the refused run is still ending.
  std::atomic<int> reads{0};
  // Only the second session read moves the clock, so the refused run finishes at 400 s into the
  // block, and 400 + 60 = 460 s is still before its 600 s end.
  onSession = [&] {
    if (reads++ == 1) fake.Advance(100s);
  };
  ASSERT_TRUE(sync->Request(Background(), true));
  EXPECT_EQ(Outcomes(), (std::vector<ErrorCode>{"RATE_LIMITED", "RATE_LIMITED"}));
  // The 60 s back-off of the second failure ends inside the server's 600 s.
  EXPECT_EQ(sync->BlockedUntil(), blocked);
}

// Each case rebuilds the wiring, clears the outcomes and fires a cancelled-scope second request at
// one moment of the first run; the runs field is the number of reports expected.
TEST_F(SyncCoordinatorTest, LaterRequestsJoinOrQueueBehindTheRun) {
  enum class At { Account, Report };
  struct Case {
    std::string name;
    bool firstFull;
    At at;  // the moment of the running run the second request comes in
    bool secondFull;
    size_t runs;
  };
  const std::vector<Case> cases = {
      // The account-only caller waits for the queued full run too.
      {"full request queues behind an account-only run", false, At::Account, true, 2},
      {"account request joins a running full run", true, At::Account, false, 1},
      // Its caller has just shown "Syncing"; only a report of its own replaces it.
      {"request after the run reported gets a run of its own", true, At::Report, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire();
    SignIn();
    {
      std::lock_guard l(outcomesMu);
      outcomes.clear();
    }
    const size_t fetched = Count(kit::kFakeNodesPath);
    // A scope cancelled before the call makes Request return CANCELLED at once, yet the request
    // still joins or queues, as the report count shows.
    Context gone = NewContext(Background());
    gone.Cancel();
    std::atomic<int> seen{0};
    // Only the first hook call fires, so a queued run's own account step does not request again.
    const auto second = [&] {
      if (seen++ == 0) {
        EXPECT_EQ(CodeOf(sync->Request(gone, c.secondFull)), "CANCELLED");
      }
    };
    onAccount = c.at == At::Account ? std::function<void()>(second) : nullptr;
    onDone = c.at == At::Report ? std::function<void()>(second) : nullptr;
    ASSERT_TRUE(sync->Request(Background(), c.firstFull));
    EXPECT_EQ(Outcomes(), std::vector<ErrorCode>(c.runs, ""));
    // One nodes fetch in every case, so a full request is never served by two full runs.
    EXPECT_EQ(Count(kit::kFakeNodesPath), fetched + 1);  // one full run either way
    EXPECT_TRUE(State().snapshot);
    onAccount = nullptr;
    onDone = nullptr;
  }
}

// The first account step cancels its own run and queues a full request behind it from a scope that
// is already gone.
TEST_F(SyncCoordinatorTest, CancelDropsTheResultAndQueuesAFreshFullRun) {
  Wire();
  SignIn();
  Context gone = NewContext(Background());
  gone.Cancel();
  std::atomic<int> accounts{0};
  onAccount = [&] {
    if (accounts++ == 0) {
      sync->Cancel();
      EXPECT_EQ(CodeOf(sync->Request(gone, true)), "CANCELLED");  // queued behind the cancelled run
    }
  };
  ASSERT_TRUE(sync->Request(Background(), true));
  // The cancelled run reported nothing and left no back-off; the queued one committed.
  EXPECT_EQ(Outcomes(), std::vector<ErrorCode>{""});
  EXPECT_EQ(sync->BlockedUntil(), 0);
  EXPECT_EQ(sync->Failures(), 0);
  // A fresh fixture per test means the single nodes fetch is the queued run's; the cancelled run
  // fetched none.
  EXPECT_EQ(Count(kit::kFakeNodesPath), 1u);
  EXPECT_TRUE(State().snapshot);
}

// onAccount runs before the record's AccountCurrent, so the record sees no session, and from then
// on every result of the run is dropped.
TEST_F(SyncCoordinatorTest, SignOutDuringRunDropsItsResults) {
  Wire();
  SignIn();
  onAccount = [&] {
    std::lock_guard g(mu);
    state.session.reset();
  };
  ASSERT_TRUE(sync->Request(Background(), true));
  EXPECT_TRUE(Outcomes().empty());
  EXPECT_EQ(sync->BlockedUntil(), 0);
  EXPECT_FALSE(State().snapshot);
  // Nothing was saved, since SignIn writes only memory and the run's results were dropped.
  EXPECT_FALSE(OnDisk());
}

// Cancelling the caller's scope ends only its wait; the account-only request that follows finds
// the first run's full result.
TEST_F(SyncCoordinatorTest, CallerScopeEndsWhileTheRunGoesOn) {
  Wire();
  SignIn();
  Context caller = NewContext(Background());
  onAccount = [&] { caller.Cancel(); };
  EXPECT_EQ(CodeOf(sync->Request(caller, true)), "CANCELLED");
  onAccount = nullptr;
  ASSERT_TRUE(sync->Request(Background(), false));  // joins or follows the first run
  EXPECT_TRUE(State().snapshot);
  EXPECT_EQ(Outcomes().front(), "");
}

TEST_F(SyncCoordinatorTest, FailedCommitKeepsTheOldState) {
  Wire();
  SignIn();
  ASSERT_TRUE(sync->Request(Background(), true));
  const SessionState before = State();
  ASSERT_TRUE(before.snapshot);
  // Only the nodes change, so the next full run produces a snapshot with a different ContentHash.
  ASSERT_TRUE(panel.EditAccount(kEmail, [](kit::FakeAccount& a) { a.nodes = std::string(kNodeB); }));
  // Only the commit carries the new nodes; the account's own saves go through.
  store->failIf = [&](const Persisted& p) { return p.Snapshot && p.Snapshot->ContentHash != before.snapshot->ContentHash; };
  // One hour later, so this run is not the one just finished.
  fake.Advance(1h);
  ASSERT_TRUE(sync->Request(Background(), true));
  EXPECT_EQ(Outcomes().back(), "STORAGE_FAILED");
  const SessionState after = State();
  EXPECT_EQ(after.snapshot, before.snapshot);
  // The old snapshot is still valid, so status falls back to the cache rather than to Unavailable.
  EXPECT_EQ(after.syncStatus, "UsingValidCache");
  EXPECT_EQ(OnDisk()->Snapshot, before.snapshot);
}

// Both endpoints again share the panel, so a failover would show as a second info request.
TEST_F(SyncCoordinatorTest, RestrictedAccountIsStickyAndNotFailedOver) {
  build.APIEndpoints = {APIEndpoint{.ID = "one", .BaseURL = panel.BaseURL(), .Priority = 10},
                        APIEndpoint{.ID = "two", .BaseURL = panel.BaseURL(), .Priority = 20}};
  Wire();
  SignIn();
  ASSERT_TRUE(sync->Request(Background(), true));
  // 1,600,000,000 s is before the fake clock's 1,700,000,000 s start, so the plan is already over.
  ASSERT_TRUE(panel.EditAccount(kEmail, [](kit::FakeAccount& a) { a.expiredAt = 1'600'000'000; }));
  fake.Advance(1h);
  const size_t asked = Count(kit::kFakeInfoPath);
  ASSERT_TRUE(sync->Request(Background(), false));
  EXPECT_EQ(Outcomes().back(), "ACCOUNT_EXPIRED");
  // One request only: an account verdict is not retried on "two".
  EXPECT_EQ(Count(kit::kFakeInfoPath), asked + 1);
  const SessionState s = State();
  EXPECT_TRUE(s.restrictions.at("ACCOUNT_EXPIRED"));
  EXPECT_EQ(s.syncStatus, "Denied");
  EXPECT_EQ(sync->BlockedUntil(), 0);
}

// EndSessions makes the panel reject the stored token on the next run.
TEST_F(SyncCoordinatorTest, InvalidTokenEndsTheSessionUnreported) {
  Wire();
  SignIn();
  ASSERT_TRUE(sync->Request(Background(), true));
  ASSERT_TRUE(OnDisk());
  panel.EndSessions(kEmail);
  fake.Advance(1h);
  ASSERT_TRUE(sync->Request(Background(), true));
  // The run that lost the session reports nothing, so only the first outcome remains.
  EXPECT_EQ(Outcomes().size(), 1u);  // only the first run's
  const SessionState s = State();
  EXPECT_FALSE(s.session);
  EXPECT_EQ(s.syncStatus, "NeedsLogin");
  // The session file is gone as well as the in-memory session.
  EXPECT_FALSE(OnDisk());
  EXPECT_EQ(sync->BlockedUntil(), 0);
}

TEST_F(SyncCoordinatorTest, SubscriptionCredentialRetriedOnce) {
  Wire();
  SignIn();
  // One 403 on the nodes fetch; the run retries once and the second fetch succeeds.
  panel.Script(kit::kFakeNodesPath, {.status = 403});
  ASSERT_TRUE(sync->Request(Background(), true));
  EXPECT_EQ(Outcomes().back(), "");
  EXPECT_EQ(Count(kit::kFakeNodesPath), 2u);
  fake.Advance(1h);
  // Two scripted 403s use up that single retry, so the fetch count reaches 4 and the run fails.
  panel.Script(kit::kFakeNodesPath, {.status = 403}, 2);
  ASSERT_TRUE(sync->Request(Background(), true));
  EXPECT_EQ(Outcomes().back(), "SUBSCRIPTION_CREDENTIAL_INVALID");
  EXPECT_EQ(Count(kit::kFakeNodesPath), 4u);
}

// A clock once set ten years ahead, then corrected.
TEST_F(SyncCoordinatorTest, ServerDateRestoresTrustAfterAClockSetFarAhead) {
  struct Case {
    std::string name;
    std::optional<std::string> date;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"agreeing date", std::string(kStartDate), true},
      {"no date", std::nullopt, false},
      {"date an hour off", std::string(kHourLaterDate), false},
      {"unreadable date", std::string("yesterday"), false},
  };
  // 10 × 365 × 86,400,000 = 315,360,000,000 ms, passed as restoredUpper so the clock starts
  // untrusted and that far ahead.
  constexpr int64_t kTenYearsMs = int64_t{10} * 365 * 86400000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Teardown order as in TearDown, then state cleared so each case starts signed out with no
    // snapshot.
    sync.reset();
    record.reset();
    {
      std::lock_guard g(mu);
      state = SessionState{};
    }
    Wire(FakeClock::kStartWallMs + kTenYearsMs);
    ASSERT_FALSE(clock->Trusted());
    SignIn();
    panel.ClearScripts();
    if (c.date) {
      // The Date header is added to every info answer of this case; the no-date case sends none.
      panel.Rewrite(
          kit::kFakeInfoPath, [d = *c.date](kit::Response& r) { r.headers.push_back({"Date", d}); },
          kit::FakePanel::kAlways);
    }
    ASSERT_TRUE(sync->Request(Background(), true));
    EXPECT_EQ(clock->Trusted(), c.trusted);
    if (c.trusted) {
      EXPECT_LT(clock->Now(), FakeClock::kStartWallMs + 60000);
      EXPECT_EQ(State().syncStatus, "Fresh");
    } else {
      // Ten years ahead the plan looks expired too.
      EXPECT_GE(clock->Now(), FakeClock::kStartWallMs + kTenYearsMs);
      // 1,700,000,000 + 315,360,000 = 2,015,360,000 s, which is past the account's 1,900,000,000 s
      // expiry.
      EXPECT_EQ(Outcomes().back(), "ACCOUNT_EXPIRED");
      EXPECT_EQ(State().syncStatus, "Denied");
    }
  }
}

// Four full and four account-only requests race a Cancel, and every caller, whose own scope is
// live, gets Ok.
TEST_F(SyncCoordinatorTest, ConcurrentRequestsAllReturnAfterARun) {
  Wire();
  SignIn();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (sync->Request(Background(), i % 2 == 0)) ++ok;
    });
  }
  std::thread canceller([&] { sync->Cancel(); });
  for (std::thread& t : threads) t.join();
  canceller.join();
  EXPECT_EQ(ok.load(), 8);
  // A final full run makes sure a snapshot exists, whichever run the concurrent cancel dropped.
  ASSERT_TRUE(sync->Request(Background(), true));
  EXPECT_TRUE(State().snapshot);
}

}  // namespace
}  // namespace kestrune
