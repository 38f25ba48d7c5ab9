// Connecting, node probing and the session and connection commands, driven
// through the controller with a fake driver, a fake panel and in-memory stores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "core/controller/controller.h"
#include "core/controller/driver_capabilities.h"
#include "core/controller/test_stubs.h"
#include "core/foundation/json.h"
#include "core/network/nodes.h"
#include "testing/signer.h"
#include "testing/test_build.h"

namespace kestrune {

// Gives tests direct access to the controller's internal state and private calls. Every read or
// write of shared state takes the controller's mutex, so tests can set up or inspect state while
// controller threads run. The diagnostics buffer is the one exception: it is guarded by its own
// mutex.
class ConnectPeer {
 public:
  explicit ConnectPeer(ClientController& c) : c(c) {}
  // Puts the controller in the state a completed sign-in and sync would leave: session, account
  // and snapshot set, and startup marked as attempted. Afterwards the clock is revalidated, so
  // time checks against the snapshot start from a trusted clock.
  void Install(const Session& s, const Snapshot& snap) {
    std::lock_guard g(c.mu);
    c.state.session = s;
    c.state.account = snap.Account;
    c.state.snapshot = snap;
    c.state.startupAttempted = true;
    (void)c.clock->Now();  // a step of the system time is noticed by a reading
    // Runs after the clock reading above, so any step that reading detected is covered by this
    // revalidation and does not leave the clock distrusted.
    c.clock->RevalidateAfterOnlineSync();
  }
  // The panel's time agrees with the wall clock: trusted again after a step.
  void TrustWall() { c.clock->RevalidateWithServerTime(c.wall.WallMs()); }
  // Replaces only the snapshot. The session and its generation stay as they were, which lets a
  // test simulate a refresh arriving mid-operation.
  void SetSnapshot(const Snapshot& snap) {
    std::lock_guard g(c.mu);
    c.state.snapshot = snap;
  }
  // Changes only the generation on the installed session. This is how the tests simulate a
  // replaced session without going through sign-in; it assumes a session is installed.
  void SetSessionGeneration(const std::string& gen) {
    std::lock_guard g(c.mu);
    c.state.session->Generation = gen;
  }
  // Marks the controller as shutting down. The tests expect connect to answer CANCELLED
  // afterwards, while state and repair are still answered.
  void SetClosing() {
    std::lock_guard g(c.mu);
    c.state.closing = true;
  }
  // Plants a failure code in state, as if an earlier operation had failed. Commands are then
  // checked for whether they keep or clear it.
  void SetFailure(const std::string& code) {
    std::lock_guard g(c.mu);
    c.state.failure = code;
  }
  void SetPrefs(const Preferences& p) {
    std::lock_guard g(c.mu);
    c.preferences = p;
  }
  Preferences Prefs() {
    std::lock_guard g(c.mu);
    return c.preferences;
  }
  std::optional<std::string> ActualNode() {
    std::lock_guard g(c.mu);
    return c.actualNode;
  }
  std::map<std::string, savedProbe> Probes() {
    std::lock_guard g(c.mu);
    return c.probeResults;
  }
  // A batch counts as running while the cancel hook holds a callable. The tests expect it to be
  // empty again once every batch has finished or been dropped.
  bool ProbeRunning() {
    std::lock_guard g(c.mu);
    return static_cast<bool>(c.probeCancel);
  }
  void CancelProbes() {
    std::lock_guard g(c.mu);
    // Invokes the running batch's cancel hook under the lock, the way an internal cancellation
    // would. It does nothing when no batch runs.
    if (c.probeCancel) c.probeCancel();
  }
  Status Connect(const Context& ctx) { return c.connect(ctx); }
  // Commits a snapshot straight into the session record with a background context, skipping any
  // network sync. This lets tests check what a commit does to stored probe results.
  Status Commit(const Snapshot& s) { return c.sessionRecord->commitSnapshot(Background(), s); }
  Result<bool> AcceptPolicy(const std::string& envelope) { return c.policy->Accept(envelope); }
  NetworkStatus Net() { return c.network->View(); }
  void SetRenewalUntil(int64_t ms) {
    std::lock_guard g(c.mu);
    c.renewalUntil = ms;
  }
  // Returns the monotonic time of the last renewal refresh, or nothing before the first one. Tests
  // compare two readings to see whether a refresh happened.
  std::optional<MonoTime> RenewalRefresh() {
    std::lock_guard g(c.mu);
    return c.renewalRefresh;
  }
  std::vector<DiagnosticsEvent> Events() {
    std::lock_guard d(c.diagnosticsMu);
    return c.diagnosticEvents.Events();
  }

