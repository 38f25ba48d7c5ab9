// The link, settings, diagnostics and update commands; each runs on the
// delivering thread and takes mu only for short reads and writes.
#include "core/controller/controller.h"

namespace kestrune {

namespace {
constexpr int64_t kRenewalRefreshSpacingMs = 30000;
}  // namespace

Status ClientController::handleRenewalReturn(const Context& ctx, const kestrune::Command&) {
  bool due = false;
  {
    std::lock_guard g(mu);
    const int64_t t = wall.WallMs();
    due = renewalUntil > clock->Now() && (renewalRefresh == 0 || t - renewalRefresh >= kRenewalRefreshSpacingMs);
    if (due) renewalRefresh = t;
  }
  return due ? refresh(ctx, true) : Ok();
}

Status ClientController::handlePreferences(const Context& ctx, const kestrune::Command& cmd) {
  if (!cmd.Preferences) return Fail(kInvalidInput);
  const kestrune::Preferences wanted = *cmd.Preferences;
  kestrune::Preferences current;
  {
    std::lock_guard g(mu);
    current = preferences;
  }
  if (wanted.LaunchAtLogin != current.LaunchAtLogin) {
    if (!deps.LaunchAtLogin) return Fail(kComponentsUnavailable);
    if (Status st = deps.LaunchAtLogin(wanted.LaunchAtLogin); !st) return st;
  }
  const bool rebuild = (wanted.Mode != current.Mode || wanted.NodeID.value_or("") != current.NodeID.value_or("")) &&
                       network->View().DesiredConnected;
  if (rebuild) {
    if (Status st = network->Disconnect(ctx); !st) return st;
  }
  if (Status st = savePreferences(ctx, [&](kestrune::Preferences& p) { p = wanted; }); !st) return st;
  // Connecting comes with the connection commands; until then the wish stays down.
  return rebuild ? Fail(kComponentsUnavailable) : Ok();
}

Status ClientController::handleDiagnostics(const Context&, const kestrune::Command&) {
  std::vector<DiagnosticsEvent> events;
  {
    std::lock_guard d(diagnosticsMu);
    events = diagnosticEvents.Events();
  }
  if (!deps.ExportDiagnostics) return Fail(kComponentsUnavailable);
  struct Export {
    int64_t SchemaVersion = 1;
    std::string Version, Platform, Arch;
    std::vector<DiagnosticsEvent> Events;
    static constexpr auto JSONFields() {
      return std::tuple{jsonField("schemaVersion", &Export::SchemaVersion), jsonField("version", &Export::Version),
                        jsonField("platform", &Export::Platform), jsonField("arch", &Export::Arch),
                        jsonField("events", &Export::Events)};
    }
  };
  Result<std::string> text = EncodeJSON(Export{1, deps.Version, deps.Platform, deps.Arch, std::move(events)});
  if (!text) return std::unexpected(text.error());
  return deps.ExportDiagnostics(*text);
}

Status ClientController::handlePauseUpdate(const Context&, const kestrune::Command&) {
  return deps.Download ? deps.Download->Pause() : Ok();
}

Status ClientController::handleCancelUpdate(const Context&, const kestrune::Command&) {
  return deps.Download ? deps.Download->Cancel() : Ok();
}

// No update is ever offered before the release checks arrive.
Status ClientController::handleDownloadUpdate(const Context&, const kestrune::Command&) {
  return Fail(kConfigurationRequired);
}

Status ClientController::handleInstallUpdate(const Context&, const kestrune::Command&) {
  return Fail(kComponentsUnavailable);
}

Status ClientController::handleOpenLink(const Context&, const kestrune::Command&) {
  return Fail(kComponentsUnavailable);
}

}  // namespace kestrune
