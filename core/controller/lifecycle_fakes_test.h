// Fakes and a peer for the start-up, shutdown and schedule tests: a connection
// driver with the optional capabilities, in-memory stores that count their
// calls, a download manager, a panel that answers from memory, and a peer
// that reaches the controller's schedule and state.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/controller/controller.h"
#include "core/controller/diagnostics.h"
#include "core/controller/driver_capabilities.h"
#include "core/controller/reminders.h"
#include "core/network/subscription.h"
#include "testing/test_build.h"

namespace kestrune {

// Counts events; a test waits for a count with a bound in real time.
class Counter {
 public:
  // Increments under the lock and wakes every waiter, so each AwaitAtLeast call re-checks its own
  // target against the new count.
  void Add() {
    std::lock_guard g(mu);
    ++n;
    cv.notify_all();
  }
  int Get() {
    std::lock_guard g(mu);
    return n;
  }
  // Returns true as soon as the count reaches want, including at once if it already has, and false
  // if the real-time bound runs out first; the predicate form of wait_for also absorbs spurious
  // wake-ups.
  bool AwaitAtLeast(int want, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock g(mu);
    return cv.wait_for(g, bound, [&] { return n >= want; });
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
};

// Reaches the controller's private members, taking the controller's own mu for each read or write
// so every call sees one consistent moment; it holds a reference, so the controller must outlive
// the peer.
class LifecyclePeer {
 public:
  explicit LifecyclePeer(ClientController& c) : c(c) {}

