#include "helper/upgrade.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "core/service/identity.h"
#include "helper/install.h"
#include "helper/ruleset.h"
#include "helper/trusted_files.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

void awaitEnd(int pidfd) {
  if (pidfd < 0) return;
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<UpgradeOutcome> Upgrade(std::string_view productId, const std::string& self, int afterPidfd) {
  if (::geteuid() != 0) return std::unexpected(Error::Wrap("upgrade needs root", Error::App(kPermissionRequired)));
  if (!ValidProductID(productId) || !ValidTableName(productId)) {
    return std::unexpected(Error::Wrap("product id", Error::App(kInvalidInput)));
  }
  // The package's own dpkg first: stopping the helper would end it when the
  // helper runs it.
  awaitEnd(afterPidfd);
  // <app>/share/kestrune/native/<target>/helper
  const std::string app = fs::path(self).parent_path().parent_path().parent_path().parent_path().parent_path().string();
  const HelperPaths paths = PathsFor(productId);
  Result<InstallRecord> record = ReadInstallRecord(paths.root);
  if (!record) {
    // None installed: the client installs one when it needs it.
    return UpgradeOutcome{.Replaced = false, .Why = "no helper is installed (" + record.error().Text() + ")"};
  }
  // An older install stored the app root as its command spelled it.
  const std::string installedApp = PlainAbsolutePath(record->AppRoot).value_or(record->AppRoot);
  // The same user may connect as before, from the same namespace decision.
  const std::string installer = record->Installer ? std::to_string(*record->Installer) : std::string("0");
  const bool hostNamespace = record->HostNamespace;
  Getenv env = [installer, hostNamespace](const char* name) -> const char* {
    if (std::string_view(name) == "PKEXEC_UID") return installer.c_str();
    if (std::string_view(name) == kNamespaceOnlyVariable && !hostNamespace) return "1";
    return nullptr;
  };
  if (Status st = Install(InstallRequest{.appRoot = app, .productId = std::string(productId), .self = self, .env = env});
      !st) {
    return std::unexpected(st.error());
  }
  if (installedApp == app) {
    return UpgradeOutcome{.Replaced = true, .Why = "the helper of " + app + " was replaced with this build's and started"};
  }
  return UpgradeOutcome{.Replaced = true,
                        .Why = "the helper of " + installedApp + " was replaced with " + app + "'s and started"};
}

}  // namespace kestrune