 private:
  ClientController& c;
};

namespace {

using namespace std::chrono_literals;
// The bound used by eventually() and by Hold::AwaitArrived. Waiting threads fail the test after
// this instead of hanging forever.
constexpr auto kBound = 10s;  // generous: the machine may be loaded
constexpr int64_t kHour = 3600000;

// Waits in real time for a condition other threads make true.
bool eventually(const std::function<bool()>& cond) {
  // Polls every 2 ms until the deadline. A final check after the loop means a condition that turns
  // true right at the deadline still counts.
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// A gate a fake holds a thread at until the test opens it.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
  // Counts the caller in and wakes any AwaitArrived waiter, then blocks until Open. The same
  // condition variable carries both directions. Because open is never reset, every arrival after
  // Open passes straight through.
  void Arrive() {
    std::unique_lock g(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(g, [&] { return open; });
  }
  bool AwaitArrived(int n) {
    std::unique_lock g(mu);
    // Returns false if fewer than n threads arrived within kBound. Callers wrap it in ASSERT_TRUE
    // so a missing arrival fails fast instead of deadlocking the later Open and get calls.
    return cv.wait_for(g, kBound, [&] { return arrived >= n; });
  }
  // Setting open under the lock before notify_all means no thread in Arrive can miss the wake-up.
  void Open() {
    std::lock_guard g(mu);
    open = true;
    cv.notify_all();
  }
};

// Scriptable driver with the readiness and repair capabilities. Counters are atomic because the
// controller calls in from its own threads while the test reads them. The string and bool knobs
// are set before the controller runs.
class FakeDriver final : public NetworkDriver, public DriverReadiness, public DriverRepairer {
 public:
  Status Cleanup(const Context&) override {
    ++cleanups;
    // failCleanups counts down. With 2, the next two cleanups fail and later ones succeed, which
    // lets RepairTable fail the first disconnection or both.
    if (failCleanups > 0) {
      --failCleanups;
      return Fail(kComponentsUnavailable);
    }
    return Ok();
  }
  Status Commit(const Context&, const std::string&) override {
    // The hook runs before the commit is counted and before the call returns. Tests use it to race
    // a sign-out or a session change against the last steps of bring-up.
    if (atCommit) atCommit();
    ++commits;
    return Ok();
  }
  Result<std::string> Prepare(const Context&, const Candidate& c) override {
    // The hook runs before the lock and before the candidate is recorded. A hook that blocks on a
    // Hold therefore does not stall Candidates(), and the candidate appears only after release.
    if (atPrepare) atPrepare();
    std::lock_guard g(mu);
    candidates.push_back(c);
    // The candidate is recorded even when preparation fails, so tests can see which node the
    // controller tried.
    if (!prepareError.empty()) return Fail(prepareError);
    return std::string("ticket-1");
  }
  Result<NetworkProof> Probe(const Context&, const std::string&) override {
    std::lock_guard g(mu);
    return proof;
  }
  Status Protect(const Context&, const std::string&, MonoTime) override { return Ok(); }
  Status Start(const Context&, const std::string&) override { return Ok(); }
  bool Verified() const override { return verified; }
  // Each call is counted. On a scripted error, verified keeps its old value. Otherwise it becomes
  // verifiedAfterEnsure, which lets a case model "the readiness step ran but the helper is still
  // not ready".
  Status EnsureReady(const Context&) override {
    ++ensures;
    if (!ensureError.empty()) return Fail(ensureError);
    verified = verifiedAfterEnsure;
    return Ok();
  }
  // Same scheme as EnsureReady, with verifiedAfterRepair. The controller's own readiness check
  // after repair decides the COMPONENTS_UNAVAILABLE cases in RepairTable.
  Status Repair(const Context&) override {
    ++repairs;
    if (!repairError.empty()) return Fail(repairError);
    verified = verifiedAfterRepair;
    return Ok();
  }
  // When impossibleRepair is set, this refuses before any repair is attempted.
  // RepairThatCannotTryKeepsTheConnection relies on this to show the connection is left untouched.
  Status RepairPossible() override {
    if (!impossibleRepair.empty()) return Fail(impossibleRepair);
    return Ok();
  }
  std::vector<Candidate> Candidates() {
    std::lock_guard g(mu);
    return candidates;
  }

  void SetProof(NetworkProof p) {
    std::lock_guard g(mu);
    proof = p;
  }

  // Starts verified, so the default fixture never needs EnsureReady. That is why most
  // RefusalsBeforeSelection cases expect zero ensures.
  std::atomic<bool> verified{true};
  std::atomic<int> cleanups{0}, commits{0}, ensures{0}, repairs{0}, failCleanups{0};
  std::string prepareError, ensureError, repairError, impossibleRepair;
  bool verifiedAfterEnsure = true, verifiedAfterRepair = true;
  std::function<void()> atCommit, atPrepare;

 private:
  std::mutex mu;
  std::vector<Candidate> candidates;
  // The default checks pass TCP and DNS but fail UDP and IPv6. A successful connect's event
  // therefore records tcp true and udp false.
  NetworkProof proof{.TCP = true, .UDP = false, .DNS = true, .IPv6 = false};
};

// A driver without any optional capability.
class BareDriver final : public NetworkDriver {
 public:
  Status Cleanup(const Context&) override { return Ok(); }
  Status Commit(const Context&, const std::string&) override { return Ok(); }
  Result<std::string> Prepare(const Context&, const Candidate&) override { return std::string("t"); }
  Result<NetworkProof> Probe(const Context&, const std::string&) override { return NetworkProof{}; }
  Status Protect(const Context&, const std::string&, MonoTime) override { return Ok(); }
  Status Start(const Context&, const std::string&) override { return Ok(); }
  bool Verified() const override { return verified; }
  // Unverified and with no readiness interface, so the controller has no way to make it ready.
  // Connect and repair both end in COMPONENTS_UNAVAILABLE with it.
  bool verified = false;
};

using stubs::MemoryPrefs;

// Starts with no stored policy and accepts every save without keeping it. Accepted policies reach
// the controller only through the Accept helper.
class MemoryPolicies : public PolicyRecordStore {
 public:
  Result<std::optional<PolicyRecord>> Load() override { return std::optional<PolicyRecord>(); }
  Status Save(const PolicyRecord&, StillValid) override { return Ok(); }
};

// Load finds nothing, so every fixture starts signed out. Clear is counted and fails with
// clearError when that is set, which LogoutErrorsInOrder uses.
class MemorySession : public SessionStore {
 public:
  Status Clear() override {
    ++clears;
    // The error is wrapped in a Status so both branches of the conditional share one type.
    return clearError.empty() ? Ok() : Status(Fail(clearError));
  }
  Result<std::optional<Persisted>> Load() override { return std::optional<Persisted>(); }
  std::string Mode() override { return std::string(kSessionModeMemory); }
  Status Save(const Persisted&, StillValid) override { return Ok(); }
  std::atomic<int> clears{0};
  std::string clearError;
};

// Refuses every fetch; records and scripts sign-in and sign-out.
class FakePanel : public stubs::NoPanel {
 public:
  // Records every endpoint it is called with. Only the very first call can be held, and after
  // release it returns kCancelled if the caller's context was cancelled meanwhile, which is how an
  // overtaken sign-in shows.
  Result<Session> Login(const Context& ctx, std::string_view endpoint, std::string_view email,
                        std::string_view) override {
    int n = 0;
    {
      std::lock_guard g(mu);
      loginEndpoints.emplace_back(endpoint);
      // The call number is taken under the lock, so two concurrent logins get distinct numbers.
      // The first call is n == 1.
      n = static_cast<int>(loginEndpoints.size());
    }
    if (holdFirstLogin && n == 1) {
      hold.Arrive();
      if (ctx.Done()) return Fail(kCancelled);
    }
    if (!loginError.empty()) return Fail(loginError);
    // The generation carries the call number, e.g. the second login returns "gen-login-2", so
    // sessions from different logins are always told apart.
    return Session{"u-1", std::string(email), "token", "gen-login-" + std::to_string(n)};
  }
  // Records the endpoint a sign-out was sent to and optionally fails. LogoutTakesEverythingDown
  // checks that a failure here still ends in a completed sign-out.
  Status Logout(const Context&, std::string_view endpoint, const Session&) override {
    std::lock_guard g(mu);
    logoutEndpoints.emplace_back(endpoint);
    return logoutError.empty() ? Ok() : Status(Fail(logoutError));
  }
  std::vector<std::string> LoginEndpoints() {
    std::lock_guard g(mu);
    return loginEndpoints;
  }
  std::vector<std::string> LogoutEndpoints() {
    std::lock_guard g(mu);
    return logoutEndpoints;
  }
  std::string loginError, logoutError;
  bool holdFirstLogin = false;
  Hold hold;

 private:
  std::mutex mu;
  std::vector<std::string> loginEndpoints, logoutEndpoints;
};

// The test build with two endpoints, "primary" (10) and "backup" (20). The sign-in tests expect
// every login at "primary" only.
BuildConfig testBuild() {
  BuildConfig b = kestrune::testing::TestBuild();
  b.APIEndpoints = {{"primary", "https://127.0.0.1:1/", 10}, {"backup", "https://127.0.0.1:2/", 20}};
  // Two health targets are configured. With one, the probe command is refused with
  // COMPONENTS_UNAVAILABLE.
  b.HealthTargets = {HealthTarget{}, HealthTarget{}};
  return b;
}

// A node with every field the controller reads filled in. The fingerprint is "fp-" plus the id, so
// a test can change a node's connection under the same id by changing only the fingerprint.
ProxyNode node(const std::string& id, bool compatible = true, const std::string& region = "HK") {
  ProxyNode n;
  n.ID = id;
  n.Name = "node " + id;
  n.Group = "Asia";
  n.Region = region;
  n.Protocol = "vless";
  n.Transport = "tcp";
  n.Security = "tls";
  n.Compatible = compatible;
  n.TCP = n.UDP = true;
  // An incompatible node also carries a reason text, matching what the controller would be given
  // for such a node.
  if (!compatible) n.Incompatibility = "不支持的传输";
  n.ConnectionFingerprint = "fp-" + id;
  return n;
}

// An account in good standing: a plan, service allowed, not banned, no expiry and no quota
// figures. SourceEndpointID names "backup", the endpoint the sign-out cases expect to be called.
Account account() {
  return Account{.AccountID = "u-1", .Email = "alice@kestrune.net", .PlanName = "Pro", .SessionStatus = "valid",
                 .ServiceAllowed = "yes", .Banned = "no", .HasPlan = "yes", .TrafficExhausted = "no",
                 .ExpiryKind = "unlimited", .ExpiresAt = std::nullopt, .QuotaKind = "unknown",
                 .UsedBytes = std::nullopt, .QuotaBytes = std::nullopt, .ResetAt = std::nullopt,
                 .ObservedAt = "2026-01-15T08:30:00Z", .SourceEndpointID = "backup",
                 .AuthorizationEvidence = "plan-active"};
}

// Its generation matches the default snapshot generation. Tests that move the session to "gen-2"
// make the snapshot belong to a replaced session.
const Session kSession{"u-1", "alice@kestrune.net", "token", "gen-1"};

// The snapshot is usable for 48 hours from the fake clock's start. CandidateAsFilled expects
// exactly that bound, kStartWallMs + 172800000 ms, as the candidate's AuthorizedUntil.
Snapshot snapshot(std::vector<ProxyNode> nodes, const std::string& generation = "gen-1") {
  Snapshot s;
  s.ProductID = "kestrune-network";
  s.Environment = "test";
  s.AdapterID = "v2board-explicit-v1";
  s.AccountID = "u-1";
  s.SessionGeneration = generation;
  s.Account = account();
  s.Nodes = std::move(nodes);
  s.FullSyncCompletedAt = FakeClock::kStartWallMs;
  s.UsableUntil = FakeClock::kStartWallMs + 48 * kHour;
  return s;
}

// What a probe call saw, and the hold it can wait at.
struct ProbeLog {
  std::mutex mu;
  std::vector<std::string> ids;
  int inFlight = 0, most = 0;
  std::set<std::string> unhealthy;
  bool holdAll = false;
  std::string holdOnly;  // hold this id only
  Hold hold;

  ProbeFunc Func() {
    // Each call records the id and tracks the peak number of calls in flight. It may then hold,
    // checks cancellation only after any hold, and reports a latency of 40 plus the id length: "a"
    // gives 41 and "bb" gives 42.
    return [this](const Context& ctx, const ProxyNode& n) -> Result<ProbeResult> {
      bool held = false;
      {
        std::lock_guard g(mu);
        ids.push_back(n.ID);
        // inFlight drops only after the hold below, so held probes count as in flight and most
        // records how many ran at once.
        most = std::max(most, ++inFlight);
        // holdAll holds every probe; holdOnly holds just one id, so the other ids of a batch
        // finish first.
        held = holdAll || holdOnly == n.ID;
      }
      if (held) hold.Arrive();
      {
        std::lock_guard g(mu);
        --inFlight;
      }
      // Checked after the hold, so a probe released after its batch or connect was cancelled
      // reports kCancelled instead of a result.
      if (ctx.Done()) return Fail(kCancelled);
      // Unhealthy ids report no latency. The controller is expected to show such a node as
      // "timeout".
      if (unhealthy.contains(n.ID)) return ProbeResult{.Healthy = false, .LatencyMs = std::nullopt};
      return ProbeResult{.Healthy = true, .LatencyMs = 40.0 + static_cast<double>(n.ID.size())};
    };
  }
  std::vector<std::string> Ids() {
    std::lock_guard g(mu);
    return ids;
  }
};

// Owns one controller built from the fakes above, plus a fresh temporary directory for its
// telemetry file.
struct Fixture {
  FakeClock fake;
  std::string dir;
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  std::shared_ptr<MemoryPrefs> prefs = std::make_shared<MemoryPrefs>();
  std::shared_ptr<MemorySession> secure = std::make_shared<MemorySession>();
  std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>();
  std::shared_ptr<Telemetry> telemetry;
  ProbeLog probes;
  testing::Signer signer = testing::Signer::Generate();
  std::unique_ptr<ClientController> controller;
  std::unique_ptr<ConnectPeer> peer;

  explicit Fixture(std::function<void(ControllerDeps&)> edit = {}) {
    // The static counter together with the process id gives each fixture its own directory, even
    // when test processes run side by side.
    static std::atomic<int> seq = 0;
    dir = std::filesystem::temp_directory_path() /
          ("kc-connect-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::create_directories(dir);
    ControllerDeps d;
    d.Build = testBuild();
    d.Build.PolicyKeys = {{"key-1", signer.PublicKeyPEM()}};
    d.Panel = panel;
    d.Secure = secure;
    d.Preferences = prefs;
    d.PolicyStore = std::make_shared<MemoryPolicies>();
    d.NetworkDriver = driver;
    d.Probe = probes.Func();
    d.Time = &fake;
    // The telemetry queue file lives in the fixture directory. QueueWritten and SettleQueue check
    // and delete it to observe which events were flushed at once.
    telemetry = NewTelemetry(dir + "/telemetry.json", nullptr, d.Build, [] { return TelemetryInfo{}; }, fake);
    d.Telemetry = telemetry;
    // Applied last, so a case can override any default dependency, such as the driver, the store,
    // the demo flag or the health targets.
    if (edit) edit(d);
    controller = NewClientController(std::move(d));
    // Built after the controller and destroyed before it, since it holds a reference to the
    // controller.
    peer = std::make_unique<ConnectPeer>(*controller);
  }
  ~Fixture() {
    // The controller goes first, before its directory and telemetry file are removed.
    controller.reset();
    std::filesystem::remove_all(dir);
  }
  // Sends a raw JSON command exactly as a client would, going through parsing and validation.
  CommandResult Run(std::string_view raw) { return controller->Command(Background(), raw); }
  void SignIn(std::vector<ProxyNode> nodes) { peer->Install(kSession, snapshot(std::move(nodes))); }
  // The newest "connect" events.
  std::vector<GeneralObject> Events(std::string_view type) {
    std::vector<GeneralObject> out;
    // Reads the whole retained window of recent events. Entries whose "type" is missing or not a
    // string are skipped, and the survivors keep their recorded order.
    for (GeneralObject& e : telemetry->Recent(kTelemetryMaxEvents)) {
      const GeneralValue* t = e.Find("type");
      const std::string* text = t ? std::get_if<std::string>(&t->Get()) : nullptr;
      if (text && *text == type) out.push_back(std::move(e));
    }
    return out;
  }
  bool QueueWritten() { return std::filesystem::exists(dir + "/telemetry.json"); }
  // The first event is always written; after this only urgent ones are, for a while.
  void SettleQueue() {
    // Records a non-urgent event (the false argument) to use up the write of the first event, then
    // deletes the file. Any file that appears later came from an urgent event.
    telemetry->Record("warm", GeneralObject().Set("ok", true), false);
    std::filesystem::remove(dir + "/telemetry.json");
  }

  // A valid test policy stamped with the current fake wall time. Version 1 is enough for every
  // case here.
  Policy policy(int64_t version) { return testing::TestPolicy(testBuild(), fake.WallMs(), version); }
  void Accept(const Policy& p) {
    // Encodes the policy and wraps it in an envelope signed with the fixture key registered as
    // "key-1". ASSERT failures here end only this helper, but still mark the test failed.
    Result<std::string> payload = EncodeJSON(p);
    ASSERT_TRUE(payload);
    Result<bool> got = peer->AcceptPolicy(signer.Envelope("key-1", kPolicyDomain, *payload));
    ASSERT_TRUE(got) << CodeOf(got.error());
    // The call must succeed and also report the policy as accepted. A rejected envelope fails the
    // test at this point.
    ASSERT_TRUE(*got);
  }
};

// Preferences with the given mode and node. An empty node means automatic choice.
Preferences prefs(std::optional<std::string> nodeId, std::string mode = "rule") {
  Preferences p;
  p.Mode = std::move(mode);
  p.NodeID = std::move(nodeId);
  p.CloseBehavior = "tray";
  p.Theme = "system";
  return p;
}

// Maps success to the empty string, so EXPECT_EQ against "" reads as "succeeded" and every other
// code is compared as text.
std::string code(const Status& st) { return st ? std::string() : std::string(CodeOf(st.error())); }

// Encodes a value as JSON for comparison. A failed encode fails the test and yields an empty
// string.
std::string encode(const auto& v) {
  Result<std::string> s = EncodeJSON(v);
  EXPECT_TRUE(s);
  return s ? *s : std::string();
}

// ---------------------------------------------------------------- connecting

TEST(ControllerConnect, CandidateAsFilled) {
  struct Case {
    std::string name;
    std::optional<std::string> chosen;
    std::string mode;
    std::string node;  // the node the connection must use
  };
  // Automatic choice takes "a", the first listed node. The manual case picks "c" in the CN region
  // and uses global mode.
  const std::vector<Case> cases = {
      {"automatic", std::nullopt, "rule", "a"},
      {"manual", "c", "global", "c"},
  };
  for (const Case& c : cases) {
    Fixture f;
    // "x" is incompatible and must never be chosen, in either case.
    const std::vector<ProxyNode> nodes = {node("a"), node("b", true, "JP"), node("c", true, "CN"), node("x", false)};
    f.SignIn(nodes);
    f.peer->SetPrefs(prefs(c.chosen, c.mode));
    // Exactly one candidate reaches the driver, carrying the node, the mode and whether the choice
    // was automatic.
    ASSERT_EQ(code(f.peer->Connect(Background())), "") << c.name;
    const std::vector<Candidate> got = f.driver->Candidates();
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].Node.ID, c.node) << c.name;
    EXPECT_EQ(got[0].Automatic, !c.chosen) << c.name;
    EXPECT_EQ(got[0].Mode, c.mode) << c.name;
    // The bound comes from the snapshot's UsableUntil, 48 hours after the fake clock's start.
    EXPECT_EQ(got[0].AuthorizedUntil, FakeClock::kStartWallMs + 48 * kHour) << c.name;
    // No rule coordinator: the empty rule set, with its section list present.
    EXPECT_EQ(encode(got[0].Rules), R"({"schemaVersion":2,"sections":[]})") << c.name;
    // The pool is rebuilt here with the same function and inputs, so the candidate's pool must
    // equal it exactly.
    EXPECT_EQ(got[0].Pool, ConnectionPool(nodes, got[0].Node, !c.chosen, nullptr)) << c.name;
    EXPECT_EQ(f.peer->ActualNode().value_or(""), c.node) << c.name;
    EXPECT_EQ(f.peer->Net().State, "Connected") << c.name;
  }
  // The pools differ: the automatic one lists the others, the manual one in a closed region only open ones.
  const std::vector<ProxyNode> nodes = {node("a"), node("b", true, "JP"), node("c", true, "CN")};
  // Shows the automatic flag changes the pool for the same nodes, so the check above depends on
  // the Automatic value.
  EXPECT_NE(ConnectionPool(nodes, nodes[0], true, nullptr), ConnectionPool(nodes, nodes[0], false, nullptr));
}

TEST(ControllerConnect, RefusalsBeforeSelection) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::function<void(ControllerDeps&)> deps;
    std::string want;
    int ensures;
  };
  // Shared setup: signed in with one compatible node and default preferences.
  const auto signedIn = [](Fixture& f) { f.SignIn({node("a")}); };
  const std::vector<Case> cases = {
      {"signed out: the gate's code", [](Fixture&) {}, {}, "AUTH_INVALID", 0},
      {"snapshot expired", [](Fixture& f) {
         Snapshot s = snapshot({node("a")});
         // One millisecond past the snapshot's end refuses the connect before any readiness step.
         s.UsableUntil = FakeClock::kStartWallMs - 1;
         f.peer->Install(kSession, s);
       }, {}, "SNAPSHOT_EXPIRED", 0},
      {"closing", [&](Fixture& f) { signedIn(f); f.peer->SetClosing(); }, {}, "CANCELLED", 0},
      {"demonstration build", signedIn, [](ControllerDeps& d) { d.Demo = true; }, "COMPONENTS_UNAVAILABLE", 0},
      {"readiness error unchanged", [&](Fixture& f) {
         signedIn(f);
         // Only unverified drivers go through EnsureReady. That is why these cases expect one
         // ensure and the others none.
         f.driver->verified = false;
         f.driver->ensureError = "PERMISSION_REQUIRED";
       }, {}, "PERMISSION_REQUIRED", 1},
      {"still not ready after the readiness step", [&](Fixture& f) {
         signedIn(f);
         f.driver->verified = false;
         f.driver->verifiedAfterEnsure = false;
       }, {}, "COMPONENTS_UNAVAILABLE", 1},
      {"made ready", [&](Fixture& f) {
         signedIn(f);
         f.driver->verified = false;
       }, {}, "", 1},
      {"selection's error unchanged", [&](Fixture& f) {
         signedIn(f);
         // "zzz" is not in the snapshot. The selection's own code comes back unchanged.
         f.peer->SetPrefs(prefs("zzz"));
       }, {}, "NO_AUTHORIZED_NODES", 0},
      {"network controller's error", [&](Fixture& f) {
         signedIn(f);
         // Selection succeeds and the driver's prepare refuses. The driver's code is returned as
         // it was given.
         f.driver->prepareError = "NETWORK_CONFLICT";
       }, {}, "NETWORK_CONFLICT", 0},
  };
  for (const Case& c : cases) {
    // Dependency edits must be applied at construction, so each case builds its own fixture.
    Fixture f(c.deps);
    c.setup(f);
    EXPECT_EQ(code(f.peer->Connect(Background())), c.want) << c.name;
    EXPECT_EQ(f.driver->ensures.load(), c.ensures) << c.name;
    // A node is recorded as in use only when the connect succeeds.
    EXPECT_EQ(f.peer->ActualNode().has_value(), c.want.empty()) << c.name;
    if (!c.want.empty()) {
      EXPECT_NE(f.peer->Net().State, "Connected") << c.name;
    }
  }
}

