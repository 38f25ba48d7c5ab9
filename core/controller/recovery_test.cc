// Recovery after network changes, sleep and helper failures, through the
// controller's public entries: the real network controller over a scripted
// driver, the real adapter over loopback TLS against the fake panel, a real
// policy service fed signed policies, and a fake clock. Connecting itself is
// played by a stand-in that connects the node the controller holds, so the
// tests see what recovery decides and which node comes back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/controller/controller.h"
#include "core/controller/test_stubs.h"
#include "core/foundation/storage.h"
#include "core/network/subscription.h"
#include "core/service/http.h"
#include "core/service/telemetry.h"
#include "testing/fake_panel.h"
#include "testing/rule_feed.h"
#include "testing/signer.h"
#include "testing/test_ca.h"

namespace kestrune {

// The recovery's view of the controller's insides.
class RecoveryPeer {
 public:
  // Drives ClientController's NetworkChanged, Suspend, Resume and NativeFailure against a real
  // network controller over ScriptedDriver, a FakePanel account with two nodes, signed policies
  // and FakeClock. RecoveryPeer reaches into the controller under its mutex to read and set the
  // actual and chosen node, the gate, the failure, the recovery record and probeCancel, and it
  // installs standIn as reconnectOverride so that each reconnection simply connects the node the
  // controller holds. Each test logs in during SetUp, connects with UserConnects, triggers one
  // recovery path, and then checks cleanup, initialize and reconnect counts, account fetches,
  // dropped telemetry and the final connection state.
  explicit RecoveryPeer(ClientController& c) : c(c) {}
  NetworkController& Network() { return *c.network; }
  // ClientController::reconnect calls this instead of connect, so every reconnection made by
  // recovery runs the given function.
  void StandInForConnect(std::function<Status(const Context&)> f) { c.reconnectOverride = std::move(f); }
  // Copied out under mu, because a running recovery may reset actualNode at the same time.
  std::optional<std::string> ActualNode() {
    std::lock_guard g(c.mu);
    return c.actualNode;
  }
  void SetActualNode(std::optional<std::string> id) {
    std::lock_guard g(c.mu);
    c.actualNode = std::move(id);
  }
  std::optional<std::string> Chosen() {
    std::lock_guard g(c.mu);
    return c.preferences.NodeID;
  }
  void Choose(std::string id) {
    std::lock_guard g(c.mu);
    c.preferences.NodeID = std::move(id);
  }
  std::vector<ProxyNode> Nodes() {
    std::lock_guard g(c.mu);
    return c.state.snapshot ? c.state.snapshot->Nodes : std::vector<ProxyNode>{};
  }
  // Empty while the account may connect; otherwise a code such as ACCOUNT_EXPIRED.
  ErrorCode Gate() {
    std::lock_guard g(c.mu);
    return c.sessionRecord->gateLocked();
  }
  ErrorCode Failure() {
    std::lock_guard g(c.mu);
    return c.state.failure;
  }
  bool Recovering() {
    std::lock_guard g(c.mu);
    return c.recovery != nullptr;
  }
  // True once a loss reported after the running recovery's helper step was kept for endRecovery to
  // hand to a fresh nativeFailure.
  bool LossNoted() {
    std::lock_guard g(c.mu);
    return c.recovery && c.recovery->lostAfterwards;
  }
  // Waits until n callers share the running recovery with its owner.
  bool AwaitJoiners(long n) {
    // Polls every 5 ms for at most 4000 rounds, about 20 s. One joiner needs a use count of at
    // least 3.
    for (int i = 0; i < 4000; ++i) {
      {
        std::lock_guard g(c.mu);
        // The field and the owner's own reference, then one per joiner.
        if (c.recovery && c.recovery.use_count() >= 2 + n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void SetClosing() {
    std::lock_guard g(c.mu);
    c.state.closing = true;
  }
  // Suspend calls this hook while it holds mu, so the hook must not take mu itself.
  void OnProbeCancel(std::function<void()> f) {
    std::lock_guard g(c.mu);
    c.probeCancel = std::move(f);
  }
  // Feeds a signed envelope straight to the policy service; a rejected envelope comes back as the
  // error.
  Status AcceptPolicy(const std::string& envelope) {
    Result<bool> r = c.policy->Accept(envelope);
    if (!r) return std::unexpected(r.error());
    return Ok();
  }

 private:
  ClientController& c;
};

namespace {

namespace kit = kestrune::testing;
using namespace std::chrono_literals;

constexpr std::string_view kEmail = "user@kestrune.net";
constexpr std::string_view kPassword = "secret";
constexpr std::string_view kNodes =
    "vless://7a1f9c2e-3b4d-4e5f-8a6b-9c0d1e2f3a4b@a.kestrune.net:443?security=tls&sni=a.kestrune.net#A\n"
    "vless://7a1f9c2e-3b4d-4e5f-8a6b-9c0d1e2f3a4b@b.kestrune.net:443?security=tls&sni=b.kestrune.net#B\n";
constexpr int64_t kMinute = 60'000;

// Built on first use and shared, so the panel, the feed and the HTTPS transport all trust the same
// roots.
const kit::TestCA& SharedCA() {
  static const kit::TestCA ca;
  return ca;
}

// Reads at most 1 MiB and decodes it strictly. A failure is recorded as a test failure, and the
// contract is returned as far as it was filled.
PanelContract embeddedContract() {
  PanelContract out;
  Result<std::string> text = readBounded(std::string(KESTRUNE_SOURCE_DIR) + "/assets/adapter-contract.json", 1 << 20);
  EXPECT_TRUE(text && DecodeStrict(*text, &out, 1 << 20));
  return out;
}

// A helper driver whose answers the test scripts: late, failing, or held at
// a gate until the test lets them through.
class ScriptedDriver final : public NetworkDriver, public StatusInitializer {
 public:
  // The delay comes first, then the gate, then the count: a held cleanup is not counted yet, and a
  // failing one still is.
  Status Cleanup(const Context&) override {
    late();
    hold(cleanupGate);
    std::lock_guard g(mu);
    ++cleanups;
    if (failCleanup) return Fail(kComponentsUnavailable);
    return Ok();
  }
  // Each call records the node and numbers its ticket by the calls so far, so Prepared().back()
  // names the node connected last.
  Result<std::string> Prepare(const Context&, const Candidate& candidate) override {
    late();
    std::lock_guard g(mu);
    prepared.push_back(candidate.Node.ID);
    return "ticket-" + std::to_string(prepared.size());
  }
  Status Protect(const Context&, const std::string&, MonoTime) override { return Ok(); }
  Status Start(const Context&, const std::string&) override {
    late();
    return Ok();
  }
  Result<NetworkProof> Probe(const Context&, const std::string&) override {
    return NetworkProof{.TCP = true, .UDP = true, .DNS = true, .IPv6 = false};
  }
  Status Commit(const Context&, const std::string&) override {
    late();
    return Ok();
  }
  bool Verified() const override { return verified.load(); }
  // The hook is copied under mu and run outside it, so it may start calls that come back into the
  // driver, as the echo test does with NativeFailure.
  Status Initialize(const Context&) override {
    std::function<void()> hook;
    {
      std::lock_guard g(mu);
      ++initializes;
      hook = onInitialize;
    }
    if (hook) hook();
    return Ok();
  }

  // A gate that holds the calls reaching it until opened.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    int waiting = 0;
    void Close() {
      std::lock_guard g(mu);
      closed = true;
    }
    void Open() {
      std::lock_guard g(mu);
      closed = false;
      cv.notify_all();
    }
    // Returns false if fewer than n callers are parked within 20 s; hold notifies on each arrival
    // so this wait wakes up.
    bool AwaitWaiting(int n) {
      std::unique_lock g(mu);
      return cv.wait_for(g, 20s, [&] { return waiting >= n; });
    }
  };

  int Cleanups() {
    std::lock_guard g(mu);
    return cleanups;
  }
  int Initializes() {
    std::lock_guard g(mu);
    return initializes;
  }
  std::vector<std::string> Prepared() {
    std::lock_guard g(mu);
    return prepared;
  }

  // Read by Verified(). Tests clear it before a loss is reported, and onInitialize sets it to
  // choose what the helper looks like after the recovery's initialize.
  std::atomic<bool> verified{true};
  std::atomic<bool> failCleanup{false};
  // Every n-th call answers a few milliseconds late, every 10n-th one very late; 0: never.
  std::atomic<int> lateEvery{0};
  static constexpr std::chrono::milliseconds kVeryLate{300};
  std::function<void()> onInitialize;  // set before use
  Gate cleanupGate;

 private:
  // With every = 4, calls 4, 8 and 12 sleep 2 + n % 13 ms, which is 6, 10 and 14 ms, and call 40
  // sleeps kVeryLate; the very late check wins whenever both apply.
  void late() {
    const int every = lateEvery.load();
    if (every == 0) return;
    const int n = ++calls;
    if (n % (10 * every) == 0) {
      std::this_thread::sleep_for(kVeryLate);
    } else if (n % every == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + n % 13));
    }
  }
  // Returns at once while the gate is open; otherwise it counts itself as waiting, wakes
  // AwaitWaiting, and waits until Open clears closed.
  static void hold(Gate& gate) {
    std::unique_lock g(gate.mu);
    if (!gate.closed) return;
    ++gate.waiting;
    gate.cv.notify_all();
    gate.cv.wait(g, [&] { return !gate.closed; });
    --gate.waiting;
  }

  std::mutex mu;
  std::atomic<int> calls{0};
  int cleanups = 0;
  int initializes = 0;
  std::vector<std::string> prepared;
};

using stubs::MemoryPrefs;

// Loads no stored policy and accepts every save, so only the policies fed through AcceptPolicy
// apply.
class MemoryPolicy final : public PolicyRecordStore {
 public:
  Result<std::optional<PolicyRecord>> Load() override { return std::optional<PolicyRecord>(); }
  Status Save(const PolicyRecord&, StillValid) override { return Ok(); }
};

// Loads no persisted session. failSaves makes Save fail with kStorageFailed, which
// SuspendReturnsAFailedSessionWriteOnly expects Suspend to return.
class MemorySession final : public SessionStore {
 public:
  Status Clear() override { return Ok(); }
  Result<std::optional<Persisted>> Load() override { return std::optional<Persisted>(); }
  std::string Mode() override { return std::string(kSessionModeMemory); }
  Status Save(const Persisted&, StillValid) override {
    if (failSaves) return Fail(kStorageFailed);
    return Ok();
  }
  std::atomic<bool> failSaves{false};
};

class ControllerRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl must be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-recovery-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    panel.PutPlan({.id = 1, .name = "Pro"});
    // expiredAt is in seconds, as WakeAfterThePlanExpiredStaysDown shows by setting it to a minute
    // before the clock's wall time divided by 1000.
    panel.PutAccount({.email = std::string(kEmail),
                      .password = std::string(kPassword),
                      .planId = 1,
                      .expiredAt = 1'900'000'000,
                      .transferEnable = 1 << 30,
                      .upload = 10,
                      .download = 20,
                      .nodes = std::string(kNodes)});
    ASSERT_TRUE(panel.Start());
    build.ProductID = "kestrune-network";
    build.Name = "Kestrune";
    build.Environment = "test";
    build.Channel = "test";
    build.AdapterID = "v2board-explicit-v1";
    build.DeploymentVerified = true;
    panel.Configure(build);
    feed.Configure(build);  // its policy key; the feed itself never serves here
    build.TrustedWebOrigins = {"https://www.kestrune.net/"};
    telemetry = NewTelemetry(
        dir + "/telemetry.json", nullptr, build, [] { return TelemetryInfo{}; }, fake);

    ControllerDeps d;
    d.Build = build;
    d.Panel = std::make_shared<V2BoardAdapter>(
        build, embeddedContract(), std::make_shared<DirectHTTPSTransport>(10s, SharedCA().BundlePath()), fake);
    d.Secure = secure;
    d.Preferences = std::make_shared<MemoryPrefs>();
    d.PolicyStore = std::make_shared<MemoryPolicy>();
    // Every subscription is parsed as confirmed vless-tls, passing on whether the descriptor
    // treats an empty body as authoritative.
    d.Parse = [](const Context&, const std::string& body, const SubscriptionDescriptor& desc) {
      return ParseSubscription(body, SubscriptionOptions{.ProtocolCapabilities = {"vless-tls"},
                                                         .Confirmed = true,
                                                         .AuthoritativeEmpty = desc.AuthoritativeEmpty,
                                                         .Source = "subscription"});
    };
    d.NetworkDriver = driver;
    d.Telemetry = telemetry;
    d.Time = &fake;
    controller = NewClientController(std::move(d));
    peer = std::make_unique<RecoveryPeer>(*controller);
    peer->StandInForConnect([this](const Context& ctx) { return standIn(ctx); });

    // The login fetches the account and its nodes. SetUp then requires both nodes and an open
    // gate, and keeps their IDs in snapshot order.
    CommandResult r = controller->Command(Background(), R"({"type":"login","email":")" + std::string(kEmail) +
                                                            R"(","password":")" + std::string(kPassword) + R"("})");
    ASSERT_TRUE(r.OK) << r.Error.value_or("");
    ASSERT_EQ(peer->Nodes().size(), 2u);
    ASSERT_EQ(peer->Gate(), "");
    nodeA = peer->Nodes()[0].ID;
    nodeB = peer->Nodes()[1].ID;
  }

  void TearDown() override {
    // The controller is destroyed before the panel stops and before the directory holding the
    // telemetry file is removed.
    controller.reset();
    panel.Stop();
    std::filesystem::remove_all(dir);
  }

  // What connecting does as far as recovery can tell: the node in use, or
  // else the chosen one, through the network controller.
  Status standIn(const Context& ctx) {
    // Counted before the error check, so a failed reconnection still shows in reconnects.
    ++reconnects;
    if (!reconnectError.empty()) return Fail(reconnectError);
    // The actual node wins over the chosen one; with neither, the ID is empty and connectNode
    // matches no node.
    const std::string id = peer->ActualNode().value_or(peer->Chosen().value_or(""));
    if (Status st = connectNode(ctx, id); !st) return st;
    // Runs only after the connection stands, which is where
    // ConcurrentLossAfterTheHelperStepRecoversAgain reports its late loss.
    if (standInAfter) standInAfter();
    return Ok();
  }

  Status connectNode(const Context& ctx, const std::string& id) {
    Candidate candidate;
    for (const ProxyNode& n : peer->Nodes()) {
      // candidate.Node keeps its default value when no node matches.
      if (n.ID == id) candidate.Node = n;
    }
    candidate.Mode = "rule";
    if (Status st = peer->Network().Connect(ctx, {}, candidate); !st) return st;
    peer->SetActualNode(id);
    return Ok();
  }

  // The user connects to the node, as the connect command leaves things.
  void UserConnects(const std::string& id) {
    peer->Choose(id);
    ASSERT_TRUE(connectNode(Background(), id));
    ASSERT_TRUE(Connected());
  }

  // Needs the wish as well as the state, the same test NetworkChanged and Suspend use to decide
  // whether a connection was wanted.
  bool Connected() {
    const NetworkStatus s = peer->Network().View();
    return s.DesiredConnected && s.State == "Connected";
  }

  // Each refresh with resync shows up here as one more request to the account info path.
  size_t AccountFetches() const { return panel.Requests(kit::kFakeInfoPath).size(); }

  // Counts the "dropped" events that NativeFailure records with this code; events without a string
  // type or code are skipped.
  int Dropped(const std::string& code) {
    int n = 0;
    for (const GeneralObject& e : telemetry->Recent(kTelemetryMaxEvents)) {
      const GeneralValue* type = e.Find("type");
      const GeneralValue* c = e.Find("code");
      if (type == nullptr || c == nullptr) continue;
      const std::string* t = type->If<std::string>();
      const std::string* text = c->If<std::string>();
      if (t && text && *t == "dropped" && *text == code) ++n;
    }
    return n;
  }

  // A signed policy whose maintenance window for the platforms starts in a minute and lasts an hour.
  std::string maintenancePolicy(std::vector<std::string> platforms) {
    const int64_t now = fake.WallMs();
    Policy p = feed.PolicyFor(build, std::nullopt, now);
    p.Maintenance = Maintenance{.Reason = "upgrade",
                                .StartsAt = kit::RFC3339Ms(now + kMinute),
                                .EndsAt = kit::RFC3339Ms(now + 60 * kMinute),
                                .Platforms = std::move(platforms)};
    return feed.Sign(p);
  }

  void AcceptMaintenance(std::vector<std::string> platforms) {
    Status st = peer->AcceptPolicy(maintenancePolicy(std::move(platforms)));
    ASSERT_TRUE(st) << st.error().Text();
  }

  kit::FakePanel panel{SharedCA()};
  kit::RuleFeed feed{SharedCA()};
  std::string dir;
  BuildConfig build;
  FakeClock fake;
  std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
  std::shared_ptr<MemorySession> secure = std::make_shared<MemorySession>();
  std::shared_ptr<Telemetry> telemetry;
  std::unique_ptr<ClientController> controller;
  std::unique_ptr<RecoveryPeer> peer;
  std::atomic<int> reconnects{0};
  ErrorCode reconnectError;            // set while no recovery runs: the reconnection fails with it
  std::function<void()> standInAfter;  // once the reconnection stands
  std::string nodeA, nodeB;
};

