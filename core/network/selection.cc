/*
 * Chooses the proxy node for a connection. SelectNode filters the snapshot with Eligible, which
 * consults the first matching node operation found by nodeOperation. It then either probes the
 * manually chosen node alone, or ranks the automatic candidates and probes them in batches through
 * probeBatch. One Budget is created per SelectNode call and passed to every probeBatch, so all
 * batches share the one time limit and the caller's scope.
 */
#include "core/network/selection.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace kestrune {

// A linear scan that returns the earliest match, so when a policy lists an id twice the later
// entries are ignored.
const NodeOperation* nodeOperation(const Policy* policy, std::string_view nodeId) {
  if (policy == nullptr) return nullptr;
  for (const NodeOperation& op : policy->NodeOperations) {
    if (op.NodeID == nodeId) return &op;
  }
  return nullptr;
}

// The automatic flag only adds the EligibleForAuto requirement. For example, an operation with
// EligibleForAuto false still allows a manual choice of that node, and a node without any
// operation passes once its three capability flags hold.
bool Eligible(const ProxyNode& node, const Policy* policy, bool automatic) {
  if (!node.Compatible || !node.TCP || !node.UDP) return false;
  const NodeOperation* op = nodeOperation(policy, node.ID);
  if (op == nullptr) return true;
  return !op->DisabledForConnection && (!automatic || op->EligibleForAuto);
}

Result<std::vector<nodeProbeOutcome>> probeBatch(const Budget& budget, std::span<const ProxyNode> nodes,
                                                 const ProbeFunc& probe) {
  // Checked before any thread is started, so an exhausted budget spawns no workers.
  if (!budget.Check()) return Fail(kCancelled);
  const Context& scope = budget.Context();
  std::mutex mu;
  CondVar arrived;
  std::vector<std::optional<nodeProbeOutcome>> slots(nodes.size());  // one per member: no worker waits
  size_t count = 0;
  Status st;
  {
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < nodes.size(); ++i) {
      // The node is copied into the worker, and each worker writes only slot i. The index i is the
      // member's position in this span, which SelectNode uses to map an outcome back to its
      // member.
      workers.emplace_back([&, i, node = nodes[i]] {
        Result<ProbeResult> r = probe(scope, node);
        nodeProbeOutcome out{.index = i};
        if (r) {
          out.result = *r;
        } else {
          out.err = r.error();
        }
        {
          std::lock_guard g(mu);
          slots[i] = std::move(out);
          ++count;
        }
        arrived.NotifyAll();
      });
    }
    // lk is declared after workers, so it is destroyed first and unlocks mu before the jthreads
    // join. The reverse order would block the join on a worker still waiting for mu to record its
    // outcome.
    std::unique_lock lk(mu);
    st = arrived.Wait(scope, lk, [&] { return count == nodes.size(); });
  }  // joined here: a probe ends with the budget's scope
  if (!st) return Fail(kCancelled);
  std::vector<nodeProbeOutcome> outcomes;
  // A successful wait means count equals the member count, so every slot holds a value here.
  for (auto& s : slots) outcomes.push_back(std::move(*s));
  if (!budget.Check()) return Fail(kCancelled);
  return outcomes;
}

Result<ProxyNode> SelectNode(const Context& scope, std::span<const ProxyNode> nodes, const Policy* policy,
                             std::string_view chosenId, std::string_view connectedId, const ProbeFunc& given,
                             Clock& clock) {
  // Without a proxy-core runtime every probe fails as an absent component would.
  const ProbeFunc probe = given ? given : [](const Context&, const ProxyNode&) -> Result<ProbeResult> {
    return Fail(kComponentsUnavailable);
  };
  // In manual mode Eligible is called with automatic false, so a node refused only for automatic
  // choice can still be chosen by hand.
  const bool manual = !chosenId.empty();
  std::vector<ProxyNode> candidates;
  for (const ProxyNode& n : nodes) {
    if (Eligible(n, policy, !manual)) candidates.push_back(n);
  }
  Budget budget = NewBudget(scope, kSelectionBudget, clock);
  // Disposes the budget on every return path, including the early failures below.
  struct Release {
    Budget& b;
    ~Release() { b.Dispose(); }
  } release{budget};
  if (!budget.Check()) return Fail(kCancelled);

  if (manual) {
    auto it = std::find_if(candidates.begin(), candidates.end(), [&](const ProxyNode& n) { return n.ID == chosenId; });
    // Covers both an id missing from the snapshot and one that Eligible refused.
    if (it == candidates.end()) return Fail(kNoAuthorizedNodes);
    Result<std::vector<nodeProbeOutcome>> batch = probeBatch(budget, std::span(&*it, 1), probe);
    if (!batch) return std::unexpected(batch.error());
    const nodeProbeOutcome& o = batch->front();
    // Manual mode reports the probe's own error; automatic mode skips such a member as unhealthy.
    if (o.err) return std::unexpected(*o.err);
    if (o.result.Healthy) return *it;
    return Fail(kConnectTimeout);
  }

  // The anchor is set only when the connected node survived eligibility, so a filtered-out
  // connected node gives no region tier.
  std::optional<std::string> anchor;
  if (!connectedId.empty()) {
    for (const ProxyNode& n : candidates) {
      if (n.ID == connectedId) {
        anchor = n.Region;
        break;
      }
    }
  }
  struct Ranked {
    int tier;
    int64_t order;
    ProxyNode node;
  };
  std::vector<Ranked> ranked;
  for (const ProxyNode& n : candidates) {
    // Tier 0 is the connected node, tier 1 a node sharing its non-empty region, tier 2 everything
    // else.
    int tier = 2;
    if (!connectedId.empty() && n.ID == connectedId) {
      tier = 0;
    } else if (anchor && !anchor->empty() && n.Region && *n.Region == *anchor) {
      tier = 1;
    }
    const NodeOperation* op = nodeOperation(policy, n.ID);
    // An operation's Order overrides the node's own. For example, an operation order of -5 ranks a
    // node whose own order is 3 ahead of a node with order 0.
    ranked.push_back({tier, op != nullptr && op->Order ? *op->Order : n.Order, n});
  }
  // Stable, so nodes with equal tier and order keep their snapshot order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.tier != b.tier ? a.tier < b.tier : a.order < b.order;
  });
  if (ranked.size() > kSelectionCandidates) ranked.resize(kSelectionCandidates);
  if (ranked.empty()) return Fail(kNoCompatibleNodes);

  // With three ranked nodes the batches are [0,1] and then [2]; the second batch runs only when
  // nothing in the first was healthy.
  for (size_t at = 0; at < ranked.size(); at += kSelectionBatch) {
    std::vector<ProxyNode> members;
    for (size_t i = at; i < std::min(ranked.size(), at + kSelectionBatch); ++i) members.push_back(ranked[i].node);
    Result<std::vector<nodeProbeOutcome>> batch = probeBatch(budget, members, probe);
    if (!batch) return std::unexpected(batch.error());
    for (const nodeProbeOutcome& o : *batch) {
      // Outcomes come back in member order, not arrival order, so when both members are healthy
      // the better-ranked one wins.
      if (!o.err && o.result.Healthy) return members[o.index];
    }
  }
  // Also reached when every probe returned an error.
  return Fail(kConnectTimeout);
}

}  // namespace kestrune
