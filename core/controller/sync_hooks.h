// The callbacks through which the sync coordinator reads the controller's
// session, policy and time and hands back what a run found. Results are
// tagged with the session generation they belong to; a "Current" hook answers
// false when that session is gone, and the coordinator then drops the result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/foundation/errors.h"
#include "core/foundation/persisted.h"
#include "core/foundation/runtime.h"
#include "core/foundation/schema.h"
#include "core/network/subscription.h"
#include "core/service/panel.h"

namespace kestrune {

// Parses a subscription body within the scope; the usable-node filter is the caller's.
using SyncParseFunc =
    std::function<Result<ParsedNodes>(const Context& ctx, const std::string& body, const SubscriptionDescriptor&)>;

// A plain value; the functions are called from the coordinator's worker, never
// under its lock. When a Current hook is set its plain twin is not called.
struct SyncHooks {
  std::function<std::optional<kestrune::Session>()> Session;
  std::function<std::optional<kestrune::Policy>()> Policy;
  std::function<int64_t()> Now;  // ms since the epoch; absent: the wall clock
  std::function<std::optional<kestrune::Snapshot>()> Snapshot;
  std::function<void(const kestrune::Account&)> Account;
  std::function<void(const ErrorCode&)> Restrict;
  std::function<Status(const Context&, const kestrune::Snapshot&)> Commit;
  std::function<void(const ErrorCode&)> Done;
  SyncParseFunc Parse;
  std::function<bool(const std::string& generation, const kestrune::Account&)> AccountCurrent;
  std::function<bool(const std::string& generation, const ErrorCode&)> RestrictCurrent;
  std::function<void(const std::string& generation, const ErrorCode&)> DoneCurrent;
  // The panel's "Date" on an account answer that belongs to the session,
  // before the account is judged by the time.
  std::function<void(const std::string& generation, int64_t serverMs)> ServerTimeCurrent;
};

}  // namespace kestrune