// Both cases must end with one cleanup and one reconnect, back on nodeB; only the resync case
// fetches the account.
TEST_F(ControllerRecovery, NetworkChangeRebuildsThroughTheSameNode) {
  struct Case {
    std::string name;
    bool resync;
  };
  for (const Case& c : {Case{"with resynchronisation", true}, Case{"rules changed", false}}) {
    UserConnects(nodeB);
    const int cleanups = driver->Cleanups();
    const size_t fetches = AccountFetches();
    const int before = reconnects.load();
    ASSERT_TRUE(controller->NetworkChanged(Background(), c.resync)) << c.name;
    EXPECT_EQ(driver->Cleanups(), cleanups + 1) << c.name;
    EXPECT_EQ(reconnects.load(), before + 1) << c.name;
    EXPECT_EQ(driver->Prepared().back(), nodeB) << c.name;
    EXPECT_EQ(peer->ActualNode().value_or(""), nodeB) << c.name;
    EXPECT_EQ(peer->Chosen().value_or(""), nodeB) << c.name;
    EXPECT_TRUE(Connected()) << c.name;
    EXPECT_EQ(AccountFetches(), fetches + (c.resync ? 1 : 0)) << c.name;
    EXPECT_FALSE(peer->Recovering()) << c.name;
  }
}

