// Installing a staged update with dpkg: only once the client that staged it
// has ended (its files are about to be replaced), and the staged files
// removed afterwards whatever dpkg made of it.
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <functional>
#include <optional>

#include "core/foundation/errors.h"
#include "helper/process.h"

namespace kestrune {

struct InstallOutcome {
  std::string ArtifactID{};
  bool Installed = false;
  std::string Detail{};  // dpkg's last words when it failed
};

// The "Package" field of a .deb, read with dpkg-deb; UPDATE_VERIFY_FAILED
// when the file is no package.
[[nodiscard]] Result<std::string> DebPackageName(const std::string& path);
// Its "Version" field, as dpkg would record it.
[[nodiscard]] Result<std::string> DebVersion(const std::string& path);

// The version of the package dpkg holds as installed (in installRoot when
// given, as for InstallDeb); none when it is not installed.
// COMPONENTS_UNAVAILABLE when dpkg cannot tell.
[[nodiscard]] Result<std::optional<std::string>> InstalledVersion(const std::string& package,
                                                                  const std::string& installRoot);

// Whether dpkg orders candidate after installed. UPDATE_VERIFY_FAILED when
// either is no version dpkg reads.
[[nodiscard]] Result<bool> NewerVersion(const std::string& candidate, const std::string& installed);

// dpkg --install of the file into the machine's root, or, when installRoot is
// given (tests only), into that root with its own admin directory and log.
// COMPONENTS_UNAVAILABLE with dpkg's output when it fails.
[[nodiscard]] Status InstallDeb(const std::string& path, const std::string& installRoot);

// One line on standard error (the journal) for a staging that was refused:
// the artifact (empty when the request named none that reads) and why.
void LogUpdateRefused(std::string_view artifactId, const Error& why);

// Waits on its own thread for the client's process (a pidfd, taken over) to
// end, then installs deb and removes files, and reports the outcome to done.
// Destroying it before the client has ended discards the update (its files
// removed, done not called); a dpkg already running is waited for.
class PendingInstall {
 public:
  PendingInstall(int clientPidfd, std::string artifactId, std::string deb, std::vector<std::string> files,
                 std::string installRoot, std::function<void(InstallOutcome)> done);
  ~PendingInstall();
  PendingInstall(const PendingInstall&) = delete;
  PendingInstall& operator=(const PendingInstall&) = delete;

 private:
  void run();

  const int client_;
  const int cancel_;  // eventfd
  const std::string artifactId_;
  const std::string deb_;
  const std::vector<std::string> files_;
  const std::string installRoot_;
  const std::function<void(InstallOutcome)> done_;
  std::jthread thread_;
};

}  // namespace kestrune
