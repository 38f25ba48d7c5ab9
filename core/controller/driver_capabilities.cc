/*
 * Probes a NetworkDriver for optional capabilities by dynamic_cast. Most functions try the
 * capability interface first, then NativeDriver. They report a missing capability as nullopt,
 * false or Ok.
 */
#include "core/controller/driver_capabilities.h"

#include "core/network/native_driver.h"

namespace kestrune {

// A null driver makes every dynamic_cast yield null, so each function here reports the capability
// as absent.
std::optional<Status> initializeDriver(NetworkDriver* driver, const Context& ctx) {
  // Only StatusInitializer is tried here, with no NativeDriver fallback.
  if (auto* d = dynamic_cast<StatusInitializer*>(driver)) return d->Initialize(ctx);
  return std::nullopt;
}

bool setAuthorizedUntil(NetworkDriver* driver, int64_t unixMs) {
  if (auto* d = dynamic_cast<AuthorizationSink*>(driver)) {
    d->SetAuthorizedUntil(unixMs);
    return true;
  }
  if (auto* d = dynamic_cast<NativeDriver*>(driver)) {
    d->SetAuthorizedUntil(unixMs);
    return true;
  }
  return false;
}

std::optional<Status> ensureDriverReady(NetworkDriver* driver, const Context& ctx) {
  if (auto* d = dynamic_cast<DriverReadiness*>(driver)) return d->EnsureReady(ctx);
  if (auto* d = dynamic_cast<NativeDriver*>(driver)) return d->EnsureReady(ctx);
  return std::nullopt;
}

// Mirrors repairDriver's two casts, so when this is true repairDriver returns a value.
bool offersRepair(NetworkDriver* driver) {
  return dynamic_cast<DriverRepairer*>(driver) != nullptr || dynamic_cast<NativeDriver*>(driver) != nullptr;
}

std::optional<Status> repairDriver(NetworkDriver* driver, const Context& ctx) {
  if (auto* d = dynamic_cast<DriverRepairer*>(driver)) return d->Repair(ctx);
  if (auto* d = dynamic_cast<NativeDriver*>(driver)) return d->Repair(ctx);
  return std::nullopt;
}

// Ok also when the driver offers no repair at all; offersRepair tells the two cases apart.
Status repairPossible(NetworkDriver* driver) {
  if (auto* d = dynamic_cast<DriverRepairer*>(driver)) return d->RepairPossible();
  if (auto* d = dynamic_cast<NativeDriver*>(driver)) return d->RepairPossible();
  return Ok();
}

}  // namespace kestrune
