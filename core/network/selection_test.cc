/*
 * Exercises SelectNode in manual and automatic mode, without a probe function, with concurrent
 * batch probes and under cancellation. node() builds eligible nodes and op() builds policy
 * entries. FakeProbe both scripts each node's answer and records the ids it was asked for. Each
 * case checks the chosen id or error code, rendered by pick, and how many probes ran. The expected
 * values follow the ranking rules: tier, then order, at most three candidates, probed in batches
 * of two.
 */
#include "core/network/selection.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Positional arguments: autoOK, then disabled, then an optional order that overrides the node's
// own.
NodeOperation op(std::string id, bool autoOK, bool disabled = false, std::optional<int64_t> order = std::nullopt) {
  NodeOperation o;
  o.NodeID = std::move(id);
  o.EligibleForAuto = autoOK;
  o.DisabledForConnection = disabled;
  o.Order = order;
  return o;
}

// All three capability flags are set, so a node is eligible unless a test clears one or a policy
// refuses it.
ProxyNode node(std::string id, int64_t order = 0, std::optional<std::string> region = std::nullopt) {
  ProxyNode n;
  n.ID = std::move(id);
  n.Order = order;
  n.Region = std::move(region);
  n.Compatible = n.TCP = n.UDP = true;
  return n;
}

// A scripted probe function: healthy, unhealthy or failing per node id, and
// the ids it was asked for, in order of the calls.
class FakeProbe {
 public:
  enum Answer { kHealthy, kUnhealthy, kFails };
  explicit FakeProbe(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {}

  // Captures this, so the FakeProbe must outlive every SelectNode call using it. The lock is
  // needed because a batch calls this from two threads at once; answers_ is only read.
  ProbeFunc Func() {
    return [this](const Context&, const ProxyNode& n) -> Result<ProbeResult> {
      {
        std::lock_guard g(mu_);
        probed_.push_back(n.ID);
      }
      const auto it = answers_.find(n.ID);
      // Unlisted ids answer unhealthy rather than failing.
      const Answer a = it == answers_.end() ? kUnhealthy : it->second;
      if (a == kFails) return Fail(kComponentsUnavailable);
      if (a == kHealthy) return ProbeResult{true, 42};
      return ProbeResult{};
    };
  }
  std::vector<std::string> Probed() {
    std::lock_guard g(mu_);
    return probed_;
  }

 private:
  std::map<std::string, Answer> answers_;
  std::mutex mu_;
  std::vector<std::string> probed_;
};

// Errors render as "<CODE>", so success and failure compare as one string.
std::string pick(const Result<ProxyNode>& r) { return r ? r->ID : "<" + CodeOf(r.error()) + ">"; }

TEST(Selection, ManualChoiceIsProbedAloneAndUsedOnlyWhenHealthy) {
  ProxyNode incompatible = node("incompatible");
  incompatible.Compatible = false;
  ProxyNode noUDP = node("no-udp");
  noUDP.UDP = false;
  const std::vector<ProxyNode> nodes = {node("a"), node("b"), incompatible, noUDP, node("disabled"),
                                        node("manual-only"), node("sick"), node("broken")};
  Policy policy;
  // "disabled" is allowed for automatic choice but disabled for connection, so it is refused in
  // both modes; "manual-only" is refused only in automatic choice.
  policy.NodeOperations = {op("disabled", true, true),
                           op("manual-only", false)};
  struct Case {
    std::string chosen;
    std::string want;
    std::vector<std::string> probed;
  };
  const std::vector<Case> cases = {
      {"b", "b", {"b"}},
      {"incompatible", "<NO_AUTHORIZED_NODES>", {}},
      {"no-udp", "<NO_AUTHORIZED_NODES>", {}},
      {"disabled", "<NO_AUTHORIZED_NODES>", {}},
      {"absent", "<NO_AUTHORIZED_NODES>", {}},
      {"manual-only", "manual-only", {"manual-only"}},
      {"sick", "<CONNECT_TIMEOUT>", {"sick"}},
      {"broken", "<COMPONENTS_UNAVAILABLE>", {"broken"}},  // the probe's own error
      {"", "a", {"a", "b"}},                                // automatic
  };
  // A fresh FakeProbe per case, so Probed holds only this case's calls.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    FakeProbe probe({{"a", FakeProbe::kHealthy}, {"b", FakeProbe::kHealthy}, {"manual-only", FakeProbe::kHealthy},
                     {"broken", FakeProbe::kFails}});
    EXPECT_EQ(pick(SelectNode(Background(), nodes, &policy, c.chosen, "", probe.Func())), c.want);
    // Exact ids are compared only for single probes. The automatic case probes a and b at once in
    // either order, and a wins as the first member of that batch.
    EXPECT_EQ(probe.Probed().size(), c.probed.size());
    if (c.probed.size() == 1) {
      EXPECT_EQ(probe.Probed(), c.probed);
    }
  }
}

