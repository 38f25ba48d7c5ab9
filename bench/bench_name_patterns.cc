// The DNS splitter's rule matcher on sets the pattern check lets through,
// each near the budget, and on the baseline's patterns: processor time per
// name (names of about 240 bytes, each new, as a flood would send them), the
// share of names told in time (the right answer is "direct", none of the
// patterns matching; the baseline's is none), the worst name, and the process's resident memory after the
// build and after the names.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/foundation/json.h"
#include "core/foundation/storage.h"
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

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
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

void run(benchmark::State& state, const Rules& rules) {
  const long before = residentKiB();
  const kestrune::RuleNameMatcher matcher(rules);
  const long built = residentKiB();
  unsigned seed = 0;
  int64_t told = 0;
  double worst = 0;
  for (auto _ : state) {
    const std::string name = kestrune::testing::LongDnsName(seed++);
    const double start = threadSeconds();
    const std::string_view target = matcher.Target(name);
    worst = std::max(worst, threadSeconds() - start);
    told += !target.empty();
    benchmark::DoNotOptimize(target);
  }
  state.counters["worst_us"] = worst * 1e6;
  state.counters["told"] = double(told) / double(state.iterations());
  state.counters["built_MiB"] = double(built - before) / 1024;
  state.counters["after_MiB"] = double(residentKiB() - before) / 1024;
}

void BM_CostlyRepetitions(benchmark::State& state) {
  run(state, withPatterns(numbered("(?:(?:[a-m]|[n-z0-9.]){0,24}[^q]){10}#", 564)));
}
void BM_ManySmallRepetitions(benchmark::State& state) {
  run(state, withPatterns(numbered("[a-z]{1,9}[0-9]{0,9}(?:[a-f]|[0-9]){0,6}#", 9523)));
}
void BM_PlausibleAnchored(benchmark::State& state) {
  run(state, withPatterns(numbered("^(.+\\.)?n", 2000, "x\\.example\\.(com|net)$")));
}
void BM_Tiny(benchmark::State& state) { run(state, withPatterns(numbered("#", 45454))); }
void BM_Baseline(benchmark::State& state) {
  Rules rules;
  auto text = kestrune::readBounded(std::string(KESTRUNE_SOURCE_DIR) + "/assets/baseline-rules.json", 64 << 20);
  if (!text || !kestrune::DecodeStrict(*text, &rules, 64 << 20)) {
    state.SkipWithError("no baseline");
    return;
  }
  run(state, rules);
}

BENCHMARK(BM_CostlyRepetitions)->MeasureProcessCPUTime()->Iterations(400);
BENCHMARK(BM_ManySmallRepetitions)->MeasureProcessCPUTime()->Iterations(400);
BENCHMARK(BM_PlausibleAnchored)->MeasureProcessCPUTime()->Iterations(2000);
BENCHMARK(BM_Tiny)->MeasureProcessCPUTime()->Iterations(2000);
BENCHMARK(BM_Baseline)->MeasureProcessCPUTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