// No connection was wanted, so the take-down and the sync run but standIn is never called.
TEST_F(ControllerRecovery, NetworkChangeWhileDisconnectedCleansUpAndSyncsOnly) {
  const int cleanups = driver->Cleanups();
  const size_t fetches = AccountFetches();
  ASSERT_TRUE(controller->NetworkChanged(Background(), true));
  EXPECT_EQ(driver->Cleanups(), cleanups + 1);
  EXPECT_EQ(AccountFetches(), fetches + 1);
  EXPECT_EQ(reconnects.load(), 0);
  EXPECT_FALSE(Connected());
}

TEST_F(ControllerRecovery, NetworkChangeFailuresAreReported) {
  struct Case {
    std::string name;
    bool cleanupFails;
    ErrorCode reconnectError;
    ErrorCode want;
    int wantReconnects;
    bool wantSync;
  };
  // A failed take-down returns before refresh and reconnect. A failed reconnection comes after the
  // sync. Either code reaches state.failure and the view through fail.
  const std::vector<Case> cases = {
      {"the take-down fails", true, "", "NETWORK_RECOVERY_REQUIRED", 0, false},
      {"the reconnection fails", false, "CONNECT_TIMEOUT", "CONNECT_TIMEOUT", 1, true},
  };
  for (const Case& c : cases) {
    UserConnects(nodeA);
    driver->failCleanup = c.cleanupFails;
    reconnectError = c.reconnectError;
    const int before = reconnects.load();
    const size_t fetches = AccountFetches();
    Status st = controller->NetworkChanged(Background(), true);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(CodeOf(st.error()), c.want) << c.name;
    EXPECT_EQ(peer->Failure(), c.want) << c.name;
    EXPECT_EQ(controller->View().Error.value_or(""), c.want) << c.name;
    EXPECT_EQ(reconnects.load() - before, c.wantReconnects) << c.name;
    EXPECT_EQ(AccountFetches() > fetches, c.wantSync) << c.name;
    driver->failCleanup = false;
    reconnectError.clear();
    // Leaves the network down, so the next case's UserConnects starts from a clean state.
    ASSERT_TRUE(peer->Network().Disconnect(Background()));
  }
}

