// Installing the helper for real: its files under HelperRoot, its identity,
// a record of who installed it for which build, and a service that keeps it
// running (systemd where it runs, else a detached supervisor of ours that
// starts the daemon). Uninstall removes
// everything install made.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"
#include "core/foundation/schema.h"
#include "core/network/native.h"

namespace kestrune {

// Tests set it so that a helper they install can never touch the machine's
// own network namespace, whatever namespace the install ran in.
inline constexpr std::string_view kNamespaceOnlyVariable = "KESTRUNE_HELPER_NAMESPACE_ONLY";
inline constexpr std::string_view kInstallRecordFile = "install.json";
// The app's build configuration, copied at install: its update keys decide
// which packages the helper installs.
inline constexpr std::string_view kBuildConfigFile = "build-config.json";

struct InstallRecord {
  std::string ProductID{};
  std::string BuildID{};
  std::optional<int64_t> Installer{};  // a user id besides root; absent: root alone
  bool HostNamespace = false;          // may redirect the first network namespace
  std::string AppRoot{};

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("productId", &InstallRecord::ProductID),
        jsonField("buildId", &InstallRecord::BuildID),
        jsonField("installer", &InstallRecord::Installer, kOmitEmpty),
        jsonField("hostNamespace", &InstallRecord::HostNamespace),
        jsonField("appRoot", &InstallRecord::AppRoot),
    };
  }
  bool operator==(const InstallRecord&) const = default;
};

// Where everything of one product lives.
struct HelperPaths {
  std::string root;     // HelperRoot: helper, xray, keys, record
  std::string run;      // /var/run/<productId>: socket, pid files, log
  std::string state;    // /var/lib/<productId>: staging
  std::string unit;     // the systemd unit file
  std::string unitName;
  std::string socketUnit;  // the systemd socket unit that holds the socket across restarts
  std::string socketUnitName;
  // The transient unit in which a package's postinst replaces the helper
  // once the dpkg that runs it (the helper's own update) has ended.
  std::string upgradeUnitName;
  std::string socket() const { return run + "/helper.sock"; }
  // The same socket where systemd binds it: /var/run leads to /run.
  std::string systemdSocket() const;
  std::string staging() const { return state + "/staging"; }
};
HelperPaths PathsFor(std::string_view productId);

using Getenv = std::function<const char*(const char*)>;

// The user behind the administrator prompt: PKEXEC_UID, else SUDO_UID; none
// means root alone. INVALID_INPUT for a value that is not a plain user id.
Result<std::optional<uid_t>> InstallerFromEnvironment(const Getenv& env);

// Only an install from the machine's first network namespace without the
// tests' marker may redirect the machine's own traffic.
bool HostNamespaceDecision(bool inInitialNamespace, const Getenv& env);

// The lower-case hex SHA-256 of a file read without following a link.
Result<std::string> FileSHA256(const std::string& path);

inline constexpr size_t kBuildConfigMaxBytes = size_t(1) << 20;

struct InstallRequest {
  std::string appRoot;
  // The product the command named, if it named one: refused unless it is
  // the app root's. Everything the helper trusts (the product, the build
  // configuration with its update keys, the launcher's digest) comes from the
  // app root that install opened as root's alone, never from the command.
  std::optional<std::string> productId;
  std::string self;  // this executable
  Getenv env;
};

// Every step in order; a failure leaves the previous helper stopped and is
// reported with a line on standard error by the caller.
[[nodiscard]] Status Install(const InstallRequest& request);
[[nodiscard]] Status Uninstall(std::string_view productId);

// Under the administrator prompt (PKEXEC_UID set) the packaged helper is the
// product's polkit action, which an administrator may allow a user: that
// program installs from the package's app root alone (appRoot in its plain
// spelling). Any other program (a checkout's copy run through a shell, the
// demo's stage) needs an administrator or root and keeps its own app root.
// PERMISSION_REQUIRED naming both roots otherwise.
[[nodiscard]] Status PromptedInstallAllowed(std::string_view self, std::string_view appRoot, const Getenv& env);

// The service unit and the socket unit as install writes them.
std::string HelperServiceUnit(const HelperPaths& paths, std::string_view productId);
std::string HelperSocketUnit(const HelperPaths& paths, std::string_view productId, std::optional<uid_t> installer);

// The record and the installed key, as serve reads them.
Result<InstallRecord> ReadInstallRecord(const std::string& root);

// The build configuration install copied beside the record; refused unless a
// regular file of root's that no one else may write.
Result<BuildConfig> ReadInstalledBuildConfig(const std::string& root);

// The daemon's pid files.
inline constexpr std::string_view kDaemonPidFile = "helper.pid";
inline constexpr std::string_view kCorePidFile = "core.pgid";
inline constexpr std::string_view kSupervisorPidFile = "supervisor.pid";

// Ends the process whose id the file holds when it still runs the program
// (its executable path starts with it); removes the file.
void EndRecordedProcess(const std::string& pidFile, std::string_view program, bool group);

}  // namespace kestrune