  // The six due times of the controller's schedule, in the controller's monotonic milliseconds as
  // returned by Mono; all default to zero.
  struct Due {
    int64_t full = 0, account = 0, policy = 0, update = 0, persist = 0, prune = 0;
  };
  // Copies all six under one lock, so the values come from the same schedule and not from either
  // side of a tick.
  Due DueTimes() {
    std::lock_guard g(c.mu);
    return {c.nextFull, c.nextAccount, c.nextPolicy, c.nextUpdate, c.nextPersist, c.nextPrune};
  }
  // Overwrites all six together under one lock, so a tick never sees half of the new schedule.
  void SetDue(const Due& d) {
    std::lock_guard g(c.mu);
    c.nextFull = d.full;
    c.nextAccount = d.account;
    c.nextPolicy = d.policy;
    c.nextUpdate = d.update;
    c.nextPersist = d.persist;
    c.nextPrune = d.prune;
  }
  int64_t Mono() { return c.monoMs(); }
  // Takes mu first because scheduleLocked expects it held, as Start does when it arms the
  // schedule.
  void Schedule() {
    std::lock_guard g(c.mu);
    c.scheduleLocked();
  }
  // Calls tick without the lock, the same way the tick loop started by Start does.
  void Tick() { c.tick(); }
  // Also marks start-up as attempted, as it is once Start has run.
  void SetState(std::optional<Session> s, std::optional<Account> a, std::optional<Snapshot> snap) {
    std::lock_guard g(c.mu);
    c.state.session = std::move(s);
    c.state.account = std::move(a);
    c.state.snapshot = std::move(snap);
    c.state.startupAttempted = true;
  }
  // Returns a copy, so later changes inside the controller do not show in the value a test holds.
  SessionState State() {
    std::lock_guard g(c.mu);
    return c.state;
  }
  void TrustClock() { c.clock->RevalidateAfterOnlineSync(); }
  // The clock's guarded now; Start raises its bound from the stored TimeUpper, so after a restore
  // it is at least that value.
  int64_t ConservativeNow() { return c.clock->Now(); }
  // The rules fingerprint Start records after restoring rules, or whatever SetInstalledRules last
  // put there.
  std::string InstalledRules() {
    std::lock_guard g(c.mu);
    return c.installedRules;
  }
  void SetInstalledRules(std::string digest) {
    std::lock_guard g(c.mu);
    c.installedRules = std::move(digest);
  }
  int64_t LastPolicyVersion() {
    std::lock_guard g(c.mu);
    return c.lastPolicyVersion;
  }
  void SetLastPolicyVersion(int64_t v) {
    std::lock_guard g(c.mu);
    c.lastPolicyVersion = v;
  }
  // Empty when the stored release record did not verify during Start.
  std::optional<Watermark> ReleaseWatermark() {
    std::lock_guard g(c.mu);
    return c.releaseWatermark;
  }
  Preferences Prefs() {
    std::lock_guard g(c.mu);
    return c.preferences;
  }
  // The code most recently reported through the controller's failure path; a start with one
  // failing step leaves exactly that step's code here.
  ErrorCode Failure() {
    std::lock_guard g(c.mu);
    return c.state.failure;
  }
  bool Closing() {
    std::lock_guard g(c.mu);
    return c.state.closing;
  }
  // Stop increments this once per call, before it cancels any running login.
  uint64_t LoginGeneration() {
    std::lock_guard g(c.mu);
    return c.state.loginGeneration;
  }
  // tickDone is cancelled by the tick worker only after its ticker loop has returned, so true
  // means the loop has ended and not merely that Stop was called.
  bool TickLoopEnded() {
    std::lock_guard g(c.mu);
    return c.tickDone.Done();
  }
  void SetActualNode(std::string id) {
    std::lock_guard g(c.mu);
    c.actualNode = std::move(id);
  }
  // Stands in for a running probe batch.
  void SetProbeCancel(std::function<void()> fn) {
    // Stop calls this function while holding the controller's mu, so the function should not take
    // that mutex itself.
    std::lock_guard g(c.mu);
    c.probeCancel = std::move(fn);
  }
  bool ReminderRunning() {
    std::lock_guard g(c.mu);
    return c.reminderRunning;
  }
  // Waits in real time, with a bound, until no reminder check runs.
  bool AwaitReminderIdle(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    // Polls once a millisecond because nothing signals the end of a reminder check; returns true
    // at once if none runs and false once the bound passes while one still does.
    const auto end = std::chrono::steady_clock::now() + bound;
    while (ReminderRunning()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  NetworkStatus Network() { return c.network->View(); }
  // Goes straight to the network layer in "rule" mode with a context that is never cancelled, past
  // the controller's gate and preferences.
  Status Connect(const ProxyNode& node) {
    Candidate cand;
    cand.Node = node;
    cand.Mode = "rule";
    return c.network->Connect(Background(), {}, cand);
  }
  PolicyService& Policies() { return *c.policy; }
  // Start reads this from its first worker without a lock, so set it before Start; when empty,
  // that worker runs the regular policy check.
  void SetFirstPolicyCheck(std::function<void()> fn) { c.firstPolicyCheck = std::move(fn); }
  SyncCoordinator& Syncer() { return *c.syncer; }
  // Hands an account to the session record as a synchronisation does; the
  // record then writes itself in the background.
  bool AccountCurrent(const std::string& generation, const Account& a) {
    return c.sessionRecord->accountCurrent(generation, a);
  }
  // Diagnostics sit under their own mutex, not mu, so reading them does not wait on schedule or
  // state work.
  std::vector<DiagnosticsEvent> Events() {
    std::lock_guard d(c.diagnosticsMu);
    return c.diagnosticEvents.Events();
  }

 private:
  ClientController& c;
};

// Connects at once; Initialize and Cleanup can be made to hang or fail.
class FakeDriver final : public NetworkDriver, public StatusInitializer, public AuthorizationSink {
 public:
  // Counts before any hang, so a test waiting on initializes knows the call has entered; when the
  // hang ends through the caller's scope, the result is still Ok unless initializeError is set.
  Status Initialize(const Context& ctx) override {
    initializes.Add();
    if (hangInitialize) {
      // Until the caller's scope ends or the test lets go.
      const Context both = NewContext({ctx, release});
      (void)Sleep(both, SystemClock(), std::chrono::hours(1));
    }
    return initializeError ? Fail(kComponentsUnavailable) : Ok();
  }
  // Records every value and bumps authorizedCount, which the tests use to tell that the tick loop
  // has run.
  void SetAuthorizedUntil(int64_t unixMs) override {
    std::lock_guard g(mu);
    authorized.push_back(unixMs);
    authorizedCount.Add();
  }
  // failCleanups counts down by one per failing call: set to 1, the next call fails and the one
  // after succeeds.
  Status Cleanup(const Context&) override {
    cleanups.Add();
    if (failCleanups > 0) {
      --failCleanups;
      return Fail(kComponentsUnavailable);
    }
    return Ok();
  }
  Status Commit(const Context&, const std::string&) override { return Ok(); }
  // Counted so a test can tell whether a connection attempt reached the driver at all.
  Result<std::string> Prepare(const Context&, const Candidate&) override {
    prepares.Add();
    return std::string("ticket-1");
  }
  // The same result on every call, whatever node is probed.
  Result<NetworkProof> Probe(const Context&, const std::string&) override {
    return NetworkProof{.TCP = true, .UDP = true, .DNS = true, .IPv6 = false};
  }
  Status Protect(const Context&, const std::string&, MonoTime) override { return Ok(); }
  Status Start(const Context&, const std::string&) override { return Ok(); }
  bool Verified() const override { return verified; }

  std::vector<int64_t> Authorized() {
    std::lock_guard g(mu);
    return authorized;
  }

  // Atomics because tests set them from their own thread while controller workers read them.
  std::atomic<bool> verified{true};
  std::atomic<bool> hangInitialize{false};
  std::atomic<bool> initializeError{false};
  std::atomic<int> failCleanups{0};
  // Cancelling this ends a hanging Initialize even when the caller's scope stays open.
  Context release = NewContext(Background());
  Counter initializes, cleanups, prepares, authorizedCount;

 private:
  std::mutex mu;
  std::vector<int64_t> authorized;
};

// Keeps one value in memory; Load and Save count every call, including calls that fail.
template <typename T>
class CountingStore final : public ValueStore<T> {
 public:
  // Returns nullopt when nothing has been put, and fails without touching the value while
  // loadError is set.
  Result<std::optional<T>> Load() override {
    loads.Add();
    std::lock_guard g(mu);
    if (loadError) return Fail(kStorageFailed);
    return file;
  }
  // Counts the call, then fails with kCancelled without writing when a validity check is given and
  // reports false.
  Status Save(const T& record, StillValid still) override {
    saves.Add();
    if (still && !still()) return Fail(kCancelled);
    std::lock_guard g(mu);
    file = record;
    return Ok();
  }
  // File and Put read and write the value directly, without touching the counters.
  std::optional<T> File() {
    std::lock_guard g(mu);
    return file;
  }
  void Put(std::optional<T> v) {
    std::lock_guard g(mu);
    file = std::move(v);
  }
  std::atomic<bool> loadError{false};
  Counter loads, saves;

 private:
  std::mutex mu;
  std::optional<T> file;
};

// Keeps one persisted record; a non-empty loadError makes Load fail with that exact code.
class CountingSession final : public SessionStore {
 public:
  Status Clear() override {
    std::lock_guard g(mu);
    record.reset();
    return Ok();
  }
  Result<std::optional<Persisted>> Load() override {
    loads.Add();
    std::lock_guard g(mu);
    if (!loadError.empty()) return Fail(loadError);
    return record;
  }
  // Start reports this mode in the start telemetry event as "storage".
  std::string Mode() override { return std::string(kSessionModeEncrypted); }
  Status Save(const Persisted& p, StillValid still) override {
    saves.Add();
    if (still && !still()) return Fail(kCancelled);
    std::lock_guard g(mu);
    record = p;
    return Ok();
  }
  std::optional<Persisted> Record() {
    std::lock_guard g(mu);
    return record;
  }
  void Put(std::optional<Persisted> p) {
    std::lock_guard g(mu);
    record = std::move(p);
  }
  std::string loadError;  // set before the controller starts
  Counter loads, saves;

 private:
  std::mutex mu;
  std::optional<Persisted> record;
};

// Only Prune can be made to fail; Pause is counted because Stop calls it on every full pass.
class CountingDownload final : public DownloadManager {
 public:
  Status Cancel() override { return Ok(); }
  void OnChange(std::function<void()>) override {}
  Status Pause() override {
    pauses.Add();
    return Ok();
  }
  Status Prune() override {
    prunes.Add();
    return pruneError ? Fail(kStorageFailed) : Ok();
  }
  Status Select(const std::optional<Artifact>&) override { return Ok(); }
  Status Start(const Context&) override { return Ok(); }
  // Fails for every artifact, so no downloaded update is ever ready to install.
  Result<std::string> VerifiedPath(const Artifact&) override { return Fail(kUpdateVerifyFailed); }
  DownloadView View() const override { return {}; }
  std::atomic<bool> pruneError{false};
  Counter pauses, prunes;
};

// Each link ends with a newline, so the two joined by FetchNodes give a body of two lines.
inline constexpr std::string_view kShareLinkA =
    "vless://7a1f9c2e-3b4d-4e5f-8a6b-9c0d1e2f3a4b@a.kestrune.net:443?security=tls&sni=a.kestrune.net#A\n";
inline constexpr std::string_view kShareLinkB =
    "vless://7a1f9c2e-3b4d-4e5f-8a6b-9c0d1e2f3a4b@b.kestrune.net:443?security=tls&sni=b.kestrune.net#B\n";

// The panel from memory: one account, one subscription of two nodes.
class MemoryPanel final : public Panel {
 public:
  // Counts before any hang; a hang lasts until ctx ends, and then the call reports kCancelled
  // before any stored error or account.
  Result<Account> FetchAccount(const Context& ctx, std::string_view, const Session&) override {
    accounts.Add();
    if (hang) (void)Sleep(ctx, SystemClock(), std::chrono::hours(1));
    if (ctx.Done()) return Fail(kCancelled);
    std::lock_guard g(mu);
    if (!accountError.empty()) return Fail(accountError);
    return account;
  }
  // The same two-node body on every call, whatever the descriptor.
  Result<std::string> FetchNodes(const Context&, const SubscriptionDescriptor&) override {
    nodes.Add();
    return std::string(kShareLinkA) + std::string(kShareLinkB);
  }
  Result<SubscriptionDescriptor> FetchSubscriptionDescriptor(const Context&, std::string_view,
                                                             const Session&) override {
    return SubscriptionDescriptor{.URL = "https://sub.kestrune.net/s", .Format = "v2ray-uri-base64-v1"};
  }
  // Every login fails, so a session can only come from the session store.
  Result<Session> Login(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Fail(kLoginFailed);
  }
  Status Logout(const Context&, std::string_view, const Session&) override { return Ok(); }

  void SetAccount(Account a) {
    std::lock_guard g(mu);
    account = std::move(a);
  }
  // A non-empty code makes every account fetch fail with it; an empty one lets the stored account
  // through again.
  void SetAccountError(std::string code) {
    std::lock_guard g(mu);
    accountError = std::move(code);
  }
  std::atomic<bool> hang{false};
  Counter accounts, nodes;

 private:
  std::mutex mu;
  Account account;
  std::string accountError;
};

inline SyncParseFunc memoryParse() {
  // Passes the descriptor's AuthoritativeEmpty on, so the descriptor decides how an empty body is
  // treated.
  return [](const Context&, const std::string& body, const SubscriptionDescriptor& d) {
    return ParseSubscription(body, SubscriptionOptions{.ProtocolCapabilities = {"vless-tls"}, .Confirmed = true,
                                                       .AuthoritativeEmpty = d.AuthoritativeEmpty,
                                                       .Source = "subscription"});
  };
}

}  // namespace kestrune

namespace kestrune {

inline constexpr int64_t kHourMs = 3600000;
inline constexpr int64_t kDayMs = 86400000;

// Only key-1 is accepted for policies, so a signed policy must come from the signer whose public
// key is passed in.
inline BuildConfig lifecycleBuild(const std::string& policyKeyPem) {
  BuildConfig c = kestrune::testing::TestBuild();
  c.DeploymentVerified = true;
  c.PolicyKeys = {{"key-1", policyKeyPem}};
  return c;
}

// Valid from an hour before nowMs for two days.
inline Policy basePolicy(int64_t nowMs, int64_t version = 1) {
  return kestrune::testing::TestPolicy(kestrune::testing::TestBuild(), nowMs, version);
}

// The expiry is the argument; Start checks the restored account against the clock, so an expiry in
// the past yields a restriction.
inline Account validAccount(int64_t expiryMs, std::string observedAt = "2023-11-14T22:00:00Z") {
  return Account{.AccountID = "u-1", .Email = "alice@kestrune.net", .PlanName = "Pro", .SessionStatus = "valid",
                 .ServiceAllowed = "yes", .Banned = "no", .HasPlan = "yes", .TrafficExhausted = "no",
                 .ExpiryKind = "finite", .ExpiresAt = utcText(expiryMs), .QuotaKind = "unknown",
                 .UsedBytes = std::nullopt, .QuotaBytes = std::nullopt, .ResetAt = std::nullopt,
                 .ObservedAt = std::move(observedAt), .SourceEndpointID = "primary",
                 .AuthorizationEvidence = "plan-active"};
}

inline Session validSession(std::string generation = "g-1") {
  return Session{.AccountID = "u-1", .Email = "alice@kestrune.net", .Token = "t", .Generation = std::move(generation)};
}

// One controller over fakes on a fake clock; stops it when it goes.
struct LifecycleWorld {
  explicit LifecycleWorld(BuildConfig b) : build(std::move(b)) {}
  // Stops before releasing the controller and ignores Stop's result, so a test that already
  // stopped is not affected.
  ~LifecycleWorld() {
    if (controller) (void)controller->Stop(Background());
    controller.reset();
  }
  // The edit runs after the defaults, so it can replace any dependency; the controller keeps a
  // pointer to fake, which stays valid because controller is the last member and so is destroyed
  // first.
  void Make(const std::function<void(ControllerDeps&)>& edit = {}) {
    ControllerDeps d;
    d.Build = build;
    d.Panel = panel;
    d.Secure = secure;
    d.Preferences = prefs;
    d.PolicyStore = policies;
    d.ReleaseStore = releases;
    d.Parse = memoryParse();
    d.NetworkDriver = driver;
    d.Download = download;
    d.Reminders = reminders;
    d.Telemetry = telemetry;
    d.Time = &fake;
    if (edit) edit(d);
    controller = NewClientController(std::move(d));
  }
  LifecyclePeer Peer() { return LifecyclePeer(*controller); }
  // A stored session of this build, with its account.
  Persisted StoredSession(const Account& account) const {
    Persisted p;
    p.SchemaVersion = 1;
    p.ProductID = build.ProductID;
    p.Environment = build.Environment;
    p.Session = validSession();
    p.Account = account;
    // The current fake wall time, so a restore neither raises nor lowers the clock's bound unless
    // a test changes it.
    p.TimeUpper = fake.WallMs();
    return p;
  }

  FakeClock fake;
  BuildConfig build;
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  std::shared_ptr<CountingStore<Preferences>> prefs = std::make_shared<CountingStore<Preferences>>();
  std::shared_ptr<CountingStore<PolicyRecord>> policies = std::make_shared<CountingStore<PolicyRecord>>();
  std::shared_ptr<CountingStore<PolicyRecord>> releases = std::make_shared<CountingStore<PolicyRecord>>();
  std::shared_ptr<CountingSession> secure = std::make_shared<CountingSession>();
  std::shared_ptr<CountingDownload> download = std::make_shared<CountingDownload>();
  std::shared_ptr<MemoryPanel> panel = std::make_shared<MemoryPanel>();
  // Both stay null unless a test fills them before Make; with no telemetry, Start records no start
  // event.
  std::shared_ptr<ExpiryReminders> reminders;
  std::shared_ptr<Telemetry> telemetry;
  std::unique_ptr<ClientController> controller;
};

}  // namespace kestrune
