// The optional capabilities of a connection driver beyond NetworkDriver: the
// helper's status query (StatusInitializer, beside NetworkDriver) and the end
// of the authorised time. The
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

// The driver's Initialize result; none when the driver has no such capability.
std::optional<Status> initializeDriver(NetworkDriver* driver, const Context& ctx);
// False when the driver has no such capability.
bool setAuthorizedUntil(NetworkDriver* driver, int64_t unixMs);

}  // namespace kestrune
