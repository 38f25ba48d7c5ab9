/*
 * Decides locally whether service may be given, from an account, a committed snapshot and the
 * caller's state. Restriction maps an account's own fields to the first refusing code.
 * CreateSnapshot range-checks its numbers and records a full sync whose usable end is the earlier
 * of its age limit and the plan's end. TightenSnapshot can only pull that end earlier.
 * SnapshotGate runs ordered checks over the session, the build identity, sticky restrictions, the
 * account, the snapshot's age and its nodes, and returns the first failing code. The content hash
 * is taken over compact JSON built by walking each record's JSONFields.
 */
#include "core/controller/gate.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <type_traits>

#include "core/foundation/general_json.h"
#include "core/foundation/json.h"
#include "core/foundation/runtime.h"
#include "core/foundation/timefmt.h"
#include "core/network/sharelink_text.h"
#include "core/service/envelope.h"

namespace kestrune {
namespace {

// An absent plan end: later than any clock, so std::min with it keeps the other bound.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// An unreadable plan end: at or before every clock, so the plan counts as already over.
constexpr int64_t kPast = std::numeric_limits<int64_t>::min();
// 2^53 - 1, the largest integer a double holds exactly; times and sequence numbers are kept at or
// below it.
constexpr int64_t kMaxSafe = 9007199254740991;

// Lets appendPlainRecord tell std::optional members apart, so it can write them as null or skip
// them.
template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {};

void appendPlainValue(std::string& out, const std::string& v) { appendPlainJSONString(out, v); }
void appendPlainValue(std::string& out, int64_t v) { out += std::to_string(v); }
void appendPlainValue(std::string& out, bool v) { out += v ? "true" : "false"; }

// Account and node are flat records of texts, optional texts, integers and flags.
template <typename T>
void appendPlainRecord(std::string& out, const T& record) {
  out.push_back('{');
  bool first = true;
  // T::JSONFields() yields a tuple of descriptors, each with a member pointer, a name and flags,
  // and the fold writes the fields in tuple order.
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& member = record.*(field.member);
          using M = std::decay_t<decltype(member)>;
          if constexpr (isOptional<M>::value) {
            // An absent optional flagged kOmitEmpty is left out entirely, comma included; without
            // the flag it is written as null.
            if (!member && (field.flags & kOmitEmpty)) return;
          }
          // first puts commas only between written fields, so a skipped leading field leaves no
          // stray comma.
          if (!first) out.push_back(',');
          first = false;
          appendPlainJSONString(out, field.name);
          out.push_back(':');
          if constexpr (isOptional<M>::value) {
            if (!member) {
              out += "null";
            } else {
              appendPlainValue(out, *member);
            }
          } else {
            appendPlainValue(out, member);
          }
        };
        (one(f), ...);
      },
      T::JSONFields());
  out.push_back('}');
}

}  // namespace

void appendPlainJSONString(std::string& out, std::string_view s) { appendJSONStringLenient(out, s, false, true); }

// Writes compact JSON with no spaces, and an empty node list gives "nodes":[]; field order comes
// from JSONFields, so reordering there changes every content hash.
std::string snapshotContentJSON(const Account& account, const std::vector<ProxyNode>& nodes) {
  std::string out = "{\"account\":";
  appendPlainRecord(out, account);
  out += ",\"nodes\":[";
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendPlainRecord(out, nodes[i]);
  }
  out += "]}";
  return out;
}

int64_t expiryMillis(const std::optional<std::string>& expiresAt) {
  if (!expiresAt) return kNever;
  return ParseRFC3339Ms(*expiresAt).value_or(kPast);
}

// The first match wins, in this order: invalid session, ban, missing plan or refused service, a
// finite plan already ended, then used-up traffic. Only the exact texts "invalid", "yes" and "no"
// restrict, so a value such as "unknown" passes.
ErrorCode Restriction(const Account& a, int64_t nowMs) {
  if (a.SessionStatus == "invalid") return ErrorCode(kAuthInvalid);
  if (a.Banned == "yes") return ErrorCode(kAccountBanned);
  if (a.HasPlan == "no" || a.ServiceAllowed == "no") return ErrorCode(kNoService);
  // Equality counts as ended: with an end of 1000 and nowMs 1000 the plan is over. An ExpiryKind
  // other than "finite" skips the time.
  if (a.ExpiryKind == "finite" && expiryMillis(a.ExpiresAt) <= nowMs) return ErrorCode(kAccountExpired);
  if (a.TrafficExhausted == "yes") return ErrorCode(kQuotaExhausted);
  return {};
}

