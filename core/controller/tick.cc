// The schedule: the one place periodic work starts, and where the
// authorization decision is enforced on a standing connection.
#include <chrono>

#include "core/controller/controller.h"
#include "core/controller/driver_capabilities.h"
#include "core/controller/gate.h"
#include "core/controller/reminders.h"
#include "core/foundation/clock.h"
#include "core/network/selection.h"

namespace kestrune {

namespace {

constexpr int64_t kDefaultFullMs = 1800 * 1000;
constexpr int64_t kDefaultAccountMs = 300 * 1000;
constexpr int64_t kDefaultPolicyMs = 900 * 1000;
constexpr int64_t kDefaultUpdateMs = 21600 * 1000;
constexpr int64_t kPersistMs = 60 * 1000;
constexpr int64_t kPruneMs = 3600 * 1000;
// A snapshot this close to its end is renewed at the next account refresh.
constexpr int64_t kRenewBeforeMs = 60 * 1000;

int64_t jittered(int64_t ms) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  return duration_cast<milliseconds>(Jitter(milliseconds(ms))).count();
}

}  // namespace

struct ClientController::scheduleIntervals {
  int64_t fullMs = kDefaultFullMs;
  int64_t accountMs = kDefaultAccountMs;
  int64_t policyMs = kDefaultPolicyMs;
  int64_t maxAgeSec = kMaxSnapshotAgeSec;
  int64_t updateMs = kDefaultUpdateMs;
};

ClientController::scheduleIntervals ClientController::intervalsOf(const std::optional<kestrune::Policy>& p) {
  scheduleIntervals iv;
  if (!p) return iv;
  iv.fullMs = SaturatingMul(p->Refresh.SubscriptionIntervalSec, 1000);
  iv.accountMs = SaturatingMul(p->Refresh.AccountIntervalSec, 1000);
  iv.policyMs = SaturatingMul(p->Refresh.PolicyIntervalSec, 1000);
  iv.maxAgeSec = p->Refresh.MaxSnapshotAgeSec;
  iv.updateMs = SaturatingMul(p->Update.CheckIntervalSec, 1000);
  return iv;
}

int64_t ClientController::monoMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall.Mono().time_since_epoch()).count();
}

void ClientController::scheduleLocked() {
  const scheduleIntervals iv = intervalsOf(policy->Active());
  const int64_t t = monoMs();
  nextFull = SaturatingAdd(t, jittered(iv.fullMs));
  nextAccount = SaturatingAdd(t, jittered(iv.accountMs));
  nextPolicy = SaturatingAdd(t, jittered(iv.policyMs));
  nextUpdate = SaturatingAdd(t, iv.updateMs);
  nextPersist = SaturatingAdd(t, kPersistMs);
  nextPrune = SaturatingAdd(t, kPruneMs);
}

bool ClientController::maintenance(int64_t nowMs) {
  return maintenanceApplies(policy->Active(), deps.Platform, nowMs);
}

std::optional<int64_t> ClientController::serverNowLocked() const {
  if (!serverDate) return std::nullopt;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(wall.Mono() - serverDate->second);
  return SaturatingAdd(serverDate->first, since.count());
}

void ClientController::startReminderCheck(const kestrune::Account& account, const std::string& generation,
                                          std::vector<int64_t> days, int64_t nowMs,
                                          std::optional<int64_t> serverNowMs) {
  workers.Go([this, account, generation, days = std::move(days), nowMs, serverNowMs](const Context& ctx) {
    const Status st = deps.Reminders->Check(ctx, account, days, nowMs, serverNowMs,
                                            [this, generation] { return sessionCurrent(generation); });
    {
      std::lock_guard g(mu);
      reminderRunning = false;
    }
    // Its file, as every stored file: said once when set aside or unreadable.
    if (std::optional<std::string> moved = deps.Reminders->TakeSetAside()) recordReset(*moved);
    noteUnread(deps.Reminders->Unread());
    // A reminder nobody could see stays due and says nothing: without a
    // notification service there is nothing the user could mend. A quit says
    // nothing either.
    if (!st && !ctx.Done() && !isReminderNotShown(st.error())) fail(CodeOf(st.error()));
  });
}

