// What the controller is built from: the build, the stores, the panel and the
// optional components, each behind the small interface the controller uses.
// A plain value, copied into the controller once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/controller/sync_hooks.h"
#include "core/foundation/errors.h"
#include "core/foundation/json.h"
#include "core/foundation/runtime.h"
#include "core/foundation/schema.h"
#include "core/foundation/sessionstore.h"
#include "core/foundation/storage.h"
#include "core/network/network_driver.h"
#include "core/network/probe.h"
#include "core/network/resources.h"
#include "core/service/download.h"
#include "core/service/earlier_floor.h"
#include "core/service/envelope.h"
#include "core/service/http.h"
#include "core/service/panel.h"
#include "core/service/telemetry.h"

namespace kestrune {

// Hands a verified update to the helper. Safe for concurrent use.
class Installer {
 public:
  virtual ~Installer() = default;
  // Stages the verified file with the helper; on success the shell quits.
  [[nodiscard]] virtual Status Install(const Context& ctx, const Artifact& artifact, const std::string& path,
                                       const std::string& envelope) = 0;
  virtual bool Verified() = 0;
};

class ExpiryReminders;

using PreferencesStore = ValueStore<Preferences>;
using PolicyRecordStore = ValueStore<PolicyRecord>;
using FloorRecordStore = ValueStore<PolicyRecord>;

struct ControllerDeps {
  BuildConfig Build{};
  std::string Version{};   // empty: "0.1.0"
  std::string Platform{};  // empty: this build's platform
  std::string Arch{};      // empty: "x64"
  std::shared_ptr<kestrune::Panel> Panel{};
  std::shared_ptr<SessionStore> Secure{};
  std::shared_ptr<PreferencesStore> Preferences{};
  std::shared_ptr<PolicyRecordStore> PolicyStore{};
  std::shared_ptr<PolicyRecordStore> ReleaseStore{};
  // The rollback floors of the two signed records, each in a file of its own
  // (core/service/floor.h: a record is believed only when it verifies).
  std::shared_ptr<FloorRecordStore> PolicyFloor{};
  std::shared_ptr<FloorRecordStore> ReleaseFloor{};
  // The records earlier builds kept them in (core/service/earlier_floor.h):
  // a version that bars older documents until the floor above holds one.
  std::shared_ptr<EarlierFloor> EarlierPolicyFloor{};
  std::shared_ptr<EarlierFloor> EarlierReleaseFloor{};
  std::shared_ptr<Transport> HTTP{};
  SyncParseFunc Parse{};
  ProbeFunc Probe{};
  bool Demo = false;
  std::shared_ptr<kestrune::NetworkDriver> NetworkDriver{};
  std::shared_ptr<DownloadManager> Download{};
  std::shared_ptr<ResourceCoordinator> Resources{};
  std::shared_ptr<ExpiryReminders> Reminders{};
  std::shared_ptr<kestrune::Installer> Installer{};
  // (URL, account hint) -> opened
  std::function<Result<bool>(const std::string&, const std::string&)> OpenExternal{};
  std::function<Status(const std::string& record)> ExportDiagnostics{};
  std::function<Status(bool enabled)> LaunchAtLogin{};
  std::function<bool(const std::string& minimumVersion)> OSCompatible{};
  std::function<bool(const std::string& version)> ConfirmInstall{};
  std::shared_ptr<kestrune::Telemetry> Telemetry{};
  // One dictionary per check result, as the connectivity self-check gives them.
  std::function<std::vector<GeneralObject>(const Context&, const std::vector<ProxyNode>&)> SelfCheck{};
  // The controller's clock; tests hand in a fake one. Must outlive the controller.
  Clock* Time = nullptr;
};

inline constexpr std::string_view kDefaultVersion = "0.1.0";
inline constexpr std::string_view kDefaultPlatform = "linux";
inline constexpr std::string_view kDefaultArch = "x64";

// The record with the defaults of Version, Platform and Arch applied.
ControllerDeps withDefaults(ControllerDeps deps);

}  // namespace kestrune
