// Connecting: the controller's only road to a connection.
#include "core/controller/controller.h"

namespace kestrune {

Status ClientController::connect(const Context&) { return Fail(kComponentsUnavailable); }

void ClientController::recordConnect(const Status&, int64_t) {}

}  // namespace kestrune
