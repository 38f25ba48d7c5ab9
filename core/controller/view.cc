/*
 * Builds the pieces of the page's record from the account, the snapshot's nodes, the policy's node
 * operations and stored probes. OperationIndex turns the policy's list into a lookup by node id
 * once, and nodeViews uses that lookup for each node to hide, regroup or disable it. probeOutcome
 * turns a finished probe into the savedProbe that nodeViews shows only while the node's connection
 * fingerprint still matches. maskEmail and accountView shape the account line, and none of these
 * functions keeps state between calls.
 */
#include "core/controller/view.h"

#include <cmath>

#include "core/controller/gate.h"
#include "core/foundation/errors.h"

namespace kestrune {

OperationIndex::OperationIndex(const std::vector<NodeOperation>& operations) {
  byNode.reserve(operations.size());
  // try_emplace leaves an existing entry alone, so for a repeated NodeID the first operation wins.
  for (const NodeOperation& op : operations) byNode.try_emplace(op.NodeID, op);
}

const NodeOperation* OperationIndex::Find(const std::string& nodeID) const {
  auto it = byNode.find(nodeID);
  // The pointer refers into byNode and stays valid while this index lives; null means the id has
  // no operation.
  return it == byNode.end() ? nullptr : &it->second;
}

namespace {

// Bytes of the first n code points; continuation bytes stay with their lead.
size_t codePointPrefix(std::string_view text, size_t n) {
  size_t i = 0;
  // Each step takes one lead byte, then every following byte of the form 10xxxxxx; for example
  // "ébc" with n = 2 gives 3 bytes, n = 0 gives 0, and a text shorter than n code points gives its
  // whole size.
  for (size_t taken = 0; i < text.size() && taken < n; ++taken) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

std::string maskEmail(std::string_view email) {
  const size_t at = email.find('@');
  const std::string_view local = email.substr(0, at);
  // With no "@", substr(0, npos) takes the whole string as the local part.
  std::string out(local.substr(0, codePointPrefix(local, 2)));
  out += "***@";
  if (at != std::string_view::npos) out += email.substr(at + 1);
  return out;
}

AccountView accountView(const Account& account, int64_t nowMs) {
  AccountView v;
  v.Email = maskEmail(account.Email);
  v.PlanName = account.PlanName;
  v.ExpiryKind = account.ExpiryKind;
  v.ExpiresAt = account.ExpiresAt;
  v.QuotaKind = account.QuotaKind;
  v.UsedBytes = account.UsedBytes;
  v.QuotaBytes = account.QuotaBytes;
  v.ObservedAt = account.ObservedAt;
  // A non-empty restriction code wins; otherwise only a ServiceAllowed of exactly "yes" counts as
  // usable, and any other value, empty included, counts as unverified.
  const ErrorCode code = Restriction(account, nowMs);
  if (!code.empty()) {
    v.Status = std::string(MessageOf(code));
  } else {
    v.Status = std::string(account.ServiceAllowed == "yes" ? kAccountUsable : kAccountUnverified);
  }
  return v;
}

std::vector<NodeView> nodeViews(const std::vector<ProxyNode>& nodes, const OperationIndex* operations,
                                const std::optional<std::string>& actualNode,
                                const std::map<std::string, savedProbe>& probes) {
  std::vector<NodeView> out;
  out.reserve(nodes.size());
  for (const ProxyNode& node : nodes) {
    const NodeOperation* op = operations ? operations->Find(node.ID) : nullptr;
    // A hidden node is still listed when it is the node in use; with no actual node the comparison
    // is unequal, so the node is skipped.
    if (op && op->HiddenFromList && actualNode != node.ID) continue;
    const bool disabled = op && op->DisabledForConnection;
    NodeView v;
    v.ID = node.ID;
    v.Name = node.Name;
    v.Group = op && op->Group ? *op->Group : node.Group;
    v.Region = node.Region;
    v.Protocol = node.Protocol;
    // Compatible needs the node's own flag, both TCP and UDP, and no disabling operation; a
    // disabling operation's reason replaces the node's own.
    v.Compatible = node.Compatible && node.TCP && node.UDP && !disabled;
    v.Reason = disabled ? std::optional<std::string>(kNodeDisabledReason) : node.Incompatibility;
    // A probe counts only if it was taken on the node's current fingerprint; otherwise Latency
    // stays empty and Probe keeps "untested".
    if (auto it = probes.find(node.ID); it != probes.end() && it->second.Fingerprint == node.ConnectionFingerprint) {
      v.Latency = it->second.Latency;
      v.Probe = it->second.State;
    }
    out.push_back(std::move(v));
  }
  return out;
}

savedProbe probeOutcome(const ProxyNode& node, const Result<ProbeResult>& result) {
  // Starts as "timeout" with no latency, which is also what an error result or an unhealthy probe
  // leaves.
  savedProbe saved{node.ConnectionFingerprint, std::nullopt, "timeout"};
  if (result && result->Healthy) {
    saved.State = "healthy";
    // llround rounds halves away from zero, so 12.5 ms becomes 13; a healthy probe without a
    // latency keeps it empty.
    if (result->LatencyMs) saved.Latency = std::llround(*result->LatencyMs);
  }
  return saved;
}

}  // namespace kestrune
