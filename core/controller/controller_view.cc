// The controller's view: the components' own views first, then one pass over
// the state under mu.
#include "core/controller/controller.h"
#include "core/controller/gate.h"

namespace kestrune {

// Returns a shared index of the active policy's node operations, rebuilt only when the policy
// store's generation or the policy version changes. With no active policy callers get null, which
// nodeViews treats as hiding nothing. indexMu, separate from mu, guards the cache, so View builds
// the index before taking mu.
std::shared_ptr<const OperationIndex> ClientController::operationIndex(const std::optional<kestrune::Policy>& active) {
  if (!active) return nullptr;
  const std::pair<uint64_t, int64_t> key{policy->Generation(), active->PolicyVersion};
  std::lock_guard g(indexMu);
  if (!indexCache || indexKey != key) {
    // Callers keep their own shared_ptr, so replacing indexCache does not free an index still in
    // use.
    indexCache = std::make_shared<const OperationIndex>(active->NodeOperations);
    indexKey = key;
  }
  return indexCache;
}

// Every component query runs before mu is taken, so a slow component, such as a store waiting on
// its key provider, cannot hold up the view.
AppView ClientController::View() {
  const std::optional<kestrune::Policy> active = policy->Active();
  const NetworkStatus net = network->View();
  const std::string storage = deps.Secure->Mode();
  const DownloadView download = deps.Download ? deps.Download->View() : DownloadView{};
  const std::string rules = deps.Resources ? deps.Resources->Status() : std::string(kRulesBuiltInPending);
  const std::shared_ptr<const OperationIndex> operations = operationIndex(active);
  const bool reportAvailable = deps.Telemetry && deps.Telemetry->Enabled();

  std::lock_guard g(mu);
  AppView v;
  const int64_t t = clock->Now();
  const ErrorCode gate = sessionRecord->gateLocked();
  v.HelperReady = network->Ready();
  v.Brand = deps.Build.Name;
  v.Version = deps.Version;
  v.Environment = deps.Build.Environment;
  v.Demo = deps.Demo;
  v.LoggedIn = state.session.has_value();
  v.Connection = net.State;
  v.SelectedNode = preferences.NodeID;
  v.ActualNode = actualNode;
  v.Sync = state.syncStatus;
  // A stored failure takes precedence. The gate code shows only when signed in and after a startup
  // attempt, so a fresh signed-in state shows no error.
  if (!state.failure.empty()) {
    v.Error = state.failure;
  } else if (state.session && state.startupAttempted && !gate.empty()) {
    v.Error = gate;
  }
  if (state.account) v.Account = accountView(*state.account, t);
  if (state.snapshot) {
    v.LastSync = state.snapshot->FullSyncCompletedAt;
    v.UsableUntil = state.snapshot->UsableUntil;
    v.Nodes = nodeViews(state.snapshot->Nodes, operations.get(), actualNode, probeResults);
  }
  v.Preferences = preferences;
  v.Storage = storage;
  if (active) {
    v.Policy = std::string(kPolicyVerifiedPrefix) + std::to_string(active->PolicyVersion);
    if (active->UI.Announcement) v.Announcement = active->UI.Announcement->Text;
    v.ShowTrafficSummary = active->UI.ShowTrafficSummary;
    // A verified policy offers all three links; otherwise only the links present in the build
    // config are offered.
    v.Links = {true, true, true};
  } else {
    v.Policy = kPolicyBuiltIn;
    v.ShowTrafficSummary = true;
    v.Links = {deps.Build.Links.Website.has_value(), deps.Build.Links.Renew.has_value(),
               deps.Build.Links.Help.has_value()};
  }
  v.Update = updateStatus;
  v.ManualUpdate = manualUpdateLocked();
  // Uses the same clock reading as Now, so a renewal is pending only while renewalUntil is
  // strictly later than that reading.
  v.PendingRenewal = renewalUntil > t;
  v.Download = download;
  v.Rules = rules;
  v.Report = report;
  v.ReportAvailable = reportAvailable;
  v.Now = t;
  return v;
}

}  // namespace kestrune
