#include "core/network/network_controller.h"

#include <algorithm>
#include <utility>

namespace kestrune {
namespace {

constexpr std::string_view kDisconnected = "Disconnected";
constexpr std::string_view kRecoveryRequired = "RecoveryRequired";

}  // namespace

NetworkController::NetworkController(std::shared_ptr<NetworkDriver> driver, Clock& clock,
                                     std::function<void()> changed, NetworkLimits limits)
    : driver_(driver ? std::move(driver) : std::make_shared<UnavailableDriver>()),
      clock_(clock),
      changed_(std::move(changed)),
      limits_(limits) {}

NetworkStatus NetworkController::View() const {
  std::lock_guard g(mu_);
  return status_;
}

void NetworkController::notify() {
  if (changed_) changed_();
}

bool NetworkController::currentLocked(uint64_t gen) const {
  return status_.Generation == gen || (handover_ && *handover_ == status_.Generation);
}

void NetworkController::set(uint64_t gen, const ConnectionState& state) {
  {
    std::lock_guard g(mu_);
    if (!currentLocked(gen)) return;
    status_.State = state;
  }
  notify();
}

void NetworkController::setStage(uint64_t gen, std::string_view stage) {
  std::lock_guard g(mu_);
  if (currentLocked(gen)) status_.Stage = stage;
}

Status NetworkController::valid(const Context& ctx, uint64_t gen, const Predicate& stillValid) {
  {
    std::lock_guard g(mu_);
    if (!status_.DesiredConnected || status_.Generation != gen) return Fail(kCancelled);
  }
  if (ctx.Done() || (stillValid && !stillValid())) return Fail(kCancelled);
  return Ok();
}

Status NetworkController::Connect(const Context& ctx, const Predicate& stillValid, const Candidate& candidate) {
  Result<std::string> node = ConnectNode(ctx, stillValid, candidate);
  if (!node) return std::unexpected(node.error());
  return Ok();
}

Result<std::string> NetworkController::ConnectNode(const Context& ctx, const Predicate& stillValid,
                                                   const Candidate& candidate) {
  const bool verified = driver_->Verified();
  std::shared_ptr<networkFuture> join;
  std::shared_ptr<networkFuture> mine;
  Context run;
  uint64_t gen = 0;
  bool standing = false;
  std::string node;
  {
    std::lock_guard g(mu_);
    if (stopping_) return Fail(kCancelled);
    if (running_) {
      join = running_;
      node = runningNode_;
    } else if (verified) {
      status_.DesiredConnected = true;
      gen = ++status_.Generation;
      run = NewContext(ctx);
      abort_ = run;
      running_ = mine = std::make_shared<networkFuture>();
      runningNode_ = node = candidate.Node.ID;
      // A connection of an earlier connect may still be held by the driver.
      standing = status_.State != kDisconnected;
    } else {
      status_.LastError = std::string(kComponentsUnavailable);
    }
  }
  if (join) {
    if (Status st = join->Wait(ctx); !st) return std::unexpected(st.error());
    return node;
  }
  if (!mine) {
    notify();
    return Fail(kComponentsUnavailable);
  }
  Status st = connect(run, stillValid, gen, candidate, standing);
  run.Cancel();
  std::lock_guard g(mu_);
  running_.reset();
  runningNode_.clear();
  abort_ = Context();
  handover_.reset();
  mine->Finish(st);
  if (!st) return std::unexpected(st.error());
  return node;
}

Status NetworkController::connect(const Context& ctx, const Predicate& stillValid, uint64_t gen,
                                  const Candidate& candidate, bool standing) {
  // The longest one attempt may take: a helper that went away meanwhile (a
  // restart) is waited for and the attempt made again, all within it.
  const MonoTime until = clock_.Mono() + limits_.preparation + limits_.attempt;
  auto* presence = dynamic_cast<HelperPresence*>(driver_.get());
  bool engaged = standing;
  std::optional<MonoTime> deadline;
  std::chrono::milliseconds pause{0};  // none before the first try again
  for (bool first = true;; first = false) {
    const uint64_t unanswered = presence != nullptr ? presence->Unanswered() : 0;
    Context bound = first ? ctx : WithDeadline(ctx, clock_, until);
    Status st = attempt(ctx, bound, stillValid, gen, candidate, engaged, deadline);
    if (!first) bound.Cancel();
    if (st) return Ok();
    if (presence == nullptr || !helperGone(ctx, until, st.error(), deadline.has_value(), unanswered, *presence) ||
        !helperBack(ctx, gen, stillValid, until, pause, *presence)) {
      return rollback(ctx, gen, st.error(), engaged, deadline);
    }
    pause = nextHelperPause(pause);
  }
}

bool NetworkController::helperGone(const Context& ctx, MonoTime until, const Error& cause, bool ticketed,
                                   uint64_t unanswered, HelperPresence& presence) {
  if (presence.Unanswered() != unanswered) return true;
  // A helper that answered and refused keeps its word, unless it holds no
  // ticket at all: then ours died with the helper that gave it (a restart
  // between two calls), and what it refused was a stranger's ticket.
  if (!ticketed || CodeOf(cause) == kCancelled || ctx.Done() || clock_.Mono() >= until) return false;
  Context ask = WithDeadline(ctx, clock_, until);
  const bool gone = presence.HoldsNoTicket(ask) || presence.Unanswered() != unanswered;
  ask.Cancel();
  return gone;
}

bool NetworkController::helperBack(const Context& ctx, uint64_t gen, const Predicate& stillValid, MonoTime until,
                                   std::chrono::milliseconds pause, HelperPresence& presence) {
  if (ctx.Done() || clock_.Mono() >= until || !valid(ctx, gen, stillValid)) return false;
  // The lost attempt's ticket names nothing in a helper that started again;
  // its heartbeat must not report the loss of what is being made anew.
  Context cleanup = WithTimeout(Background(), clock_, limits_.cleanup);
  (void)driver_->Cleanup(cleanup);
  cleanup.Cancel();
  Context wait = WithDeadline(ctx, clock_, until);
  // A helper that answers and then fails again at once (one that keeps
  // crashing) is not asked at full speed.
  const Status back = pause.count() == 0 || Sleep(wait, clock_, pause) ? presence.AwaitAnswer(wait) : wait.Err();
  wait.Cancel();
  return back && driver_->Verified() && valid(ctx, gen, stillValid);
}

Status NetworkController::attempt(const Context& ctx, const Context& bound, const Predicate& stillValid, uint64_t gen,
                                  const Candidate& candidate, bool& engaged, std::optional<MonoTime>& deadline) {
  auto stage = [&](std::string_view name) { setStage(gen, name); };
  auto failed = [](const Error& e) -> Status { return std::unexpected(e); };
  deadline.reset();  // an earlier try's has no say over this one's clean-up
  {
    std::lock_guard g(mu_);
    if (currentLocked(gen)) {
      status_.Proof.reset();
      status_.Stage = "prepare";
    }
  }
  set(gen, "Preparing");
  if (Status st = valid(ctx, gen, stillValid); !st) return st;

  Context preparation = WithTimeout(bound, clock_, limits_.preparation);
  engaged = true;
  Result<std::string> ticket = driver_->Prepare(preparation, candidate);
  if (preparation.Done()) ticket = Fail(kCancelled);
  preparation.Cancel();
  if (!ticket) return failed(ticket.error());
  if (Status st = valid(ctx, gen, stillValid); !st) return st;
  set(gen, "Connecting");
  deadline = clock_.Mono() + limits_.transaction;
  const Context attempt = WithTimeout(bound, clock_, limits_.attempt);
  struct End {
    Context c;
    ~End() { c.Cancel(); }
  } end{attempt};

  stage("protect");
  if (Status st = driver_->Protect(attempt, *ticket, *deadline); !st) return st;
  if (Status st = valid(ctx, gen, stillValid); !st) return st;
  stage("start");
  if (Status st = driver_->Start(attempt, *ticket); !st) return st;
  if (Status st = valid(ctx, gen, stillValid); !st) return st;
  stage("probe");
  Result<NetworkProof> proof = driver_->Probe(attempt, *ticket);
  if (!proof) return failed(proof.error());
  {
    std::lock_guard g(mu_);
    if (currentLocked(gen)) status_.Proof = std::make_shared<const NetworkProof>(*proof);
  }
  if (Status st = valid(ctx, gen, stillValid); !st) return st;
  // UDP and IPv6 are shown, not required.
  if (!proof->TCP || !proof->DNS) return Fail(kConnectTimeout);
  stage("commit");
  if (Status st = driver_->Commit(attempt, *ticket); !st) return st;
  if (Status st = valid(ctx, gen, stillValid); !st) return st;
  bool committed = false;
  {
    std::lock_guard g(mu_);
    if (status_.Generation == gen && status_.DesiredConnected) {
      status_.LastError.reset();
      status_.State = "Connected";
      committed = true;
    }
  }
  if (!committed) return Fail(kCancelled);
  notify();
  return Ok();
}

Status NetworkController::rollback(const Context& ctx, uint64_t gen, const Error& cause, bool engaged,
                                   std::optional<MonoTime> deadline) {
  std::string code = CodeOf(cause);
  if (ctx.Done()) code = kCancelled;
  {
    std::lock_guard g(mu_);
    if (currentLocked(gen)) {
      // Nobody withdrew the connection: a limit ran out or the predicate said no.
      if (code == kCancelled && status_.DesiredConnected && status_.Generation == gen) code = kConnectTimeout;
      status_.LastError = code;
      status_.DesiredConnected = false;
    }
  }
  if (!engaged) {
    set(gen, std::string(kDisconnected));
    return Fail(code);
  }
  set(gen, "Disconnecting");
  std::chrono::nanoseconds limit = limits_.cleanup;
  if (deadline) limit = std::clamp<std::chrono::nanoseconds>(*deadline - clock_.Mono(), std::chrono::nanoseconds(0), limit);
  // Detached from the caller: the clean-up runs in full whoever gave up.
  const Context cleanup = WithTimeout(Background(), clock_, limit);
  Status st = driver_->Cleanup(cleanup);
  if (!st || cleanup.Done()) {
    code = kNetworkRecoveryRequired;
    {
      std::lock_guard g(mu_);
      if (currentLocked(gen)) {
        status_.LastError = code;
        status_.State = kRecoveryRequired;
      }
    }
    notify();
  } else {
    set(gen, std::string(kDisconnected));
  }
  return Fail(code);
}

Status NetworkController::Disconnect(const Context& ctx) {
  std::shared_ptr<networkFuture> join;
  std::shared_ptr<networkFuture> connecting;
  std::shared_ptr<networkFuture> mine;
  Context abort;
  uint64_t gen = 0;
  {
    std::lock_guard g(mu_);
    if (stopping_) {
      join = stopping_;
    } else {
      status_.DesiredConnected = false;
      gen = ++status_.Generation;
      abort = abort_;
      connecting = running_;
      if (connecting) handover_ = gen;
      stopping_ = mine = std::make_shared<networkFuture>();
    }
  }
  if (join) return join->Wait(ctx);
  abort.Cancel();

  Status result = Ok();
  bool cleanup = true;
  if (connecting) {
    // Not bounded by the caller: the connect's rollback does the clean-up.
    (void)connecting->Wait(Background());
    std::lock_guard g(mu_);
    // A connect that committed just before it was withdrawn left a
    // connection standing: take it down like any other.
    cleanup = status_.State == "Connected";
    if (!cleanup && status_.State == kRecoveryRequired) result = Fail(kNetworkRecoveryRequired);
  }
  if (cleanup) {
    set(gen, "Disconnecting");
    const Context limit = WithTimeout(Background(), clock_, limits_.disconnect);
    Status st = driver_->Cleanup(limit);
    const bool ok = st && !limit.Done();
    {
      // Written whatever the generation: while this disconnect runs no connect
      // can start, so only an external failure can have moved it, and this
      // clean-up is the newer word on what stands. The answer and the state
      // must agree.
      std::lock_guard g(mu_);
      if (ok) {
        status_.LastError.reset();
        status_.State = kDisconnected;
      } else {
        status_.LastError = std::string(kNetworkRecoveryRequired);
        status_.State = kRecoveryRequired;
      }
    }
    if (!ok) result = Fail(kNetworkRecoveryRequired);
    notify();
  }
  std::lock_guard g(mu_);
  stopping_.reset();
  mine->Finish(result);
  return result;
}

void NetworkController::ExternalFailure(std::string_view code) {
  Context abort;
  {
    std::lock_guard g(mu_);
    status_.DesiredConnected = false;
    ++status_.Generation;
    abort = abort_;
    status_.LastError = std::string(code);
    status_.State = code == kNetworkRecoveryRequired ? kRecoveryRequired : kDisconnected;
  }
  abort.Cancel();
  notify();
}

}  // namespace kestrune
