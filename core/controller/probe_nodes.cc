// The user's batch of node probes.
#include "core/controller/controller.h"

namespace kestrune {

Status ClientController::probeNodes(const Context&, const std::vector<std::string>&) {
  return Fail(kComponentsUnavailable);
}

}  // namespace kestrune