// A build without a proxy-core runtime hands selection no probe at all.
TEST(Selection, NoProbeFunctionIsAnAbsentComponent) {
  const std::vector<ProxyNode> nodes = {node("a"), node("b")};
  // Manual mode fails with the default probe's COMPONENTS_UNAVAILABLE. Automatic mode skips the
  // failing probes and ends with CONNECT_TIMEOUT. Both are asserted only as not "a".
  for (const std::string chosen : {"a", ""}) {
    SCOPED_TRACE(chosen);
    const Result<ProxyNode> r = SelectNode(Background(), nodes, nullptr, chosen, "", ProbeFunc{});
    ASSERT_FALSE(r);
    EXPECT_NE(pick(r), "a");
  }
}

TEST(Selection, AutomaticRanksProbesThreeTwoAtATimeAndTakesTheFirstHealthy) {
  using A = FakeProbe::Answer;
  // d takes order -5 from its first operation, so it ranks before a (0); hidden is refused for
  // automatic choice despite order -9. Both are healthy, and d wins as the first member of the
  // batch.
  Policy overrides;
  overrides.NodeOperations = {op("d", true, false, -5),
                              op("d", true, false, 50),  // the first decides
                              op("hidden", false)};
  struct Case {
    std::string what;
    std::vector<ProxyNode> nodes;
    std::string connected;
    std::map<std::string, A> answers;
    std::string want;
    std::vector<std::string> probedSet;  // sorted per batch boundary below
    size_t probes;
  };
  // In "then its region", conn is tier 0, and c and b are tier 1 ordered 1 then 5. a is tier 2 and
  // dropped as fourth although healthy. conn (unlisted) and c are unhealthy, so b is chosen from
  // the second batch after three probes.
  const std::vector<Case> cases = {
      {"order, ties in snapshot order",
       {node("a", 2), node("b", 1), node("c", 1), node("e", 0)},
       "",
       {{"c", A::kHealthy}, {"b", A::kUnhealthy}, {"e", A::kUnhealthy}},
       "c",
       {"e", "b"},
       3},  // e and b first, then c; a (order 2) is fourth
      {"the connected node first", {node("a", 0), node("b", 1, "JP")}, "b", {{"b", A::kHealthy}, {"a", A::kHealthy}},
       "b", {"a", "b"}, 2},
      {"then its region",
       {node("a", 0, "US"), node("b", 5, "JP"), node("conn", 9, "JP"), node("c", 1, "JP")},
       "conn",
       {{"b", A::kHealthy}, {"c", A::kUnhealthy}, {"a", A::kHealthy}},
       "b",
       {"c", "conn"},
       3},
      {"policy order -5 before own order 0", {node("a", 0), node("d", 3), node("hidden", -9)}, "",
       {{"a", A::kHealthy}, {"d", A::kHealthy}}, "d", {"a", "d"}, 2},
      {"first three unhealthy: the fourth is never probed",
       {node("a", 0), node("b", 1), node("c", 2), node("e", 3)},
       "",
       {{"e", A::kHealthy}, {"c", A::kFails}},
       "<CONNECT_TIMEOUT>",
       {"a", "b"},
       3},
      {"second member of the first batch", {node("a", 0), node("b", 1), node("c", 2)}, "",
       {{"b", A::kHealthy}, {"c", A::kHealthy}}, "b", {"a", "b"}, 2},
      {"nothing eligible", {node("hidden")}, "", {}, "<NO_COMPATIBLE_NODES>", {}, 0},
  };
  // In the last case, hidden's operation refuses automatic choice, so nothing is ranked:
  // NO_COMPATIBLE_NODES after zero probes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProbe probe(c.answers);
    EXPECT_EQ(pick(SelectNode(Background(), c.nodes, &overrides, "", c.connected, probe.Func())), c.want);
    std::vector<std::string> probed = probe.Probed();
    ASSERT_EQ(probed.size(), c.probes) << ::testing::PrintToString(probed);
    // The first batch runs its two members at once, in either order.
    std::vector<std::string> first(probed.begin(), probed.begin() + std::min<size_t>(2, probed.size()));
    std::sort(first.begin(), first.end());
    std::vector<std::string> want = c.probedSet;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(first, want);
  }
}

