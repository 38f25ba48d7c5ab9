// The client controller: the one object the page reaches. It owns the session,
// the committed snapshot, the sticky restrictions, the preferences, the
// endpoint pool, the policy service, the network controller and the sync
// coordinator; it answers every command with a fresh view and publishes a
// view after every burst of changes.
//
//   auto controller = NewClientController(std::move(deps));
//   auto remove = controller->Subscribe([](const AppView& v) { push(v); });
//   CommandResult r = controller->Command(ctx, R"({"type":"state"})");
//
// Safe for concurrent use. Lock order: stopMu, then persistMu, then mu;
// diagnosticsMu and prefsMu are never taken with mu held. Listeners, hooks,
// stores, the network and the helper are never called under mu.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/controller/deps.h"
#include "core/controller/diagnostics.h"
#include "core/controller/session_record.h"
#include "core/controller/sync.h"
#include "core/controller/view.h"
#include "core/foundation/clock.h"
#include "core/foundation/command.h"
#include "core/foundation/runtime.h"
#include "core/network/network_controller.h"
#include "core/service/endpoints.h"
#include "core/service/policy.h"

namespace kestrune {

using ViewListener = std::function<void(const AppView&)>;

class ClientController {
 public:
  explicit ClientController(ControllerDeps deps);
  // Ends the publisher and the background work, then waits for them.
  ~ClientController();
  ClientController(const ClientController&) = delete;
  ClientController& operator=(const ClientController&) = delete;

  CommandResult Command(const Context& ctx, std::string_view raw);
  // The remover stops further calls; subscribing publishes nothing by itself.
  std::function<void()> Subscribe(ViewListener listener);
  std::string SessionEmail();
  AppView View();

  // Start-up and shutdown (lifecycle.cc).
  Status Start(const Context& ctx);
  Status Stop(const Context& ctx);
  // Recovery after network changes, sleep and helper failures (recovery.cc).
  Status NetworkChanged(const Context& ctx, bool resync);
  Status Suspend(const Context& ctx);
  Status Resume(const Context& ctx);
  Status NativeFailure(const Context& ctx, const ErrorCode& code);

 private:
  friend class ControllerPeer;  // tests reach the state through it
  friend class LifecyclePeer;   // start-up, shutdown and schedule tests
  friend class ChecksPeer;      // the check, report and settings tests
  friend class HarnessPeer;     // the scenario harness (testing/controller_harness)
  friend class RecoveryPeer;

  using Handler = Status (ClientController::*)(const Context&, const kestrune::Command&);
  static const std::map<std::string, Handler, std::less<>>& handlers();

  Status dispatch(const Context& ctx, const kestrune::Command& cmd);
  Status handleState(const Context& ctx, const kestrune::Command& cmd);
  Status handleSync(const Context& ctx, const kestrune::Command& cmd);
  Status handleLogin(const Context& ctx, const kestrune::Command& cmd);
  Status handleDisconnect(const Context& ctx, const kestrune::Command& cmd);
  Status handlePreferences(const Context& ctx, const kestrune::Command& cmd);
  Status handleDiagnostics(const Context& ctx, const kestrune::Command& cmd);
  Status handlePauseUpdate(const Context& ctx, const kestrune::Command& cmd);
  Status handleCancelUpdate(const Context& ctx, const kestrune::Command& cmd);
  Status handleDownloadUpdate(const Context& ctx, const kestrune::Command& cmd);
  Status handleInstallUpdate(const Context& ctx, const kestrune::Command& cmd);
  Status handleOpenLink(const Context& ctx, const kestrune::Command& cmd);
  Status handleRenewalReturn(const Context& ctx, const kestrune::Command& cmd);
  Status handleCheckUpdate(const Context& ctx, const kestrune::Command& cmd);
  // The commands whose components this build does not carry yet.
  Status handleUnavailable(const Context& ctx, const kestrune::Command& cmd);