TEST(ControllerConnect, DriverWithoutReadinessIsUnavailable) {
  // A driver without the readiness capability. It starts unverified and has nothing to make it
  // ready.
  auto bare = std::make_shared<BareDriver>();
  Fixture f([&](ControllerDeps& d) { d.NetworkDriver = bare; });
  f.SignIn({node("a")});
  EXPECT_EQ(code(f.peer->Connect(Background())), "COMPONENTS_UNAVAILABLE");
}

TEST(ControllerConnect, MaintenanceWindowRefuses) {
  Fixture f;
  f.SignIn({node("a")});
  Policy p = f.policy(1);
  // The window runs from one hour before the fake wall time to one hour after, so the current time
  // falls inside it.
  p.Maintenance = Maintenance{.Reason = "upgrade",
                              .StartsAt = testing::RFC3339Ms(f.fake.WallMs() - kHour),
                              .EndsAt = testing::RFC3339Ms(f.fake.WallMs() + kHour),
                              .Platforms = {"linux"}};
  f.Accept(p);
  EXPECT_EQ(code(f.peer->Connect(Background())), "CONTROL_UNAVAILABLE");
  // The refusal comes before any candidate is prepared.
  EXPECT_TRUE(f.driver->Candidates().empty());
}

// What happens while node selection probes: the user disconnects, or a policy arrives.
TEST(ControllerConnect, ConcurrentChangeDuringSelectionCancels) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> during;
  };
  // Each case is applied while the only node's probe is held inside selection.
  const std::vector<Case> cases = {
      {"disconnect", [](Fixture& f) { EXPECT_TRUE(f.Run(R"({"type":"disconnect"})").OK); }},
      {"policy accepted", [](Fixture& f) { f.Accept(f.policy(1)); }},
      {"session replaced", [](Fixture& f) { f.peer->SetSessionGeneration("gen-2"); }},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.SignIn({node("a")});
    f.probes.holdAll = true;
    // Connect runs on its own thread so this thread can act while the probe is held.
    auto result = std::async(std::launch::async, [&] { return f.peer->Connect(Background()); });
    ASSERT_TRUE(f.probes.hold.AwaitArrived(1)) << c.name;
    c.during(f);
    f.probes.hold.Open();
    // After release the connect must notice the change and stop with CANCELLED, before the driver
    // is asked to prepare.
    EXPECT_EQ(code(result.get()), "CANCELLED") << c.name;
    EXPECT_TRUE(f.driver->Candidates().empty()) << c.name << ": the network controller was called";
    EXPECT_FALSE(f.peer->ActualNode()) << c.name;
    // Nothing was connected, so the network view stays "Disconnected".
    EXPECT_EQ(f.peer->Net().State, "Disconnected") << c.name;
  }
}

