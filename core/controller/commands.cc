// The command handlers this build carries; each runs on the delivering thread
// and takes mu only for short reads and writes.
#include <chrono>

#include "core/controller/controller.h"

namespace kestrune {

namespace {
constexpr int64_t kManualSyncSpacingMs = 10000;
constexpr std::chrono::seconds kLoginLimit{20};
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
    const int64_t t = wall.WallMs();
    if (lastManual != 0 && t - lastManual < kManualSyncSpacingMs) return Fail(kRateLimited);
    lastManual = t;
  }
  return refresh(ctx, true);
}

Status ClientController::handleLogin(const Context& ctx, const kestrune::Command& cmd) {
  if (deps.Secure->Mode() == kSessionModeLocked) return Fail(kStorageLocked);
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

  const int64_t started = wall.WallMs();
  Result<Session> session = deps.Panel->Login(scope, candidates.front().ID, cmd.Email, cmd.Password);
  if (deps.Telemetry) {
    GeneralObject members;
    members.Set("ok", session.has_value());
    if (!session) members.Set("code", CodeOf(session.error()));
    members.Set("ms", static_cast<double>(wall.WallMs() - started));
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
    state.snapshot.reset();
    state.account.reset();
    state.restrictions.clear();
    state.startupAttempted = false;
  }
  if (Status st = sessionRecord->persist(); !st) return st;
  if (!sessionCurrent(session->Generation)) return Fail(kCancelled);
  return refresh(scope, true);
}

Status ClientController::handleDisconnect(const Context& ctx, const kestrune::Command&) {
  {
    std::lock_guard g(mu);
    ++intentGeneration;
  }
  if (Status st = network->Disconnect(ctx); !st) return st;
  {
    std::lock_guard g(mu);
    actualNode.reset();
    state.failure.clear();
  }
  return rememberConnected(ctx, false);
}

Status ClientController::savePreferences(const Context& ctx,
                                         const std::function<void(kestrune::Preferences&)>& change) {
  // Both writers read, write and install under one lock: a later write can
  // never leave the file with an older copy than memory.
  std::lock_guard w(prefsMu);
  kestrune::Preferences next;
  {
    std::lock_guard g(mu);
    next = preferences;
  }
  change(next);
  if (Status st = deps.Preferences->Save(next, [&ctx] { return !ctx.Done(); }); !st) return st;
  std::lock_guard g(mu);
  preferences = std::move(next);
  return Ok();
}

Status ClientController::rememberConnected(const Context& ctx, bool connected) {
  // The node in use becomes the chosen one, so the next start connects to it.
  std::optional<std::string> node;
  {
    std::lock_guard g(mu);
    if (!connected) return Ok();
    node = actualNode;
  }
  if (!node) return Ok();
  return savePreferences(ctx, [&](kestrune::Preferences& p) { p.NodeID = node; });
}

}  // namespace kestrune
