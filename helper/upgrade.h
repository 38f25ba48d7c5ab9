// The package's upgrade of the installed helper (`helper upgrade`, run by the
// new package's postinst): whatever app root the installed helper came from,
// the product's helper becomes this build's, so that no helper of the product
// runs an older build once the package is upgraded.
#pragma once

#include <string>
#include <string_view>

#include "core/foundation/errors.h"

namespace kestrune {

struct UpgradeOutcome {
  bool Replaced = false;
  std::string Why{};  // one line for the package's log
};

// The installed helper replaced by the one at self, the program of the app
// root that holds it (<app>/share/kestrune/native/<target>/helper), for the
// same installer and with the same namespace decision, and started again,
// whatever app root (however spelled) it had been installed from. Nothing is
// done when none is installed; the outcome says so, or what was replaced.
// afterPidfd, when set, is a process (the dpkg that runs the package's
// scripts) to wait for first.
[[nodiscard]] Result<UpgradeOutcome> Upgrade(std::string_view productId, const std::string& self, int afterPidfd);

}  // namespace kestrune
