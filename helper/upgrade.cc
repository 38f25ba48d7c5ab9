#include "helper/upgrade.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "core/service/identity.h"
#include "helper/install.h"
#include "helper/process.h"
#include "helper/ruleset.h"
#include "helper/trusted_files.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

// The packages "dpkg-query --search" names as holding path: "a, b:amd64: /path".
std::vector<std::string> ownersOf(std::string_view searched, const std::string& path) {
  std::vector<std::string> owners;
  const std::string tail = ": " + path;
  for (std::string_view line : linesOf(searched)) {
    // A diversion names a package that does not hold the file.
    if (!line.ends_with(tail) || line.starts_with("diversion ")) continue;
    line.remove_suffix(tail.size());
    while (!line.empty()) {
      const size_t comma = line.find(", ");
      owners.emplace_back(line.substr(0, comma));
      line.remove_prefix(comma == std::string_view::npos ? line.size() : comma + 2);
    }
  }
  return owners;
}

void awaitEnd(int pidfd) {
  if (pidfd < 0) return;
  pollfd p{pidfd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

PackageQuery DpkgQuery() {
  return [](const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> argv{"/usr/bin/dpkg-query"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, out, 65536);
  };
}

bool PackageGoingAway(const std::string& program, const PackageQuery& query) {
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0 && errno == ENOENT) return true;
  std::string searched;
  Result<int> found = query({"--search", "--", program}, &searched);
  if (!found || *found != 0) return false;
  for (const std::string& owner : ownersOf(searched, program)) {
    std::string want;
    Result<int> shown = query({"--show", "--showformat=${db:Status-Want}", "--", owner}, &want);
    if (shown && *shown == 0 && (want == "deinstall" || want == "purge")) return true;
  }
  return false;
}

Result<UpgradeOutcome> Upgrade(std::string_view productId, const std::string& self, int afterPidfd,
                               const PackageQuery& query) {
  if (::geteuid() != 0) return std::unexpected(Error::Wrap("upgrade needs root", Error::App(kPermissionRequired)));
  if (!ValidProductID(productId) || !ValidTableName(productId)) {
    return std::unexpected(Error::Wrap("product id", Error::App(kInvalidInput)));
  }
  // The package's own dpkg first: stopping the helper would end it when the
  // helper runs it.
  awaitEnd(afterPidfd);
  // <app>/share/kestrune/native/<target>/helper
  const std::string app = fs::path(self).parent_path().parent_path().parent_path().parent_path().parent_path().string();
  const UpgradeOutcome goingAway{.Replaced = false,
                                 .Why = "the package of " + app + " is being removed: its helper is not replaced"};
  if (PackageGoingAway(self, query)) return goingAway;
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
    // A removal that came meanwhile takes the helper away: not a fault of
    // the helper's components.
    if (PackageGoingAway(self, query)) return goingAway;
    return std::unexpected(st.error());
  }
  if (installedApp == app) {
    return UpgradeOutcome{.Replaced = true, .Why = "the helper of " + app + " was replaced with this build's and started"};
  }
  return UpgradeOutcome{.Replaced = true,
                        .Why = "the helper of " + installedApp + " was replaced with " + app + "'s and started"};
}

}  // namespace kestrune