TEST_F(ControllerRecovery, ConcurrentNetworkChangesShareOneRecovery) {
  UserConnects(nodeA);
  const int cleanups = driver->Cleanups();
  // The closed gate holds the first take-down inside Cleanup, which keeps its recovery record
  // alive while the second call arrives.
  driver->cleanupGate.Close();
  auto first = std::async(std::launch::async, [&] { return controller->NetworkChanged(Background(), false); });
  ASSERT_TRUE(driver->cleanupGate.AwaitWaiting(1));
  auto second = std::async(std::launch::async, [&] { return controller->NetworkChanged(Background(), false); });
  // The second waits for the first instead of starting its own take-down.
  ASSERT_TRUE(peer->AwaitJoiners(1));
  // Still running after 50 ms, because it waits on the first run's done instead of returning.
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  driver->cleanupGate.Open();
  const Status a = first.get();
  const Status b = second.get();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  // One cleanup and one reconnect in all: the second caller did no work of its own.
  EXPECT_EQ(driver->Cleanups(), cleanups + 1);
  EXPECT_EQ(reconnects.load(), 1);
  EXPECT_TRUE(Connected());
}

TEST_F(ControllerRecovery, ConcurrentJoinerLeavesWhenItsScopeEnds) {
  UserConnects(nodeA);
  driver->cleanupGate.Close();
  auto first = std::async(std::launch::async, [&] { return controller->NetworkChanged(Background(), false); });
  ASSERT_TRUE(driver->cleanupGate.AwaitWaiting(1));
  // The joiner waits under its own context, so cancelling it ends only that wait with CANCELLED;
  // the owner's run carries on and reconnects.
  Context mine = NewContext(Background());
  auto second = std::async(std::launch::async, [&] { return controller->NetworkChanged(mine, false); });
  mine.Cancel();
  const Status b = second.get();
  ASSERT_FALSE(b);
  EXPECT_EQ(CodeOf(b.error()), "CANCELLED");
  driver->cleanupGate.Open();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(Connected());
}

