// The node list of the view under a policy: 5,000 nodes and 5,000 node
// operations, the index built once per policy as the controller does.
#include <benchmark/benchmark.h>

#include "core/controller/view.h"

namespace kestrune {
namespace {

struct Scale {
  std::vector<ProxyNode> nodes;
  std::vector<NodeOperation> ops;
  std::map<std::string, savedProbe> probes;
  explicit Scale(int n) {
    for (int i = 0; i < n; ++i) {
      ProxyNode node;
      node.ID = std::to_string(1000000 + i);
      node.Name = "node " + node.ID;
      node.Group = "Asia";
      node.Protocol = "vless";
      node.Compatible = node.TCP = node.UDP = true;
      node.ConnectionFingerprint = "fp" + node.ID;
      nodes.push_back(node);
      NodeOperation op;
      op.NodeID = std::to_string(1000000 + n - 1 - i);
      op.HiddenFromList = i % 7 == 0;
      op.DisabledForConnection = i % 3 == 0;
      ops.push_back(op);
      probes[node.ID] = {node.ConnectionFingerprint, 40, "healthy"};
    }
  }
};

void BM_NodeViews(benchmark::State& state) {
  const Scale s(static_cast<int>(state.range(0)));
  const OperationIndex index(s.ops);
  for (auto _ : state) benchmark::DoNotOptimize(nodeViews(s.nodes, &index, std::nullopt, s.probes));
}
BENCHMARK(BM_NodeViews)->Arg(5000)->Unit(benchmark::kMillisecond);

// A new policy: the index is built once, then the list.
void BM_NodeViewsNewPolicy(benchmark::State& state) {
  const Scale s(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const OperationIndex index(s.ops);
    benchmark::DoNotOptimize(nodeViews(s.nodes, &index, std::nullopt, s.probes));
  }
}
BENCHMARK(BM_NodeViewsNewPolicy)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrune

BENCHMARK_MAIN();
