// Start-up and shutdown.
#include "core/controller/controller.h"

namespace kestrune {

Status ClientController::Start(const Context&) { return Fail(kComponentsUnavailable); }

Status ClientController::Stop(const Context&) { return Fail(kComponentsUnavailable); }

}  // namespace kestrune
