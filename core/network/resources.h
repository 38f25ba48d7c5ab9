// The routing rules in force: the rule resource named by the signed policy
// while it is verified and unexpired, otherwise the built-in baseline. New
// resources are downloaded (with mirrors), verified against the policy's
// descriptor and an anti-rollback ledger, and kept in "rules.json" with the
// policy envelope, so they survive a restart.
//
//   auto store = NewJSONStore<ResourceCache>(dataDir + "/rules.json", kResourceCacheMaxBytes);
//   auto rules = NewResourceCoordinator(baseline, std::move(store), transport, &clock, build);
//   (void)(*rules)->Restore();                       // at start-up
//   Status st = (*rules)->Apply(ctx, record.Envelope); // after each accepted policy
//   std::shared_ptr<const Rules> inForce = (*rules)->Rules();
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"
#include "core/foundation/runtime.h"
#include "core/foundation/schema.h"
#include "core/foundation/storage.h"
#include "core/network/rules.h"
#include "core/service/http.h"

namespace kestrune {

// Largest rule body, in bytes and in code points.
inline constexpr size_t kResourceMaxBytes = 33554432;
// "rules.json": room for the largest body written as a JSON string, the
// envelope and a full ledger.
inline constexpr size_t kResourceCacheMaxBytes = 71303168;
inline constexpr size_t kResourceLedgerMax = 4096;
// One apply, across every mirror, the checks and the save.
inline constexpr std::chrono::seconds kResourceApplyLimit{12};

// The status lines shown to the user.
inline constexpr std::string_view kRulesStatusPending = "规则正在更新，继续使用当前规则";
inline constexpr std::string_view kRulesStatusFailed = "新规则未验证，保留有效规则或内置规则";
inline constexpr std::string_view kRulesStatusVerified = "规则已验证 v";  // then the version
inline constexpr std::string_view kRulesStatusBaseline = "使用内置大陆分流规则";

// One entry of the anti-rollback ledger.
struct ResourceIdentity {
  std::string ID;      // at most kResourceIDMax code points
  std::string SHA256;  // 64 lower-case hex digits
  int64_t Version = 0;  // 1 to 2^53-1

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("id", &ResourceIdentity::ID),
        jsonField("sha256", &ResourceIdentity::SHA256),
        jsonField("version", &ResourceIdentity::Version),
    };
  }
  Status Validate() const;
  bool operator==(const ResourceIdentity&) const = default;
};

// The record of "rules.json" (ResourceStore, declared with the stores).
struct ResourceCache {
  std::string PolicyEnvelope;             // the signed policy the body belongs to
  std::optional<std::string> Body;        // null: the policy names no resource
  std::vector<ResourceIdentity> Identities;  // the ledger; absent reads as empty
  // RulesCheckedMark of the body whose patterns were compiled and passed when
  // it was applied, so a restart need not compile them again. Absent, a bare
  // sha256 (older files) or another check's mark: checked again.
  std::optional<std::string> Checked{};

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("policyEnvelope", &ResourceCache::PolicyEnvelope),
        jsonField("body", &ResourceCache::Body, kNullable),
        jsonField("identities", &ResourceCache::Identities, kRequired, "[]"),
        jsonField("checked", &ResourceCache::Checked, kOmitEmpty),
    };
  }
  Status Validate() const;
  bool operator==(const ResourceCache&) const = default;
};

// The verdict mark of a body by its sha256, naming the check that made it
// (kRulesCheckVersion).
std::string RulesCheckedMark(std::string_view sha256);

// The resource in force.
struct ActiveResource {
  Resource Descriptor;
  kestrune::Rules Rules;
};

// The body checked against its descriptor as of nowMs and decoded. POLICY_INVALID
// for a bad descriptor, size, digest or expiry; TrustedURL's error for an
// untrusted URL; INVALID_INPUT for a body that is not a valid rule set.
[[nodiscard]] Result<kestrune::Rules> ValidateResource(std::string_view body, int64_t nowMs, const Resource& resource,
                                                       const BuildConfig& build);
// The same, compiling the patterns while ctx lasts (CANCELLED when it ends).
[[nodiscard]] Result<kestrune::Rules> ValidateResource(const Context& ctx, std::string_view body, int64_t nowMs,
                                                       const Resource& resource, const BuildConfig& build);

// Safe for concurrent use. Lock order: opMu before mu; the store, the
// transport and the change callback are never called under mu.
class ResourceCoordinator {
 public:
  ResourceCoordinator(kestrune::Rules baseline, std::string baselineHash, std::shared_ptr<ResourceStore> store,
                      std::shared_ptr<Transport> transport, Clock& clock, BuildConfig build);
  ResourceCoordinator(const ResourceCoordinator&) = delete;
  ResourceCoordinator& operator=(const ResourceCoordinator&) = delete;

  // The one change callback; empty means none.
  void OnChange(std::function<void()> fn);
  // The rules in force, shared and never changed.
  std::shared_ptr<const kestrune::Rules> Rules() const;
  // The active resource's sha256, else the baseline's hash.
  std::string Fingerprint() const;
  std::string Status() const;

  // Reinstates the resource and ledger of "rules.json"; no file is success.
  // A file that will never read is set aside (TakeSetAside) and nothing is
  // restored; one that could not be read is read again by the next Apply.
  [[nodiscard]] kestrune::Status Restore();
  // Where the last Restore moved a file that would not read, once.
  std::optional<std::string> TakeSetAside();
  // Brings the rules in line with a newly accepted policy envelope. CANCELLED
  // when overtaken by a newer Apply or by Stop, or past kResourceApplyLimit.
  [[nodiscard]] kestrune::Status Apply(const Context& ctx, std::string_view envelope);
  // Voids and cancels any running apply and returns once it has returned.
  void Stop();

 private:
  struct InForce;
  InForce inForce() const;
  // Restore's work; the caller holds opMu.
  [[nodiscard]] kestrune::Status restoreLocked();
  [[nodiscard]] kestrune::Status work(const Context& limit, std::string_view envelope, uint64_t number,
                                      std::vector<ResourceIdentity> ledger,
                                      const std::shared_ptr<const ActiveResource>& current);
  bool currentLocked(uint64_t number, const Context& limit) const;
  bool current(uint64_t number, const Context& limit) const;

  std::mutex opMu;
  mutable std::shared_mutex mu;
  const std::shared_ptr<const kestrune::Rules> baseline;
  const std::string baselineHash;
  const std::shared_ptr<ResourceStore> store;
  const std::shared_ptr<Transport> transport;
  Clock& clock;
  const BuildConfig build;
  // Guarded by mu.
  std::shared_ptr<const ActiveResource> active;
  int64_t activeUntilMs = 0;  // the active descriptor's expiresAt
  uint64_t sequence = 0;
  std::optional<Context> running;  // the running apply's time limit
  bool pending = false;
  bool failed = false;
  std::function<void()> changed;
  std::vector<ResourceIdentity> identities;
  // Guarded by opMu.
  bool unread = false;                  // "rules.json" could not be read: the next Apply reads it
  std::optional<std::string> setAside;  // where Restore moved a file that would not read
};

// Fails when the baseline breaks a rule. A null clock is the system's.
[[nodiscard]] Result<std::shared_ptr<ResourceCoordinator>> NewResourceCoordinator(
    kestrune::Rules baseline, std::shared_ptr<ResourceStore> store, std::shared_ptr<Transport> transport,
    Clock* clock, BuildConfig build);

}  // namespace kestrune
