// The command handlers this build carries; each runs on the delivering thread
// and takes mu only for short reads and writes.
#include <chrono>

#include "core/controller/controller.h"
#include "core/controller/driver_capabilities.h"

namespace kestrune {

namespace {
constexpr std::chrono::milliseconds kManualSyncSpacing{10000};
constexpr std::chrono::seconds kLoginLimit{20};
constexpr std::chrono::seconds kRemoteLogoutLimit{3};
constexpr std::string_view kRemoteLogoutUnavailable = "REMOTE_LOGOUT_UNAVAILABLE";

int64_t elapsedMs(Clock& clock, MonoTime since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Mono() - since).count();
}
}  // namespace

Status ClientController::handleState(const Context&, const kestrune::Command&) { return Ok(); }

Status ClientController::handleUnavailable(const Context&, const kestrune::Command&) {
  return Fail(kComponentsUnavailable);
}

Status ClientController::refresh(const Context& ctx, bool full) {
  {
    std::lock_guard g(mu);
    if (state.closing || !state.session) return Ok();
    // Shown until the run reports: a stalled panel must not look like fresh data.
    state.syncStatus = "Syncing";
  }
  emit();
  return syncer->Request(ctx, full);
}

Status ClientController::handleSync(const Context& ctx, const kestrune::Command&) {
  {
    std::lock_guard g(mu);
    if (!spacedLocked(lastManual, kManualSyncSpacing)) return Fail(kRateLimited);
  }
  return refresh(ctx, true);
}

Status ClientController::handleLogin(const Context& ctx, const kestrune::Command& cmd) {
  if (deps.Secure->Mode() == kSessionModeLocked) {
    // The key storage may have come back since the last load.
    (void)deps.Secure->Load();
    if (deps.Secure->Mode() == kSessionModeLocked) return Fail(kStorageLocked);
  }
  const std::vector<APIEndpoint> candidates = pool->Candidates(policy->Active());
  if (candidates.empty()) return Fail(kConfigurationRequired);

  Context scope;
  uint64_t g = 0;
  {
    std::lock_guard lk(mu);
    if (loginCancel) loginCancel();
    if (probeCancel) probeCancel();
    probeResults.clear();
    g = ++state.loginGeneration;
    scope = WithTimeout(ctx, wall, kLoginLimit);
    loginCancel = [scope]() mutable { scope.Cancel(); };
  }
  struct Done {
    ClientController& c;
    Context& scope;
    uint64_t g;
    ~Done() {
      scope.Cancel();
      std::lock_guard lk(c.mu);
      if (c.state.loginGeneration == g) c.loginCancel = nullptr;
    }
  } done{*this, scope, g};

  const MonoTime started = wall.Mono();
  Result<Session> session = deps.Panel->Login(scope, candidates.front().ID, cmd.Email, cmd.Password);
  if (deps.Telemetry) {
    GeneralObject members;
    members.Set("ok", session.has_value());
    if (!session) members.Set("code", CodeOf(session.error()));
    members.Set("ms", elapsedMs(wall, started));
    members.Set("email", cmd.Email);
    deps.Telemetry->Record("login", members, !session);
  }
  if (!session) return std::unexpected(session.error());

  auto current = [&] { return !state.closing && !scope.Done() && state.loginGeneration == g; };
  {
    std::lock_guard lk(mu);
    if (!current()) return Fail(kCancelled);
  }
  syncer->Cancel();
  if (Status st = network->Disconnect(scope); !st) return st;
  {
    std::lock_guard lk(mu);
    if (!current()) return Fail(kCancelled);
    state.session = *session;
    forgetReportLocked();
    wakeRecoveryLocked();
    state.snapshot.reset();
    state.account.reset();
    state.restrictions.clear();
    state.startupAttempted = false;
  }
  // An earlier session's failures say nothing about this one's first sync.
  syncer->ResetBackoff();
  if (Status st = sessionRecord->persist(); !st) return st;
  if (!sessionCurrent(session->Generation)) return Fail(kCancelled);
  return refresh(scope, true);
}

