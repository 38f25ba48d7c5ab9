// Recovery after network changes, sleep and helper failures: the connection
// is taken down whenever the ground under it moves, and comes back only while
// the user still wants it and may still have it.
#include <utility>

#include "core/controller/controller.h"
#include "core/controller/driver_capabilities.h"
#include "core/service/telemetry.h"

namespace kestrune {

namespace {

constexpr std::string_view kConnected = "Connected";

std::string sessionGenerationLocked(const SessionState& state) {
  return state.session ? state.session->Generation : std::string();
}

}  // namespace

Status ClientController::reconnect(const Context& ctx) {
  return reconnectOverride ? reconnectOverride(ctx) : connect(ctx);
}

bool ClientController::connectionBlocked() {
  ErrorCode gate;
  {
    std::lock_guard g(mu);
    gate = sessionRecord->gateLocked();
  }
  return !gate.empty() || maintenance(now());
}

// Nobody else connected or disconnected meanwhile, the session is the one we
// started with, and the account and the operator still allow a connection.
bool ClientController::reconnectAllowed(const std::string& session, uint64_t networkGeneration) {
  if (!sessionCurrent(session)) return false;
  if (network->View().Generation != networkGeneration) return false;
  return !connectionBlocked();
}

Status ClientController::endRecovery(const Context& ctx, const std::shared_ptr<controllerFuture>& run, Status result) {
  std::optional<ErrorCode> again;
  {
    std::lock_guard g(mu);
    if (recovery == run) recovery.reset();
    again = run->lostAfterwards;
  }
  run->done->Finish(result);
  // The loss was reported too late for this run to see it: it concerns the
  // connection this run built, so it gets a recovery of its own.
  if (again) (void)nativeFailure(ctx, *again);
  return result;
}

void ClientController::wakeRecoveryLocked() {
  if (recovery && recovery->wake) recovery->wake();
}

bool ClientController::recoveryWantedLocked(const controllerFuture& run) const {
  return !state.closing && intentGeneration == run.intent && sessionGenerationLocked(state) == run.session;
}

Status ClientController::NetworkChanged(const Context& ctx, bool resync) {
  std::shared_ptr<controllerFuture> join, run;
  bool wanted = false;
  std::string session;
  {
    std::lock_guard g(mu);
    if (state.closing) return Ok();
    wakeRecoveryLocked();
    // A helper failure's run whose connection nobody wants any more is only
    // waiting to end: this change does not wait behind it.
    const bool ownWay = recovery && recovery->waitsForHelper && !recoveryWantedLocked(*recovery);
    if (recovery && !ownWay) {
      join = recovery;
    } else {
      if (!ownWay) run = recovery = std::make_shared<controllerFuture>();
      const NetworkStatus s = network->View();
      wanted = s.DesiredConnected && s.State == kConnected;
      session = sessionGenerationLocked(state);
    }
  }
  if (join) return join->done->Wait(ctx);

  Status result = [&]() -> Status {
    if (Status st = network->Disconnect(ctx); !st) {
      fail(CodeOf(st.error()));
      return st;
    }
    const uint64_t generation = network->View().Generation;
    if (run) {
      std::lock_guard g(mu);
      run->helperChecked = true;
    }
    if (resync) (void)refresh(ctx, true);
    if (!wanted || !reconnectAllowed(session, generation)) return Ok();
    Status st = reconnect(ctx);
    if (!st) fail(CodeOf(st.error()));
    return st;
  }();
  return run ? endRecovery(ctx, run, std::move(result)) : result;
}

Status ClientController::Suspend(const Context& ctx) {
  const NetworkStatus before = network->View();
  uint64_t user = 0;
  std::string session;
  {
    std::lock_guard g(mu);
    user = intentGeneration;
    session = sessionGenerationLocked(state);
    if (probeCancel) probeCancel();
  }
  // A failed take-down remembers nothing, so the wake never reconnects on it.
  if (Status st = network->Disconnect(ctx); !st) return st;
  const uint64_t generation = network->View().Generation;
  {
    std::lock_guard g(mu);
    suspended = suspendIntent{.intent = before.DesiredConnected && before.State == kConnected,
                              .generation = generation,
                              .userGeneration = user,
                              .session = std::move(session)};
  }
  return sessionRecord->persist();
}

Status ClientController::Resume(const Context& ctx) {
  std::optional<suspendIntent> taken;
  {
    std::lock_guard g(mu);
    taken = std::exchange(suspended, std::nullopt);
  }
  if (connectionBlocked()) {
    if (Status st = network->Disconnect(ctx); !st) return st;
  }
  (void)refresh(ctx, true);
  uint64_t user = 0;
  {
    std::lock_guard g(mu);
    user = intentGeneration;
  }
  if (!taken || !taken->intent || taken->userGeneration != user) return Ok();
  if (!reconnectAllowed(taken->session, taken->generation)) return Ok();
  return reconnect(ctx);
}

Status ClientController::NativeFailure(const Context& ctx, const ErrorCode& code) {
  if (deps.Telemetry) deps.Telemetry->Record("dropped", GeneralObject().Set("code", code), true);
  return nativeFailure(ctx, code);
}

Status ClientController::nativeFailure(const Context& ctx, const ErrorCode& code) {
  // A heartbeat that loses its connection unverifies the helper before it
  // reports; a ready helper's status answer is only an echo of the loss the
  // running recovery is already handling.
  const bool verified = network->Ready();
  std::shared_ptr<controllerFuture> join, run;
  std::string session;
  uint64_t intent = 0;
  {
    std::lock_guard g(mu);
    if (recovery) {
      join = recovery;
      if (join->helperChecked && !verified && !join->lostAfterwards) join->lostAfterwards = code;
    } else {
      const bool wanted = network->View().DesiredConnected;
      network->ExternalFailure(code);
      actualNode.reset();
      session = sessionGenerationLocked(state);
      intent = intentGeneration;
      if (wanted && !state.closing) {
        run = recovery = std::make_shared<controllerFuture>();
        run->waitsForHelper = true;
        run->intent = intent;
        run->session = session;
      }
    }
  }
  if (join) return join->done->Wait(ctx);
  fail(code);
  if (!run) return Ok();

  auto* presence = dynamic_cast<HelperPresence*>(deps.NetworkDriver.get());
  Status result = Ok();
  std::chrono::milliseconds pause{0};  // none before the first round again
  for (;;) {
    const uint64_t unanswered = presence != nullptr ? presence->Unanswered() : 0;
    uint64_t generation = 0;
    result = recoverHelper(ctx, run, session, generation);
    // Only silence is waited out: a helper that answered keeps its word.
    if (presence == nullptr || presence->Unanswered() == unanswered || network->View().State == kConnected) break;
    // The helper was away, as while it restarts: once it answers, again,
    // for as long as the connection is still wanted and nobody acted.
    if (!stillWanted(session, intent, generation)) break;
    Status back = Ok();
    for (;;) {
      Context wait = NewContext({ctx, publicCtx});
      {
        std::lock_guard g(mu);
        run->wake = [wait]() mutable { wait.Cancel(); };
      }
      // Looked at once the wake is in place, so that no change slips between.
      const bool wanted = stillWanted(session, intent, generation);
      // A helper that answers and then fails again at once is not asked at full speed.
      back = !wanted                                            ? Status(Fail(kCancelled))
             : pause.count() == 0 || Sleep(wait, wall, pause) ? presence->AwaitAnswer(wait)
                                                              : wait.Err();
      {
        std::lock_guard g(mu);
        run->wake = nullptr;
      }
      wait.Cancel();
      // Woken by a change: the wait goes on only while the connection is wanted.
      if (back || !wanted || ctx.Done() || publicCtx.Done()) break;
    }
    if (!back || !stillWanted(session, intent, generation)) break;
    pause = nextHelperPause(pause);
  }
  return endRecovery(ctx, run, std::move(result));
}

Status ClientController::recoverHelper(const Context& ctx, const std::shared_ptr<controllerFuture>& run,
                                       const std::string& session, uint64_t& generation) {
  Status down = network->Disconnect(ctx);
  generation = network->View().Generation;
  if (!down) return down;
  if (std::optional<Status> st = initializeDriver(deps.NetworkDriver.get(), ctx); st && !*st) return *st;
  {
    std::lock_guard g(mu);
    run->helperChecked = true;
  }
  if (!network->Ready() || !reconnectAllowed(session, generation)) return Ok();
  Status st = reconnect(ctx);
  generation = network->View().Generation;
  return st;
}

bool ClientController::stillWanted(const std::string& session, uint64_t intent, uint64_t networkGeneration) {
  {
    std::lock_guard g(mu);
    if (state.closing || intentGeneration != intent) return false;
  }
  return reconnectAllowed(session, networkGeneration);
}

}  // namespace kestrune
