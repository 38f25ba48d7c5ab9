// The local authorization decision: what an account's state forbids, the
// snapshot a full synchronisation commits, and the ordered checks that give
// the first reason to refuse service. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/errors.h"
#include "core/foundation/persisted.h"
#include "core/foundation/schema.h"
#include "core/network/subscription.h"

namespace kestrune {

// The platform name this build matches maintenance windows against.
inline constexpr std::string_view kBuildPlatform = "linux";

inline constexpr int64_t kMinSnapshotAgeSec = 600;
inline constexpr int64_t kMaxSnapshotAgeSec = 604800;

struct GateInput {
  BuildConfig Build;
  std::optional<kestrune::Session> Session;
  std::optional<kestrune::Snapshot> Snapshot;
  bool StartupAttempted = false;
  bool ClockTrusted = false;
  int64_t Now = 0;  // the conservative clock, ms since the epoch
  std::map<ErrorCode, bool> Restrictions;  // a code counts only while true
};

// The code the account's own state forbids service with; empty when none.
ErrorCode Restriction(const Account& account, int64_t nowMs);
// The plan's end in ms: absent is never (INT64_MAX), unreadable is already past (INT64_MIN).
int64_t expiryMillis(const std::optional<std::string>& expiresAt);

// INVALID_INPUT for numbers out of range, or the account's own rule error.
[[nodiscard]] Result<Snapshot> CreateSnapshot(const BuildConfig& build, const Session& session, const Account& account,
                                              const ParsedNodes& parsed, int64_t nowMs, int64_t maxAgeSec,
                                              int64_t opSeq);
// Only ever moves usableUntil earlier.
Snapshot TightenSnapshot(Snapshot snapshot, const std::optional<Account>& account, int64_t maxAgeSec);
// Empty when service is allowed.
ErrorCode SnapshotGate(const GateInput& in);

// Whether the policy's maintenance window covers nowMs for the platform.
bool maintenanceApplies(const std::optional<Policy>& policy, std::string_view platform, int64_t nowMs);

// The content hash's text: plain JSON of {"account","nodes"}, strings escaped
// as a general-purpose encoder does (U+2028/9 escaped, invalid bytes as U+FFFD).
std::string snapshotContentJSON(const Account& account, const std::vector<ProxyNode>& nodes);
// One JSON string of that form.
void appendPlainJSONString(std::string& out, std::string_view text);

}  // namespace kestrune
