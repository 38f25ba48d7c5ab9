// Verification of signed policies against the build, and the service that
// holds the policy in force.
//
//   auto store = NewJSONStore<PolicyRecord>(dataDir + "/policy.json", 1 << 20);
//   auto policies = NewPolicyService(build, [&](const PolicyRecord& r) { return store->Save(r); },
//                                    [&] { return clock->Now(); });
//   if (auto stored = store->Load(); stored && *stored) (void)policies->Restore(**stored);
//   Result<bool> changed = policies->Accept(fetchedEnvelope);  // saved before it is visible
//   std::optional<Policy> active = policies->Active();         // none outside its window
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/service/envelope.h"
#include "core/foundation/errors.h"
#include "core/foundation/filesystem.h"
#include "core/foundation/schema.h"

namespace kestrune {

struct VerifiedPolicy {
  kestrune::Policy Policy;
  kestrune::Watermark Watermark;
  bool Unchanged = false;  // the watermark equals the previous one
};

// The cap of "policy.json" and of "release-index.json".
inline constexpr size_t kStoredRecordMaxBytes = 1048576;
// How far a policy's issue time may lie ahead of the client's clock.
inline constexpr int64_t kPolicyClockSkewMs = 120000;
// The longest maintenance window.
inline constexpr int64_t kMaintenanceMaxMs = 86400000;

// Full verification of a policy envelope at the time `nowMs`, against the
// build configuration and the watermark of the policy it would replace. Every
// failure is POLICY_INVALID.
[[nodiscard]] Result<VerifiedPolicy> VerifyPolicy(std::string_view envelope,
                                                  const std::optional<Watermark>& previous, int64_t nowMs,
                                                  const BuildConfig& build);

// A stored policy envelope verified as of the policy's own notBefore, with
// no previous watermark: what was accepted once still restores, however long
// the program was not running. Errors as VerifyPolicy's.
[[nodiscard]] Result<VerifiedPolicy> VerifyStoredPolicy(std::string_view envelope, const BuildConfig& build);

class PolicyService {
 public:
  // Stores a newly accepted record; its error is Accept's.
  using Persist = std::function<Status(const PolicyRecord&)>;
  // Milliseconds since the Unix epoch.
  using NowFunc = std::function<int64_t()>;

  // Without a clock the service reads the system's wall clock.
  PolicyService(BuildConfig build, Persist persist, NowFunc now = {});
  PolicyService(const PolicyService&) = delete;
  PolicyService& operator=(const PolicyService&) = delete;

  // Installs a stored record after verifying it as of its own notBefore, so
  // one that has expired since is kept (but not active). The generation stays.
  [[nodiscard]] Status Restore(const PolicyRecord& record);
  // True when a newer policy was verified, stored and made current; false
  // with no error when it is the current one again. On any error nothing
  // changes, in memory or on disk.
  [[nodiscard]] Result<bool> Accept(std::string_view envelope);
  // The rollback floor: from now on Accept and Restore take only a higher
  // version or this very document. Only ever raised; every restored or
  // accepted record raises it too.
  void RaiseFloor(const kestrune::Watermark& mark);
  std::optional<kestrune::Watermark> Floor() const;
  // A floor with no document of its own (an earlier build's record): from
  // now on Accept and Restore take only this version or above. Only raised.
  void RaiseMinimum(int64_t version);
  // A copy of the current policy while inside its validity window.
  std::optional<kestrune::Policy> Active() const;
  std::optional<kestrune::Watermark> Watermark() const;
  std::optional<std::string> Envelope() const;
  // The current record: its envelope and watermark, read together.
  std::optional<PolicyRecord> Record() const;
  uint64_t Generation() const;

 private:
  // Lock order: opMu before mu. Writers take mu only for the final swap, so
  // readers never wait for a verification or a save.
  mutable std::mutex opMu;
  mutable std::shared_mutex mu;
  const BuildConfig build;
  const Persist persist;
  const NowFunc now;
  std::optional<PolicyRecord> record;      // guarded by mu; written under opMu too
  std::optional<kestrune::Policy> policy;  // guarded by mu
  uint64_t generation = 0;                 // guarded by mu
  std::optional<kestrune::Watermark> floor;  // guarded by opMu
  int64_t minimum = 0;                       // guarded by opMu
};

std::shared_ptr<PolicyService> NewPolicyService(BuildConfig build, PolicyService::Persist persist,
                                                PolicyService::NowFunc now = {});

}  // namespace kestrune
