/*
 * Builds and runs the client controller: the constructor wires the injected dependencies into a
 * clock, endpoint pool, policy service, network controller, session record and sync coordinator,
 * each reporting back through lambdas that capture this. Changes only signal the dirty flag
 * through emit; one background worker, started last, waits on it and hands a fresh view to the
 * listeners, copied under mu. Commands arrive as raw text, are parsed, then dispatched through a
 * static table from name to handler, and failures are recorded and shown unless judged quiet.
 * Destruction marks closing, detaches change callbacks, stops the workers, then frees the parts
 * that report back.
 */
#include "core/controller/controller.h"

#include <utility>

#include "core/controller/gate.h"

namespace kestrune {

// Fills only empty fields; a caller-supplied Version, Platform or Arch is kept as given.
ControllerDeps withDefaults(ControllerDeps deps) {
  if (deps.Version.empty()) deps.Version = kDefaultVersion;
  if (deps.Platform.empty()) deps.Platform = kDefaultPlatform;
  if (deps.Arch.empty()) deps.Arch = kDefaultArch;
  return deps;
}

namespace {

// Starting preferences before any are loaded: rule mode, close to tray, system theme.
kestrune::Preferences initialPreferences() {
  kestrune::Preferences p;
  p.Mode = "rule";
  p.CloseBehavior = "tray";
  p.Theme = "system";
  return p;
}

}  // namespace

ClientController::ClientController(ControllerDeps d)
    : deps(withDefaults(std::move(d))),
      wall(deps.Time ? *deps.Time : SystemClock()),
      preferences(initialPreferences()),
      workers(Background()) {
  // cancelPublic cancels its own copy of the worker scope, so it reaches no member through this.
  publicCtx = workers.Scope();
  cancelPublic = [scope = publicCtx]() mutable { scope.Cancel(); };
  policyFloorFiles.store = deps.PolicyFloor.get();
  policyFloorFiles.earlier = deps.EarlierPolicyFloor.get();
  releaseFloorFiles.store = deps.ReleaseFloor.get();
  releaseFloorFiles.earlier = deps.EarlierReleaseFloor.get();
  // now() reads this clock, and the pool and policy service get lambdas calling now(), so clock is
  // assigned before either is built.
  clock = NewConservativeClock(0, wall);
  pool = NewEndpointPool(deps.Build.APIEndpoints, [this] { return now(); });
  policy = std::make_unique<PolicyService>(
      deps.Build,
      [store = deps.PolicyStore](const PolicyRecord& r) -> Status {
        // The store pointer is captured by value; with no store, every save fails with
        // kStorageFailed instead of being dereferenced.
        if (!store) return Fail(kStorageFailed);
        return store->Save(r);
      },
      [this] { return now(); });
  std::shared_ptr<kestrune::NetworkDriver> driver = deps.NetworkDriver;
  // With no driver injected, an UnavailableDriver stands in, so the network controller always gets
  // a driver.
  if (!driver) driver = std::make_shared<UnavailableDriver>();
  network = std::make_unique<NetworkController>(driver, wall, [this] { emit(); });

  SessionOwner owner;
  // A policy that shortens the age must also cut short the snapshot already held.
  owner.MaxSnapshotAgeLocked = [this]() -> std::optional<int64_t> {
    const std::optional<kestrune::Policy> active = policy->Active();
    // With no active policy there is no age limit to apply.
    if (!active) return std::nullopt;
    return active->Refresh.MaxSnapshotAgeSec;
  };
  owner.InstalledLocked = [this](const Snapshot& s) {
    // A result counts only for the connection it was taken on.
    std::erase_if(probeResults, [&](const auto& entry) {
      for (const ProxyNode& n : s.Nodes) {
        if (n.ID == entry.first && n.ConnectionFingerprint == entry.second.Fingerprint) return false;
      }
      return true;
    });
    // Returns true only when a node is in use and is absent from the new snapshot; with no node in
    // use it returns false.
    if (!actualNode) return false;
    for (const ProxyNode& n : s.Nodes) {
      if (n.ID == *actualNode) return false;
    }
    return true;
  };
  owner.CancelProbesLocked = [this] {
    if (probeCancel) probeCancel();
    wakeRecoveryLocked();  // a restricted or ended session wants no connection rebuilt
  };
  owner.Disconnect = [this](const Context& ctx) { return network->Disconnect(ctx); };
  // syncer is built further down; this lambda dereferences it only when called.
  owner.CancelSync = [this] { syncer->Cancel(); };
  owner.Fail = [this](const ErrorCode& code) { fail(code); };
  owner.Record = [this](const std::string& stage, const ErrorCode& code) { record(stage, code); };
  owner.Emit = [this] { emit(); };
  // deps.Secure is dereferenced here, so it must be set; the session record shares mu and state
  // with the controller.
  sessionRecord = std::make_unique<SessionRecord>(deps.Build, mu, state, *deps.Secure, *clock, std::move(owner));

  // Starts from the session record's own hooks and overrides Policy, Parse and Now, while
  // ServerTimeCurrent is wrapped rather than replaced.
  SyncHooks hooks = sessionRecord->Hooks();
  hooks.Policy = [this] { return policy->Active(); };
  hooks.Parse = deps.Parse;
  hooks.Now = [this] { return now(); };
  // The session record's hook still runs first; then the server time is paired with the monotonic
  // reading taken now, under mu.
  hooks.ServerTimeCurrent = [this, told = std::move(hooks.ServerTimeCurrent)](const std::string& g, int64_t ms) {
    if (told) told(g, ms);
    std::lock_guard l(mu);
    serverDate = {ms, wall.Mono()};
  };
  syncer = std::make_unique<SyncCoordinator>(deps.Build, deps.Panel, pool, std::move(hooks), wall);

  if (deps.Download) deps.Download->OnChange([this] { emit(); });
  if (deps.Resources) deps.Resources->OnChange([this] { emit(); });
  // The publisher starts last, once every member it reads exists.
  workers.Go([this](const Context& ctx) { publish(ctx); });
}

ClientController::~ClientController() {
  {
    std::lock_guard g(mu);
    // Set under mu so the publisher and Command see it and stop sending views or running most
    // commands.
    state.closing = true;
  }
  // Empty callbacks stop downloads and resources from calling emit on an object being destroyed.
  if (deps.Download) deps.Download->OnChange({});
  if (deps.Resources) deps.Resources->OnChange({});
  syncer->Cancel();
  // Joins without a bound, so that nothing a late worker touches is freed
  // under it; the application bounds its whole exit around this instead.
  workers.Stop();
  // The parts whose workers report back through this object go first, each
  // after those that call into it: members declared after them would be gone.
  syncer.reset();
  sessionRecord.reset();
  network.reset();
}

std::unique_ptr<ClientController> NewClientController(ControllerDeps deps) {
  return std::make_unique<ClientController>(std::move(deps));
}

int64_t ClientController::now() { return clock->Now(); }

// Does no work on the caller's thread; the publisher worker builds and sends the view.
void ClientController::emit() { dirty.Notify(); }

void ClientController::publish(const Context& ctx) {
  // The loop ends when Wait returns false for ctx.
  while (dirty.Wait(ctx)) {
    std::vector<ViewListener> targets;
    bool closing = false;
    {
      std::lock_guard g(mu);
      closing = state.closing;
      // Listeners are copied under mu and called outside it, so a listener may subscribe or
      // unsubscribe without blocking on mu.
      for (const auto& [id, l] : listeners) targets.push_back(l);
    }
    // While closing or with no listeners, the signal is consumed without building a view.
    if (closing || targets.empty()) continue;
    const AppView view = View();
    for (const ViewListener& l : targets) l(view);
  }
}

std::function<void()> ClientController::Subscribe(ViewListener listener) {
  std::lock_guard g(mu);
  // The counter only rises, so ids start at 1 and are never reused.
  const uint64_t id = ++listenerID;
  listeners[id] = std::move(listener);
  return [this, id] {
    std::lock_guard g(mu);
    // Erasing an id already removed does nothing, so a second call has no effect.
    listeners.erase(id);
  };
}

void ClientController::record(std::string_view stage, const ErrorCode& code) {
  std::lock_guard d(diagnosticsMu);
  // diagnosticsMu is separate from mu, so recording does not wait on controller state.
  diagnosticEvents.Append({utcText(wall.WallMs()), std::string(stage), code});
  if (deps.Telemetry) deps.Telemetry->Record(stage, GeneralObject().Set("code", code), false);
}

void ClientController::fail(const ErrorCode& code) {
  {
    std::lock_guard g(mu);
    // A failure arriving after close began is not stored, though it is still recorded and emitted.
    if (!state.closing) state.failure = code;
  }
  record("lifecycle", code);
  emit();
}

std::string ClientController::SessionEmail() {
  std::lock_guard g(mu);
  // An empty string stands for no session.
  return state.session ? state.session->Email : std::string();
}

bool ClientController::sessionCurrent(const std::string& generation) {
  std::lock_guard g(mu);
  return sessionRecord->sessionCurrentLocked(generation);
}

CommandResult ClientController::Command(const Context& ctx, std::string_view raw) {
  // Stays empty when parsing fails, so neither quiet case below can match.
  std::string type;
  Status st = [&]() -> Status {
    Result<kestrune::Command> cmd = ParseCommand(raw);
    if (!cmd) return std::unexpected(cmd.error());
    type = cmd->Type;
    bool closing = false;
    {
      std::lock_guard g(mu);
      closing = state.closing;
    }
    // While closing, only state, disconnect and repair still run; any other command fails with
    // kCancelled.
    if (closing && cmd->Type != "state" && cmd->Type != "disconnect" && cmd->Type != "repair") {
      return Fail(kCancelled);
    }
    return dispatch(ctx, *cmd);
  }();
  if (!st) {
    const ErrorCode code = CodeOf(st.error());
    // A probe batch refused as too soon after the last keeps that one's
    // results: nothing went wrong that the user should be shown. A link whose
    // browser did not open (an error without a code) is the browser's failure:
    // the page says so in its toast, and neither the view nor a problem report
    // may read it as a fault of the connection or its parts.
    const bool quiet = (type == "probe-nodes" && code == kRateLimited) ||
                       (type == "open-link" && st.error().FindApp() == nullptr);
    if (!quiet) fail(code);
    // Failed and successful results both carry a fresh view, so the caller never needs a second
    // query.
    return CommandResult{.OK = false, .State = View(), .Error = code};
  }
  emit();
  return CommandResult{.OK = true, .State = View(), .Error = std::nullopt};
}

const std::map<std::string, ClientController::Handler, std::less<>>& ClientController::handlers() {
  // A function-local static, built once on first use and shared by every controller.
  static const std::map<std::string, Handler, std::less<>> table{
      {"sync", &ClientController::handleSync},
      {"login", &ClientController::handleLogin},
      {"state", &ClientController::handleState},
      {"logout", &ClientController::handleLogout},
      {"repair", &ClientController::handleRepair},
      {"report", &ClientController::handleReport},
      {"connect", &ClientController::handleConnect},
      {"open-link", &ClientController::handleOpenLink},
      {"disconnect", &ClientController::handleDisconnect},
      {"diagnostics", &ClientController::handleDiagnostics},
      {"preferences", &ClientController::handlePreferences},
      {"probe-nodes", &ClientController::handleProbeNodes},
      {"check-update", &ClientController::handleCheckUpdate},
      {"pause-update", &ClientController::handlePauseUpdate},
      {"cancel-update", &ClientController::handleCancelUpdate},
      {"install-update", &ClientController::handleInstallUpdate},
      {"renewal-return", &ClientController::handleRenewalReturn},
      {"download-update", &ClientController::handleDownloadUpdate},
  };
  return table;
}

Status ClientController::dispatch(const Context& ctx, const kestrune::Command& cmd) {
  auto it = handlers().find(cmd.Type);
  // An unknown command type fails with kInvalidInput.
  if (it == handlers().end()) return Fail(kInvalidInput);
  // Calls the member handler on this controller with the same context and command.
  return (this->*(it->second))(ctx, cmd);
}

}  // namespace kestrune
