/*
 * Keeps the owner's session fields and the session store in step. Synchronisation results arrive
 * through the closures built by Hooks; each names the session generation it belongs to and is
 * dropped once that generation is gone or the record is closing. Writers lock persistMu before mu,
 * so two read-then-save sequences cannot interleave. State is copied under mu and saved without
 * it, and the store gets a callback that rechecks the generation. commitSnapshot writes before it
 * installs; account and restriction changes are saved later on the TaskGroup, which the destructor
 * waits for.
 */
#include "core/controller/session_record.h"

#include <utility>

#include "core/controller/gate.h"

namespace kestrune {

// Builds the stored form from copies of its inputs and keeps only codes whose flag is true.
// Example: {A:true, B:false, C:true} stores [A, C], so a flag left false leaves no trace.
std::optional<Persisted> persistedRecord(const BuildConfig& build, const std::optional<Session>& session,
                                         const std::optional<Snapshot>& snapshot,
                                         const std::optional<Account>& account,
                                         const std::map<ErrorCode, bool>& restrictions, int64_t timeUpperMs) {
  // Without a session there is nothing to store; persist treats this empty result as nothing to
  // write.
  if (!session) return std::nullopt;
  Persisted p;
  p.SchemaVersion = 1;
  p.ProductID = build.ProductID;
  p.Environment = build.Environment;
  p.Session = *session;
  p.Snapshot = snapshot;
  p.Account = account;
  for (const auto& [code, set] : restrictions) {  // std::map keeps byte order
    if (set) p.Restrictions.push_back(code);
  }
  p.TimeUpper = timeUpperMs;
  return p;
}

SessionRecord::SessionRecord(BuildConfig b, std::mutex& m, SessionState& s, SessionStore& st,
                             ConservativeClock& c, SessionOwner o)
    : build(std::move(b)), mu(m), state(s), store(st), clock(c), owner(std::move(o)) {}

// Background persists capture this, so they must finish before the referenced state and store can
// go away.
SessionRecord::~SessionRecord() { workers.Wait(); }

// Every closure captures this. The Session, Snapshot, Commit and Current hooks take mu themselves,
// so a caller must not already hold it.
SyncHooks SessionRecord::Hooks() {
  SyncHooks h;
  h.Session = [this] { return sessionCopy(); };
  h.Now = [this] { return clock.Now(); };
  h.Snapshot = [this] { return snapshotCopy(); };
  h.Commit = [this](const Context& ctx, const Snapshot& s) { return commitSnapshot(ctx, s); };
  h.AccountCurrent = [this](const std::string& g, const Account& a) { return accountCurrent(g, a); };
  h.RestrictCurrent = [this](const std::string& g, const ErrorCode& c) { return restrictCurrent(g, c); };
  h.DoneCurrent = [this](const std::string& g, const ErrorCode& c) { syncDoneCurrent(g, c); };
  h.ServerTimeCurrent = [this](const std::string& g, int64_t ms) { serverTimeCurrent(g, ms); };
  return h;
}

// Returns a copy taken under mu, so the caller can keep reading it after the lock is released.
std::optional<Session> SessionRecord::sessionCopy() {
  std::lock_guard g(mu);
  return state.session;
}

std::optional<Snapshot> SessionRecord::snapshotCopy() {
  std::lock_guard g(mu);
  return state.snapshot;
}

// Stricter than staleLocked: here an empty generation is never current. commitSnapshot's save
// check uses this rule, and accountCurrent applies the same test inline.
bool SessionRecord::sessionCurrentLocked(const std::string& generation) const {
  return !state.closing && state.session && state.session->Generation == generation;
}

// An empty generation stands for "whatever session there is".
bool SessionRecord::staleLocked(const std::string& generation) const {
  if (state.closing) return true;
  // Example with session g-1: "g-1" and "" are fresh, "g-2" is stale. With no session only "" is
  // fresh.
  return !generation.empty() && (!state.session || state.session->Generation != generation);
}

// The owner's value wins whenever the callback exists and returns one; otherwise the constant
// applies.
int64_t SessionRecord::maxAgeLocked() {
  if (owner.MaxSnapshotAgeLocked) {
    if (std::optional<int64_t> age = owner.MaxSnapshotAgeLocked()) return *age;
  }
  return kMaxSnapshotAgeSec;
}

std::optional<Persisted> SessionRecord::persistedLocked(const std::optional<Snapshot>& snapshot,
                                                        const std::optional<Account>& account,
                                                        const std::map<ErrorCode, bool>& restrictions) {
  if (!state.session) return std::nullopt;
  return persistedRecord(build, state.session, snapshot, account, restrictions, clock.Now());
}

// Builds the gate input from the state as it stands under mu. An empty result is treated by
// callers as an open gate.
ErrorCode SessionRecord::gateLocked() {
  GateInput in{.Build = build, .Session = state.session, .Snapshot = state.snapshot,
               .StartupAttempted = state.startupAttempted, .ClockTrusted = false, .Now = 0,
               .Restrictions = state.restrictions};
  // Time first: a step noticed by this reading already closes the gate.
  in.Now = clock.Now();
  in.ClockTrusted = clock.Trusted();
  return SnapshotGate(in);
}

// Copies the record under mu, then saves without mu so store I/O does not block readers of state.
// The check passed to Save reports whether the same generation is still signed in.
Status SessionRecord::persist() {
  std::lock_guard p(persistMu);
  std::optional<Persisted> record;
  {
    std::lock_guard g(mu);
    record = persistedLocked(state.snapshot, state.account, state.restrictions);
  }
  // No session means nothing to write, which counts as success.
  if (!record) return Ok();
  const std::string generation = record->Session.Generation;
  return store.Save(*record, [this, generation] {
    std::lock_guard g(mu);
    return state.session && state.session->Generation == generation;
  });
}

// Deletes only when no session exists and the login generation is unchanged. Example: the caller
// read 4 and a new login changed it to 5, so due is false and the new session's record stays.
Status SessionRecord::clearSession(uint64_t loginGeneration) {
  std::lock_guard p(persistMu);
  bool due = false;
  {
    std::lock_guard g(mu);
    due = !state.session && state.loginGeneration == loginGeneration;
  }
  if (!due) return Ok();
  return store.Clear();
}

// The session is checked twice, before the write and after it, because mu is released during Save
// and the session may end or change meanwhile.
Status SessionRecord::commitSnapshot(const Context& ctx, const Snapshot& snapshot) {
  std::lock_guard p(persistMu);
  std::string generation;
  std::optional<Persisted> record;
  {
    std::lock_guard g(mu);
    if (state.closing || ctx.Done() || !state.session || state.session->Generation != snapshot.SessionGeneration) {
      return Fail(kCancelled);
    }
    generation = state.session->Generation;
    // Tightened against the latest account and age limit, so the stored form matches what will be
    // installed.
    const Snapshot tightened = TightenSnapshot(snapshot, state.account, maxAgeLocked());
    // Restrictions are stored empty because installing the snapshot clears them below.
    record = persistedLocked(tightened, tightened.Account, {});
  }
  if (Status st = store.Save(*record, [&] {
        // A cancelled context answers false without taking mu.
        if (ctx.Done()) return false;
        std::lock_guard g(mu);
        return sessionCurrentLocked(generation);
      });
      !st) {
    return st;
  }
  bool nodeGone = false;
  {
    std::lock_guard g(mu);
    if (state.closing || ctx.Done() || !state.session || state.session->Generation != snapshot.SessionGeneration) {
      return Fail(kCancelled);  // what was written stays on disk
    }
    // Tightened again rather than reusing the earlier copy, since the account or the age limit may
    // have changed while mu was released.
    Snapshot installed = TightenSnapshot(snapshot, state.account, maxAgeLocked());
    state.account = installed.Account;
    state.snapshot = std::move(installed);
    state.restrictions.clear();
    clock.RevalidateAfterOnlineSync();
    // InstalledLocked runs under mu; the Disconnect it may call for is deferred until mu is
    // released.
    if (owner.InstalledLocked) nodeGone = owner.InstalledLocked(*state.snapshot);
  }
  if (nodeGone && owner.Disconnect) return owner.Disconnect(ctx);
  return Ok();
}

// Example: an empty code with an open gate gives Fresh; a failed sync with an open gate still
// gives UsingValidCache; a closed gate gives NeedsLogin, Denied or Unavailable.
void SessionRecord::syncDoneCurrent(const std::string& generation, const ErrorCode& code) {
  {
    std::lock_guard g(mu);
    if (staleLocked(generation)) return;
    state.startupAttempted = true;
    state.failure = code;
    const ErrorCode gate = gateLocked();
    if (!code.empty() && gate.empty()) {
      state.syncStatus = "UsingValidCache";
    } else if (gate == kAuthInvalid) {
      state.syncStatus = "NeedsLogin";
    } else if (!gate.empty()) {
      // Denied only when some restriction flag is true; entries set to false do not count.
      bool any = false;
      for (const auto& [c, set] : state.restrictions) any = any || set;
      state.syncStatus = any ? "Denied" : "Unavailable";
    } else {
      state.syncStatus = "Fresh";
    }
  }
  // Record and Emit run after mu is released; an empty code is recorded as SYNC_COMPLETE.
  if (owner.Record) owner.Record("sync", code.empty() ? ErrorCode("SYNC_COMPLETE") : code);
  if (owner.Emit) owner.Emit();
}

bool SessionRecord::restrictCurrent(const std::string& generation, const ErrorCode& code) {
  const bool authInvalid = code == kAuthInvalid;
  uint64_t loginGeneration = 0;
  {
    std::lock_guard g(mu);
    // Returns false only for a stale generation; otherwise the code becomes sticky and true is
    // returned.
    if (staleLocked(generation)) return false;
    if (owner.CancelProbesLocked) owner.CancelProbesLocked();
    state.restrictions[code] = true;
    state.failure = code;
    // The whole session is dropped under one lock, so no reader sees a session whose snapshot is
    // already gone.
    if (authInvalid) {
      state.session.reset();
      state.snapshot.reset();
      state.account.reset();
      if (owner.InstalledLocked) owner.InstalledLocked(Snapshot{});  // no node survives
      state.syncStatus = "NeedsLogin";
    }
    // Read under mu so clearSession deletes only if no login happened after this sign-out.
    loginGeneration = state.loginGeneration;
  }
  const auto fail = [this](std::string_view c) {
    if (owner.Fail) owner.Fail(ErrorCode(c));
  };
  if (authInvalid) {
    if (owner.CancelSync) owner.CancelSync();
    if (!clearSession(loginGeneration)) fail(kStorageFailed);
  } else {
    // Other codes keep the session; the new restriction is saved in the background.
    persistInBackground();
  }
  // Disconnect runs with a background context, so this call's caller cannot cancel it.
  if (owner.Disconnect && !owner.Disconnect(Background())) fail(kNetworkRecoveryRequired);
  if (owner.Emit) owner.Emit();
  return true;
}

bool SessionRecord::accountCurrent(const std::string& generation, const Account& account) {
  {
    std::lock_guard g(mu);
    if (state.closing || !state.session || state.session->Generation != generation) return false;
    state.account = account;
    // The installed snapshot is re-tightened against the new account and the current age limit.
    if (state.snapshot) state.snapshot = TightenSnapshot(std::move(*state.snapshot), account, maxAgeLocked());
  }
  if (owner.Emit) owner.Emit();
  persistInBackground();
  return true;
}

void SessionRecord::serverTimeCurrent(const std::string& generation, int64_t serverMs) {
  std::lock_guard g(mu);
  if (staleLocked(generation)) return;
  clock.RevalidateWithServerTime(serverMs);
}

// Failures cannot reach a caller here, so they are reported through Fail as a storage failure.
void SessionRecord::persistInBackground() {
  workers.Go([this](const Context&) {
    if (!persist() && owner.Fail) owner.Fail(ErrorCode(kStorageFailed));
  });
}

}  // namespace kestrune
