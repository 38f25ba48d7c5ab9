// Node selection: which node a connection uses, and the eligibility rule that
// every other part applies to the operator's node operations.
//
//   Result<ProxyNode> node = SelectNode(ctx, snapshot.Nodes, policy, prefs.NodeID, connectedID, probe);
//   // manual: the chosen node when healthy; automatic: the first healthy of
//   // the three best ranked, probed two at a time, all within 6 s
//
// Pure functions without state; the probe function must allow concurrent calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/foundation/budget.h"
#include "core/foundation/errors.h"
#include "core/foundation/persisted.h"
#include "core/foundation/runtime.h"
#include "core/foundation/schema.h"
#include "core/network/probe.h"

namespace kestrune {

inline constexpr auto kSelectionBudget = std::chrono::seconds(6);
inline constexpr size_t kSelectionCandidates = 3;
inline constexpr size_t kSelectionBatch = 2;

// The first operation of the policy for the id; null without a policy or one.
const NodeOperation* nodeOperation(const Policy* policy, std::string_view nodeId);

// Compatible with TCP and UDP, and not refused by its node operation:
// disabled for connection, or (when automatic) not eligible for automatic choice.
bool Eligible(const ProxyNode& node, const Policy* policy, bool automatic);

struct nodeProbeOutcome {
  size_t index = 0;  // the member's position in its batch
  ProbeResult result{};
  std::optional<Error> err{};
};

// Probes the members at once under the budget's scope. CANCELLED (no
// outcomes) once the budget is exhausted, before or while they run; the
// workers are joined before it returns, and a probe ends with its scope.
[[nodiscard]] Result<std::vector<nodeProbeOutcome>> probeBatch(const Budget& budget,
                                                               std::span<const ProxyNode> nodes,
                                                               const ProbeFunc& probe);

// An empty chosen id means automatic choice, an empty connected id no
// connected node. CANCELLED, NO_AUTHORIZED_NODES, NO_COMPATIBLE_NODES,
// CONNECT_TIMEOUT, or in manual mode the probe's own error.
[[nodiscard]] Result<ProxyNode> SelectNode(const Context& scope, std::span<const ProxyNode> nodes, const Policy* policy,
                                           std::string_view chosenId, std::string_view connectedId,
                                           const ProbeFunc& probe, Clock& clock = SystemClock());

}  // namespace kestrune