TEST_F(ControllerRecovery, ConcurrentUserDisconnectDuringResyncPreventsReconnect) {
  UserConnects(nodeA);
  std::promise<void> inSync, userDone;
  std::shared_future<void> released = userDone.get_future().share();
  // The resync's account fetch signals and then blocks until the user's disconnect is done or 20 s
  // pass, so the disconnect lands between the take-down and the reconnect check.
  panel.Rewrite(kit::kFakeInfoPath, [&](kit::Response&) {
    inSync.set_value();
    released.wait_for(20s);
  });
  auto recovery = std::async(std::launch::async, [&] { return controller->NetworkChanged(Background(), true); });
  ASSERT_EQ(inSync.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(controller->Command(Background(), R"({"type":"disconnect"})").OK);
  userDone.set_value();
  EXPECT_TRUE(recovery.get());
  EXPECT_EQ(reconnects.load(), 0);
  EXPECT_FALSE(Connected());
}

// Every case expects Suspend to cancel probes once and clean up once, and Resume to sync once;
// only "nothing changed" and maintenance for other platforms come back, on nodeB.
TEST_F(ControllerRecovery, SleepAndWake) {
  struct Case {
    std::string name;
    bool connected;                // before the sleep
    bool suspendFails;             // the take-down at sleep fails
    std::function<void()> asleep;  // what happens while the machine sleeps
    bool wantBack;
  };
  const std::vector<Case> cases = {
      {"nothing changed", true, false, {}, true},
      {"asleep while disconnected", false, false, {}, false},
      {"the user disconnected meanwhile", true, false,
       [&] { ASSERT_TRUE(controller->Command(Background(), R"({"type":"disconnect"})").OK); }, false},
      {"a connection came and went meanwhile", true, false,
       [&] {
         ASSERT_TRUE(connectNode(Background(), nodeA));
         ASSERT_TRUE(peer->Network().Disconnect(Background()));
       },
       false},
      {"maintenance for other platforms", true, false,
       [&] {
         // The window leaves out linux, the platform that
         // WakeIntoMaintenanceTakesTheConnectionDown blocks, so once it opens the wake still
         // reconnects.
         AcceptMaintenance({"darwin", "win32"});
         fake.Advance(2min);
       },
       true},
      {"the take-down at sleep failed", true, true, {}, false},
  };
  for (const Case& c : cases) {
    if (c.connected) UserConnects(nodeB);
    int probesCancelled = 0;
    peer->OnProbeCancel([&] { ++probesCancelled; });
    const int cleanups = driver->Cleanups();
    // A failing cleanup makes Suspend return before it stores a suspend record, so Resume finds no
    // intent to act on.
    driver->failCleanup = c.suspendFails;
    const Status slept = controller->Suspend(Background());
    driver->failCleanup = false;
    EXPECT_EQ(static_cast<bool>(slept), !c.suspendFails) << c.name;
    EXPECT_EQ(probesCancelled, 1) << c.name;
    EXPECT_EQ(driver->Cleanups(), cleanups + 1) << c.name;
    if (!c.suspendFails) {
      EXPECT_FALSE(Connected()) << c.name;
    }
    peer->OnProbeCancel({});
    if (c.asleep) c.asleep();
    const int before = reconnects.load();
    const size_t fetches = AccountFetches();
    EXPECT_TRUE(controller->Resume(Background())) << c.name;
    EXPECT_EQ(AccountFetches(), fetches + 1) << c.name;
    EXPECT_EQ(reconnects.load() - before, c.wantBack ? 1 : 0) << c.name;
    EXPECT_EQ(Connected(), c.wantBack) << c.name;
    if (c.wantBack) {
      EXPECT_EQ(peer->ActualNode().value_or(""), nodeB) << c.name;
    }
    // The record is consumed: a second wake never reconnects.
    EXPECT_TRUE(controller->Resume(Background())) << c.name;
    EXPECT_EQ(reconnects.load() - before, c.wantBack ? 1 : 0) << c.name;
    ASSERT_TRUE(peer->Network().Disconnect(Background()));
  }
}

TEST_F(ControllerRecovery, WakeIntoMaintenanceTakesTheConnectionDown) {
  UserConnects(nodeA);
  AcceptMaintenance({"linux"});
  ASSERT_TRUE(controller->Suspend(Background()));
  // Woken on its own by something else before our wake arrives.
  ASSERT_TRUE(connectNode(Background(), nodeA));
  fake.Advance(2min);
  const int cleanups = driver->Cleanups();
  // connectionBlocked holds inside the maintenance window, so Resume takes down the connection
  // raised while asleep and does not reconnect.
  EXPECT_TRUE(controller->Resume(Background()));
  EXPECT_EQ(driver->Cleanups(), cleanups + 1);
  EXPECT_EQ(reconnects.load(), 0);
  EXPECT_FALSE(Connected());
}

TEST_F(ControllerRecovery, WakeAfterMaintenanceForThisPlatformBeganStaysDown) {
  UserConnects(nodeA);
  ASSERT_TRUE(controller->Suspend(Background()));
  AcceptMaintenance({"linux"});
  fake.Advance(2min);
  EXPECT_TRUE(controller->Resume(Background()));
  EXPECT_EQ(reconnects.load(), 0);
  EXPECT_FALSE(Connected());
  EXPECT_EQ(peer->Gate(), "");  // the account is fine: only the window keeps it down
}

TEST_F(ControllerRecovery, WakeAfterThePlanExpiredStaysDown) {
  UserConnects(nodeA);
  ASSERT_TRUE(controller->Suspend(Background()));
  // A minute before now, in seconds. Resume's refresh picks up the expiry, and the gate then reads
  // ACCOUNT_EXPIRED.
  ASSERT_TRUE(panel.EditAccount(kEmail, [&](kit::FakeAccount& a) { a.expiredAt = fake.WallMs() / 1000 - 60; }));
  EXPECT_TRUE(controller->Resume(Background()));
  EXPECT_EQ(reconnects.load(), 0);
  EXPECT_FALSE(Connected());
  EXPECT_EQ(peer->Gate(), "ACCOUNT_EXPIRED");
}

TEST_F(ControllerRecovery, SuspendReturnsAFailedSessionWriteOnly) {
  UserConnects(nodeA);
  const ErrorCode shown = peer->Failure();
  secure->failSaves = true;
  // Cleanup succeeds and the suspend record is stored before persist fails, so the wake below
  // still reconnects, and the shown failure stays as it was.
  Status st = controller->Suspend(Background());
  secure->failSaves = false;
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "STORAGE_FAILED");
  EXPECT_EQ(peer->Failure(), shown);
  // What was wanted is still remembered.
  EXPECT_TRUE(controller->Resume(Background()));
  EXPECT_EQ(reconnects.load(), 1);
  EXPECT_TRUE(Connected());
}