TEST(ControllerConnect, ConcurrentPolicyDuringBringUpRollsBack) {
  Fixture f;
  f.SignIn({node("a")});
  // A policy lands while the driver prepares, after selection is done.
  f.driver->atPrepare = [&] { f.Accept(f.policy(1)); };
  const Status st = f.peer->Connect(Background());
  // The connect is then rolled back: nothing is committed, at least one cleanup runs, and no node
  // is recorded.
  EXPECT_EQ(code(st), "CONNECT_TIMEOUT");  // still wanted, but no longer allowed as it was
  EXPECT_EQ(f.driver->commits.load(), 0);
  EXPECT_GE(f.driver->cleanups.load(), 1);
  EXPECT_FALSE(f.peer->ActualNode());
  EXPECT_NE(f.peer->Net().State, "Connected");
}

TEST(ControllerConnect, SessionReplacedAsTheConnectionComesUpTakesItDown) {
  Fixture f;
  f.SignIn({node("a")});
  // The session changes inside the driver's commit, after the connection is already committed.
  f.driver->atCommit = [&] { f.peer->SetSessionGeneration("gen-2"); };
  EXPECT_NE(code(f.peer->Connect(Background())), "");
  // Exactly one commit happened, yet at least one cleanup follows and no node is kept.
  EXPECT_EQ(f.driver->commits.load(), 1);
  EXPECT_GE(f.driver->cleanups.load(), 1);
  EXPECT_FALSE(f.peer->ActualNode());
  EXPECT_EQ(f.peer->Net().State, "Disconnected");
}

// A sign-out lands while the connection comes up, at every point of the
// last steps: whichever wins, nothing stays connected and no node is kept.
TEST(ControllerConnect, ConcurrentSignOutAsTheConnectionComesUp) {
  // Thirty rounds with a delay of 0 to 450 µs inside the commit hook, 50 µs times i % 10, so the
  // sign-out lands at different points of the final steps.
  for (int i = 0; i < 30; ++i) {
    Fixture f;
    f.SignIn({node("a")});
    std::future<CommandResult> logout;
    f.driver->atCommit = [&] {
      // The sign-out starts from inside the commit hook, so it races the rest of the bring-up. The
      // future is read only after Connect returns.
      logout = std::async(std::launch::async, [&] { return f.Run(R"({"type":"logout"})"); });
      std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 10)));
    };
    const Status st = f.peer->Connect(Background());
    const CommandResult out = logout.get();
    EXPECT_TRUE(out.OK) << i << " " << out.Error.value_or("");
    // Depending on which side wins, the connect may succeed, be cancelled or time out. Any of
    // these is accepted, as long as the end state below holds.
    EXPECT_TRUE(st || code(st) == "CANCELLED" || code(st) == "CONNECT_TIMEOUT") << i << " " << code(st);
    EXPECT_FALSE(f.peer->ActualNode()) << i;
    EXPECT_EQ(f.peer->Net().State, "Disconnected") << i;
    // After the sign-out the user's wish to be connected is also cleared, not only the connection.
    EXPECT_FALSE(f.peer->Net().DesiredConnected) << i;
  }
}

// A connect that joins another's transaction installs nothing of its own:
// the node recorded as in use is the one the helper was given.
TEST(ControllerConnect, ConcurrentJoinedConnectRecordsTheNodeThatRan) {
  // Which caller records last is a race: every round must come out right.
  for (int round = 0; round < 20; ++round) {
    // Two nodes. The first caller is set up to want "a", the second "b".
    Fixture f;
    f.SignIn({node("a"), node("b")});
    Preferences prefs = f.peer->Prefs();
    prefs.NodeID = "a";
    f.peer->SetPrefs(prefs);
    Hold hold;
    // The first connect is held inside prepare, after its node has been selected.
    f.driver->atPrepare = [&] { hold.Arrive(); };
    auto first = std::async(std::launch::async, [&] { return f.peer->Connect(Background()); });
    ASSERT_TRUE(hold.AwaitArrived(1));
    prefs.NodeID = "b";
    f.peer->SetPrefs(prefs);
    // The second connect starts while the first holds the transaction.
    auto second = std::async(std::launch::async, [&] { return f.peer->Connect(Background()); });
    // Let the second caller reach the transaction in flight before it goes on.
    for (int i = 0; i < 50 && second.wait_for(1ms) != std::future_status::ready; ++i) {
    }
    // Released once the second caller has had up to about 50 ms to reach the transaction.
    hold.Open();
    const Status a = first.get(), b = second.get();
    EXPECT_TRUE(a) << round << " " << code(a);
    EXPECT_TRUE(b) << round << " " << code(b);
    const std::vector<Candidate> ran = f.driver->Candidates();
    // Only one prepare ran, so the second caller joined the first's transaction instead of running
    // its own.
    ASSERT_EQ(ran.size(), 1u) << round;
    // The recorded node is the one the driver actually prepared, whichever caller records last.
    EXPECT_EQ(f.peer->ActualNode(), ran[0].Node.ID) << round;
  }
}

TEST(ControllerConnect, CommandRecordsTheEventAndTheWish) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string want;
  };
  // One case signs in with two nodes, the other with one, which the "nodes" field below reflects.
  const std::vector<Case> cases = {
      {"connected", [](Fixture& f) { f.SignIn({node("a"), node("b")}); }, ""},
      {"refused", [](Fixture& f) {
         f.SignIn({node("a")});
         f.driver->prepareError = "NETWORK_CONFLICT";
       }, "NETWORK_CONFLICT"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.setup(f);
    // Afterwards the telemetry file exists only if the connect event was written as urgent.
    f.SettleQueue();
    const CommandResult r = f.Run(R"({"type":"connect"})");
    EXPECT_EQ(r.Error.value_or(""), c.want) << c.name;
    const std::vector<GeneralObject> events = f.Events("connect");
    ASSERT_EQ(events.size(), 1u) << c.name;
    const GeneralObject& e = events[0];
    // Missing keys come back as "<absent>", so absence can be asserted with the same comparison as
    // a value.
    const auto get = [&](std::string_view k) -> GeneralValue::Value {
      const GeneralValue* v = e.Find(k);
      return v ? v->Get() : GeneralValue::Value(std::string("<absent>"));
    };
    EXPECT_EQ(get("ok"), GeneralValue::Value(c.want.empty())) << c.name;
    EXPECT_EQ(get("mode"), GeneralValue::Value(std::string("rule"))) << c.name;
    EXPECT_EQ(get("automatic"), GeneralValue::Value(true)) << c.name;
    EXPECT_EQ(get("helper"), GeneralValue::Value(true)) << c.name;
    // Numbers are stored as doubles, so node counts compare against 2.0 and 1.0.
    EXPECT_EQ(get("nodes"), GeneralValue::Value(c.want.empty() ? 2.0 : 1.0)) << c.name;
    EXPECT_TRUE(std::holds_alternative<double>(get("ms"))) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(get("code"), GeneralValue::Value(std::string("<absent>")));
      EXPECT_EQ(get("node"), GeneralValue::Value(std::string("node a")));
      // The protocol is the node's protocol, transport and security joined with slashes.
      EXPECT_EQ(get("protocol"), GeneralValue::Value(std::string("vless/tcp/tls")));
      EXPECT_EQ(get("tcp"), GeneralValue::Value(true));
      // udp false comes from the driver's default proof, which fails UDP.
      EXPECT_EQ(get("udp"), GeneralValue::Value(false));
      // A successful connect also stores the wish to connect automatically. A failed one does not.
      EXPECT_TRUE(f.peer->Prefs().AutoConnect);
      EXPECT_FALSE(f.QueueWritten()) << "a success is not urgent";
    } else {
      EXPECT_EQ(get("code"), GeneralValue::Value(c.want));
      // The node tried, refused as the helper prepared it: no checks ran.
      EXPECT_EQ(get("node"), GeneralValue::Value(std::string("node a")));
      // A refusal at prepare records stage "prepare" but no check results, since checks never ran.
      EXPECT_EQ(get("stage"), GeneralValue::Value(std::string("prepare")));
      EXPECT_EQ(get("tcp"), GeneralValue::Value(std::string("<absent>")));
      EXPECT_FALSE(f.peer->Prefs().AutoConnect);
      EXPECT_TRUE(f.QueueWritten()) << "a failure is urgent: written at once";
    }
  }
}

