// The sync coordinator: one synchronisation with the panel at a time, later
// requests joining it (a full one queued behind an account-only or cancelled
// run), API endpoints tried in the pool's order, failing over only on
// endpoint-level failures, and a growing, jittered block after failures to
// reach the panel (not after its verdicts on the account, nor after runs the
// block itself refused).
// Every result goes to the controller through SyncHooks.
//
//   SyncCoordinator sync(build, panel, pool, record.Hooks() + Policy + Parse, clock);
//   Status st = sync.Request(ctx, /*full=*/true);  // the outcome came through the hooks
//
// Safe for concurrent use; Cancel may also be called from inside a hook.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/controller/sync_hooks.h"
#include "core/foundation/errors.h"
#include "core/foundation/runtime.h"
#include "core/foundation/schema.h"
#include "core/service/endpoints.h"
#include "core/service/panel.h"

namespace kestrune {

inline constexpr std::chrono::seconds kSyncFetchLimit{20};
inline constexpr std::chrono::seconds kSyncParseLimit{3};
inline constexpr int64_t kSyncFirstBackoffMs = 30000;
inline constexpr int64_t kSyncLongestBackoffMs = 300000;

class SyncCoordinator {
 public:
  // A number drawn uniformly from [0, 1) for the jitter.
  using RandomFunc = std::function<double()>;

  // The clock bounds the fetch and parse scopes; without a Now hook its wall
  // time is the coordinator's time.
  SyncCoordinator(BuildConfig build, std::shared_ptr<Panel> panel, std::shared_ptr<EndpointPool> pool,
                  SyncHooks hooks, Clock& clock = SystemClock(), RandomFunc random = {});
  // Cancels the run in progress and waits for it.
  ~SyncCoordinator();
  SyncCoordinator(const SyncCoordinator&) = delete;
  SyncCoordinator& operator=(const SyncCoordinator&) = delete;

  // Starts or joins a run and waits for it to end (Ok whatever its outcome);
  // CANCELLED when ctx ends first, while the run goes on.
  [[nodiscard]] Status Request(const Context& ctx, bool full);
  // Cancels the run in progress and drops a queued full run.
  void Cancel();

  // No run is attempted before this time (the hooks' clock, ms); 0 when not blocked.
  int64_t BlockedUntil() const;
  int Failures() const;
  // Forgets the failures and the block: they belonged to an earlier session.
  void ResetBackoff();

 private:
  struct syncFuture {
    bool done = false;
  };
  struct runState;

  void worker(bool full, std::shared_ptr<syncFuture> future);
  void execute(bool full);
  Status attempt(runState& run, const APIEndpoint& candidate);
  Status handRestriction(runState& run, const ErrorCode& code);
  int64_t now() const;

  const BuildConfig build;
  const std::shared_ptr<Panel> panel;
  const std::shared_ptr<EndpointPool> pool;
  const SyncHooks hooks;
  Clock& clock;
  const RandomFunc random;

  mutable std::mutex mu;
  CondVar finished;  // a run future completed
  std::shared_ptr<syncFuture> running;
  std::function<void()> cancel;
  int64_t sequence = 0;
  bool pendingFull = false;
  bool pendingRun = false;  // asked for after the running run had reported
  bool reported = false;    // the running run has reached its report
  bool activeFull = false;
  bool cancelled = false;
  int64_t blockedUntil = 0;
  int failures = 0;
  TaskGroup workers;  // last: its workers use the rest
};

}  // namespace kestrune