TEST_F(ControllerRecovery, HelperFailure) {
  struct Case {
    std::string name;
    bool connected;
    bool readyAfterStatus;  // the helper's status answer after the loss
    int wantReconnects;
  };
  const std::vector<Case> cases = {
      {"no connection wanted", false, true, 0},
      {"connected, helper ready again", true, true, 1},
      {"connected, helper not ready", true, false, 0},
  };
  for (const Case& c : cases) {
    if (c.connected) UserConnects(nodeB);
    peer->Choose(nodeA);  // the actual node is forgotten: the chosen one comes back
    const int cleanups = driver->Cleanups();
    const int initializes = driver->Initializes();
    const int dropped = Dropped("NETWORK_RECOVERY_REQUIRED");
    const int before = reconnects.load();
    // A run of its own starts only because no recovery is running; onInitialize then decides
    // whether the helper looks ready after the recovery's initialize, which decides whether it
    // reconnects.
    driver->verified = false;  // a lost heartbeat unverifies before it reports
    driver->onInitialize = [&] { driver->verified = c.readyAfterStatus; };
    EXPECT_TRUE(controller->NativeFailure(Background(), "NETWORK_RECOVERY_REQUIRED")) << c.name;
    driver->onInitialize = {};
    EXPECT_EQ(Dropped("NETWORK_RECOVERY_REQUIRED"), dropped + 1) << c.name;
    EXPECT_EQ(peer->Failure(), "NETWORK_RECOVERY_REQUIRED") << c.name;
    // Without a wanted connection no recovery run starts, so there is neither a cleanup nor an
    // initialize.
    EXPECT_EQ(driver->Cleanups() - cleanups, c.connected ? 1 : 0) << c.name;
    EXPECT_EQ(driver->Initializes() - initializes, c.connected ? 1 : 0) << c.name;
    EXPECT_EQ(reconnects.load() - before, c.wantReconnects) << c.name;
    EXPECT_EQ(Connected(), c.wantReconnects == 1) << c.name;
    if (c.wantReconnects == 1) {
      // nodeA and not nodeB, because nativeFailure reset actualNode and standIn fell back to the
      // chosen node.
      EXPECT_EQ(driver->Prepared().back(), nodeA) << c.name;
    }
    if (c.wantReconnects == 0) {
      EXPECT_FALSE(peer->ActualNode()) << c.name;
    }
    driver->verified = true;
    ASSERT_TRUE(peer->Network().Disconnect(Background()));
  }
}

