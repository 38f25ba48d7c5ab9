// Recovery after network changes, sleep and helper failures.
#include "core/controller/controller.h"

namespace kestrune {

Status ClientController::NetworkChanged(const Context&, bool) { return Fail(kComponentsUnavailable); }

Status ClientController::Suspend(const Context&) { return Fail(kComponentsUnavailable); }

Status ClientController::Resume(const Context&) { return Fail(kComponentsUnavailable); }

Status ClientController::NativeFailure(const Context&, const ErrorCode&) { return Fail(kComponentsUnavailable); }

}  // namespace kestrune