TEST(Selection, ProbesOfABatchRunTogether) {
  // Each probe waits until both members of its batch have started.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // wait_for releases mu while waiting, so the other member can start. Had the probes run one
  // after another, the first would give up after 5 s with together false.
  ProbeFunc probe = [&](const Context&, const ProxyNode& n) -> Result<ProbeResult> {
    std::unique_lock lk(mu);
    ++started;
    cv.notify_all();
    const bool together = cv.wait_for(lk, 5s, [&] { return started >= 2; });
    // Only b can be healthy, and only if both had started. a ranks first with order 0, so choosing
    // b shows the two ran together.
    return ProbeResult{together && n.ID == "b", 1};
  };
  EXPECT_EQ(pick(SelectNode(Background(), std::vector{node("a", 0), node("b", 1)}, nullptr, "", "", probe)), "b");
}

TEST(Selection, EndsWithTheBudgetOrTheCallersScope) {
  const std::vector<ProxyNode> nodes = {node("a"), node("b"), node("c")};
  // The caller's scope has ended: nothing is probed.
  Context ended = NewContext(Background());
  // With the scope already ended, the budget check before probing returns CANCELLED in both modes.
  ended.Cancel();
  FakeProbe idle({{"a", FakeProbe::kHealthy}});
  EXPECT_EQ(pick(SelectNode(ended, nodes, nullptr, "", "", idle.Func())), "<CANCELLED>");
  EXPECT_EQ(pick(SelectNode(ended, nodes, nullptr, "a", "", idle.Func())), "<CANCELLED>");
  EXPECT_TRUE(idle.Probed().empty());

  // Six seconds pass on the clock while the first batch runs: CANCELLED, and
  // the probes' scope has ended with the budget.
  FakeClock clock;
  std::atomic<int> running = 0, sawEnd = 0;
  // Blocks on a signal nobody raises, so it returns only when its scope ends; sawEnd counts those
  // ends.
  ProbeFunc slow = [&](const Context& ctx, const ProxyNode&) -> Result<ProbeResult> {
    ++running;
    Signal never;
    if (!never.Wait(ctx)) ++sawEnd;
    return ProbeResult{true, 1};
  };
  std::jthread advance([&] {
    while (running.load() < 2) std::this_thread::yield();
    clock.Advance(6s);
  });
  EXPECT_EQ(pick(SelectNode(Background(), nodes, nullptr, "", "", slow, clock)), "<CANCELLED>");
  // Both counts are final before SelectNode returns because probeBatch joins its workers. running
  // at 2 shows that c, ranked third, was never probed.
  EXPECT_EQ(sawEnd.load(), 2);
  EXPECT_EQ(running.load(), 2);
}

}  // namespace
}  // namespace kestrune
