// The DNS splitter's rule matcher on sets the pattern check lets through,
// each near the budget (564 costly repetitions, which once cost 1.4 s a
// name, the check now refuses as too costly to match), on one with an entry too large to share an automaton,
// and on the baseline's patterns: time per name (names of about 240 bytes,
// each new, as a flood would send them), the share of names answered (the
// right answer is "direct", none of the patterns matching; the baseline's is
// none), the worst name, the automata, and the process's resident memory
// after the build and after the names. The Threads variants share one matcher
// among 4 and 16 threads and give the wall time a name takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/foundation/json.h"
#include "core/foundation/runtime.h"
#include "core/foundation/storage.h"
#include "core/network/rule_regexps.h"
#include "core/network/rules.h"
#include "helper/rule_names.h"
#include "testing/net_servers.h"

namespace {

using kestrune::Rules;

long residentKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

Rules withPatterns(const std::vector<std::string>& patterns) {
  Rules rules{.SchemaVersion = 2, .Sections = {{.Target = "proxy", .Domains = {}, .IPs = {}},
                                               {.Target = "direct", .Domains = {"domain:example.com"}, .IPs = {}}}};
  for (const std::string& p : patterns) rules.Sections[0].Domains.push_back("regexp:" + p);
  return rules;
}

std::vector<std::string> numbered(const std::string& head, int count, const std::string& tail = "") {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(head + std::to_string(i) + tail);
  return out;
}

// One matcher per set for all threads of a run; built by the first thread,
// which Google Benchmark starts the others with.
struct Shared {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const kestrune::RuleNameMatcher>> matchers;
};

Shared& shared() {
  static Shared s;
  return s;
}

void run(benchmark::State& state, const std::string& key, const std::function<Rules()>& rules) {
  const long before = residentKiB();
  std::shared_ptr<const kestrune::RuleNameMatcher> matcher;
  {
    std::lock_guard lock(shared().mu);
    auto& slot = shared().matchers[key];
    if (!slot) slot = std::make_shared<const kestrune::RuleNameMatcher>(rules());
    matcher = slot;
  }
  const long built = residentKiB();
  // Only a set the check accepts is ever matched.
  if (!kestrune::CheckRuleRegexps(kestrune::Background(), rules())) {
    state.SkipWithError("refused by the pattern check");
    return;
  }
  unsigned seed = unsigned(state.thread_index()) * 1000003u;
  int64_t answered = 0, direct = 0;
  double worst = 0;
  for (auto _ : state) {
    const std::string name = kestrune::testing::LongDnsName(seed++);
    const auto start = std::chrono::steady_clock::now();
    const std::string_view target = matcher->Target(name);
    worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    answered += !target.empty();
    direct += target == "direct";
    benchmark::DoNotOptimize(target);
  }
  const double n = double(state.iterations());
  state.counters["worst_us"] = benchmark::Counter(worst * 1e6, benchmark::Counter::kAvgThreads);
  state.counters["answered"] = benchmark::Counter(double(answered) / n, benchmark::Counter::kAvgThreads);
  state.counters["direct"] = benchmark::Counter(double(direct) / n, benchmark::Counter::kAvgThreads);
  state.counters["automata"] = benchmark::Counter(double(matcher->Patterns().Automata()), benchmark::Counter::kAvgThreads);
  state.counters["copies"] = benchmark::Counter(double(matcher->Patterns().Copies()), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    state.counters["built_MiB"] = double(built - before) / 1024;
    state.counters["after_MiB"] = double(residentKiB() - before) / 1024;
  }
}

Rules manySmallRepetitions() { return withPatterns(numbered("[a-z]{1,9}[0-9]{0,9}(?:[a-f]|[0-9]){0,6}#", 9523)); }
Rules plausibleAnchored() { return withPatterns(numbered("^(.+\\.)?n", 2000, "x\\.example\\.(com|net)$")); }
Rules tiny() { return withPatterns(numbered("#", 45454)); }
// The plausible set behind one entry of 781 instructions.
Rules costlyEntry() {
  Rules rules = plausibleAnchored();
  rules.Sections[0].Domains.insert(rules.Sections[0].Domains.begin(),
                                   "regexp:^([a-z0-9-]{1,63}\\.){2,3}adhost\\.(com|net)$");
  return rules;
}
Rules baseline() {
  Rules rules;
  auto text = kestrune::readBounded(std::string(KESTRUNE_SOURCE_DIR) + "/assets/baseline-rules.json", 64 << 20);
  if (!text || !kestrune::DecodeStrict(*text, &rules, 64 << 20)) std::abort();
  return rules;
}

void BM_ManySmallRepetitions(benchmark::State& state) { run(state, "small", manySmallRepetitions); }
void BM_PlausibleAnchored(benchmark::State& state) { run(state, "plausible", plausibleAnchored); }
void BM_CostlyEntry(benchmark::State& state) { run(state, "entry", costlyEntry); }
void BM_Tiny(benchmark::State& state) { run(state, "tiny", tiny); }
void BM_Baseline(benchmark::State& state) { run(state, "baseline", baseline); }

BENCHMARK(BM_ManySmallRepetitions)->MeasureProcessCPUTime()->Iterations(400);
BENCHMARK(BM_PlausibleAnchored)->MeasureProcessCPUTime()->Iterations(2000);
BENCHMARK(BM_CostlyEntry)->MeasureProcessCPUTime()->Iterations(2000);
BENCHMARK(BM_Tiny)->MeasureProcessCPUTime()->Iterations(2000);
BENCHMARK(BM_Baseline)->MeasureProcessCPUTime()->Iterations(2000);
BENCHMARK(BM_ManySmallRepetitions)->Name("BM_ManySmallRepetitions/Threads")->Threads(4)->Threads(16)->UseRealTime()->Iterations(100);
BENCHMARK(BM_PlausibleAnchored)->Name("BM_PlausibleAnchored/Threads")->Threads(4)->Threads(16)->UseRealTime()->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