TEST_F(ControllerRecovery, ConcurrentHelperStillReportingRecoveryReconnectsAtMostOnce) {
  UserConnects(nodeA);
  driver->verified = false;
  std::vector<std::future<Status>> echoes;
  std::mutex echoesMu;
  // The status query reports the loss again, on a worker of its own.
  driver->onInitialize = [&] {
    std::lock_guard g(echoesMu);
    echoes.push_back(std::async(std::launch::async,
                                [&] { return controller->NativeFailure(Background(), "NETWORK_RECOVERY_REQUIRED"); }));
  };
  // The first report owns the recovery and returns only after its run ends; the echoes started
  // from Initialize arrive while it runs.
  EXPECT_TRUE(controller->NativeFailure(Background(), "NETWORK_RECOVERY_REQUIRED"));
  {
    std::lock_guard g(echoesMu);
    // Every echo must end successfully. The test then expects one initialize, no reconnect, and
    // one drop event per report, two in all.
    for (auto& e : echoes) EXPECT_TRUE(e.get());
  }
  driver->onInitialize = {};
  EXPECT_EQ(reconnects.load(), 0);
  EXPECT_EQ(driver->Initializes(), 1);
  EXPECT_FALSE(Connected());
  EXPECT_EQ(Dropped("NETWORK_RECOVERY_REQUIRED"), 2);
}

// A loss reported while a recovery is past its helper step concerns the
// connection that recovery builds: joining would lose it.
TEST_F(ControllerRecovery, ConcurrentLossAfterTheHelperStepRecoversAgain) {
  // The late loss is reported from inside standIn, after helperChecked is set, so endRecovery
  // starts a second recovery: two cleanups and two reconnects. The helper-failure path initializes
  // in both runs; the network-change path initializes only in the second.
  struct Case {
    std::string name;
    std::function<Status()> recover;
    int wantInitializes;
  };
  const std::vector<Case> cases = {
      {"during a helper failure's recovery",
       [&] { return controller->NativeFailure(Background(), "NETWORK_RECOVERY_REQUIRED"); }, 2},
      {"during a network change's recovery", [&] { return controller->NetworkChanged(Background(), false); }, 1},
  };
  for (const Case& c : cases) {
    UserConnects(nodeA);
    const int cleanups = driver->Cleanups();
    const int initializes = driver->Initializes();
    const int before = reconnects.load();
    std::future<Status> late;
    bool first = true;
    // Ready on every status query: the helper itself came back.
    driver->onInitialize = [&] { driver->verified = true; };
    standInAfter = [&] {
      if (!first) return;
      first = false;
      // The new connection's heartbeat finds it lost at once.
      driver->verified = false;
      late = std::async(std::launch::async,
                        [&] { return controller->NativeFailure(Background(), "NETWORK_RECOVERY_REQUIRED"); });
      // Waits up to about 10 s for the report to be kept as lostAfterwards before standIn returns,
      // while this run still holds the record.
      for (int i = 0; i < 2000 && !peer->LossNoted(); ++i) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(peer->LossNoted()) << c.name;
    };
    EXPECT_TRUE(c.recover()) << c.name;
    EXPECT_TRUE(late.get()) << c.name;
    standInAfter = {};
    driver->onInitialize = {};
    EXPECT_EQ(reconnects.load() - before, 2) << c.name;
    EXPECT_EQ(driver->Cleanups() - cleanups, 2) << c.name;
    EXPECT_EQ(driver->Initializes() - initializes, c.wantInitializes) << c.name;
    EXPECT_EQ(peer->Failure(), "NETWORK_RECOVERY_REQUIRED") << c.name;
    EXPECT_TRUE(Connected()) << c.name;
    EXPECT_FALSE(peer->Recovering()) << c.name;
    ASSERT_TRUE(peer->Network().Disconnect(Background()));
  }
}