// Connected through one node, the user picks another (a preferences command
// that disconnects and connects) and connects again: a failed connect is
// recorded under the node it tried, with its own stage and checks or none,
// never the earlier connection's.
TEST(ControllerConnect, AFailedConnectIsRecordedUnderTheNodeItTried) {
  struct Case {
    std::string name;
    std::optional<std::string> pick;  // the node picked while connected; none: automatic
    std::function<void(Fixture&)> fault;
    std::string code, node, stage;
    std::optional<bool> dns;  // none: no checks recorded
  };
  const std::vector<Case> cases = {
      {"the picked node does not answer its probe", "b", [](Fixture& f) { f.probes.unhealthy = {"b"}; },
       "CONNECT_TIMEOUT", "node b", "", std::nullopt},
      {"the helper refuses the picked node", "b", [](Fixture& f) { f.driver->prepareError = "NETWORK_CONFLICT"; },
       "NETWORK_CONFLICT", "node b", "prepare", std::nullopt},
      {"the picked node's own checks fail", "b",
       [](Fixture& f) { f.driver->SetProof({.TCP = true, .UDP = true, .DNS = false, .IPv6 = true}); },
       "CONNECT_TIMEOUT", "node b", "probe", false},
      {"no node tried: the helper is not ready", std::nullopt,
       [](Fixture& f) {
         f.driver->verified = false;
         f.driver->verifiedAfterEnsure = false;
       },
       "COMPONENTS_UNAVAILABLE", "<absent>", "", std::nullopt},
  };
  // Builds a preferences command for the given node, or a null nodeId for automatic choice.
  const auto picking = [](const std::optional<std::string>& id) {
    return R"({"type":"preferences","preferences":{"mode":"rule","nodeId":)" + (id ? "\"" + *id + "\"" : "null") +
           R"(,"autoConnect":true,"launchAtLogin":false,"closeBehavior":"tray","theme":"system"}})";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.SignIn({node("a"), node("b")});
    f.peer->SetPrefs(prefs("a"));
    // Connect first through "a", so the earlier success is on record before the fault is set.
    ASSERT_TRUE(f.Run(R"({"type":"connect"})").OK);
    ASSERT_EQ(f.peer->ActualNode(), "a");
    c.fault(f);
    (void)f.Run(picking(c.pick));  // the rebuild fails as the connect below does
    const CommandResult r = f.Run(R"({"type":"connect"})");
    EXPECT_EQ(r.Error.value_or(""), c.code);
    const std::vector<GeneralObject> events = f.Events("connect");
    // The preferences command's rebuild adds no connect event, so only the two connect commands
    // show up.
    ASSERT_EQ(events.size(), 2u) << "the preferences command records no connect of its own";
    const GeneralObject& e = events.back();
    const auto get = [&](std::string_view k) -> GeneralValue::Value {
      const GeneralValue* v = e.Find(k);
      return v ? v->Get() : GeneralValue::Value(std::string("<absent>"));
    };
    EXPECT_EQ(get("ok"), GeneralValue::Value(false));
    EXPECT_EQ(get("code"), GeneralValue::Value(c.code));
    EXPECT_EQ(get("node"), GeneralValue::Value(c.node));
    EXPECT_EQ(get("automatic"), GeneralValue::Value(!c.pick.has_value()));
    // Compared exactly: stage "" for the failed probe and the not-ready cases, and "prepare" or
    // "probe" for the others.
    EXPECT_EQ(get("stage"), GeneralValue::Value(c.stage));
    // Only the failing-checks case records checks. There the proof fails DNS and passes UDP.
    if (c.dns) {
      EXPECT_EQ(get("dns"), GeneralValue::Value(*c.dns));
      EXPECT_EQ(get("udp"), GeneralValue::Value(true));
    } else {
      // When no check ran, every check key must be missing, not carried over from the earlier
      // connection.
      for (const char* check : {"tcp", "dns", "udp", "ipv6"}) {
        EXPECT_EQ(get(check), GeneralValue::Value(std::string("<absent>"))) << check;
      }
    }
    // The earlier connection's success is still there, under its own node.
    const GeneralValue* first = events.front().Find("node");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Get(), GeneralValue::Value(std::string("node a")));
  }
}

TEST(ControllerConnect, RememberConnectedKeepsTheAutoConnectWish) {
  Fixture f;
  f.SignIn({node("a")});
  ASSERT_TRUE(f.Run(R"({"type":"connect"})").OK);
  // The first successful connect writes the preferences once, storing the wish to auto-connect.
  EXPECT_EQ(f.prefs->Saves(), 1);
  ASSERT_TRUE(f.prefs->file);
  EXPECT_TRUE(f.prefs->file->AutoConnect);
  // The stored node stays empty, since automatic selection chose the node.
  EXPECT_FALSE(f.prefs->file->NodeID) << "the node in use is not the user's choice";
  // Already stored: nothing is written.
  ASSERT_TRUE(f.Run(R"({"type":"connect"})").OK);
  // A second connect with the wish already stored writes nothing more.
  EXPECT_EQ(f.prefs->Saves(), 1);
  ASSERT_TRUE(f.Run(R"({"type":"disconnect"})").OK);
  EXPECT_EQ(f.prefs->Saves(), 2);
  EXPECT_FALSE(f.prefs->file->AutoConnect);
  EXPECT_FALSE(f.peer->Prefs().AutoConnect);
  // A failed save is not the command's failure, and memory keeps the old value.
  f.prefs->fail = true;
  const CommandResult r = f.Run(R"({"type":"connect"})");
  EXPECT_TRUE(r.OK);
  EXPECT_FALSE(f.peer->Prefs().AutoConnect);
  EXPECT_FALSE(r.State.Preferences.AutoConnect);
}

// ---------------------------------------------------------------- probing

std::vector<ProxyNode> nodes(int n) {
  // Ids are "n0", "n1" and so on, giving latencies of 42 for one-digit ids and 43 for two-digit
  // ones.
  std::vector<ProxyNode> out;
  for (int i = 0; i < n; ++i) out.push_back(node("n" + std::to_string(i)));
  return out;
}

std::string probeCommand(const std::vector<std::string>& ids) {
  // The ids are inserted without escaping, so they must not contain quotes or backslashes.
  std::string out = R"({"type":"probe-nodes","nodeIds":[)";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ",\"" : "\"") + ids[i] + "\"";
  return out + "]}";
}

TEST(ControllerProbe, SelectionAndRefusals) {
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::function<void(ControllerDeps&)> deps;
    bool signedIn;
    std::string want;
    std::vector<std::string> probed;
  };
  const std::vector<Case> cases = {
      {"repeated ids once each", {"a", "b", "a"}, {}, true, "", {"a", "b"}},
      {"unknown id among valid", {"a", "zz"}, {}, true, "NO_COMPATIBLE_NODES", {}},
      {"incompatible id among valid", {"a", "x"}, {}, true, "NO_COMPATIBLE_NODES", {}},
      {"disabled for connection", {"d"}, {}, true, "NO_COMPATIBLE_NODES", {}},
      {"one health target", {"a"}, [](ControllerDeps& d) { d.Build.HealthTargets.resize(1); }, true,
       "COMPONENTS_UNAVAILABLE", {}},
      {"demonstration build", {"a"}, [](ControllerDeps& d) { d.Demo = true; }, true, "COMPONENTS_UNAVAILABLE", {}},
      {"signed out", {"a"}, {}, false, "AUTH_INVALID", {}},
  };
  for (const Case& c : cases) {
    Fixture f(c.deps);
    // Signed in with two usable nodes, one incompatible node "x" and a node "d" that the policy
    // disables.
    if (c.signedIn) f.SignIn({node("a"), node("b"), node("x", false), node("d")});
    Policy p = f.policy(1);
    NodeOperation disabled, manualOnly;
    disabled.NodeID = "d";
    disabled.DisabledForConnection = true;
    manualOnly.NodeID = "b";
    manualOnly.EligibleForAuto = false;
    // The policy disables "d" for connection and takes "b" out of automatic choice. "b" can still
    // be probed on request.
    p.NodeOperations = {disabled, manualOnly};
    f.Accept(p);
    // "b" is set to report unhealthy, so its result shows as "timeout".
    f.probes.unhealthy = {"b"};
    const CommandResult r = f.Run(probeCommand(c.ids));
    EXPECT_EQ(r.Error.value_or(""), c.want) << c.name;
    std::vector<std::string> probed = f.probes.Ids();
    std::sort(probed.begin(), probed.end());
    // Any bad id refuses the whole batch before a single probe runs, so probed is empty for every
    // refusal. Sorting removes the effect of parallel order.
    EXPECT_EQ(probed, c.probed) << c.name;
    if (c.want.empty()) {
      const auto results = f.peer->Probes();
      ASSERT_EQ(results.size(), 2u) << c.name;
      EXPECT_EQ(results.at("a").State, "healthy");
      // "a" has length 1, so its latency is 40 + 1 = 41.
      EXPECT_EQ(results.at("a").Latency, 41);
      EXPECT_EQ(results.at("a").Fingerprint, "fp-a");
      // A node left out of automatic choice is still probed and stored like any other.
      EXPECT_EQ(results.at("b").State, "timeout") << "not eligible for automatic choice, still probed";
      EXPECT_FALSE(results.at("b").Latency);
      ASSERT_GE(r.State.Nodes.size(), 1u);
      // The state's node list puts "a" first, with the probe result merged in.
      EXPECT_EQ(r.State.Nodes[0].Probe, "healthy");
      EXPECT_EQ(r.State.Nodes[0].Latency, 41);
    }
  }
}