Result<Snapshot> CreateSnapshot(const BuildConfig& build, const Session& session, const Account& account,
                                const ParsedNodes& parsed, int64_t nowMs, int64_t maxAgeSec, int64_t opSeq) {
  // Validation runs first, so the account's own error wins over the range checks below.
  if (Status st = account.Validate(); !st) return std::unexpected(st.error());
  if (maxAgeSec < kMinSnapshotAgeSec || maxAgeSec > kMaxSnapshotAgeSec) return Fail(kInvalidInput);
  const int64_t maxAgeMs = maxAgeSec * 1000;
  // Keeps nowMs + maxAgeMs within kMaxSafe. For example, with 600 s the latest allowed nowMs is
  // kMaxSafe - 600000.
  if (nowMs < 0 || nowMs > kMaxSafe - maxAgeMs) return Fail(kInvalidInput);
  if (opSeq < 0 || opSeq > kMaxSafe) return Fail(kInvalidInput);


  Snapshot s;
  s.ProductID = build.ProductID;
  s.Environment = build.Environment;
  s.AdapterID = build.AdapterID;
  s.AccountID = session.AccountID;
  s.SessionGeneration = session.Generation;
  s.OpSeq = opSeq;
  s.Account = account;
  s.Nodes = parsed.Nodes;
  s.FullSyncCompletedAt = nowMs;
  s.UsableUntil = std::min(nowMs + maxAgeMs, expiryMillis(account.ExpiresAt));
  s.MaxAgeAtCommitSec = maxAgeSec;
  s.QuarantinedNodeCount = static_cast<int64_t>(parsed.Quarantined.size());
  s.AuthoritativeEmpty = parsed.AuthoritativeEmpty;
  // The hash covers only the account and the parsed nodes, not the build, session, sequence or
  // timing members.
  s.ContentHash = subscriptionHash(snapshotContentJSON(account, parsed.Nodes));
  return s;
}

Snapshot TightenSnapshot(Snapshot snapshot, const std::optional<Account>& account, int64_t maxAgeSec) {
  // A negative age clamps to 0, making the snapshot usable only until its sync time; larger ages
  // clamp to the maximum.
  const int64_t age = std::clamp<int64_t>(maxAgeSec, 0, kMaxSnapshotAgeSec);
  // Taking std::min with the current UsableUntil means a longer age never extends it.
  int64_t until = std::min(snapshot.UsableUntil, SaturatingAdd(snapshot.FullSyncCompletedAt, age * 1000));
  if (account) until = std::min(until, expiryMillis(account->ExpiresAt));
  snapshot.UsableUntil = until;
  return snapshot;
}

ErrorCode SnapshotGate(const GateInput& in) {
  // A code counts only if it is present with the value true; a stored false is ignored.
  const auto sticky = [&](std::string_view code) {
    auto it = in.Restrictions.find(std::string(code));
    return it != in.Restrictions.end() && it->second;
  };
  if (!in.Session || sticky(kAuthInvalid)) return ErrorCode(kAuthInvalid);
  if (!in.StartupAttempted) return ErrorCode(kControlUnavailable);
  if (!in.ClockTrusted) return ErrorCode(kClockUntrusted);
  const Snapshot* s = in.Snapshot ? &*in.Snapshot : nullptr;
  // A snapshot from another build, account or session generation is treated as absent.
  if (s == nullptr || s->ProductID != in.Build.ProductID || s->Environment != in.Build.Environment ||
      s->AdapterID != in.Build.AdapterID || s->AccountID != in.Session->AccountID ||
      s->SessionGeneration != in.Session->Generation) {
    return ErrorCode(kControlUnavailable);
  }
  // Only these five sticky codes are consulted, and their order sets precedence, so a sticky ban
  // outranks a sticky quota.
  for (std::string_view code : {kAccountBanned, kNoService, kAccountExpired, kQuotaExhausted, kNoAuthorizedNodes}) {
    if (sticky(code)) return ErrorCode(code);
  }
  if (ErrorCode r = Restriction(s->Account, in.Now); !r.empty()) return r;
  // Restriction refuses only on "no", while the gate demands an explicit "yes", so "unknown"
  // refuses here.
  if (s->Account.ServiceAllowed != "yes") return ErrorCode(kNoService);
  // Now equal to UsableUntil already refuses.
  if (s->UsableUntil <= in.Now) return ErrorCode(kSnapshotExpired);
  if (s->Nodes.empty()) return ErrorCode(kNoAuthorizedNodes);
  const bool usable = std::any_of(s->Nodes.begin(), s->Nodes.end(),
                                  [](const ProxyNode& n) { return n.Compatible && n.TCP && n.UDP; });
  if (!usable) return ErrorCode(kNoCompatibleNodes);
  return {};
}

// A missing policy or window, or a start or end that signedTime cannot read, means no maintenance.
// The window is half-open, and the platform must equal one list entry exactly, case included.
bool maintenanceApplies(const std::optional<Policy>& policy, std::string_view platform, int64_t nowMs) {
  if (!policy || !policy->Maintenance) return false;
  const Maintenance& m = *policy->Maintenance;
  const std::optional<int64_t> starts = signedTime(m.StartsAt);
  const std::optional<int64_t> ends = signedTime(m.EndsAt);
  if (!starts || !ends) return false;
  if (!(*starts <= nowMs && nowMs < *ends)) return false;
  return std::find(m.Platforms.begin(), m.Platforms.end(), platform) != m.Platforms.end();
}

}  // namespace kestrune
