// The link, settings, diagnostics and update commands; each runs on the
// delivering thread and takes mu only for short reads and writes.
#include "core/controller/controller.h"
#include "core/service/release.h"
#include "core/service/trust.h"

namespace kestrune {

namespace {
constexpr std::chrono::milliseconds kRenewalRefreshSpacing{30000};
constexpr int64_t kRenewalWindowMs = 600000;

// The failures that name the node choice itself, not the account or the network.
bool nodeFailure(const ErrorCode& code) {
  return code == kConnectTimeout || code == kNoCompatibleNodes || code == kNoAuthorizedNodes;
}
}  // namespace

Status ClientController::handleRenewalReturn(const Context& ctx, const kestrune::Command&) {
  bool due = false;
  {
    std::lock_guard g(mu);
    due = renewalUntil > clock->Now() && spacedLocked(renewalRefresh, kRenewalRefreshSpacing);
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
  if (Status st = savePreferences(ctx, [&](kestrune::Preferences& p) { p = wanted; }); !st) {
    // The switch shows what the file holds: the registration follows it back.
    if (wanted.LaunchAtLogin != current.LaunchAtLogin) (void)deps.LaunchAtLogin(current.LaunchAtLogin);
    return st;
  }
  if (wanted.NodeID != current.NodeID) {
    // "This node cannot be reached" spoke of the old choice; a connect with the new one says its own.
    std::lock_guard g(mu);
    if (nodeFailure(state.failure)) state.failure.clear();
  }
  return rebuild ? connect(ctx) : Ok();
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

Status ClientController::handleCheckUpdate(const Context& ctx, const kestrune::Command&) { return checkUpdate(ctx); }

Status ClientController::handleDownloadUpdate(const Context&, const kestrune::Command&) {
  bool offered = false, manual = false;
  {
    std::lock_guard g(mu);
    offered = updateArtifact.has_value();
    manual = manualUpdateLocked();
  }
  if (!offered || !deps.Download) return Fail(kConfigurationRequired);
  if (manual) return openDownloadPage();
  // The download belongs to the controller, not to the command: Stop ends it.
  workers.Go([this](const Context&) {
    if (Status st = deps.Download->Start(publicCtx); !st) fail(ErrorCode(kUpdateDownloadFailed));
  });
  return Ok();
}

Status ClientController::handleInstallUpdate(const Context& ctx, const kestrune::Command&) {
  std::optional<Artifact> confirmed;
  bool manual = false;
  {
    std::lock_guard g(mu);
    confirmed = updateArtifact;
    manual = manualUpdateLocked();
  }
  if (manual) return openDownloadPage();
  if (!confirmed || !deps.Download || !deps.Installer || !deps.Installer->Verified()) {
    return Fail(kComponentsUnavailable);
  }
  if (!deps.ConfirmInstall || !deps.ConfirmInstall(confirmed->Version)) return Ok();

  // The feed is verified afresh, so an index withdrawn meanwhile is noticed;
  // a check already running is not enough (it may end after the reset below).
  {
    std::lock_guard g(mu);
    releaseIndex.reset();
  }
  if (Status st = checkUpdate(ctx, true); !st) return st;
  std::optional<ReleaseIndex> index;
  std::optional<Artifact> offered;
  std::string envelope;
  {
    std::lock_guard g(mu);
    index = releaseIndex;
    offered = updateArtifact;
    envelope = releaseEnvelope;
  }
  if (!index || !offered || offered->ID != confirmed->ID || offered->SHA256 != confirmed->SHA256) {
    return Fail(kUpdateVerifyFailed);
  }
  // What can refuse without the connection down is asked first: the user is
  // not left disconnected by an install that was never going to happen.
  if (Status st = InstallationGate(*confirmed, *index, now(), true); !st) return st;
  if (envelope.empty()) return Fail(kUpdateVerifyFailed);
  Result<std::string> path = deps.Download->VerifiedPath(*confirmed);
  if (!path) return std::unexpected(path.error());
  const bool wanted = network->View().DesiredConnected;
  if (Status st = network->Disconnect(ctx); !st) return st;
  const bool down = network->View().State == "Disconnected";
  Status st = InstallationGate(*confirmed, *index, now(), down);
  if (st) st = deps.Installer->Install(ctx, *confirmed, *path, envelope);
  if (!st && wanted) (void)connect(ctx);  // it did not go ahead: back as it was
  return st;
}

Status ClientController::handleOpenLink(const Context&, const kestrune::Command& cmd) {
  const std::optional<kestrune::Policy> active = policy->Active();
  std::optional<std::string> link;
  if (active) {
    if (cmd.Link == "website") link = active->Links.Website;
    if (cmd.Link == "renew") link = active->Links.Renew;
    if (cmd.Link == "help") link = active->Links.Help;
  } else {
    if (cmd.Link == "website") link = deps.Build.Links.Website;
    if (cmd.Link == "renew") link = deps.Build.Links.Renew;
    if (cmd.Link == "help") link = deps.Build.Links.Help;
  }
  if (!link) return Fail(kConfigurationRequired);
  Result<std::string> url = TrustedURL(*link, deps.Build.TrustedWebOrigins);
  if (!url) return std::unexpected(url.error());

  std::string hint;
  if (cmd.Link == "renew") {
    const AppView view = View();
    if (view.Account) hint = view.Account->Email;
  }
  if (!deps.OpenExternal) return Fail(kComponentsUnavailable);
  Result<bool> opened = deps.OpenExternal(*url, hint);
  if (!opened) return std::unexpected(opened.error());
  if (*opened && cmd.Link == "renew") {
    std::lock_guard g(mu);
    renewalUntil = clock->Now() + kRenewalWindowMs;
  }
  return Ok();
}

}  // namespace kestrune
