#include "core/controller/driver_capabilities.h"

#include "core/network/native_driver.h"

namespace kestrune {

std::optional<Status> initializeDriver(NetworkDriver* driver, const Context& ctx) {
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

}  // namespace kestrune
