// The package's upgrade of the installed helper (`helper upgrade`, run by the
// new package's postinst): whatever app root the installed helper came from,
// the product's helper becomes this build's, so that no helper of the product
// runs an older build once the package is upgraded.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"

namespace kestrune {

struct UpgradeOutcome {
  bool Replaced = false;
  std::string Why{};  // one line for the package's log
};

// Runs dpkg-query with the arguments: its exit status, its output in *out.
using PackageQuery = std::function<Result<int>(const std::vector<std::string>& args, std::string* out)>;
PackageQuery DpkgQuery();

// Whether the package that holds program is going away: the program is gone
// from its path, or dpkg's selection for the package that owns it is
// "deinstall" or "purge" (as while its prerm and postrm run). A program no
// package owns is going nowhere.
bool PackageGoingAway(const std::string& program, const PackageQuery& query);

// The installed helper replaced by the one at self, the program of the app
// root that holds it (<app>/share/kestrune/native/<target>/helper), for the
// same installer and with the same namespace decision, and started again,
// whatever app root (however spelled) it had been installed from. Nothing is
// done when none is installed, or when the package of self is going away (a
// removal that took dpkg's lock once the dpkg to wait for had ended); the
// outcome says which, or what was replaced. afterPidfd, when set, is a
// process (the dpkg that runs the package's scripts) to wait for first.
[[nodiscard]] Result<UpgradeOutcome> Upgrade(std::string_view productId, const std::string& self, int afterPidfd,
                                             const PackageQuery& query = DpkgQuery());

}  // namespace kestrune
