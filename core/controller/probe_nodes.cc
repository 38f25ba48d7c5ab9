// The user's batch of node probes: a few at a time, results kept only while
// they still describe the current session, policy and node.
#include <algorithm>
#include <cmath>
#include <set>

#include "core/controller/controller.h"
#include "core/network/selection.h"

namespace kestrune {

namespace {
// Runs one probe batch for the requested node IDs. Under mu it checks the session gate, demo mode,
// the health target count and the batch spacing, then resolves each distinct ID to an eligible
// snapshot node and records the session and policy generations together with a batch context that
// can be cancelled. Up to kProbeWorkers workers take indexes from a shared counter, mark each node
// "testing", probe it outside the lock and store the outcome only while currentLocked still holds.
// The Finish guard cancels the batch, clears probeCancel unless a newer batch installed its own,
// drops leftover "testing" entries and emits, on every way out of the function.
constexpr size_t kProbeWorkers = 6;
// Deadline for the whole batch through WithTimeout; once it passes, currentLocked refuses further
// outcomes and probeNodes returns kCancelled.
constexpr std::chrono::seconds kProbeBatchLimit{30};
// Minimum gap between batch starts, measured from lastProbeBatch: a batch requested 10 s after the
// previous start is refused with kRateLimited.
constexpr std::chrono::milliseconds kProbeBatchSpacing{15000};
constexpr size_t kProbeMinTargets = 2;
}  // namespace

// Stamps last and returns true when there is no stamp yet or at least spacing has passed;
// otherwise it returns false and keeps the old stamp. With last at 10 s, a spacing of 15 s and now
// at 20 s, the result is false.
bool ClientController::spacedLocked(std::optional<MonoTime>& last, std::chrono::milliseconds spacing) {
  const MonoTime t = wall.Mono();
  if (last && t - *last < spacing) return false;
  last = t;
  return true;
}

Status ClientController::probeNodes(const Context& ctx, const std::vector<std::string>& ids) {
  std::vector<ProxyNode> selected;
  Context batch;
  uint64_t generation = 0;
  std::string sessionGen;
  uint64_t policyGen = 0;
  {
    std::lock_guard g(mu);
    if (ErrorCode code = sessionRecord->gateLocked(); !code.empty()) return Fail(code);
    if (deps.Demo || deps.Build.HealthTargets.size() < kProbeMinTargets) return Fail(kComponentsUnavailable);
    // A batch still running, shown by its cancel hook being set, blocks a new one.
    if (probeCancel) return Fail(kRateLimited);
    if (lastProbeBatch && wall.Mono() - *lastProbeBatch < kProbeBatchSpacing) return Fail(kRateLimited);
    const std::optional<kestrune::Policy> active = policy->Active();
    std::set<std::string, std::less<>> seen;
    for (const std::string& id : ids) {
      // Duplicate IDs are skipped so each node is probed once; an unknown or ineligible ID fails
      // the whole request before anything is stored.
      if (!seen.insert(id).second) continue;
      const auto it = std::find_if(state.snapshot->Nodes.begin(), state.snapshot->Nodes.end(), [&](const ProxyNode& n) {
        return n.ID == id && Eligible(n, active ? &*active : nullptr, false);
      });
      if (it == state.snapshot->Nodes.end()) return Fail(kNoCompatibleNodes);
      selected.push_back(*it);
    }
    batch = WithTimeout(ctx, wall, kProbeBatchLimit);
    probeCancel = [batch]() mutable { batch.Cancel(); };
    // The finishing batch clears probeCancel only while this generation is still the latest one.
    generation = ++probeGeneration;
    lastProbeBatch = wall.Mono();
    sessionGen = state.session->Generation;
    policyGen = policy->Generation();
  }
  struct Finish {
    ClientController& c;
    Context& batch;
    uint64_t generation;
    ~Finish() {
      batch.Cancel();
      {
        std::lock_guard g(c.mu);
        if (c.probeGeneration == generation) c.probeCancel = nullptr;
        std::erase_if(c.probeResults, [](const auto& entry) { return entry.second.State == "testing"; });
      }
      c.emit();
    }
  } finish{*this, batch, generation};

  // Under mu: whether an outcome for the node may still be stored.
  const auto currentLocked = [&](const ProxyNode& node) {
    // An outcome is dropped once the batch is done, the controller is closing, the session or
    // policy generation moved, the gate closed, the node is no longer eligible, or the snapshot no
    // longer holds this ID with the same connection fingerprint.
    if (batch.Done() || state.closing || !state.session || state.session->Generation != sessionGen) return false;
    if (policy->Generation() != policyGen || !sessionRecord->gateLocked().empty() || !state.snapshot) return false;
    const std::optional<kestrune::Policy> active = policy->Active();
    if (!Eligible(node, active ? &*active : nullptr, false)) return false;
    return std::any_of(state.snapshot->Nodes.begin(), state.snapshot->Nodes.end(), [&](const ProxyNode& n) {
      return n.ID == node.ID && n.ConnectionFingerprint == node.ConnectionFingerprint;
    });
  };

  std::mutex queueMu;
  size_t next = 0;
  const auto worker = [&](const Context&) {
    for (;;) {
      size_t index = 0;
      {
        std::lock_guard q(queueMu);
        // next only grows under queueMu, so each index goes to exactly one worker.
        if (next == selected.size()) return;
        index = next++;
      }
      const ProxyNode& node = selected[index];
      {
        std::lock_guard g(mu);
        // Once the batch has gone stale, this worker stops taking nodes.
        if (!currentLocked(node)) return;
        probeResults[node.ID] = savedProbe{node.ConnectionFingerprint, std::nullopt, "testing"};
      }
      emit();
      Result<ProbeResult> r = deps.Probe ? deps.Probe(batch, node) : Result<ProbeResult>(Fail(kComponentsUnavailable));
      {
        std::lock_guard g(mu);
        if (currentLocked(node)) probeResults[node.ID] = probeOutcome(node, r);
      }
      emit();
    }
  };
  {
    TaskGroup group(batch);
    // Two selected nodes start two workers; ten nodes share six.
    for (size_t i = 0; i < std::min(selected.size(), kProbeWorkers); ++i) group.Go(worker);
    group.Wait();
  }
  if (batch.Done()) return Fail(kCancelled);
  return Ok();
}

}  // namespace kestrune
