// Problem reports: the state row, a fresh self-check, the recent events and
// the diagnostics ring, posted through telemetry for a reference code.
#include <chrono>

#include "core/controller/controller.h"

namespace kestrune {

namespace {

constexpr std::chrono::seconds kReportLimit{45};
constexpr size_t kReportRecentEvents = 400;

GeneralObject stateRow(const AppView& v) {
  GeneralObject row;
  row.Set("name", "client");
  row.Set("kind", "state");
  row.Set("connection", v.Connection);
  row.Set("helper", v.HelperReady);
  row.Set("sync", v.Sync);
  row.Set("mode", v.Preferences.Mode);
  row.Set("automatic", !v.Preferences.NodeID.has_value());
  row.Set("storage", v.Storage);
  row.Set("rules", v.Rules);
  row.Set("policy", v.Policy);
  row.Set("update", v.Update);
  if (v.Error) row.Set("error", *v.Error);
  if (v.Account) {
    row.Set("plan", v.Account->PlanName);
    row.Set("planStatus", v.Account->Status);
    if (v.Account->ExpiresAt) row.Set("expiresAt", *v.Account->ExpiresAt);
  }
  if (v.UsableUntil) row.Set("usableUntil", static_cast<double>(*v.UsableUntil));
  return normalizeEvent(row);
}

}  // namespace

void ClientController::forgetReportLocked() {
  ++reportSessions;
  // One being sent is left to end; it then finds the session changed.
  if (report.Status != "sending") report = ReportView{};
}

Status ClientController::sendReport(const Context& ctx, const std::string& note) {
  if (!deps.Telemetry || !deps.Telemetry->Enabled()) return Fail(kConfigurationRequired);
  std::vector<ProxyNode> nodes;
  uint64_t sessions = 0;
  {
    std::lock_guard g(mu);
    if (report.Status == "sending") return Ok();
    sessions = reportSessions;
    // A report after one that ended starts afresh: the last code goes.
    report = ReportView{.Status = "sending", .Code = std::nullopt};
    if (state.snapshot) nodes = state.snapshot->Nodes;
  }
  emit();

  Context scope = WithTimeout(ctx, wall, kReportLimit);
  struct End {
    Context& scope;
    ~End() { scope.Cancel(); }
  } end{scope};

  std::vector<GeneralObject> checks{stateRow(View())};
  if (deps.SelfCheck) {
    std::vector<GeneralObject> rows = deps.SelfCheck(scope, nodes);
    checks.insert(checks.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }

  std::vector<GeneralObject> events;
  {
    std::lock_guard d(diagnosticsMu);
    events = deps.Telemetry->Recent(kReportRecentEvents);
    for (const DiagnosticsEvent& e : diagnosticEvents.Events()) {
      events.push_back(GeneralObject().Set("type", "local").Set("stage", e.Stage).Set("code", e.Code).Set("time", e.At));
    }
  }

  Result<std::string> code = deps.Telemetry->Report(scope, note, events, checks);
  {
    std::lock_guard g(mu);
    if (reportSessions != sessions) {
      report = ReportView{};  // the code belongs to a session the user has left
    } else {
      report = code ? ReportView{.Status = "sent", .Code = *code} : ReportView{.Status = "failed", .Code = std::nullopt};
    }
  }
  emit();
  if (!code) return std::unexpected(code.error());
  return Ok();
}

}  // namespace kestrune
