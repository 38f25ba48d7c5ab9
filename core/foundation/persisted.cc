/*
 * Holds the validation rules for the stored and received user records, each checking its own
 * members in turn and stopping at the first failure. A failed local check always returns the
 * invalid-input error, so callers learn that a record broke a rule but not which member did. The
 * records nest: Persisted checks its session, then its optional snapshot and account. Snapshot
 * checks its own account and then each node. A nested record's failing Status is passed back
 * unchanged, so a bad node two levels down yields the same error as a bad top-level member.
 */
#include "core/foundation/persisted.h"

#include "core/foundation/validation.h"

namespace kestrune {
namespace {

// Every local rule failure goes through here, so all of them carry the same invalid-input code.
Status invalid() { return Fail(kInvalidInput); }

// Matching is exact and case-sensitive, so "YES" or "no " fail; the tests rely on this.
bool triState(std::string_view value) { return oneOf(value, {"yes", "no", "unknown"}); }
bool kindWord(std::string_view value) { return oneOf(value, {"finite", "unlimited", "unknown"}); }

// An absent value passes, which is what lets the unknown-state fixture carry null times; a present
// one must be a valid UTC time text.
bool nullOrTime(const std::optional<std::string>& value) {
  return nullableCheck(value, [](const std::string& t) { return validUTC(t); });
}

// Counts stay decimal text because traffic can pass 64 bits; a present value may have up to 30
// digits, with no sign and no leading zero.
bool nullOrCount(const std::optional<std::string>& value) {
  return nullableCheck(value, [](const std::string& c) { return validDecimalCount(c); });
}

}  // namespace

Status Session::Validate() const {
  // The only rule on the id is that it is non-empty; unlike Account's id it has no upper length
  // bound.
  if (AccountID.empty()) return invalid();
  if (!validEmail(Email)) return invalid();
  // Limits count code points, not bytes: 8192 three-byte characters pass, while 8193 ASCII
  // characters fail.
  if (!boundedText(Token, 0, 8192)) return invalid();
  // invalidUnless turns the final condition into Ok or the invalid-input error, so no trailing
  // branch is needed.
  return invalidUnless(!Generation.empty());
}

Status Account::Validate() const {
  if (!boundedText(AccountID, 1, 256)) return invalid();
  // The e-mail's own check caps the address at 254, so that limit bites before the 256 here.
  if (!validEmail(Email) || !boundedText(Email, 0, 256)) return invalid();
  if (!boundedText(PlanName, 0, 256)) return invalid();
  if (!oneOf(SessionStatus, {"valid", "invalid", "unknown"})) return invalid();
  if (!triState(ServiceAllowed) || !triState(Banned) || !triState(HasPlan) ||
      !triState(TrafficExhausted)) {
    return invalid();
  }
  // ExpiryKind and ExpiresAt are each checked for form alone here; the rule tying them together
  // follows.
  if (!kindWord(ExpiryKind) || !nullOrTime(ExpiresAt)) return invalid();
  if (!kindWord(QuotaKind)) return invalid();
  if (!nullOrCount(UsedBytes) || !nullOrCount(QuotaBytes)) return invalid();
  if (!nullOrTime(ResetAt) || !validUTC(ObservedAt)) return invalid();
  if (!boundedText(SourceEndpointID, 1, 256)) return invalid();
  if (!boundedText(AuthorizationEvidence, 0, 512)) return invalid();
  // A time must be present exactly when the expiry is finite: "finite" with null fails, and
  // "unlimited" or "unknown" with a time also fails.
  if (ExpiresAt.has_value() != (ExpiryKind == "finite")) return invalid();
  // This only runs one way: a finite quota needs QuotaBytes, UsedBytes may stay null, and other
  // kinds may still carry byte counts.
  if (QuotaKind == "finite" && !QuotaBytes.has_value()) return invalid();
  // Service marked "yes" must be backed by evidence text, while "no" or "unknown" may leave it
  // empty.
  return invalidUnless(ServiceAllowed != "yes" || !AuthorizationEvidence.empty());
}

Status ProxyNode::Validate() const {
  // The tests show a digest must be exactly 64 lowercase hex characters; an upper-case, shorter,
  // longer or empty id fails.
  if (!validDigest(ID)) return invalid();
  if (!boundedText(Name, 0, 256) || !boundedText(Group, 0, 256)) return invalid();
  if (!oneOf(Protocol, {"vless", "vmess", "trojan", "shadowsocks", "unsupported"})) return invalid();
  if (!boundedText(Host, 0, 253)) return invalid();
  // Port 0 is accepted, because unsupported nodes store an empty host and port 0.
  if (!inRange<int64_t>(Port, 0, 65535)) return invalid();
  if (!boundedText(Credential, 0, 2048)) return invalid();
  if (!oneOf(Transport, {"tcp", "ws"}) || !oneOf(Security, {"tls", "reality", "none"}) ||
      !oneOf(IPv6, {"unknown", "verified"})) {
    return invalid();
  }
  return invalidUnless(validDigest(ConnectionFingerprint));
}

Status Snapshot::Validate() const {
  // safeInteger bounds the value to plus or minus (2^53-1), which holds both negative values and
  // the lowest int64.
  if (!safeInteger(OpSeq)) return invalid();
  // An empty node list is valid; up to 5000 nodes are allowed.
  if (Nodes.size() > 5000) return invalid();
  // The allowed age runs from 600 s to 604800 s, that is from ten minutes to seven days.
  if (!inRange<int64_t>(MaxAgeAtCommitSec, 600, 604800)) return invalid();
  if (QuarantinedNodeCount < 0) return invalid();
  if (!validDigest(ContentHash)) return invalid();
  // The window check multiplies seconds by 1000 to get ms: 1768465800000 + 604800 × 1000 =
  // 1769070600000 is the latest UsableUntil allowed, and one more ms fails.
  if (!safeInteger(FullSyncCompletedAt) || !safeInteger(UsableUntil)) return invalid();
  // Both terms are bounded by the checks above, so the sum cannot overflow.
  if (UsableUntil > FullSyncCompletedAt + MaxAgeAtCommitSec * 1000) return invalid();
  // The nested account must pass the same rules as a standalone one, and its error comes back
  // untouched.
  if (Status st = Account.Validate(); !st) return st;
  for (const ProxyNode& node : Nodes) {
    if (Status st = node.Validate(); !st) return st;
  }
  return Ok();
}

Status Persisted::Validate() const {
  // ProductID and Environment are not compared here; the record is checked only for its shape and
  // limits.
  if (SchemaVersion != 1 || !safeInteger(TimeUpper)) return invalid();
  if (Status st = Session.Validate(); !st) return st;
  // A null snapshot or account means none has been committed or read yet, and is skipped rather
  // than rejected.
  if (Snapshot) {
    if (Status st = Snapshot->Validate(); !st) return st;
  }
  if (Account) {
    if (Status st = Account->Validate(); !st) return st;
  }
  // Codes are compared exactly, so a wrong case or stray spaces fail; a repeated known code
  // passes.
  for (const ErrorCode& code : Restrictions) {
    if (!IsKnownCode(code)) return invalid();
  }
  return Ok();
}

}  // namespace kestrune
