// The policy and release feeds.
#include "core/controller/controller.h"

namespace kestrune {

void ClientController::checkPolicy() {}

Status ClientController::checkUpdate(const Context&) { return Ok(); }

Status ClientController::openDownloadPage() { return Fail(kConfigurationRequired); }

}  // namespace kestrune
