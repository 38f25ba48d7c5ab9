/*
 * Runs one panel synchronisation at a time on a worker and reports each outcome through the hooks.
 * Request starts a worker or joins the one running; worker repeats execute while requests queued
 * during a run remain. execute picks candidates from the pool, calls attempt on each, fails over
 * on endpoint-level errors before the parse stage, then updates the failure count and block.
 * attempt fetches the account, checks restrictions and, for a full run, fetches, parses and
 * commits a snapshot. All shared state sits under mu; sequence advances with each run and each
 * Cancel, so a run that sees a different value knows it has been superseded.
 */
#include "core/controller/sync.h"

#include <algorithm>
#include <utility>

#include "core/controller/gate.h"
#include "core/foundation/clock.h"
#include "core/service/http.h"

namespace kestrune {

namespace {

// The panel answered and judged the account: the service is reachable, so
// such an outcome must not hold back the run that sees a renewal.
bool accountVerdict(const ErrorCode& code) {
  // execute clears the failure count and block on these codes just as it does on success.
  return code == kAccountExpired || code == kAccountBanned || code == kNoService || code == kQuotaExhausted;
}

}  // namespace

// Per-run state shared by execute and attempt; seq is the sequence this run took, base is the
// run's scope, and fetch bounds the network steps to kSyncFetchLimit.
struct SyncCoordinator::runState {
  bool full = false;
  Session session;
  int64_t seq = 0;
  Context base;
  Context fetch;
  bool parseStage = false;            // past it the fetch limit no longer applies
  bool restricted = false;            // the attempt already handed its restriction over
};

SyncCoordinator::SyncCoordinator(BuildConfig b, std::shared_ptr<Panel> p, std::shared_ptr<EndpointPool> pl,
                                 SyncHooks h, Clock& c, RandomFunc r)
    : build(std::move(b)), panel(std::move(p)), pool(std::move(pl)), hooks(std::move(h)), clock(c),
      random(std::move(r)) {}

SyncCoordinator::~SyncCoordinator() {
  Cancel();
  workers.Stop();
}

// The Now hook is preferred, so blockedUntil is measured on the hooks' clock.
int64_t SyncCoordinator::now() const { return hooks.Now ? hooks.Now() : clock.WallMs(); }

int64_t SyncCoordinator::BlockedUntil() const {
  std::lock_guard g(mu);
  return blockedUntil;
}

int SyncCoordinator::Failures() const {
  std::lock_guard g(mu);
  return failures;
}

void SyncCoordinator::ResetBackoff() {
  std::lock_guard g(mu);
  blockedUntil = 0;
  failures = 0;
}

Status SyncCoordinator::Request(const Context& ctx, bool full) {
  std::unique_lock lk(mu);
  std::shared_ptr<syncFuture> future = running;
  if (future) {
    // An account-only run, or a cancelled one, cannot satisfy a full request, so a full run is
    // queued behind it; a live full run already covers a full request.
    if (full && (!activeFull || cancelled)) pendingFull = true;
    // Joining a run that already told its result would leave the caller's
    // "Syncing" standing with nothing left to replace it.
    if (reported) pendingRun = true;
  } else {
    future = std::make_shared<syncFuture>();
    running = future;
    activeFull = full;
    workers.Go([this, full, future](const Context&) { worker(full, future); });
  }
  // Every joiner shares one future, which is marked done only when the worker runs out of queued
  // runs, so callers also wait through reruns.
  return finished.Wait(ctx, lk, [&] { return future->done; });
}

// Raising sequence makes the run's checks fail, and the stored cancel ends its base scope; the
// pending flags are cleared so the worker stops after this run.
void SyncCoordinator::Cancel() {
  std::lock_guard g(mu);
  ++sequence;
  cancelled = true;
  if (cancel) cancel();
  pendingFull = false;
  pendingRun = false;
}

void SyncCoordinator::worker(bool full, std::shared_ptr<syncFuture> future) {
  for (;;) {
    execute(full);
    std::lock_guard g(mu);
    reported = false;
    if (pendingFull || pendingRun) {
      // A rerun asked for only through pendingRun is account-only, because full takes the value of
      // pendingFull.
      full = pendingFull;
      pendingFull = false;
      pendingRun = false;
      activeFull = full;
      continue;
    }
    // Clearing running under the same lock as done means the next Request starts a new worker
    // instead of joining this one.
    running.reset();
    activeFull = false;
    future->done = true;
    break;
  }
  finished.NotifyAll();
}

// Marking restricted stops execute from handing kAuthInvalid a second time; a RestrictCurrent hook
// that rejects the generation turns the attempt into kCancelled.
Status SyncCoordinator::handRestriction(runState& run, const ErrorCode& code) {
  run.restricted = true;
  if (hooks.RestrictCurrent) {
    if (!hooks.RestrictCurrent(run.session.Generation, code)) return Fail(kCancelled);
  } else if (hooks.Restrict) {
    hooks.Restrict(code);
  }
  return Ok();
}

void SyncCoordinator::execute(bool full) {
  std::optional<Session> session = hooks.Session ? hooks.Session() : std::nullopt;
  // Without a session the run reports no code and leaves the failure count and block as they are.
  if (!session) {
    std::lock_guard g(mu);
    reported = true;
    return;
  }
  runState run;
  run.full = full;
  run.session = std::move(*session);
  // The run's own scope: a caller that stops waiting does not end it.
  run.base = NewContext(workers.Scope());
  run.fetch = WithTimeout(run.base, clock, kSyncFetchLimit);
  int64_t blocked = 0;
  {
    std::lock_guard g(mu);
    // Taking a new sequence value invalidates anything older, and the stored cancel lets Cancel
    // end this run's scope.
    run.seq = ++sequence;
    cancel = [base = run.base]() mutable { base.Cancel(); };
    cancelled = false;
    blocked = blockedUntil;
  }
  const auto sameSession = [&] {
    std::optional<Session> s = hooks.Session ? hooks.Session() : std::nullopt;
    return s && s->Generation == run.session.Generation;
  };
  const auto sameSequence = [&] {
    std::lock_guard g(mu);
    return sequence == run.seq;
  };

  Status result = Ok();
  const int64_t started = now();
  const bool wasBlocked = started < blocked;
  if (wasBlocked) {
    // No endpoint is contacted; the error carries the milliseconds left until the block ends.
    result = Fail(kRateLimited, blocked - started);
  } else {
    const std::vector<APIEndpoint> candidates = pool->Candidates(hooks.Policy ? hooks.Policy() : std::nullopt);
    if (candidates.empty()) {
      result = Fail(build.DeploymentVerified ? kControlUnavailable : kConfigurationRequired);
    }
    for (const APIEndpoint& candidate : candidates) {
      // Reset for each candidate, because handRestriction marks only the attempt that called it.
      run.restricted = false;
      result = attempt(run, candidate);
      if (result) break;
      // Failing over is pointless once the run is cancelled, out of fetch time before parsing,
      // superseded, or on another session.
      if (run.base.Done() || (run.fetch.Done() && !run.parseStage) || !sameSequence() || !sameSession()) {
        result = Fail(kCancelled);
        break;
      }
      const ErrorCode code = CodeOf(result.error());
      if (code == kAuthInvalid && !run.restricted) {
        if (Status st = handRestriction(run, code); !st) {
          result = st;
          break;
        }
      }
      // Failover happens only on kControlUnavailable or kSubscriptionInvalid before parsing, and
      // the failing candidate is reported to the pool first; every other error ends the loop.
      if (run.parseStage || (code != kControlUnavailable && code != kSubscriptionInvalid)) break;
      pool->Failure(candidate.ID);
    }
  }

  ErrorCode code = result ? ErrorCode() : CodeOf(result.error());
  const bool current = sameSequence() && sameSession();
  if (code == kCancelled && current && !run.base.Done() && run.fetch.Done() && !run.parseStage) {
    code = ErrorCode(kControlUnavailable);  // out of time before the parse counts as a failure
  }
  if (current) {
    std::lock_guard g(mu);
    if (code.empty() || accountVerdict(code)) {
      blockedUntil = 0;
      failures = 0;
    } else if (code != kCancelled && !wasBlocked) {
      // A run refused by the block asked nobody: it proves nothing and must
      // not push the block further out.
      const int f = failures++;
      // The base backoff doubles from 30000 ms: f=0 gives 30000, f=2 gives 120000, and f=4 would
      // give 480000, which is capped at 300000; f never shifts by more than 4.
      const int64_t backoff = std::min(kSyncFirstBackoffMs << std::min(f, 4), kSyncLongestBackoffMs);
      const std::chrono::nanoseconds base = std::chrono::milliseconds(backoff);
      const std::chrono::nanoseconds jittered = random ? JitterWithRandom(base, random()) : Jitter(base);
      const int64_t ended = now();
      int64_t until = SaturatingAdd(ended, std::chrono::duration_cast<std::chrono::milliseconds>(jittered).count());
      // A Retry-After sent by the panel, capped at kMaxRetryAfterMs, can only push the block
      // further out.
      if (const AppError* app = result ? nullptr : result.error().FindApp(); app != nullptr) {
        until = std::max(until, SaturatingAdd(ended, std::min(app->RetryAfterMs, kMaxRetryAfterMs)));
      }
      blockedUntil = until;
    }
    // cancel is dropped only if no Cancel or newer run has changed sequence since the check above.
    if (sequence == run.seq) cancel = nullptr;
  }
  {
    std::lock_guard g(mu);
    // This is set even for stale runs, so a Request arriving from now on queues a rerun instead of
    // relying on this result.
    reported = true;
  }
  // Only a current run reports, so a superseded run never overwrites a newer outcome.
  if (current) {
    if (hooks.DoneCurrent) {
      hooks.DoneCurrent(run.session.Generation, code);
    } else if (hooks.Done) {
      hooks.Done(code);
    }
  }
  // Ending the base scope releases any scopes still derived from it.
  run.base.Cancel();
}

Status SyncCoordinator::attempt(runState& run, const APIEndpoint& candidate) {
  const auto check = [&]() -> Status {
    // A fetch timeout counts as cancellation only until parseStage is set.
    if (run.base.Done() || (!run.parseStage && run.fetch.Done())) return Fail(kCancelled);
    {
      std::lock_guard g(mu);
      if (sequence != run.seq) return Fail(kCancelled);
    }
    std::optional<Session> s = hooks.Session ? hooks.Session() : std::nullopt;
    if (!s || s->Generation != run.session.Generation) return Fail(kCancelled);
    return Ok();
  };
  const Session& session = run.session;

  if (Status st = check(); !st) return st;
  Result<DatedAccount> dated = panel->FetchAccountDated(run.fetch, candidate.ID, session);
  if (!dated) return std::unexpected(dated.error());
  if (Status st = check(); !st) return st;
  const Account& account = dated->Account;
  // An account that belongs to someone else is treated as an endpoint failure, so execute fails
  // over.
  if (account.AccountID != session.AccountID) return Fail(kControlUnavailable);
  if (hooks.AccountCurrent) {
    if (!hooks.AccountCurrent(session.Generation, account)) return Fail(kCancelled);
  } else if (hooks.Account) {
    hooks.Account(account);
  }
  // The panel's own time, read before anything below judges the account by
  // ours: a clock left far ahead would make every plan look expired.
  if (dated->ServerDateMs && hooks.ServerTimeCurrent) {
    hooks.ServerTimeCurrent(session.Generation, *dated->ServerDateMs);
  }
  if (ErrorCode r = Restriction(account, now()); !r.empty()) {
    if (Status st = handRestriction(run, r); !st) return st;
    return Fail(r);
  }
  // An account-only run succeeds here and skips the subscription.
  if (!run.full) {
    pool->Success(candidate.ID);
    return Ok();
  }

  Result<SubscriptionDescriptor> descriptor = panel->FetchSubscriptionDescriptor(run.fetch, candidate.ID, session);
  if (!descriptor) return std::unexpected(descriptor.error());
  if (Status st = check(); !st) return st;
  Result<std::string> body = panel->FetchNodes(run.fetch, *descriptor);
  if (!body && CodeOf(body.error()) == kSubscriptionCredentialInvalid) {
    // The subscription URL's credential may have been renewed: one fresh descriptor.
    if (Status st = check(); !st) return st;
    descriptor = panel->FetchSubscriptionDescriptor(run.fetch, candidate.ID, session);
    if (!descriptor) return std::unexpected(descriptor.error());
    if (Status st = check(); !st) return st;
    body = panel->FetchNodes(run.fetch, *descriptor);
  }
  if (!body) return std::unexpected(body.error());
  if (Status st = check(); !st) return st;

  // The fetch scope is cancelled once the fetches are done; from here on neither its timeout nor
  // failover applies.
  run.parseStage = true;
  run.fetch.Cancel();
  if (!hooks.Parse) return Fail(kSubscriptionInvalid);
  Context parseScope = WithTimeout(run.base, clock, kSyncParseLimit);
  Result<ParsedNodes> parsed = hooks.Parse(parseScope, *body, *descriptor);
  // A parse that outlasts kSyncParseLimit counts as an invalid subscription unless the whole run
  // was cancelled.
  if (parseScope.Done()) return Fail(run.base.Done() ? kCancelled : kSubscriptionInvalid);
  parseScope.Cancel();
  if (!parsed) return std::unexpected(parsed.error());
  if (Status st = check(); !st) return st;

  // Service is allowed only on the exact string "yes".
  if (account.ServiceAllowed != "yes") return Fail(kNoService);
  const std::optional<Policy> policy = hooks.Policy ? hooks.Policy() : std::nullopt;
  const int64_t maxAge = policy ? policy->Refresh.MaxSnapshotAgeSec : kMaxSnapshotAgeSec;
  const int64_t at = now();
  Result<Snapshot> snapshot = CreateSnapshot(build, session, account, *parsed, at, maxAge, run.seq);
  if (!snapshot) return std::unexpected(snapshot.error());
  // The restriction is checked again at the snapshot's time, since parsing may have taken time
  // since the first check.
  if (ErrorCode r = Restriction(account, at); !r.empty()) return Fail(r);
  if (Status st = check(); !st) return st;
  if (!hooks.Commit) return Fail(kStorageFailed);
  // The commit runs under base, not fetch, so fetch's timeout cannot cut it short.
  if (Status st = hooks.Commit(run.base, *snapshot); !st) return st;
  if (Status st = check(); !st) return st;
  pool->Success(candidate.ID);
  return Ok();
}

}  // namespace kestrune
