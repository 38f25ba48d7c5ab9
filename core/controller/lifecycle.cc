// Start-up and shutdown.
#include <chrono>
#include <memory>

#include "core/controller/controller.h"
#include "core/controller/driver_capabilities.h"
#include "core/controller/gate.h"
#include "core/service/envelope.h"
#include "core/service/release.h"

namespace kestrune {

namespace {

constexpr std::chrono::seconds kFirstPolicyWait{3};
constexpr std::chrono::seconds kStopFlushLimit{2};
constexpr std::chrono::seconds kStopWorkersWait{2};
constexpr std::string_view kStartupAttempt = "STARTUP_ATTEMPT";

}  // namespace

Status ClientController::Start(const Context& ctx) {
  // Ends with the caller's scope or with Stop, and always once Start returns.
  Context scope = NewContext({ctx, publicCtx});
  struct End {
    Context& scope;
    ~End() { scope.Cancel(); }
  } end{scope};
  const auto cancelled = [] { return Fail(kCancelled); };
  const auto closingLocked = [&] { return state.closing || scope.Done(); };

  {
    std::lock_guard g(mu);
    if (started || state.closing) return cancelled();
    started = true;
  }

  if (std::optional<Status> st = initializeDriver(deps.NetworkDriver.get(), scope); st && !*st) {
    fail(CodeOf(st->error()));
  }
  if (scope.Done()) return cancelled();

  if (deps.Download) {
    if (Status st = deps.Download->Prune(); !st) fail(ErrorCode(kUpdateDownloadFailed));
  }

  if (deps.Resources) {
    restoreRules();
    const std::string fingerprint = deps.Resources->Fingerprint();
    std::lock_guard g(mu);
    if (closingLocked()) return cancelled();
    installedRules = fingerprint;
  }

  if (deps.Preferences) {
    std::lock_guard w(prefsMu);
    if (Status st = readPreferencesLocked(scope); !st) {
      if (CodeOf(st.error()) == kCancelled) return cancelled();
      fail(ErrorCode(kStorageFailed));
    }
  }

  if (deps.PolicyStore) readPolicyFile(true);

  if (deps.ReleaseStore) {
    if (Status st = readReleaseFile(scope, true); !st) return cancelled();
  }

  if (deps.Secure) {
    Result<std::optional<Persisted>> stored = deps.Secure->Load();
    if (!stored) {
      fail(CodeOf(stored.error()));
    } else if (*stored && (*stored)->ProductID == deps.Build.ProductID &&
               (*stored)->Environment == deps.Build.Environment) {
      // A record of another product or environment is not ours to report on.
      const Persisted& r = **stored;
      std::lock_guard g(mu);
      if (closingLocked()) return cancelled();
      state.session = r.Session;
      state.snapshot = r.Snapshot;
      state.account = r.Account;
      clock->RestoreUpper(r.TimeUpper);
      for (const ErrorCode& code : r.Restrictions) state.restrictions[code] = true;
      if (state.account) {
        if (ErrorCode code = Restriction(*state.account, clock->Now()); !code.empty()) {
          state.restrictions[code] = true;
        }
      }
    }
  }
  if (scope.Done()) return cancelled();

  if (Status st = network->Disconnect(scope); !st) fail(CodeOf(st.error()));

  record("startup", ErrorCode(kStartupAttempt));
  bool loggedIn = false;
  {
    std::lock_guard g(mu);
    loggedIn = state.session.has_value();
  }
  if (deps.Telemetry) {
    GeneralObject members;
    members.Set("helper", network->Ready());
    members.Set("storage", deps.Secure ? deps.Secure->Mode() : std::string());
    members.Set("loggedIn", loggedIn);
    deps.Telemetry->Record("start", members, false);
    workers.Go([t = deps.Telemetry](const Context& c) { t->Run(c); });
  }

  if (deps.Resources && policy->Active()) {
    if (std::optional<std::string> envelope = policy->Envelope()) {
      workers.Go([r = deps.Resources, e = *envelope](const Context& c) { (void)r->Apply(c, e); });
    }
  }

  // The first policy check gets a short head start; a feed that does not
  // answer must not hold start-up.
  auto checked = std::make_shared<networkFuture>();
  workers.Go([this, checked](const Context&) {
    if (firstPolicyCheck) {
      firstPolicyCheck();
    } else {
      checkPolicy();
    }
    checked->Finish(Ok());
  });
  {
    Context wait = WithTimeout(scope, wall, kFirstPolicyWait);
    (void)checked->Wait(wait);
    wait.Cancel();
  }

  if (loggedIn) (void)refresh(scope, true);

  bool autoConnect = false;
  {
    std::lock_guard g(mu);
    if (state.closing) return cancelled();
    scheduleLocked();
    tickDone = NewContext(Background());
    autoConnect = preferences.AutoConnect;
  }
  workers.Go([this, done = tickDone](const Context& c) mutable {
    Ticker ticker(wall, std::chrono::seconds(1));
    while (ticker.Wait(c)) tick();
    ticker.Stop();
    done.Cancel();
  });
  workers.Go([this](const Context& c) { (void)checkUpdate(c); });

  if (autoConnect) {
    ErrorCode gate;
    {
      std::lock_guard g(mu);
      gate = sessionRecord->gateLocked();
    }
    if (gate.empty()) {
      if (Status st = connect(scope); !st) fail(CodeOf(st.error()));
    }
  }
  emit();
  return Ok();
}

Status ClientController::Stop(const Context& ctx) {
  std::lock_guard s(stopMu);
  {
    std::lock_guard g(mu);
    state.closing = true;
    ++state.loginGeneration;
    if (loginCancel) loginCancel();
    if (probeCancel) probeCancel();
  }
  // Ends the background work and gives it a short while to return; work
  // still running then is left to finish on its own (the destructor waits for
  // it), so a stuck hook cannot hold the quit past its limit.
  cancelPublic();
  syncer->Cancel();
  {
    Context wait = WithTimeout(ctx, wall, kStopWorkersWait);
    (void)workers.Wait(wait);
    wait.Cancel();
  }
  // Every step runs again on a later call, so a stop that failed part-way
  // can still be finished.
  if (Status st = network->Disconnect(ctx); !st) return st;
  if (deps.Download) {
    if (Status st = deps.Download->Pause(); !st) return st;
  }
  if (deps.Resources) deps.Resources->Stop();
  if (deps.Telemetry) {
    Context limit = WithTimeout(ctx, wall, kStopFlushLimit);
    (void)deps.Telemetry->Flush(limit);
    limit.Cancel();
    deps.Telemetry->Persist();
  }
  return sessionRecord->persist();
}

}  // namespace kestrune
