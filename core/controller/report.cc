// Problem reports.
#include "core/controller/controller.h"

namespace kestrune {

Status ClientController::sendReport(const Context&, const std::string&) { return Fail(kComponentsUnavailable); }

}  // namespace kestrune