  void emit();
  void publish(const Context& ctx);
  void record(std::string_view stage, const ErrorCode& code);
  void fail(const ErrorCode& code);
  int64_t now();
  bool sessionCurrent(const std::string& generation);
  Status refresh(const Context& ctx, bool full);
  // Writes the preferences and makes them current, one writer at a time;
  // unless always, only when the change changes them.
  Status savePreferences(const Context& ctx, const std::function<void(kestrune::Preferences&)>& change,
                         bool always = true);
  // The stores' files (stored_files.cc). Each reads its file, sets aside one
  // that will never read (telling the user once, and keeping the rollback
  // floor of the signed records), and notes a failed read so that the
  // store's next use reads again.
  void noteSetAside(const ErrorCode& code, const std::string& path);
  void noteUnread(const std::optional<std::string>& path);
  // The event alone, for a file whose loss shows the user nothing (reminders).
  void recordReset(const std::string& path);
  // Under prefsMu: the stored preferences become current; STORAGE_FAILED
  // when the file could not be read, CANCELLED when closing.
  Status readPreferencesLocked(const Context& scope);
  // report: a failed read sets the view's error (start-up only).
  void readPolicyFile(bool report);
  Status readReleaseFile(const Context& scope, bool report);
  // A signed record's rollback floor as read from its files: this build's
  // record and the one earlier builds kept. All guarded by floorMu.
  struct floorFiles {
    FloorRecordStore* store = nullptr;
    EarlierFloor* earlier = nullptr;
    bool unread = true;                // not read yet, or the last read failed
    std::optional<PolicyRecord> kept;  // what this build's record holds
    // The earlier build's record while its file is there: its version, and
    // whether it bars older documents (this build had no record of its own).
    std::optional<int64_t> earlierVersion;
    int64_t minimum = 0;
  };
  // The floors' records: read once before the first document read (again at
  // the next use after a read error); written after a document raised one.
  // False while a record could not be read: nothing newer is taken then.
  bool readPolicyFloor();
  bool readReleaseFloor();
  bool readFloor(floorFiles& files, const std::function<void(const Watermark&)>& raise,
                 const std::function<void(int64_t)>& raiseMinimum);
  // Writes the accepted document as the floor's record, unless it holds it already.
  void keepFloor(floorFiles& files, const PolicyRecord& record);
  void keepPolicyFloor();
  // Under floorMu: removes the earlier build's record once this build's holds
  // a document at or above it.
  void dropEarlierFloorLocked(floorFiles& files);
  // The floor's verified record in place of a document that could not be
  // read now (and the document's store may then replace the file); none
  // when the floor holds none.
  std::optional<PolicyRecord> floorStandIn(floorFiles& files, PolicyRecordStore& document);
  void restoreRules();
  // Remembers whether the user wants the connection, for the next start.
  Status rememberConnected(const Context& ctx, bool connected);
  // The policy's operations by node id, rebuilt only when the policy changes.
  std::shared_ptr<const OperationIndex> operationIndex(const std::optional<kestrune::Policy>& policy);

  // Connecting (connect.cc).
  // What one connect tried, for its "connect" event: never an earlier connection's node or checks.
  struct connectAttempt {
    // The node tried: the one selected (for a connect that joined another's,
    // the one that ran), else the chosen node whose selection failed; none
    // when no node was tried.
    std::optional<ProxyNode> node;
    bool network = false;  // handed to the network controller: its stage and checks are this attempt's
  };
  Status connect(const Context& ctx, connectAttempt* attempt = nullptr);
  // Keeps a connect's probe of a node for the node card; nothing once the session changed.
  void rememberSelectionProbe(const std::string& sessionGen, const ProxyNode& node, const ProbeResult& result);
  void recordConnect(const Status& result, int64_t elapsedMs, const connectAttempt& attempt);
  // Node probing (probe_nodes.cc).
  Status probeNodes(const Context& ctx, const std::vector<std::string>& ids);
  // Policy and update checks (checks.cc).
  void checkPolicy();
  // ownRun: after joining a running check, run one more of its own.
  Status checkUpdate(const Context& ctx, bool ownRun = false);
  Status openDownloadPage();
  // Problem reports (report.cc).
  Status sendReport(const Context& ctx, const std::string& note);
  // A new or ended session: the last report's code was the earlier one's.
  void forgetReportLocked();
  // The schedule (tick.cc).
  void scheduleLocked();
  bool maintenance(int64_t nowMs);
  void tick();

