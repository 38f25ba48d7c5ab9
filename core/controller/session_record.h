// The signed-in session, its committed snapshot, the latest account and the
// sticky restrictions: how they are mirrored into the encrypted session store
// and how a synchronisation's results enter them. A new snapshot reaches the
// store before it becomes visible; every result is dropped once the session
// it belongs to has gone.
//
//   std::mutex mu;                 // the owner's state lock; guards state
//   SessionState state;
//   SessionRecord record(build, mu, state, store, clock, owner);
//   SyncHooks hooks = record.Hooks();   // add Policy and Parse, hand to the coordinator
//
// Lock order: PersistMu(), then the owner's mu. Safe for concurrent use; the
// owner's callbacks marked Locked run under mu, the others without it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/controller/sync_hooks.h"
#include "core/foundation/clock.h"
#include "core/foundation/errors.h"
#include "core/foundation/persisted.h"
#include "core/foundation/runtime.h"
#include "core/foundation/schema.h"
#include "core/foundation/sessionstore.h"

namespace kestrune {

// The owner's session fields, all guarded by the owner's state lock.
struct SessionState {
  std::optional<kestrune::Session> session;
  std::optional<kestrune::Snapshot> snapshot;
  std::optional<kestrune::Account> account;  // may be newer than the snapshot's
  std::map<ErrorCode, bool> restrictions;    // a code counts only while true
  bool startupAttempted = false;
  std::string syncStatus = "Idle";
  ErrorCode failure;
  uint64_t loginGeneration = 0;
  bool closing = false;
};

// What the record needs from its owner; every member may be left empty.
struct SessionOwner {
  // The active policy's maxSnapshotAgeSec; empty or absent: 604800. Locked.
  std::function<std::optional<int64_t>()> MaxSnapshotAgeLocked;
  // The new snapshot is installed: prune what refers to old nodes; true when
  // the node in use is gone from it. Locked.
  std::function<bool(const kestrune::Snapshot&)> InstalledLocked;
  std::function<void()> CancelProbesLocked;
  std::function<Status(const Context&)> Disconnect;
  std::function<void()> CancelSync;
  std::function<void(const ErrorCode&)> Fail;
  std::function<void(const std::string& stage, const ErrorCode&)> Record;
  std::function<void()> Emit;
};

// The stored record: codes whose flag is set, in byte order; none without a session.
std::optional<Persisted> persistedRecord(const BuildConfig& build, const std::optional<Session>& session,
                                         const std::optional<Snapshot>& snapshot,
                                         const std::optional<Account>& account,
                                         const std::map<ErrorCode, bool>& restrictions, int64_t timeUpperMs);

class SessionRecord {
 public:
  SessionRecord(BuildConfig build, std::mutex& mu, SessionState& state, SessionStore& store,
                ConservativeClock& clock, SessionOwner owner);
  ~SessionRecord();  // waits for background writes
  SessionRecord(const SessionRecord&) = delete;
  SessionRecord& operator=(const SessionRecord&) = delete;

  // Session, Now, Snapshot, Commit and the Current hooks; Policy and Parse are the owner's.
  SyncHooks Hooks();

  std::mutex& PersistMu() { return persistMu; }
  std::optional<Session> sessionCopy();
  std::optional<Snapshot> snapshotCopy();
  bool sessionCurrentLocked(const std::string& generation) const;
  std::optional<Persisted> persistedLocked(const std::optional<Snapshot>& snapshot,
                                           const std::optional<Account>& account,
                                           const std::map<ErrorCode, bool>& restrictions);
  ErrorCode gateLocked();

  [[nodiscard]] Status persist();
  // Deletes the stored record unless a new session came meanwhile.
  [[nodiscard]] Status clearSession(uint64_t loginGeneration);
  // Writes, then installs; CANCELLED when the session changed on the way.
  [[nodiscard]] Status commitSnapshot(const Context& ctx, const Snapshot& snapshot);
  void syncDoneCurrent(const std::string& generation, const ErrorCode& code);
  bool restrictCurrent(const std::string& generation, const ErrorCode& code);
  bool accountCurrent(const std::string& generation, const Account& account);
  void serverTimeCurrent(const std::string& generation, int64_t serverMs);

 private:
  int64_t maxAgeLocked();
  bool staleLocked(const std::string& generation) const;
  void persistInBackground();

  const BuildConfig build;
  std::mutex& mu;
  SessionState& state;
  SessionStore& store;
  ConservativeClock& clock;
  const SessionOwner owner;
  std::mutex persistMu;
  TaskGroup workers;  // last: its workers use the rest
};

}  // namespace kestrune
