/*
 * Checks a signed policy envelope against the build and a clock, and keeps the policy in force.
 * VerifyPolicy opens the envelope with the build's policy keys and decodes it strictly. It then
 * checks identity, the validity window, endpoints, links, the routing resource, the maintenance
 * window and node uniqueness, and last compares the watermark with the previous one.
 * VerifyStoredPolicy reruns the same checks as of the policy's own notBefore. PolicyService's
 * Accept and Restore verify under opMu only, check the rollback floor and minimum, and then swap
 * record and policy under mu, so shared-lock readers see either the old pair or the new one.
 */
#include "core/service/policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "core/foundation/runtime.h"
#include "core/foundation/validation.h"
#include "core/foundation/storage.h"
#include "core/service/trust.h"

namespace kestrune {
namespace {

// Builds the one error code that every check in VerifyPolicy returns, whichever check refused.
std::unexpected<Error> policyInvalid() { return Fail(kPolicyInvalid); }

// Only whether TrustedURL succeeds matters here; the value it returns is dropped.
bool trusted(std::string_view url, const std::vector<std::string>& origins) {
  return TrustedURL(url, origins).has_value();
}

// The endpoint section names the configured endpoints: each once in the order,
// and not all of them switched off.
bool endpointsMatch(const PolicyEndpoints& section, const std::vector<APIEndpoint>& configured) {
  // Duplicate configured IDs collapse in the set, so the size check below compares against
  // distinct IDs: with primary and backup configured, exactly two ordered IDs are needed.
  std::set<std::string_view> known;
  for (const APIEndpoint& ep : configured) known.insert(ep.ID);
  if (section.OrderedIDs.size() != known.size()) return false;
  std::set<std::string_view> seen;
  for (const std::string& id : section.OrderedIDs) {
    // Each ordered ID must be configured and not seen before. With the sizes equal, this makes
    // OrderedIDs a reordering of the configured set, so {backup, primary} passes and {primary,
    // primary} fails.
    if (!known.contains(id) || !seen.insert(id).second) return false;
  }
  std::set<std::string_view> disabled;
  // The disabled list may be empty or any subset, but each entry must be configured and listed
  // once.
  for (const std::string& id : section.TemporarilyDisabledIDs) {
    if (!known.contains(id) || !disabled.insert(id).second) return false;
  }
  // Strictly fewer disabled than configured keeps at least one endpoint usable; disabling both of
  // two fails.
  return disabled.size() < known.size();
}

}  // namespace

Result<VerifiedPolicy> VerifyPolicy(std::string_view envelope, const std::optional<Watermark>& previous,
                                    int64_t nowMs, const BuildConfig& build) {
  // Any envelope failure becomes POLICY_INVALID here, while VerifyStoredPolicy passes the
  // envelope's own error through.
  Result<VerifiedEnvelope> env = VerifyEnvelope(envelope, build.PolicyKeys, kPolicyDomain);
  if (!env) return policyInvalid();

  Policy p;
  if (!DecodeStrict(env->Payload, &p, kEnvelopeMaxBytes)) return policyInvalid();
  // The policy must name exactly this build's product, environment and channel.
  if (p.ProductID != build.ProductID || p.Environment != build.Environment || p.Channel != build.Channel) {
    return policyInvalid();
  }

  const std::optional<int64_t> issuedAt = signedTime(p.IssuedAt);
  const std::optional<int64_t> notBefore = signedTime(p.NotBefore);
  const std::optional<int64_t> expiresAt = signedTime(p.ExpiresAt);
  if (!issuedAt || !notBefore || !expiresAt) return policyInvalid();
  if (*issuedAt > nowMs + kPolicyClockSkewMs) return policyInvalid();
  // Requires issuedAt ≤ notBefore ≤ nowMs, so the window must already have begun; a notBefore one
  // millisecond after nowMs is refused.
  if (*issuedAt > *notBefore || *notBefore > nowMs) return policyInvalid();
  // The end is exclusive: expiresAt equal to nowMs is already expired, and one millisecond later
  // is still valid.
  if (nowMs >= *expiresAt) return policyInvalid();

  if (!endpointsMatch(p.Endpoints, build.APIEndpoints)) return policyInvalid();

  for (const std::string* link : {&p.Links.Website, &p.Links.Renew, &p.Links.Help}) {
    if (!trusted(*link, build.TrustedWebOrigins)) return policyInvalid();
  }

  // An optional resource must expire after nowMs but no later than the policy; an expiry equal to
  // the policy's expiresAt passes. Its URL must also be on a resource origin.
  if (const std::optional<Resource>& res = p.Routing.Resource) {
    const std::optional<int64_t> until = signedTime(res->ExpiresAt);
    if (!until || *until <= nowMs || *until > *expiresAt) return policyInvalid();
    if (!trusted(res->URL, build.TrustedResourceOrigins)) return policyInvalid();
  }

  // The window must be non-empty, at most kMaintenanceMaxMs long, and inside [notBefore,
  // expiresAt]; 24 h passes and 24 h + 1 ms fails. It may start before nowMs.
  if (const std::optional<Maintenance>& m = p.Maintenance) {
    const std::optional<int64_t> starts = signedTime(m->StartsAt);
    const std::optional<int64_t> ends = signedTime(m->EndsAt);
    if (!starts || !ends) return policyInvalid();
    if (*ends <= *starts || *ends - *starts > kMaintenanceMaxMs) return policyInvalid();
    if (*ends > *expiresAt || *starts < *notBefore) return policyInvalid();
  }

  std::set<std::string_view> nodes;
  for (const NodeOperation& op : p.NodeOperations) {
    // A node ID may appear in at most one operation.
    if (!nodes.insert(op.NodeID).second) return policyInvalid();
  }

  // The watermark pairs the signed version with the hash from envelope verification; env is not
  // read after this, so its Hash can be moved.
  Watermark mark{p.PolicyVersion, std::move(env->Hash)};
  // An error refuses the policy; a value tells whether the document equals the previous
  // watermark's.
  Result<bool> unchanged = CheckWatermark(previous, mark);
  if (!unchanged) return policyInvalid();
  return VerifiedPolicy{std::move(p), std::move(mark), *unchanged};
}

Result<VerifiedPolicy> VerifyStoredPolicy(std::string_view envelope, const BuildConfig& build) {
  Result<VerifiedEnvelope> env = VerifyEnvelope(envelope, build.PolicyKeys, kPolicyDomain);
  if (!env) return std::unexpected(env.error());
  // Decodes once only to read notBefore; VerifyPolicy then opens and checks the whole envelope
  // again.
  Policy decoded;
  if (!DecodeStrict(env->Payload, &decoded, kEnvelopeMaxBytes)) return policyInvalid();
  const std::optional<int64_t> notBefore = signedTime(decoded.NotBefore);
  if (!notBefore) return policyInvalid();
  // Using notBefore as the clock makes the window current whatever the real time. Restore applies
  // the floor itself, so no previous watermark is passed.
  return VerifyPolicy(envelope, std::nullopt, *notBefore, build);
}

// An empty NowFunc falls back to the system wall clock. An empty persist is kept, and Accept then
// refuses with kStorageFailed.
PolicyService::PolicyService(BuildConfig build, Persist persist, NowFunc now)
    : build(std::move(build)),
      persist(std::move(persist)),
      now(now ? std::move(now) : NowFunc([] { return SystemClock().WallMs(); })) {}

Status PolicyService::Restore(const PolicyRecord& stored) {
  std::lock_guard op(opMu);
  Result<VerifiedPolicy> verified = VerifyStoredPolicy(stored.Envelope, build);
  if (!verified) return std::unexpected(verified.error());
  // The stored watermark must equal the one recomputed from the envelope, so an edited version or
  // hash is refused.
  if (verified->Watermark != stored.Watermark) return policyInvalid();
  // A restored record faces the same floor and minimum as an accepted one, and then becomes the
  // floor.
  if (!AboveFloor(floor, stored.Watermark) || stored.Watermark.Version < minimum) return policyInvalid();
  floor = stored.Watermark;

  std::unique_lock lock(mu);
  // generation is not touched, so Restore does not count as a change.
  record = stored;
  policy = std::move(verified->Policy);
  return Ok();
}

Result<bool> PolicyService::Accept(std::string_view envelope) {
  std::lock_guard op(opMu);
  // Only Restore and Accept change the record, and both hold opMu.
  const std::optional<kestrune::Watermark> current =
      record ? std::optional<kestrune::Watermark>(record->Watermark) : std::nullopt;
  // Verifying against the current record's watermark makes a resent current document come back
  // Unchanged, which returns false before any save.
  Result<VerifiedPolicy> verified = VerifyPolicy(envelope, current, now(), build);
  if (!verified) return std::unexpected(verified.error());
  if (verified->Unchanged) return false;
  if (!AboveFloor(floor, verified->Watermark) || verified->Watermark.Version < minimum) return policyInvalid();

  PolicyRecord fresh{std::string(envelope), verified->Watermark};
  // Reached only after verification, so a bad envelope still reports POLICY_INVALID when there is
  // no store.
  if (!persist) return Fail(kStorageFailed);
  // Stored before it is visible: a failed save leaves the old policy in force.
  if (Status st = persist(fresh); !st) return std::unexpected(st.error());
  // The floor is raised only once the save has succeeded.
  floor = fresh.Watermark;

  std::unique_lock lock(mu);
  record = std::move(fresh);
  policy = std::move(verified->Policy);
  // Only Accept increments generation, once per swap.
  ++generation;
  return true;
}

// Compares versions only, so a mark with a lower version leaves the floor as it is.
void PolicyService::RaiseFloor(const kestrune::Watermark& mark) {
  std::lock_guard op(opMu);
  // A floor under another document of the same version stays: it is the
  // one seen first.
  if (!floor || mark.Version > floor->Version) floor = mark;
}

void PolicyService::RaiseMinimum(int64_t version) {
  std::lock_guard op(opMu);
  // std::max keeps the minimum from ever going down.
  minimum = std::max(minimum, version);
}

std::optional<Watermark> PolicyService::Floor() const {
  std::lock_guard op(opMu);
  return floor;
}

// The window is recomputed on each call with now(): notBefore is inclusive and expiresAt
// exclusive. A policy outside it stays stored and only goes unreported.
std::optional<Policy> PolicyService::Active() const {
  std::shared_lock lock(mu);
  if (!policy) return std::nullopt;
  const std::optional<int64_t> notBefore = signedTime(policy->NotBefore);
  const std::optional<int64_t> expiresAt = signedTime(policy->ExpiresAt);
  const int64_t t = now();
  if (!notBefore || !expiresAt || t < *notBefore || t >= *expiresAt) return std::nullopt;
  return *policy;
}

std::optional<Watermark> PolicyService::Watermark() const {
  std::shared_lock lock(mu);
  if (!record) return std::nullopt;
  return record->Watermark;
}

std::optional<std::string> PolicyService::Envelope() const {
  std::shared_lock lock(mu);
  if (!record) return std::nullopt;
  return record->Envelope;
}

std::optional<PolicyRecord> PolicyService::Record() const {
  std::shared_lock lock(mu);
  return record;
}

uint64_t PolicyService::Generation() const {
  std::shared_lock lock(mu);
  return generation;
}

std::shared_ptr<PolicyService> NewPolicyService(BuildConfig build, PolicyService::Persist persist,
                                                PolicyService::NowFunc now) {
  return std::make_shared<PolicyService>(std::move(build), std::move(persist), std::move(now));
}

}  // namespace kestrune