TEST(ControllerProbe, TheNodeCardShowsWhatTheConnectMeasured) {
  struct Case {
    std::string name;
    std::optional<std::string> chosen;
    std::set<std::string> unhealthy;
    std::map<std::string, std::pair<std::string, std::optional<int64_t>>> want;  // probe state, latency
  };
  // Automatic: "a" fails its probe, so "bb" is chosen, with latency 40 + 2 = 42. Manual "bb": only
  // "bb" is probed and "a" stays "untested".
  const std::vector<Case> cases = {
      {"automatic, the first one fails", std::nullopt, {"a"}, {{"a", {"timeout", std::nullopt}}, {"bb", {"healthy", 42}}}},
      {"manual", std::string("bb"), {}, {{"a", {"untested", std::nullopt}}, {"bb", {"healthy", 42}}}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.SignIn({node("a"), node("bb")});
    f.peer->SetPrefs(prefs(c.chosen));
    f.probes.unhealthy = c.unhealthy;
    const CommandResult r = f.Run(R"({"type":"connect"})");
    ASSERT_TRUE(r.OK) << c.name;
    ASSERT_EQ(r.State.Nodes.size(), 2u) << c.name;
    for (const auto& n : r.State.Nodes) {
      // Every node in the view must appear in the case's expectation map. at() throws for any node
      // that does not.
      const auto& [state, latency] = c.want.at(n.ID);
      EXPECT_EQ(n.Probe, state) << c.name << " " << n.ID;
      EXPECT_EQ(n.Latency, latency) << c.name << " " << n.ID;
    }
  }
}

TEST(ControllerProbe, AConnectProbeOfAnEarlierSessionIsNotShown) {
  Fixture f;
  f.SignIn({node("a")});
  f.probes.holdOnly = "a";
  // The connect runs on its own thread and its probe of "a" is held.
  std::jthread connecting([&] { (void)f.Run(R"({"type":"connect"})"); });
  ASSERT_TRUE(f.probes.hold.AwaitArrived(1));
  f.peer->SetSessionGeneration("gen-2");  // a new session while the connect's probe runs
  f.probes.hold.Open();
  connecting.join();
  // The probe finished after the session changed, so its result must not be stored.
  EXPECT_TRUE(f.peer->Probes().empty());
}

TEST(ControllerSessionCommands, ANewNodeChoiceClearsTheOldChoicesFailure) {
  struct Case {
    std::string name;
    std::string failure;
    std::string nodeId;  // JSON of the new choice
    std::string want;
  };
  // Builds a preferences command with the given JSON nodeId and auto-connect off.
  const auto command = [](const std::string& nodeId) {
    return R"({"type":"preferences","preferences":{"mode":"rule","nodeId":)" + nodeId +
           R"(,"autoConnect":false,"launchAtLogin":false,"closeBehavior":"tray","theme":"system"}})";
  };
  // Node-related failures clear when the choice changes. They stay when the same node is chosen
  // again, and a failure not tied to the node always stays.
  const std::vector<Case> cases = {
      {"timed out, now automatic", "CONNECT_TIMEOUT", "null", ""},
      {"unusable, another node", "NO_COMPATIBLE_NODES", R"("bb")", ""},
      {"not authorised, another node", "NO_AUTHORIZED_NODES", R"("bb")", ""},
      {"timed out, the same choice", "CONNECT_TIMEOUT", R"("a")", "CONNECT_TIMEOUT"},
      {"the panel, not the node", "CONTROL_UNAVAILABLE", "null", "CONTROL_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.SignIn({node("a"), node("bb")});
    f.peer->SetPrefs(prefs("a"));
    f.peer->SetFailure(c.failure);
    const CommandResult r = f.Run(command(c.nodeId));
    ASSERT_TRUE(r.OK) << c.name;
    EXPECT_EQ(r.State.Error.value_or(""), c.want) << c.name;
  }
}

TEST(ControllerProbe, ConcurrentTenNodesAtMostSixAtOnce) {
  Fixture f;
  f.SignIn(nodes(10));
  // Every probe is held, so the number running at once is visible.
  f.probes.holdAll = true;
  std::vector<std::string> ids;
  for (const ProxyNode& n : nodes(10)) ids.push_back(n.ID);
  auto result = std::async(std::launch::async, [&] { return f.Run(probeCommand(ids)); });
  // Exactly six probes are expected to start.
  ASSERT_TRUE(f.probes.hold.AwaitArrived(6));
  // The others wait in the queue: none arrives while six are held.
  std::this_thread::sleep_for(200ms);
  {
    // The counter is read under the Hold's own mutex, since held threads wrote it under that lock.
    std::lock_guard g(f.probes.hold.mu);
    EXPECT_EQ(f.probes.hold.arrived, 6);
  }
  // Every one shows as testing while it runs.
  int testing = 0;
  // Only the six running probes show "testing". The four still queued have no entry yet.
  for (const auto& [id, p] : f.peer->Probes()) testing += p.State == "testing";
  EXPECT_EQ(testing, 6);
  f.probes.hold.Open();
  const CommandResult r = result.get();
  EXPECT_TRUE(r.OK) << r.Error.value_or("");
  EXPECT_EQ(f.probes.Ids().size(), 10u);
  // When all were released, the peak in flight was six. All ten then ran, and the batch is no
  // longer marked running.
  EXPECT_EQ(f.probes.most, 6);
  EXPECT_EQ(f.peer->Probes().size(), 10u);
  EXPECT_FALSE(f.peer->ProbeRunning());
}

TEST(ControllerProbe, SixtyFourNodesAllProbed) {
  Fixture f;
  f.SignIn(nodes(65));
  std::vector<std::string> ids;
  for (const ProxyNode& n : nodes(65)) ids.push_back(n.ID);
  // 65 ids exceed the command's limit and are refused before any probe runs.
  EXPECT_EQ(f.Run(probeCommand(ids)).Error.value_or(""), "INVALID_INPUT");  // the command carries at most 64
  ids.pop_back();
  const CommandResult r = f.Run(probeCommand(ids));
  EXPECT_TRUE(r.OK) << r.Error.value_or("");
  EXPECT_EQ(f.probes.Ids().size(), 64u);
  // All 64 run, at most six at a time, and every one comes back healthy.
  EXPECT_LE(f.probes.most, 6);
  size_t healthy = 0;
  for (const NodeView& v : r.State.Nodes) healthy += v.Probe == "healthy";
  EXPECT_EQ(healthy, 64u);
}

TEST(ControllerProbe, ConcurrentBatchWhileOneRunsIsRefused) {
  Fixture f;
  f.SignIn({node("a"), node("b")});
  // Only "a" is held, so the first batch stays running.
  f.probes.holdOnly = "a";
  auto first = std::async(std::launch::async, [&] { return f.Run(probeCommand({"a"})); });
  ASSERT_TRUE(f.probes.hold.AwaitArrived(1));
  // 20 s is beyond the 15 s spacing between batches, so the refusal can only come from the batch
  // still running.
  f.fake.Advance(20s);  // not the spacing: the running batch refuses
  EXPECT_EQ(f.Run(probeCommand({"b"})).Error.value_or(""), "RATE_LIMITED");
  f.probes.hold.Open();
  EXPECT_TRUE(first.get().OK);
}

TEST(ControllerProbe, ConcurrentOutcomesDroppedWhenNoLongerCurrent) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> during;
    std::string want;
  };
  // Each case happens after "a" has finished and while "b" is held in "testing".
  const std::vector<Case> cases = {
      {"fingerprint changed by a refresh", [](Fixture& f) {
         ProxyNode changed = node("b");
         changed.ConnectionFingerprint = "fp-b-new";
         // The refresh gives "b" a new fingerprint. Its pending result no longer matches and must
         // be dropped without an error.
         f.peer->SetSnapshot(snapshot({node("a"), changed}));
       }, ""},
      {"batch cancelled (policy accepted, tick)", [](Fixture& f) {
         f.Accept(f.policy(1));
         f.peer->CancelProbes();
       }, "CANCELLED"},
      {"batch limit of 30 s passed", [](Fixture& f) { f.fake.Advance(30s); }, "CANCELLED"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.SignIn({node("a"), node("b")});
    f.probes.holdOnly = "b";
    auto result = std::async(std::launch::async, [&] { return f.Run(probeCommand({"a", "b"})); });
    ASSERT_TRUE(f.probes.hold.AwaitArrived(1)) << c.name;
    // Waits in real time until the controller has stored "a" as healthy.
    ASSERT_TRUE(eventually([&] { return f.peer->Probes().count("a") && f.peer->Probes().at("a").State == "healthy"; }))
        << c.name;
    EXPECT_EQ(f.peer->Probes().at("b").State, "testing") << c.name;
    c.during(f);
    f.probes.hold.Open();
    EXPECT_EQ(result.get().Error.value_or(""), c.want) << c.name;
    const auto results = f.peer->Probes();
    // "b" must leave neither a result nor a leftover "testing" entry, while "a"'s earlier result
    // stays.
    EXPECT_EQ(results.count("b"), 0u) << c.name << ": outcome stored or testing left behind";
    ASSERT_EQ(results.count("a"), 1u) << c.name << ": an outcome from before was lost";
    EXPECT_EQ(results.at("a").State, "healthy") << c.name;
    EXPECT_FALSE(f.peer->ProbeRunning()) << c.name;
  }
}

TEST(ControllerProbe, CommitPrunesResultsByFingerprint) {
  Fixture f;
  f.SignIn({node("a"), node("b"), node("c")});
  ASSERT_TRUE(f.Run(probeCommand({"a", "b", "c"})).OK);
  ProxyNode b = node("b");
  // Same id as before, but a different connection. Its earlier result no longer applies.
  b.ConnectionFingerprint = "fp-b-new";  // same id, another connection
  // "c" is gone from the new snapshot and "b" changed, so only "a"'s result survives the commit.
  ASSERT_EQ(code(f.peer->Commit(snapshot({node("a"), b}))), "");
  const auto results = f.peer->Probes();
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(results.count("a"), 1u);
  const AppView v = f.controller->View();
  ASSERT_EQ(v.Nodes.size(), 2u);
  // The view lists "a" then "b", and "b" shows as "untested" once its result has been pruned.
  EXPECT_EQ(v.Nodes[1].Probe, "untested");
}

// ---------------------------------------------------------------- session and connection commands

// Manual syncs 10 s apart, probe batches 15 s apart (also after the first has
// finished), measured on the monotonic clock whatever happens to the system time.
TEST(ControllerSessionCommands, SpacingOnTheMonotonicClock) {
  struct Case {
    std::string name;
    std::string command;
    std::chrono::seconds after;
    int64_t wallBack;  // the system time set back meanwhile
    std::string want;
  };
  const std::string sync = R"({"type":"sync"})";
  const std::string probe = probeCommand({"a"});
  // wallBack is subtracted from the wall time, so a negative value sets the clock forward. Only
  // the monotonic advance decides the outcome: syncs need 10 s between them, probe batches 15 s.
  const std::vector<Case> cases = {
      {"sync 5 s apart", sync, 5s, 0, "RATE_LIMITED"},
      {"sync 11 s apart", sync, 11s, 0, ""},
      {"sync 11 s apart, the time set back an hour", sync, 11s, kHour, ""},
      {"sync 5 s apart, the time set forward an hour", sync, 5s, -kHour, "RATE_LIMITED"},
      {"probe 10 s after", probe, 10s, 0, "RATE_LIMITED"},
      {"probe 15 s after", probe, 15s, 0, ""},
      {"probe 15 s after, the time set back an hour", probe, 15s, kHour, ""},
      {"probe 10 s after, the time set forward an hour", probe, 10s, -kHour, "RATE_LIMITED"},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Probing needs a signed-in session with the node. A sync is run from the signed-out start.
    if (c.command == probe) f.SignIn({node("a")});
    ASSERT_TRUE(f.Run(c.command).OK) << c.name;
    // The wall clock is moved before the monotonic advance, as a system time change would move it.
    f.fake.SetWall(f.fake.WallMs() - c.wallBack);
    f.fake.Advance(c.after);
    if (c.command == probe) f.peer->TrustWall();  // the gate stays open; only the spacing is at stake
    EXPECT_EQ(f.Run(c.command).Error.value_or(""), c.want) << c.name;
  }
}

TEST(ControllerSessionCommands, RenewalRefreshSpacingOnTheMonotonicClock) {
  struct Case {
    std::string name;
    std::chrono::seconds after;
    int64_t wallBack;
    bool refreshed;
  };
  const std::vector<Case> cases = {
      {"10 s later", 10s, 0, false},
      {"31 s later", 31s, 0, true},
      {"31 s later, the time set back an hour", 31s, kHour, true},
  };
  // The first renewal-return call always refreshes. The second refreshes only once 30 s have
  // passed on the monotonic clock: not after 10 s, but after 31 s even with the wall time set back
  // an hour.
  for (const Case& c : cases) {
    Fixture f;
    // The renewal end is set 24 hours past the current wall time before each call. Wall time
    // changes therefore cannot make the renewal look expired.
    f.peer->SetRenewalUntil(f.fake.WallMs() + 24 * kHour);
    ASSERT_TRUE(f.Run(R"({"type":"renewal-return"})").OK) << c.name;
    const std::optional<MonoTime> first = f.peer->RenewalRefresh();
    ASSERT_TRUE(first) << c.name;
    f.fake.SetWall(f.fake.WallMs() - c.wallBack);
    f.fake.Advance(c.after);
    f.peer->SetRenewalUntil(f.fake.WallMs() + 24 * kHour);
    ASSERT_TRUE(f.Run(R"({"type":"renewal-return"})").OK) << c.name;
    // A refresh is detected by a changed refresh timestamp.
    EXPECT_EQ(*f.peer->RenewalRefresh() != *first, c.refreshed) << c.name;
  }
}

// A key storage that is away until the test brings it back.
class ToggleKeys : public KeyProvider {
 public:
  Result<std::string> Key(bool) override {
    if (!available) return std::unexpected(Error::KeyStorageUnavailable());
    return std::string(32, 'k');
  }
  std::atomic<bool> available{true};
};

TEST(ControllerSessionCommands, LoginWhileLockedLoadsTheStoreAgain) {
  struct Case {
    std::string name;
    bool keysBack;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"key storage still away", false, "STORAGE_LOCKED"},
      {"key storage back", true, ""},
  };
  for (const Case& c : cases) {
    // The directory name carries the case flag, so the two cases never share a session file.
    const std::string dir = std::filesystem::temp_directory_path() /
                            ("kc-locked-" + std::to_string(::getpid()) + "-" + std::to_string(c.keysBack));
    std::filesystem::create_directories(dir);
    auto keys = std::make_shared<ToggleKeys>();
    {
      // The record is written while the keys are available, then the writer is dropped.
      std::shared_ptr<SessionStore> writer = NewSecureStore(dir + "/session.v2.enc", keys);
      Persisted record;
      record.SchemaVersion = 1;
      record.ProductID = "kestrune-network";
      record.Environment = "test";
      record.Session = kSession;
      ASSERT_TRUE(writer->Save(record)) << c.name;
    }
    keys->available = false;
    // A second store opened with the keys away cannot load the record and reports itself as
    // locked.
    std::shared_ptr<SessionStore> store = NewSecureStore(dir + "/session.v2.enc", keys);
    ASSERT_FALSE(store->Load()) << c.name;
    ASSERT_EQ(store->Mode(), kSessionModeLocked) << c.name;
    Fixture f([&](ControllerDeps& d) { d.Secure = store; });
    // Set after construction, so the controller starts with the store locked in both cases.
    keys->available = c.keysBack;
    const CommandResult r = f.Run(R"({"type":"login","email":"bob@kestrune.net","password":"pw"})");
    EXPECT_EQ(r.Error.value_or(""), c.want) << c.name;
    // While still locked, the sign-in is refused before the panel is called. Once the keys are
    // back, the store loads again, switches to encrypted mode and the new session replaces the
    // stored one.
    EXPECT_EQ(f.panel->LoginEndpoints().size(), c.keysBack ? 1u : 0u) << c.name;
    EXPECT_EQ(r.State.LoggedIn, c.keysBack) << c.name;
    if (c.keysBack) {
      EXPECT_EQ(store->Mode(), kSessionModeEncrypted) << c.name;
      EXPECT_EQ(f.controller->SessionEmail(), "bob@kestrune.net") << c.name;
    }
    // The controller goes before the directory holding the session file is removed.
    f.controller.reset();
    std::filesystem::remove_all(dir);
  }
}