// NetworkChanged returns at once while closing. NativeFailure still records telemetry and marks
// the network RecoveryRequired through ExternalFailure, but it starts no run.
TEST_F(ControllerRecovery, ClosingControllerStartsNoRecovery) {
  UserConnects(nodeA);
  const int cleanups = driver->Cleanups();
  peer->SetClosing();
  EXPECT_TRUE(controller->NetworkChanged(Background(), true));
  EXPECT_EQ(driver->Cleanups(), cleanups);
  EXPECT_TRUE(Connected());
  // The loss is still recorded, but nothing is rebuilt while closing.
  EXPECT_TRUE(controller->NativeFailure(Background(), "NETWORK_RECOVERY_REQUIRED"));
  EXPECT_EQ(Dropped("NETWORK_RECOVERY_REQUIRED"), 1);
  EXPECT_EQ(driver->Cleanups(), cleanups);
  EXPECT_EQ(reconnects.load(), 0);
  EXPECT_EQ(peer->Network().View().State, "RecoveryRequired");
}

// 100 sleeps and wakes and 100 network changes against a helper that now and
// then answers late, the user sometimes acting in between, while the page
// keeps asking for the state.
TEST_F(ControllerRecovery, ConcurrentFaultInjectionCycles) {
  UserConnects(nodeA);
  // Every fourth driver call is a few ms late and every fortieth is 300 ms late, so some
  // recoveries take at least kVeryLate.
  driver->lateEvery = 4;
  std::atomic<bool> done{false};
  std::mutex latenciesMu;
  std::vector<std::chrono::microseconds> latencies;
  // Asks for the state about once a millisecond and records how long each command took, for the
  // bound at the end.
  std::thread page([&] {
    while (!done.load()) {
      const auto start = std::chrono::steady_clock::now();
      CommandResult r = controller->Command(Background(), R"({"type":"state"})");
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
      EXPECT_TRUE(r.OK);
      {
        std::lock_guard g(latenciesMu);
        latencies.push_back(took);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  // Stops and joins the page thread on every way out, including an ASSERT that returns early from
  // the loop.
  struct Join {
    std::atomic<bool>& done;
    std::thread& page;
    ~Join() {
      done = true;
      page.join();
    }
  } join{done, page};
  for (int i = 0; i < 100; ++i) {
    const std::string cycle = "cycle " + std::to_string(i);
    // Sleep and wake; now and then the user disconnects while asleep.
    const bool userActs = i % 7 == 3;
    ASSERT_TRUE(controller->Suspend(Background())) << cycle;
    ASSERT_FALSE(Connected()) << cycle;
    if (userActs) {
      ASSERT_TRUE(controller->Command(Background(), R"({"type":"disconnect"})").OK) << cycle;
    }
    ASSERT_TRUE(controller->Resume(Background())) << cycle;
    ASSERT_EQ(Connected(), !userActs) << cycle;
    if (userActs) UserConnects(nodeA);
    ASSERT_EQ(peer->ActualNode().value_or(""), nodeA) << cycle;

    // A network change, sometimes reported twice at once.
    const int cleanups = driver->Cleanups();
    auto first = std::async(std::launch::async, [&] { return controller->NetworkChanged(Background(), i % 2 == 0); });
    std::future<Status> second;
    // Every fifth cycle (0, 5, 10, …) a second change races the first; it either joins the running
    // recovery or starts its own after it, hence one or two cleanups.
    if (i % 5 == 0) {
      second = std::async(std::launch::async, [&] { return controller->NetworkChanged(Background(), false); });
    }
    ASSERT_TRUE(first.get()) << cycle;
    if (second.valid()) {
      ASSERT_TRUE(second.get()) << cycle;
    }
    // A second report either shared the first recovery or came after it.
    ASSERT_GE(driver->Cleanups() - cleanups, 1) << cycle;
    ASSERT_LE(driver->Cleanups() - cleanups, i % 5 == 0 ? 2 : 1) << cycle;
    ASSERT_TRUE(Connected()) << cycle;
    ASSERT_EQ(peer->ActualNode().value_or(""), nodeA) << cycle;
    ASSERT_EQ(driver->Prepared().back(), nodeA) << cycle;
  }
  // Stops the page loop before latencies is read; the lock below is released before Join's
  // destructor joins the thread.
  done = true;
  std::lock_guard g(latenciesMu);
  ASSERT_FALSE(latencies.empty());
  std::sort(latencies.begin(), latencies.end());
  // A state command stuck behind a recovery would wait out a very late
  // answer; the rest is the machine's own scheduling.
  EXPECT_LT(latencies.back(), ScriptedDriver::kVeryLate * 5 / 6) << "a state command waited for a recovery";
}

}  // namespace
}  // namespace kestrune