  std::mutex mu;
  ControllerDeps deps;
  Clock& wall;
  SessionState state;  // session, snapshot, account, restrictions, failure, syncStatus, closing
  kestrune::Preferences preferences;
  std::shared_ptr<ConservativeClock> clock;
  std::shared_ptr<EndpointPool> pool;
  std::unique_ptr<SessionRecord> sessionRecord;
  std::unique_ptr<SyncCoordinator> syncer;
  std::unique_ptr<NetworkController> network;
  std::unique_ptr<PolicyService> policy;
  Context publicCtx;
  std::function<void()> cancelPublic;
  std::function<void()> loginCancel;
  std::function<void()> probeCancel;
  uint64_t probeGeneration = 0;
  int64_t nextFull = 0, nextAccount = 0, nextPolicy = 0, nextUpdate = 0, nextPersist = 0, nextPrune = 0;
  // Intervals, not dates: on the monotonic clock, absent before the first.
  std::optional<MonoTime> lastManual;
  std::optional<MonoTime> lastProbeBatch;
  std::optional<MonoTime> renewalRefresh;
  int64_t renewalUntil = 0;
  std::string updateStatus{kUpdateNotChecked};
  bool policyBusy = false;
  bool updateBusy = false;
  std::optional<Watermark> releaseWatermark;
  std::string releaseEnvelope;
  int64_t lastPolicyVersion = 0;
  std::string installedRules;
  std::optional<std::string> actualNode;
  bool started = false;
  std::mutex stopMu;
  uint64_t intentGeneration = 0;
  std::map<std::string, savedProbe> probeResults;
  Signal dirty;
  std::map<uint64_t, ViewListener> listeners;
  uint64_t listenerID = 0;
  std::mutex diagnosticsMu;
  DiagnosticsRing diagnosticEvents;
  std::set<std::string> saidUnread;  // guarded by diagnosticsMu: files named as unreadable
  ReportView report;
  uint64_t reportSessions = 0;  // guarded by mu: sessions begun or ended, so a late report's code is dropped

  std::mutex prefsMu;  // one preference writer at a time: file and memory together
  bool prefsUnread = false;     // guarded by prefsMu: the file could not be read yet
  bool policyUnread = false;    // guarded by mu: the same for "policy.json"
  bool releaseUnread = false;   // guarded by mu: the same for "release-index.json"
  std::optional<Watermark> releaseFloor;  // guarded by mu: no index below it is taken
  int64_t releaseMinimum = 0;             // guarded by mu: nor below this sequence (an earlier build's floor)
  std::mutex floorMu;                     // one floor reader or writer at a time; taken before mu
  floorFiles policyFloorFiles;            // guarded by floorMu
  floorFiles releaseFloorFiles;           // guarded by floorMu
  std::mutex indexMu;  // guards the operation index cache only
  std::optional<std::pair<uint64_t, int64_t>> indexKey;  // policy generation and version
  std::shared_ptr<const OperationIndex> indexCache;

  // Connecting, node probing and the session commands.
  friend class ConnectPeer;
  Status handleLogout(const Context& ctx, const kestrune::Command& cmd);
  Status handleConnect(const Context& ctx, const kestrune::Command& cmd);
  Status handleRepair(const Context& ctx, const kestrune::Command& cmd);
  Status handleReport(const Context& ctx, const kestrune::Command& cmd);
  Status handleProbeNodes(const Context& ctx, const kestrune::Command& cmd);
  // True, and last set to now, when spacing has passed since last (or never was).
  bool spacedLocked(std::optional<MonoTime>& last, std::chrono::milliseconds spacing);