Status ClientController::handleLogout(const Context& ctx, const kestrune::Command&) {
  std::optional<std::string> endpoint;
  std::optional<Session> session;
  uint64_t g = 0;
  {
    std::lock_guard lk(mu);
    ++intentGeneration;
    if (state.account) {
      endpoint = state.account->SourceEndpointID;
    } else if (!deps.Build.APIEndpoints.empty()) {
      endpoint = deps.Build.APIEndpoints.front().ID;
    }
    session = state.session;
    g = ++state.loginGeneration;
    if (loginCancel) loginCancel();
    if (probeCancel) probeCancel();
    state.session.reset();
    forgetReportLocked();
    wakeRecoveryLocked();
    state.snapshot.reset();
    state.account.reset();
    probeResults.clear();
    state.restrictions.clear();
    renewalUntil = 0;
    actualNode.reset();
  }
  syncer->Cancel();
  const Status cleared = sessionRecord->clearSession(g);
  if (Status st = network->Disconnect(ctx); !st) return st;
  if (!cleared) return cleared;
  {
    std::lock_guard lk(mu);
    if (!state.session && state.loginGeneration == g) {
      state.syncStatus = "NeedsLogin";
      state.failure.clear();
    }
  }
  if (session && endpoint && !deps.Demo) {
    const Context limit = WithTimeout(ctx, wall, kRemoteLogoutLimit);
    if (Status st = deps.Panel->Logout(limit, *endpoint, *session); !st) {
      record("lifecycle", ErrorCode(kRemoteLogoutUnavailable));
    }
  }
  return Ok();
}

Status ClientController::handleConnect(const Context& ctx, const kestrune::Command&) {
  const MonoTime started = wall.Mono();
  connectAttempt attempt;
  Status st = connect(ctx, &attempt);
  recordConnect(st, elapsedMs(wall, started), attempt);
  if (st) (void)rememberConnected(ctx, true);  // a failed save is not the command's failure
  return st;
}

Status ClientController::handleDisconnect(const Context& ctx, const kestrune::Command&) {
  {
    std::lock_guard g(mu);
    ++intentGeneration;
    wakeRecoveryLocked();
  }
  if (Status st = network->Disconnect(ctx); !st) return st;
  {
    std::lock_guard g(mu);
    actualNode.reset();
    state.failure.clear();
  }
  (void)rememberConnected(ctx, false);
  return Ok();
}

Status ClientController::handleRepair(const Context& ctx, const kestrune::Command&) {
  if (!offersRepair(deps.NetworkDriver.get())) return Fail(kComponentsUnavailable);
  // A repair that cannot even try (no prompt to show, no usable helper file)
  // must not cost the user the connection first.
  if (Status st = repairPossible(deps.NetworkDriver.get()); !st) return st;
  (void)network->Disconnect(ctx);  // a stuck connection must not stop the repair
  if (Status st = *repairDriver(deps.NetworkDriver.get(), ctx); !st) return st;
  if (Status st = network->Disconnect(ctx); !st) return st;
  // Done only when the helper's own signed status says it is ready.
  if (!network->Ready()) return Fail(kComponentsUnavailable);
  {
    std::lock_guard g(mu);
    state.failure.clear();
  }
  return Ok();
}

Status ClientController::handleReport(const Context& ctx, const kestrune::Command& cmd) {
  return sendReport(ctx, cmd.Note);
}

Status ClientController::handleProbeNodes(const Context& ctx, const kestrune::Command& cmd) {
  return probeNodes(ctx, cmd.NodeIDs);
}

Status ClientController::savePreferences(const Context& ctx,
                                         const std::function<void(kestrune::Preferences&)>& change, bool always) {
  // Both writers read, write and install under one lock: a later write can
  // never leave the file with an older copy than memory.
  std::lock_guard w(prefsMu);
  // A file that could not be read at start is read first: what it holds is
  // what the change applies to.
  if (prefsUnread) {
    if (Status st = readPreferencesLocked(ctx); !st) return st;
  }
  kestrune::Preferences next;
  {
    std::lock_guard g(mu);
    next = preferences;
  }
  change(next);
  if (!always) {
    std::lock_guard g(mu);
    if (next == preferences) return Ok();
  }
  if (Status st = deps.Preferences->Save(next, [&ctx] { return !ctx.Done(); }); !st) return st;
  std::lock_guard g(mu);
  preferences = std::move(next);
  return Ok();
}

Status ClientController::rememberConnected(const Context&, bool connected) {
  // Follows what the user last asked for, so the next start connects only
  // when wanted. Compared with the file's preferences, once they are read.
  return savePreferences(
      Background(), [connected](kestrune::Preferences& p) { p.AutoConnect = connected; }, false);
}

}  // namespace kestrune