TEST(ControllerSessionCommands, LoginUsesTheFirstEndpointAndRecordsTheEvent) {
  struct Case {
    std::string name;
    std::string panelError;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"accepted", "", ""},
      {"refused", "LOGIN_FAILED", "LOGIN_FAILED"},
      {"first endpoint down", "CONTROL_UNAVAILABLE", "CONTROL_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.panel->loginError = c.panelError;
    f.SettleQueue();
    const CommandResult r = f.Run(R"({"type":"login","email":"Bob@Kestrune.net","password":"pw"})");
    EXPECT_EQ(r.Error.value_or(""), c.want) << c.name;
    // Every attempt goes to "primary" alone, even when it fails as unreachable.
    EXPECT_EQ(f.panel->LoginEndpoints(), std::vector<std::string>{"primary"}) << c.name << ": never fails over";
    const std::vector<GeneralObject> events = f.Events("login");
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].Find("ok")->Get(), GeneralValue::Value(c.want.empty())) << c.name;
    // The email is recorded exactly as typed, capitals included.
    EXPECT_EQ(events[0].Find("email")->Get(), GeneralValue::Value(std::string("Bob@Kestrune.net"))) << c.name;
    ASSERT_TRUE(events[0].Find("ms")) << c.name;
    if (c.want.empty()) {
      EXPECT_FALSE(events[0].Find("code")) << c.name;
      EXPECT_TRUE(r.State.LoggedIn) << c.name;
    } else {
      ASSERT_TRUE(events[0].Find("code")) << c.name;
      EXPECT_EQ(events[0].Find("code")->Get(), GeneralValue::Value(c.want)) << c.name;
      // A refused sign-in is written to the queue at once. The case order does not matter, since
      // SettleQueue cleared the file before.
      EXPECT_TRUE(f.QueueWritten()) << c.name << ": a refused sign-in is urgent";
      EXPECT_FALSE(r.State.LoggedIn) << c.name;
    }
  }
}

