/*
 * Decides which routing rules are in force and keeps that choice across restarts. ValidateResource
 * checks a rule body against its signed descriptor (size, expiry, digest) before decoding it and
 * compiling its patterns. ResourceCoordinator holds the baseline and, under mu, the active
 * resource, its expiry, the anti-rollback ledger and status flags, and readers take a snapshot
 * through inForce. Restore reloads the cached body and ledger, while Apply numbers each call,
 * cancels the one it overtakes, then under opMu fetches from trusted mirrors, rejects rollbacks,
 * saves, and commits only if its number is still the latest.
 */
#include "core/network/resources.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/foundation/ascii.h"
#include "core/foundation/validation.h"
#include "core/service/envelope.h"
#include "core/service/policy.h"
#include "core/service/trust.h"

namespace kestrune {
namespace {

// Every descriptor, size, digest or expiry refusal below reports this one error.
std::unexpected<Error> policyInvalid() { return Fail(kPolicyInvalid); }

ResourceIdentity identityOf(const Resource& r) { return {r.ID, r.SHA256, r.Version}; }

// A rule set as read, before Validate runs.
struct UncheckedRules : Rules {
  // Deleted so the raw read cannot be validated by mistake; it becomes a checked Rules only after
  // the move into a plain Rules.
  Status Validate() const = delete;
};

// Versions only move forward across every resource id, and an equal version
// is taken again only for the same content.
bool rollback(const std::vector<ResourceIdentity>& ledger, const Resource& r) {
  // matching is the first ledger entry with the same id; newest is the highest version over all
  // ids.
  const ResourceIdentity* matching = nullptr;
  const ResourceIdentity* newest = nullptr;
  for (const ResourceIdentity& e : ledger) {
    if (matching == nullptr && e.ID == r.ID) matching = &e;
    if (newest == nullptr || e.Version > newest->Version) newest = &e;
  }
  if (matching != nullptr && matching->SHA256 != r.SHA256) return true;
  if (newest != nullptr && newest->Version > r.Version) return true;
  if (newest != nullptr && newest->Version == r.Version && newest->SHA256 != r.SHA256) return true;
  // An id not yet in the ledger is refused once the ledger holds kResourceLedgerMax entries.
  return matching == nullptr && ledger.size() >= kResourceLedgerMax;
}

constexpr std::string_view kCheckMarkHead = "check-";

// The digest of a mark of any check's version, or nothing valid.
std::string markedDigest(std::string_view mark) {
  // Example: "check-3:abc" drops the head to "3:abc", the colon sits at 1, and "abc" is returned.
  if (!mark.starts_with(kCheckMarkHead)) return {};
  mark.remove_prefix(kCheckMarkHead.size());
  const size_t colon = mark.find(':');
  // A missing colon gives npos, which fails the bound of 18 digits; an empty version fails at
  // zero.
  if (colon == 0 || colon > 18 || !std::ranges::all_of(mark.substr(0, colon), isDigit)) return {};
  return std::string(mark.substr(colon + 1));
}

}  // namespace

Status ResourceIdentity::Validate() const {
  // The id may be empty; only its length is bounded.
  if (!boundedText(ID, 0, kResourceIDMax)) return Fail(kInvalidInput);
  if (!validDigest(SHA256)) return Fail(kInvalidInput);
  return invalidUnless(inRange<int64_t>(Version, 1, kMaxSafeInt));
}

Status ResourceCache::Validate() const {
  if (!boundedText(PolicyEnvelope, 0, kEnvelopeMaxBytes)) return Fail(kInvalidInput);
  if (!nullableCheck(Body, [](const std::string& b) { return boundedText(b, 0, kResourceMaxBytes); })) {
    return Fail(kInvalidInput);
  }
  if (Identities.size() > kResourceLedgerMax) return Fail(kInvalidInput);
  for (const ResourceIdentity& id : Identities) {
    if (Status st = id.Validate(); !st) return st;
  }
  // Checked may be a bare digest or a mark of any check version; either way its digest part must
  // be well formed.
  if (Checked && !validDigest(*Checked) && !validDigest(markedDigest(*Checked))) return Fail(kInvalidInput);
  return Ok();
}

std::string RulesCheckedMark(std::string_view sha256) {
  // Example: version 3 and digest "abc" give "check-3:abc", which markedDigest reads back.
  return std::string(kCheckMarkHead) + std::to_string(kRulesCheckVersion) + ":" + std::string(sha256);
}

Result<Rules> ValidateResource(std::string_view body, int64_t nowMs, const Resource& resource,
                               const BuildConfig& build) {
  // Uses a background context, so pattern compilation is never cut short.
  return ValidateResource(Background(), body, nowMs, resource, build);
}

Result<Rules> ValidateResource(const Context& ctx, std::string_view body, int64_t nowMs, const Resource& resource,
                               const BuildConfig& build) {
  if (!resource.Validate()) return policyInvalid();
  if (Result<std::string> url = TrustedURL(resource.URL, build.TrustedResourceOrigins); !url) {
    return std::unexpected(url.error());
  }
  const std::optional<int64_t> until = signedTime(resource.ExpiresAt);
  if (!until) return policyInvalid();
  // The body must match the declared size exactly: a 999-byte body for Bytes 1000 is refused, as
  // is any body over kResourceMaxBytes.
  if (body.size() != static_cast<uint64_t>(resource.Bytes) || body.size() > kResourceMaxBytes) {
    return policyInvalid();
  }
  // An expiry equal to nowMs counts as expired.
  if (*until <= nowMs) return policyInvalid();
  const std::optional<std::string> digest = sha256Hex(body);
  if (!digest || *digest != resource.SHA256) return policyInvalid();
  // Read first without Validate: compiling the patterns is the costly part,
  // and it runs under the caller's scope; Validate then finds the verdict.
  UncheckedRules read;
  // Decode errors are passed through unchanged, not turned into POLICY_INVALID.
  if (Status st = DecodeStrict(body, &read, kResourceMaxBytes); !st) return std::unexpected(st.error());
  Rules rules = std::move(read);
  // Compilation runs while ctx lasts; its error is returned as is.
  if (Status st = CheckRuleRegexps(ctx, rules); !st) return std::unexpected(st.error());
  if (Status st = rules.Validate(); !st) return std::unexpected(st.error());
  return rules;
}

// ---------------------------------------------------------------------------

struct ResourceCoordinator::InForce {
  // Null also when the active resource has expired, so readers fall back to the baseline without
  // any write.
  std::shared_ptr<const ActiveResource> active;  // null: the baseline
  bool pending = false;
  bool failed = false;
};

ResourceCoordinator::ResourceCoordinator(kestrune::Rules baselineRules, std::string hash,
                                         std::shared_ptr<ResourceStore> store, std::shared_ptr<Transport> transport,
                                         Clock& clock, BuildConfig build)
    : baseline(std::make_shared<const kestrune::Rules>(std::move(baselineRules))),
      baselineHash(std::move(hash)),
      store(std::move(store)),
      transport(std::move(transport)),
      clock(clock),
      build(std::move(build)) {}

void ResourceCoordinator::OnChange(std::function<void()> fn) {
  std::unique_lock lock(mu);
  changed = std::move(fn);
}

ResourceCoordinator::InForce ResourceCoordinator::inForce() const {
  // Read outside mu so a slow clock never holds the lock.
  const int64_t now = clock.WallMs();  // before the lock
  std::shared_lock lock(mu);
  InForce f{nullptr, pending, failed};
  // Expiry is judged at each read: once now reaches activeUntilMs the baseline is returned, though
  // active stays set.
  if (active && now < activeUntilMs) f.active = active;
  return f;
}

std::shared_ptr<const Rules> ResourceCoordinator::Rules() const {
  const InForce f = inForce();
  if (!f.active) return baseline;
  // Aliasing pointer: it points at the Rules inside the ActiveResource and keeps the whole object
  // alive.
  return std::shared_ptr<const kestrune::Rules>(f.active, &f.active->Rules);
}

std::string ResourceCoordinator::Fingerprint() const {
  const InForce f = inForce();
  return f.active ? f.active->Descriptor.SHA256 : baselineHash;
}

std::string ResourceCoordinator::Status() const {
  const InForce f = inForce();
  // Pending outranks failed, which outranks a verified resource.
  if (f.pending) return std::string(kRulesStatusPending);
  if (f.failed) return std::string(kRulesStatusFailed);
  if (f.active) return std::string(kRulesStatusVerified) + std::to_string(f.active->Descriptor.Version);
  return std::string(kRulesStatusBaseline);
}

Status ResourceCoordinator::Restore() {
  std::lock_guard op(opMu);
  return restoreLocked();
}

std::optional<std::string> ResourceCoordinator::TakeSetAside() {
  std::lock_guard op(opMu);
  // Returns the path once and clears it.
  return std::exchange(setAside, std::nullopt);
}

Status ResourceCoordinator::restoreLocked() {
  // Marks the state failed while leaving active and identities as they were.
  auto fail = [this](const Error& err) -> kestrune::Status {
    std::unique_lock lock(mu);
    failed = true;
    return std::unexpected(err);
  };

  StoredRecord<ResourceCache> loaded = LoadOrSetAside(*store);
  // True only for a read error, not for a missing file; Apply then retries the read first.
  unread = !loaded.Record;
  if (loaded.SetAside) {
    // Nothing of it is trusted: the baseline stays, and the next apply
    // writes the file afresh.
    setAside = std::move(loaded.SetAside);
    return fail(Error::App(kStorageFailed));
  }
  if (!loaded.Record) return fail(loaded.Record.error());
  // No file: nothing to restore and no flag changes.
  if (!*loaded.Record) return Ok();
  ResourceCache& cache = **loaded.Record;

  Result<VerifiedPolicy> verified = VerifyStoredPolicy(cache.PolicyEnvelope, build);
  if (!verified) return fail(verified.error());

  // A ledger repeating an id is refused whole, since the rollback check assumes one entry per id.
  std::set<std::string_view> ids;
  for (const ResourceIdentity& e : cache.Identities) {
    if (!ids.insert(e.ID).second) return fail(Error::App(kPolicyInvalid));
  }

  std::vector<ResourceIdentity> ledger = std::move(cache.Identities);
  // A stored resource refused now (a newer check, a damaged body) leaves the
  // baseline in force, but the ledger still holds what was seen: without it
  // the next apply would write a ledger that lets an older resource back.
  auto failKeepingLedger = [&](const Error& err) -> kestrune::Status {
    std::unique_lock lock(mu);
    identities = ledger;
    failed = true;
    return std::unexpected(err);
  };
  std::shared_ptr<const ActiveResource> next;
  int64_t until = 0;
  const std::optional<Resource>& res = verified->Policy.Routing.Resource;
  // Without a body or without a resource, next stays null and the commit below installs the
  // baseline.
  if (res && cache.Body) {
    // As of the policy's own start, like the policy itself.
    const int64_t notBefore = signedTime(verified->Policy.NotBefore).value_or(0);
    // Its patterns passed when it was applied: they are not compiled again.
    if (cache.Checked == RulesCheckedMark(res->SHA256) && sha256Hex(*cache.Body) == res->SHA256) {
      UncheckedRules read;
      // A body that does not decode is left untrusted, and ValidateResource reports the decode
      // error.
      if (DecodeStrict(*cache.Body, &read, kResourceMaxBytes)) TrustRuleRegexps(read);
    }
    Result<kestrune::Rules> rules = ValidateResource(*cache.Body, notBefore, *res, build);
    if (!rules) return failKeepingLedger(rules.error());
    auto known = std::ranges::find(ledger, res->ID, &ResourceIdentity::ID);
    // The same id with other content means the stored ledger and policy disagree.
    if (known != ledger.end() && known->SHA256 != res->SHA256) return failKeepingLedger(Error::App(kPolicyInvalid));
    if (known == ledger.end()) {
      if (ledger.size() >= kResourceLedgerMax) return failKeepingLedger(Error::App(kPolicyInvalid));
      ledger.push_back(identityOf(*res));
    }
    until = signedTime(res->ExpiresAt).value_or(0);
    // An expired resource still enters the ledger, but the baseline stays in force.
    if (clock.WallMs() < until) {
      next = std::make_shared<const ActiveResource>(ActiveResource{*res, std::move(*rules)});
    }
  }

  std::unique_lock lock(mu);
  active = std::move(next);
  activeUntilMs = until;
  identities = std::move(ledger);
  return Ok();
}

bool ResourceCoordinator::currentLocked(uint64_t number, const Context& limit) const {
  // Stale once a newer Apply or Stop bumped sequence, or once the time limit ended.
  return sequence == number && !limit.Done();
}

bool ResourceCoordinator::current(uint64_t number, const Context& limit) const {
  std::shared_lock lock(mu);
  return currentLocked(number, limit);
}

Status ResourceCoordinator::Apply(const Context& ctx, std::string_view envelope) {
  uint64_t number = 0;
  std::optional<Context> overtaken;
  std::function<void()> notify;
  {
    std::unique_lock lock(mu);
    // The overtaken apply's limit is taken here and cancelled outside mu.
    overtaken = std::move(running);
    running.reset();
    // This call's number; any later Apply or Stop makes it stale.
    number = ++sequence;
    pending = true;
    notify = changed;
  }
  // Cancelling runs the scope's done callbacks: never under mu.
  if (overtaken) overtaken->Cancel();
  if (notify) notify();

  std::unique_lock op(opMu);
  // The cache could not be read at start: its ledger comes first.
  if (unread) (void)restoreLocked();
  Context limit = WithTimeout(ctx, clock, kResourceApplyLimit);
  std::vector<ResourceIdentity> ledger;
  std::shared_ptr<const ActiveResource> current;
  {
    std::unique_lock lock(mu);
    // A newer Apply or Stop came while this one waited for opMu.
    if (sequence != number) {
      lock.unlock();
      op.unlock();
      limit.Cancel();
      return Fail(kCancelled);
    }
    // Published so a newer Apply or Stop can cancel this work.
    running = limit;
    ledger = identities;
    current = active;
  }

  kestrune::Status result = work(limit, envelope, number, std::move(ledger), current);

  bool mine = false;
  {
    std::unique_lock lock(mu);
    // Only the latest apply clears pending and sets failed, so a stale result never overwrites a
    // newer status.
    mine = sequence == number;
    if (mine) {
      failed = !result.has_value();
      pending = false;
      running.reset();
      notify = changed;
    }
  }
  op.unlock();
  if (mine && notify) notify();
  // Releases the time limit whether or not the work finished.
  limit.Cancel();
  return result;
}

Status ResourceCoordinator::work(const Context& limit, std::string_view envelope, uint64_t number,
                                 std::vector<ResourceIdentity> ledger,
                                 const std::shared_ptr<const ActiveResource>& current) {
  // Handed to the store so it can abandon a write once this apply is stale.
  const StillValid stillCurrent = [&] { return this->current(number, limit); };
  auto check = [&]() -> kestrune::Status {
    if (!stillCurrent()) return Fail(kCancelled);
    return Ok();
  };

  Result<VerifiedPolicy> verified = VerifyPolicy(envelope, std::nullopt, clock.WallMs(), build);
  if (!verified) return std::unexpected(verified.error());
  const std::optional<Resource>& res = verified->Policy.Routing.Resource;

  // No resource named: the envelope is saved with a null body and the unchanged ledger, then the
  // baseline is put back in force.
  if (!res) {
    if (kestrune::Status st = store->Save({std::string(envelope), std::nullopt, ledger}, stillCurrent); !st) return st;
    if (kestrune::Status st = check(); !st) return st;
    std::unique_lock lock(mu);
    if (!currentLocked(number, limit)) return Fail(kCancelled);
    active.reset();
    activeUntilMs = 0;
    failed = false;
    return Ok();
  }

  // The same descriptor again: nothing to fetch and nothing to write.
  if (current && current->Descriptor == *res) {
    std::unique_lock lock(mu);
    if (!currentLocked(number, limit)) return Fail(kCancelled);
    failed = false;
    return Ok();
  }

  // Checked against the ledger snapshot taken when the apply began.
  if (rollback(ledger, *res)) return policyInvalid();

  Result<std::vector<std::string>> sources = TrustedMirrors(res->URL, build.TrustedResourceOrigins);
  if (!sources) return std::unexpected(sources.error());
  std::optional<std::string> body;
  std::optional<Error> last;
  // Mirrors are tried in order and the first successful response wins; a spent time limit ends the
  // loop early.
  for (const std::string& url : *sources) {
    Result<HTTPResponse> got = transport->Request(limit, HTTPRequest{.URL = url, .MaxBytes = res->Bytes});
    kestrune::Status st = got ? RequireSuccess(*got, "public", clock) : kestrune::Status(std::unexpected(got.error()));
    if (st) {
      body = std::move(got->Body);
      break;
    }
    last = st.error();
    if (limit.Done()) break;
  }
  // An empty mirror list leaves no error, so CANCELLED is reported.
  if (!body) return std::unexpected(last.value_or(Error::App(kCancelled)));
  if (kestrune::Status st = check(); !st) return st;

  Result<kestrune::Rules> rules = ValidateResource(limit, *body, clock.WallMs(), *res, build);
  // When the limit ended during compilation, CANCELLED is reported in place of the compile error.
  if (!rules) return std::unexpected(limit.Done() ? Error::App(kCancelled) : rules.error());

  // The id's old entry is replaced, keeping one entry per id.
  std::erase_if(ledger, [&](const ResourceIdentity& e) { return e.ID == res->ID; });
  ledger.push_back(identityOf(*res));

  // The mark lets a restart skip compiling these patterns again.
  if (kestrune::Status st = store->Save({std::string(envelope), std::move(body), ledger, RulesCheckedMark(res->SHA256)}, stillCurrent);
      !st) {
    return st;
  }
  if (kestrune::Status st = check(); !st) return st;

  auto installed = std::make_shared<const ActiveResource>(ActiveResource{*res, std::move(*rules)});
  const int64_t until = signedTime(res->ExpiresAt).value_or(0);
  std::unique_lock lock(mu);
  // The last check under mu: nothing is committed if the apply became stale after the save.
  if (!currentLocked(number, limit)) return Fail(kCancelled);
  active = std::move(installed);
  activeUntilMs = until;
  identities = std::move(ledger);
  failed = false;
  return Ok();
}

void ResourceCoordinator::Stop() {
  std::optional<Context> runningLimit;
  {
    std::unique_lock lock(mu);
    // Makes any running apply stale so it commits nothing.
    ++sequence;
    runningLimit = std::move(running);
    running.reset();
    pending = false;
  }
  if (runningLimit) runningLimit->Cancel();
  // Returns only once a running apply or restore has.
  std::lock_guard op(opMu);
}

Result<std::shared_ptr<ResourceCoordinator>> NewResourceCoordinator(Rules baseline,
                                                                    std::shared_ptr<ResourceStore> store,
                                                                    std::shared_ptr<Transport> transport,
                                                                    Clock* clock, BuildConfig build) {
  // A baseline that breaks a rule is refused before any coordinator exists.
  if (Status st = baseline.Validate(); !st) return std::unexpected(st.error());
  Result<std::string> canonical = EncodeJSON(baseline);
  if (!canonical) return std::unexpected(canonical.error());
  // The digest of the baseline's JSON encoding is what Fingerprint reports while no resource is
  // active.
  std::optional<std::string> hash = sha256Hex(*canonical);
  if (!hash) return Fail(kControlUnavailable);
  return std::make_shared<ResourceCoordinator>(std::move(baseline), std::move(*hash), std::move(store),
                                               std::move(transport), clock ? *clock : SystemClock(),
                                               std::move(build));
}

}  // namespace kestrune
