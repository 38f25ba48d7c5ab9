// The schedule: the one place periodic work starts.
#include "core/controller/controller.h"

#include "core/controller/gate.h"

namespace kestrune {

void ClientController::scheduleLocked() {}

bool ClientController::maintenance(int64_t nowMs) {
  return maintenanceApplies(policy->Active(), deps.Platform, nowMs);
}

void ClientController::tick() {}

}  // namespace kestrune