TEST(ControllerSessionCommands, ConcurrentSecondLoginOvertakesTheFirst) {
  Fixture f;
  // The first login is held inside the panel until the second finishes.
  f.panel->holdFirstLogin = true;
  auto first = std::async(std::launch::async,
                          [&] { return f.Run(R"({"type":"login","email":"a@kestrune.net","password":"pw"})"); });
  ASSERT_TRUE(f.panel->hold.AwaitArrived(1));
  const CommandResult second = f.Run(R"({"type":"login","email":"b@kestrune.net","password":"pw"})");
  f.panel->hold.Open();
  // Released after the second login, the first finds its context cancelled and fails. The stored
  // session is the second one.
  EXPECT_EQ(first.get().Error.value_or(""), "CANCELLED");
  EXPECT_TRUE(second.OK) << second.Error.value_or("");
  EXPECT_EQ(f.controller->SessionEmail(), "b@kestrune.net");
}

TEST(ControllerSessionCommands, LogoutTakesEverythingDown) {
  struct Case {
    std::string name;
    std::function<void(ControllerDeps&)> deps;
    std::string logoutError;
    std::vector<std::string> logoutCalls;
    bool diagnosed;
  };
  // The remote sign-out goes to "backup". The demonstration build makes no remote call at all.
  const std::vector<Case> cases = {
      {"panel reached", {}, "", {"backup"}, false},
      {"panel unreachable", {}, "CONTROL_UNAVAILABLE", {"backup"}, true},
      {"demonstration build", [](ControllerDeps& d) { d.Demo = true; }, "", {}, false},
  };
  for (const Case& c : cases) {
    Fixture f(c.deps);
    f.panel->logoutError = c.logoutError;
    f.SignIn({node("a")});
    // The demonstration build is the only case with a dependency edit. Connecting is skipped
    // there, since that build refuses to connect.
    if (!c.deps) {
      ASSERT_TRUE(f.Run(R"({"type":"connect"})").OK) << c.name;
      ASSERT_EQ(f.peer->Net().State, "Connected") << c.name;
    }
    // A planted failure that the sign-out must clear.
    f.peer->SetFailure("NETWORK_CONFLICT");
    const CommandResult r = f.Run(R"({"type":"logout"})");
    EXPECT_TRUE(r.OK) << c.name << " " << r.Error.value_or("");
    EXPECT_FALSE(r.State.LoggedIn) << c.name;
    EXPECT_EQ(r.State.Connection, "Disconnected") << c.name;
    EXPECT_EQ(r.State.Sync, "NeedsLogin") << c.name;
    EXPECT_FALSE(r.State.Error) << c.name;
    EXPECT_FALSE(r.State.ActualNode) << c.name;
    // The stored session is cleared exactly once, whether or not the panel was reached.
    EXPECT_EQ(f.secure->clears.load(), 1) << c.name;
    EXPECT_EQ(f.panel->LogoutEndpoints(), c.logoutCalls) << c.name;
    bool diagnosed = false;
    // An unreachable panel does not fail the sign-out. It leaves a REMOTE_LOGOUT_UNAVAILABLE
    // diagnostic instead.
    for (const DiagnosticsEvent& e : f.peer->Events()) diagnosed |= e.Code == "REMOTE_LOGOUT_UNAVAILABLE";
    EXPECT_EQ(diagnosed, c.diagnosed) << c.name;
  }
}

TEST(ControllerSessionCommands, LogoutErrorsInOrder) {
  struct Case {
    std::string name;
    int failCleanups;
    std::string clearError;
    std::string want;
  };
  // When both the disconnection and the record deletion fail, the disconnection's error is the one
  // returned.
  const std::vector<Case> cases = {
      {"record not deleted", 0, "STORAGE_FAILED", "STORAGE_FAILED"},
      {"connection stays up: its error first", 1, "STORAGE_FAILED", "NETWORK_RECOVERY_REQUIRED"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.SignIn({node("a")});
    ASSERT_TRUE(f.Run(R"({"type":"connect"})").OK) << c.name;
    f.secure->clearError = c.clearError;
    f.driver->failCleanups = c.failCleanups;
    const CommandResult r = f.Run(R"({"type":"logout"})");
    EXPECT_EQ(r.Error.value_or(""), c.want) << c.name;
    // The session leaves memory even when a later step fails.
    EXPECT_FALSE(r.State.LoggedIn) << c.name << ": the session is gone from memory all the same";
  }
}

TEST(ControllerSessionCommands, DisconnectClearsTheErrorAndTheNode) {
  Fixture f;
  f.SignIn({node("a")});
  ASSERT_TRUE(f.Run(R"({"type":"connect"})").OK);
  // A failure planted while connected. The disconnect must clear it along with the node.
  f.peer->SetFailure("CONNECT_TIMEOUT");
  const CommandResult r = f.Run(R"({"type":"disconnect"})");
  EXPECT_TRUE(r.OK);
  EXPECT_FALSE(r.State.Error);
  EXPECT_FALSE(r.State.ActualNode);
  EXPECT_EQ(r.State.Connection, "Disconnected");
}

TEST(ControllerSessionCommands, RepairTable) {
  struct Case {
    std::string name;
    bool repairable;
    int failCleanups;  // the first disconnection, then the second
    std::string repairError;
    bool readyAfter;
    std::string want;
    int repairs;
  };
  // failCleanups counts the disconnections the repair makes: 1 fails only the first, which repair
  // tolerates, and 2 also fails the second, which ends in NETWORK_RECOVERY_REQUIRED.
  const std::vector<Case> cases = {
      {"repaired and ready", true, 0, "", true, "", 1},
      {"first disconnection fails: repair still runs", true, 1, "", true, "", 1},
      {"second disconnection fails: its error", true, 2, "", true, "NETWORK_RECOVERY_REQUIRED", 1},
      {"repair's own error", true, 0, "PERMISSION_REQUIRED", true, "PERMISSION_REQUIRED", 1},
      {"repair says done, helper not ready", true, 0, "", false, "COMPONENTS_UNAVAILABLE", 1},
      {"driver cannot repair", false, 0, "", true, "COMPONENTS_UNAVAILABLE", 0},
  };
  for (const Case& c : cases) {
    auto bare = std::make_shared<BareDriver>();
    Fixture f([&](ControllerDeps& d) {
      // Only the non-repairable case swaps in the bare driver. The knobs set on the unused fake
      // driver below then have no effect.
      if (!c.repairable) d.NetworkDriver = bare;
    });
    f.SignIn({node("a")});
    // The bare driver can never connect, so only the repairable cases must have connected.
    ASSERT_TRUE(f.Run(R"({"type":"connect"})").OK || !c.repairable) << c.name;
    f.peer->SetFailure("NETWORK_RECOVERY_REQUIRED");
    f.driver->failCleanups = c.failCleanups;
    f.driver->repairError = c.repairError;
    f.driver->verifiedAfterRepair = c.readyAfter;
    const CommandResult r = f.Run(R"({"type":"repair"})");
    EXPECT_EQ(r.Error.value_or(""), c.want) << c.name;
    EXPECT_EQ(f.driver->repairs.load(), c.repairs) << c.name;
    // The command's error also becomes the state's error. A successful repair clears the planted
    // NETWORK_RECOVERY_REQUIRED.
    EXPECT_EQ(r.State.Error.value_or(""), c.want.empty() ? "" : c.want) << c.name;
  }
}

TEST(ControllerSessionCommands, RepairThatCannotTryKeepsTheConnection) {
  Fixture f;
  f.SignIn({node("a")});
  ASSERT_TRUE(f.Run(R"({"type":"connect"})").OK);
  // Cleanups counted before the repair, to show the refused repair disconnects nothing.
  const int cleanups = f.driver->cleanups.load();
  // The repair is refused before it starts: no repair call, no cleanup, and the connection through
  // "a" is kept.
  f.driver->impossibleRepair = "COMPONENTS_UNAVAILABLE";  // say, no prompt can be shown
  const CommandResult r = f.Run(R"({"type":"repair"})");
  EXPECT_EQ(r.Error.value_or(""), "COMPONENTS_UNAVAILABLE");
  EXPECT_EQ(r.State.Error.value_or(""), "COMPONENTS_UNAVAILABLE");
  EXPECT_EQ(f.driver->repairs.load(), 0);
  EXPECT_EQ(f.driver->cleanups.load(), cleanups);
  EXPECT_EQ(r.State.Connection, "Connected");
  EXPECT_EQ(f.peer->Net().State, "Connected");
  EXPECT_EQ(f.peer->ActualNode().value_or(""), node("a").ID);
}

TEST(ControllerSessionCommands, ClosingStillAnswersStateAndRepair) {
  Fixture f;
  f.SignIn({node("a")});
  // Shutting down refuses connect with CANCELLED, yet still answers state and runs a repair.
  f.peer->SetClosing();
  EXPECT_TRUE(f.Run(R"({"type":"state"})").OK);
  EXPECT_EQ(f.Run(R"({"type":"connect"})").Error.value_or(""), "CANCELLED");
  EXPECT_TRUE(f.Run(R"({"type":"repair"})").OK);
  EXPECT_EQ(f.driver->repairs.load(), 1);
}

}  // namespace
}  // namespace kestrune
