// The optional capabilities of a connection driver beyond NetworkDriver: the
// helper's status query (StatusInitializer, beside NetworkDriver), the end of
// the authorised time, making the helper ready before a connection and
// repairing it on request. The
// product's helper driver offers both; a test driver offers them by deriving
// from these interfaces. Stateless functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "core/foundation/errors.h"
#include "core/foundation/runtime.h"
#include "core/network/network_driver.h"

namespace kestrune {

class AuthorizationSink {
 public:
  virtual ~AuthorizationSink() = default;
  // Unix ms until which the connection may stand; 0 while blocked.
  virtual void SetAuthorizedUntil(int64_t unixMs) = 0;
};

class DriverReadiness {
 public:
  virtual ~DriverReadiness() = default;
  // Checks the helper and installs or repairs it when needed.
  [[nodiscard]] virtual Status EnsureReady(const Context& ctx) = 0;
};

class DriverRepairer {
 public:
  virtual ~DriverRepairer() = default;
  [[nodiscard]] virtual Status Repair(const Context& ctx) = 0;
  // Whether Repair could go ahead at all; asked before anything is taken down.
  [[nodiscard]] virtual Status RepairPossible() { return Ok(); }
};

// The driver's Initialize result; none when the driver has no such capability.
std::optional<Status> initializeDriver(NetworkDriver* driver, const Context& ctx);
// False when the driver has no such capability.
bool setAuthorizedUntil(NetworkDriver* driver, int64_t unixMs);
// The driver's EnsureReady result; none when the driver has no such capability.
std::optional<Status> ensureDriverReady(NetworkDriver* driver, const Context& ctx);
bool offersRepair(NetworkDriver* driver);
// The driver's Repair result; none when the driver has no such capability.
std::optional<Status> repairDriver(NetworkDriver* driver, const Context& ctx);
// Whether the driver's Repair could go ahead; Ok when it cannot tell.
Status repairPossible(NetworkDriver* driver);

}  // namespace kestrune