  // Start-up, shutdown and the schedule (lifecycle.cc, tick.cc). Due times
  // above are monotonic milliseconds, so a change of the system time neither
  // stalls nor hurries periodic work.
  int64_t monoMs() const;
  // The refresh intervals of the active policy, else the built-in ones.
  struct scheduleIntervals;
  static scheduleIntervals intervalsOf(const std::optional<kestrune::Policy>& policy);
  void startReminderCheck(const kestrune::Account& account, const std::string& generation,
                          std::vector<int64_t> days, int64_t nowMs, std::optional<int64_t> serverNowMs);
  // The panel's time as its last answer told it, moved on by the monotonic clock.
  std::optional<int64_t> serverNowLocked() const;
  std::optional<std::pair<int64_t, MonoTime>> serverDate;  // guarded by mu: the Date and when it came
  Context tickDone;             // ended when the tick loop ends
  bool reminderRunning = false;  // one reminder check at a time
  bool retryRunning = false;     // the tick's back-off retry of a first sync is in flight
  std::function<void()> firstPolicyCheck;  // empty: checkPolicy; tests stand in a feed that hangs
  // Policy and update checks, reports (checks.cc, report.cc, settings_commands.cc).
  Result<std::string> fetchFeed(const Context& ctx, const std::string& url);
  bool manualUpdateLocked() const;
  CondVar updateDone;        // woken when a check ends; joiners wait for updateRound to move
  uint64_t updateRound = 0;  // guarded by mu: checks ended so far
  std::optional<ReleaseIndex> releaseIndex;
  std::optional<Artifact> updateArtifact;
  // Recovery after network changes, sleep and helper failures (recovery.cc).
  struct controllerFuture {
    std::shared_ptr<networkFuture> done = std::make_shared<networkFuture>();
    bool helperChecked = false;             // past the step that asks the helper
    std::optional<ErrorCode> lostAfterwards;  // a helper loss reported after that step
    // A helper failure's run, which may wait long for a silent helper: what it
    // was started for, and how to cut its wait short when that changes.
    bool waitsForHelper = false;
    uint64_t intent = 0;
    std::string session;
    std::function<void()> wake;
  };
  // The running recovery looks again at whether its connection is still
  // wanted: the intent, the session or the network changed. Locked.
  void wakeRecoveryLocked();
  // Whether the connection the running recovery waits to rebuild is still
  // the one the user wants. Locked.
  bool recoveryWantedLocked(const controllerFuture& run) const;
  struct suspendIntent {
    bool intent = false;
    uint64_t generation = 0;
    uint64_t userGeneration = 0;
    std::string session;
  };
  std::shared_ptr<controllerFuture> recovery;  // guarded by mu
  std::optional<suspendIntent> suspended;      // guarded by mu
  std::function<Status(const Context&)> reconnectOverride;  // set before use; tests stand in for connect
  Status nativeFailure(const Context& ctx, const ErrorCode& code);
  Status endRecovery(const Context& ctx, const std::shared_ptr<controllerFuture>& run, Status result);
  bool reconnectAllowed(const std::string& session, uint64_t networkGeneration);
  // One round of the recovery after a helper failure: take down, ask the
  // helper, reconnect; generation is the network's afterwards.
  Status recoverHelper(const Context& ctx, const std::shared_ptr<controllerFuture>& run, const std::string& session,
                       uint64_t& generation);
  // The user has not acted and a reconnect is still allowed.
  bool stillWanted(const std::string& session, uint64_t intent, uint64_t networkGeneration);
  bool connectionBlocked();
  Status reconnect(const Context& ctx);

  TaskGroup workers;  // last: its workers use the rest
};

std::unique_ptr<ClientController> NewClientController(ControllerDeps deps);

}  // namespace kestrune
