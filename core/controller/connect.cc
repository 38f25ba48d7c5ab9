// Connecting: the controller's only road to a connection. Every step re-checks
// that what the decision rests on still holds, so an attempt overtaken by the
// user, a new session, a new policy or another connection installs nothing.
#include <algorithm>
#include <memory>

#include "core/controller/controller.h"
#include "core/controller/driver_capabilities.h"
#include "core/network/nodes.h"
#include "core/network/selection.h"

namespace kestrune {

namespace {

std::optional<ProxyNode> nodeWithID(const std::vector<ProxyNode>& nodes, const std::string& id) {
  for (const ProxyNode& n : nodes) {
    if (n.ID == id) return n;
  }
  return std::nullopt;
}

}  // namespace

Status ClientController::connect(const Context& ctx, connectAttempt* attempt) {
  connectAttempt unused;
  connectAttempt& tried = attempt != nullptr ? *attempt : unused;
  tried = connectAttempt{};
  std::string sessionGen;
  uint64_t intent = 0;
  std::vector<ProxyNode> nodes;
  std::optional<std::string> chosen, connected;
  {
    std::lock_guard g(mu);
    if (state.closing) return Fail(kCancelled);
    if (ErrorCode code = sessionRecord->gateLocked(); !code.empty()) return Fail(code);
    if (maintenance(now())) return Fail(kControlUnavailable);
    if (deps.Demo) return Fail(kComponentsUnavailable);
    sessionGen = state.session->Generation;  // the open gate implies a session and a snapshot
    intent = intentGeneration;
    nodes = state.snapshot->Nodes;
    chosen = preferences.NodeID;
    connected = actualNode;
  }
  // Read outside mu: the policy service and the network controller have locks of their own.
  const uint64_t policyGen = policy->Generation();
  const uint64_t networkGen = network->View().Generation;

  // Copied into the commit check, so it holds nothing by reference.
  const auto gateOpen = [this, intent](bool checkIntent) {
    std::lock_guard g(mu);
    if (checkIntent && intentGeneration != intent) return false;
    return sessionRecord->gateLocked().empty();
  };
  const auto stillCurrent = [&] {
    {
      std::lock_guard g(mu);
      if (intentGeneration != intent) return false;
    }
    return !ctx.Done() && sessionCurrent(sessionGen) && gateOpen(false) && policy->Generation() == policyGen &&
           network->View().Generation == networkGen;
  };

  if (!network->Ready()) {
    if (std::optional<Status> st = ensureDriverReady(deps.NetworkDriver.get(), ctx); st && !*st) return *st;
  }
  if (!network->Ready()) return Fail(kComponentsUnavailable);
  if (!stillCurrent()) return Fail(kCancelled);

  // What the selection measured is shown on the node card as a probe of the picker's would be.
  ProbeFunc probe;
  if (deps.Probe) {
    probe = [this, sessionGen](const Context& scope, const ProxyNode& node) {
      Result<ProbeResult> r = deps.Probe(scope, node);
      if (r) rememberSelectionProbe(sessionGen, node, *r);
      return r;
    };
  }
  std::optional<kestrune::Policy> active = policy->Active();
  Result<ProxyNode> selected = SelectNode(ctx, nodes, active ? &*active : nullptr, chosen.value_or(""),
                                          connected.value_or(""), probe, wall);
  if (!selected) {
    if (chosen) tried.node = nodeWithID(nodes, *chosen);  // the user's pick was what failed
    return std::unexpected(selected.error());
  }
  tried.node = *selected;
  if (!stillCurrent()) return Fail(kCancelled);

  Candidate candidate;
  {
    std::lock_guard g(mu);
    if (state.closing || !state.session || state.session->Generation != sessionGen || !state.snapshot ||
        intentGeneration != intent) {
      return Fail(kCancelled);
    }
    candidate.Mode = preferences.Mode;
    candidate.AuthorizedUntil = state.snapshot->UsableUntil;
  }
  if (deps.Resources) {
    if (std::shared_ptr<const kestrune::Rules> rules = deps.Resources->Rules()) candidate.Rules = *rules;
  } else {
    candidate.Rules.SchemaVersion = 2;  // the empty rule set: no section, not an absent list
  }
  candidate.Automatic = !chosen.has_value();
  active = policy->Active();
  candidate.Pool = ConnectionPool(nodes, *selected, candidate.Automatic, active ? &*active : nullptr);
  candidate.Node = *selected;

  const ProxyNode node = *selected;
  const auto commitCheck = [this, intent, sessionGen, policyGen, node, gateOpen] {
    if (!gateOpen(true) || !sessionCurrent(sessionGen)) return false;
    if (policy->Generation() != policyGen) return false;
    const std::optional<kestrune::Policy> now = policy->Active();
    return Eligible(node, now ? &*now : nullptr, false);
  };
  // A connect that joined another's transaction installed that one's node.
  tried.network = true;
  Result<std::string> installed = network->ConnectNode(ctx, commitCheck, candidate);
  if (!installed) return std::unexpected(installed.error());
  if (*installed != node.ID) tried.node = nodeWithID(nodes, *installed);

  {
    std::lock_guard g(mu);
    if (!state.closing && state.session && state.session->Generation == sessionGen && intentGeneration == intent) {
      actualNode = *installed;
      return Ok();
    }
  }
  // Came up after the user acted or the session changed: it must not stay.
  (void)network->Disconnect(Background());
  return Fail(kCancelled);
}

void ClientController::rememberSelectionProbe(const std::string& sessionGen, const ProxyNode& node,
                                              const ProbeResult& result) {
  {
    std::lock_guard g(mu);
    if (state.closing || !state.session || state.session->Generation != sessionGen || !state.snapshot) return;
    const bool listed = std::any_of(state.snapshot->Nodes.begin(), state.snapshot->Nodes.end(), [&](const ProxyNode& n) {
      return n.ID == node.ID && n.ConnectionFingerprint == node.ConnectionFingerprint;
    });
    if (!listed) return;
    probeResults[node.ID] = probeOutcome(node, result);
  }
  emit();
}

void ClientController::recordConnect(const Status& result, int64_t elapsedMs, const connectAttempt& attempt) {
  const NetworkStatus status = network->View();
  const bool helper = network->Ready();
  GeneralObject members;
  {
    std::lock_guard g(mu);
    members.Set("ok", result.has_value());
    members.Set("ms", elapsedMs);
    members.Set("mode", preferences.Mode);
    members.Set("automatic", !preferences.NodeID.has_value());
    // A stage and checks left in the status are an earlier connection's
    // unless this attempt reached the network controller.
    members.Set("stage", attempt.network ? status.Stage : std::string());
    members.Set("helper", helper);
    if (!result) members.Set("code", CodeOf(result.error()));
    if (state.snapshot) members.Set("nodes", state.snapshot->Nodes.size());
    if (attempt.node) {
      members.Set("node", attempt.node->Name);
      members.Set("protocol", attempt.node->Protocol + "/" + attempt.node->Transport + "/" + attempt.node->Security);
    }
  }
  if (attempt.network && status.Proof) {
    members.Set("tcp", status.Proof->TCP);
    members.Set("dns", status.Proof->DNS);
    members.Set("udp", status.Proof->UDP);
    members.Set("ipv6", status.Proof->IPv6);
  }
  if (deps.Telemetry) deps.Telemetry->Record("connect", members, !result);
}

}  // namespace kestrune