void ClientController::tick() {
  const int64_t consNow = now();
  const std::optional<kestrune::Policy> active = policy->Active();
  const scheduleIntervals iv = intervalsOf(active);
  const int64_t version = active ? active->PolicyVersion : 0;
  const std::string fingerprint = deps.Resources ? deps.Resources->Fingerprint() : std::string();
  // Read outside mu: the coordinator calls into the controller under its own lock.
  const int syncFailures = syncer->Failures();
  const int64_t syncBlockedUntil = syncer->BlockedUntil();

  bool blocked = false, rulesChanged = false, policyChanged = false;
  bool fullDue = false, accountDue = false, policyDue = false, updateDue = false, persistDue = false,
       pruneDue = false, retry = false, remind = false;
  int64_t authorizedUntil = 0;
  std::optional<kestrune::Account> account;
  std::string generation;
  std::optional<std::string> connected;
  std::optional<kestrune::Snapshot> snapshot;
  std::optional<int64_t> serverNow;
  {
    std::lock_guard g(mu);
    if (state.closing) return;
    const int64_t t = monoMs();
    blocked = !sessionRecord->gateLocked().empty() || maintenanceApplies(active, deps.Platform, consNow);
    if (!blocked && state.snapshot) authorizedUntil = state.snapshot->UsableUntil;
    if (blocked && probeCancel) probeCancel();

    rulesChanged = fingerprint != installedRules;
    installedRules = fingerprint;
    policyChanged = lastPolicyVersion != version;
    if (policyChanged) {
      lastPolicyVersion = version;
      if (probeCancel) probeCancel();
      if (state.snapshot) state.snapshot = TightenSnapshot(std::move(*state.snapshot), std::nullopt, iv.maxAgeSec);
    }

    const auto reached = [t](int64_t due) { return t >= due; };
    const bool session = state.session.has_value();
    // A session whose first synchronisation failed has nothing to run on:
    // try again as soon as the back-off allows, not a full period later.
    retry = session && !state.snapshot && !retryRunning && syncFailures > 0 && consNow >= syncBlockedUntil;
    // Only a full run lifts a sticky restriction, so while one stands the
    // account refresh is a full one: a renewal opens the gate at that refresh.
    bool restricted = false;
    for (const auto& [code, set] : state.restrictions) restricted = restricted || set;
    fullDue = session && (reached(nextFull) || retry || (restricted && reached(nextAccount)) ||
                          (state.snapshot && consNow >= SaturatingSub(state.snapshot->UsableUntil, kRenewBeforeMs) &&
                           reached(nextAccount)));
    accountDue = session && !fullDue && reached(nextAccount);
    policyDue = reached(nextPolicy);
    updateDue = reached(nextUpdate);
    persistDue = policyChanged || reached(nextPersist);
    pruneDue = reached(nextPrune);

    // Missed due times are set once from now, never caught up.
    if (fullDue) nextFull = SaturatingAdd(t, jittered(iv.fullMs));
    if (fullDue || accountDue) nextAccount = SaturatingAdd(t, jittered(iv.accountMs));
    if (policyDue) nextPolicy = SaturatingAdd(t, jittered(iv.policyMs));
    if (updateDue) nextUpdate = SaturatingAdd(t, iv.updateMs);
    if (persistDue) nextPersist = SaturatingAdd(t, kPersistMs);
    if (pruneDue) nextPrune = SaturatingAdd(t, kPruneMs);
    retry = fullDue && !state.snapshot;
    if (retry) retryRunning = true;

    if (state.account && state.session) {
      account = state.account;
      generation = state.session->Generation;
    }
    connected = actualNode;
    snapshot = state.snapshot;
    // A check stuck on the notification service must not pile up new ones.
    remind = account && !deps.Demo && deps.Reminders && !reminderRunning;
    if (remind) reminderRunning = true;
    serverNow = serverNowLocked();
  }

  setAuthorizedUntil(deps.NetworkDriver.get(), authorizedUntil);

  if (remind) {
    startReminderCheck(*account, generation, active ? active->UI.ExpiryReminderDays : defaultReminderDays(),
                       consNow, serverNow);
  }

  const Context& scope = publicCtx;
  if (blocked && network->View().DesiredConnected) {
    if (Status st = network->Disconnect(scope); !st) fail(CodeOf(st.error()));
  }
  if (policyChanged && connected && snapshot) {
    const kestrune::Policy* p = active ? &*active : nullptr;
    bool allowed = false;
    for (const ProxyNode& n : snapshot->Nodes) {
      if (n.ID == *connected && Eligible(n, p, false)) allowed = true;
    }
    if (!allowed) (void)network->Disconnect(scope);
  }
  if (rulesChanged && network->View().DesiredConnected) {
    workers.Go([this](const Context& ctx) { (void)NetworkChanged(ctx, false); });
  }

  if (fullDue || accountDue) {
    workers.Go([this, full = fullDue, retry](const Context& ctx) {
      (void)refresh(ctx, full);
      if (retry) {
        std::lock_guard g(mu);
        retryRunning = false;
      }
    });
  }
  if (policyDue) workers.Go([this](const Context&) { checkPolicy(); });
  if (updateDue) workers.Go([this](const Context& ctx) { (void)checkUpdate(ctx); });

  if (persistDue) {
    if (Status st = sessionRecord->persist(); !st) fail(CodeOf(st.error()));
  }
  if (pruneDue && deps.Download) {
    if (Status st = deps.Download->Prune(); !st) fail(ErrorCode(kUpdateDownloadFailed));
  }
  emit();
}

}  // namespace kestrune
