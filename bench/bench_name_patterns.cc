// What a name costs the DNS splitter's rule matcher, set by set: the rule
// check's verdict (a refused set is reported, never matched), the automata
// and engine databases, the matcher's build time (it is built at every
// connect), the processor time of each name (the thread's own clock around
// Target: mean, p99, worst), the memory the build and the names add (resident
// and heap), and the share of names answered. Names are 253 bytes, each new, as a flood
// sends them. The Threads variants share one matcher among 4 and 16 threads;
// each thread's elapsed time over its own names is its wall time a name.
// The table printed after Google Benchmark's output is what docs/testing.md
// quotes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "bench/thread_cpu.h"
#include "core/foundation/json.h"
#include "core/foundation/storage.h"
#include "core/network/rule_bytes.h"
#include "core/network/rule_follows.h"
#include "core/network/rule_regexps.h"
#include "core/network/rules.h"
#include "helper/rule_names.h"
#include "testing/net_servers.h"

namespace {

using kestrune::Rules;
using Clock = std::chrono::steady_clock;

constexpr size_t kNameBytes = 253;

long residentKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * 4;
}

// What malloc has handed out and not had back: exact, where resident memory
// also holds freed pages and thread stacks.
long heapKiB() {
  const struct mallinfo2 m = mallinfo2();
  return long((m.uordblks + m.hblkhd) / 1024);
}

// The process's peak resident memory since the last resetPeak().
long peakKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  long peak = 0;
  char line[256];
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld", &peak) == 1) break;
  }
  if (f) std::fclose(f);
  return peak;
}

void resetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double threadCpuUs() { return kestrune::bench::ThreadCpuSeconds() * 1e6; }

// LongDnsName's 235 bytes behind a label of 17: the longest name DNS carries.
std::string floodName(unsigned seed) {
  std::string label;
  uint32_t x = seed * 747796405u + 2891336453u;
  for (int i = 0; i < 17; ++i) {
    x = x * 1664525u + 1013904223u;
    label += "abcdefghijklmnopqrstuvwxyz0123456789"[(x >> 16) % 36];
  }
  return label + "." + kestrune::testing::LongDnsName(seed);
}

Rules withEntries(const std::string& kind, const std::vector<std::string>& values) {
  Rules rules{.SchemaVersion = 2, .Sections = {{.Target = "proxy", .Domains = {}, .IPs = {}},
                                               {.Target = "direct", .Domains = {"domain:example.com"}, .IPs = {}}}};
  for (const std::string& v : values) rules.Sections[0].Domains.push_back(kind + ":" + v);
  return rules;
}

Rules numbered(const std::string& head, int count, const std::string& tail = "") {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(head + std::to_string(i) + tail);
  return withEntries("regexp", out);
}

// Keywords as long as a name may be, each distinct by its number.
Rules longKeywords(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string k = "k" + std::to_string(i) + "-";
    uint32_t x = uint32_t(i) * 2654435761u + 7;
    while (k.size() < kNameBytes) {
      x = x * 1664525u + 1013904223u;
      k += "abcdefghijklmnopqrstuvwxyz0123456789.-"[(x >> 16) % 38];
    }
    out.push_back(k);
  }
  return withEntries("keyword", out);
}

// Three letters a pattern, a different set each: no pattern covers another.
Rules lettered(const std::string& head, int count, const std::string& tail) {
  std::vector<std::string> out;
  for (int i = 0; out.size() < size_t(count); ++i) {
    const int a = i % 26, b = (i / 26) % 26, c = (i / 676) % 26;
    if (!(a < b && b < c)) continue;
    out.push_back(head + char('a' + a) + char('a' + b) + char('a' + c) + tail);
  }
  return withEntries("regexp", out);
}

// Lettered patterns, as many as the check's bound for what takes them lets
// through: fits says whether the first n do.
Rules mostLettered(const std::string& head, const std::string& tail, const std::function<bool(const std::string&)>& fits) {
  const Rules all = lettered(head, 2600, tail);
  std::vector<std::string> out;
  for (const std::string& d : all.Sections[0].Domains) {
    const std::string p = d.substr(std::string("regexp:").size());
    if (!fits(p)) break;
    out.push_back(p);
  }
  return withEntries("regexp", out);
}

// Repeated groups inside patterns: matched as places, to the work of a byte
// the check allows.
Rules mostInnerGroups() {
  auto layout = std::make_shared<kestrune::FollowsLayout>();
  return mostLettered("[a-z0-9.](?:[a-z0-9][^", "]){1,5}[0-9]_", [layout](const std::string& p) {
    const std::optional<kestrune::ByteRegexp> r = kestrune::ByteRegexpOf(p);
    if (!r || !r->follows) std::abort();
    layout->Add(*r->follows);
    return layout->Work() <= kestrune::kRulesRegexpFollowWork;
  });
}

// A choice of a long and a short branch leads as far as the long one is:
// each pattern a distance of its own, the most passes over the words.
Rules mostJumps() {
  kestrune::FollowsLayout layout;
  std::vector<std::string> out;
  for (int k = 1; k < 250; ++k) {
    const std::string p = "[a-z0-9.](?:[a-z0-9.]{" + std::to_string(k) + "}|-)_";
    const std::optional<kestrune::ByteRegexp> r = kestrune::ByteRegexpOf(p);
    if (!r || !r->follows) std::abort();
    if (layout.WorkWith(*r->follows) > kestrune::kRulesRegexpFollowWork) break;
    layout.Add(*r->follows);
    out.push_back(p);
  }
  return withEntries("regexp", out);
}

// The same groups past ASCII: RE2's automata, to the instructions the check
// allows them.
Rules mostPastAsciiGroups() {
  auto program = std::make_shared<size_t>(0);
  return mostLettered("(?:[a-z0-9][^\\x{e9}", "]){1,5}[0-9]_", [program](const std::string& p) {
    *program += kestrune::RuleRegexpProgramSize(p).value_or(0);
    return *program <= kestrune::kRulesRegexpSlowProgram;
  });
}

// Past ASCII, as a set for names in other scripts carries them: RE2's alone.
Rules pastAscii(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    out.push_back(R"(^[\x{20000}-\x{2a6df}]+\.h)" + n + R"(\.example$|\bh)" + n + R"(s?\b)");
  }
  return withEntries("regexp", out);
}

Rules plausibleAnchored() { return numbered("^(.+\\.)?n", 2000, "x\\.example\\.(com|net)$"); }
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

// A set as the client would take it: checked first, and matched only when
// the check lets it through. Prepared once, by the first thread of the
// first run that needs it, and kept for the Threads variants.
struct Prepared {
  std::string what;
  std::string refusal;  // empty when accepted
  double checkMs = 0;
  std::shared_ptr<const kestrune::RuleNameMatcher> matcher;
  double buildMs = 0;
  long builtKiB = 0, peakKiB = 0;
  size_t sections = 0;
  long heapBuiltKiB = 0;
  long heapNowKiB = 0;  // after the build and every run so far
};

struct RunRecord {
  std::string label;
  int threads = 0;
  const Prepared* set = nullptr;
  std::vector<double> cpuUs;        // each name's processor time
  std::vector<double> wallPerName;  // each thread's, in µs
  int64_t answered = 0, matched = 0;
  long heapStartKiB = 0, heapAtStart = 0;
  int finished = 0;
  long heapAfterKiB = 0;  // the matcher's heap after this run's names
  size_t copies = 0;
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<Prepared>> sets;
  std::vector<std::unique_ptr<RunRecord>> runs;
};

Registry& registry() {
  static Registry r;
  return r;
}

Prepared& prepare(const std::string& key, const std::string& what, const std::function<Rules()>& make) {
  std::lock_guard lock(registry().mu);
  std::unique_ptr<Prepared>& slot = registry().sets[key];
  if (slot) return *slot;
  slot = std::make_unique<Prepared>();
  const Rules rules = make();
  // A set sized to a bound says how many it came to.
  slot->what = what.starts_with('`') ? std::to_string(rules.Sections[0].Domains.size()) + " " + what : what;
  Clock::time_point start = Clock::now();
  const kestrune::Status verdict = rules.Validate();
  slot->checkMs = msSince(start);
  if (!verdict) {
    slot->refusal = verdict.error().Text();
    return *slot;
  }
  // The check's own garbage handed back, so the growth is the matcher's.
  malloc_trim(0);
  const long before = residentKiB(), heapBefore = heapKiB();
  resetPeak();
  start = Clock::now();
  slot->matcher = std::make_shared<const kestrune::RuleNameMatcher>(rules);
  slot->buildMs = msSince(start);
  slot->peakKiB = peakKiB() - before;
  malloc_trim(0);
  slot->builtKiB = residentKiB() - before;
  slot->heapBuiltKiB = slot->heapNowKiB = heapKiB() - heapBefore;
  slot->sections = rules.Sections.size();
  return *slot;
}

// Created by the first thread of a run, before any of them makes its names.
RunRecord& record(const std::string& label, int threads, size_t names, const Prepared& set, size_t* index) {
  std::lock_guard lock(registry().mu);
  auto& runs = registry().runs;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (runs[i]->label == label && runs[i]->threads == threads) {
      *index = i;
      return *runs[i];
    }
  }
  auto rec = std::make_unique<RunRecord>();
  rec->label = label;
  rec->threads = threads;
  rec->set = &set;
  rec->cpuUs.reserve(size_t(threads) * names);
  rec->wallPerName.reserve(size_t(threads));
  rec->heapStartKiB = heapKiB();
  rec->heapAtStart = set.heapNowKiB;
  runs.push_back(std::move(rec));
  *index = runs.size() - 1;
  return *runs.back();
}

void run(benchmark::State& state, const std::string& key, const std::string& what, const std::function<Rules()>& make) {
  Prepared& set = prepare(key, what, make);
  size_t index = 0;
  RunRecord& rec = record(key, state.threads(), size_t(state.max_iterations), set, &index);
  if (!set.matcher) {
    state.SkipWithError(("refused by the rule check: " + set.refusal).c_str());
    return;
  }
  // Names made before the clock starts, none seen by any run before.
  std::vector<std::string> names;
  names.reserve(size_t(state.max_iterations));
  const unsigned base = unsigned(index) * 100000000u + unsigned(state.thread_index()) * 1000003u;
  for (unsigned i = 0; i < unsigned(state.max_iterations); ++i) names.push_back(floodName(base + i));
  std::vector<double> cpu;
  cpu.reserve(names.size());
  int64_t answered = 0, matched = 0;
  std::vector<size_t> targetless;
  size_t i = 0;
  Clock::time_point start{};
  for (auto _ : state) {
    if (i == 0) start = Clock::now();
    const double before = threadCpuUs();
    const std::string_view target = set.matcher->Target(names[i++]);
    cpu.push_back(threadCpuUs() - before);
    if (target.empty()) targetless.push_back(i - 1);
    else ++answered;
    matched += target == "proxy";
    benchmark::DoNotOptimize(target);
  }
  const double wallPerName = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / double(i);
  // No section at all is an answer too (the baseline's, for these names):
  // told apart from "cannot be told" out of the clock.
  for (size_t k : targetless) answered += set.matcher->Patterns().FirstMatch(names[k], set.sections).has_value();
  const double mean = std::accumulate(cpu.begin(), cpu.end(), 0.0) / double(i);
  state.counters["cpu_mean_us"] = benchmark::Counter(mean, benchmark::Counter::kAvgThreads);
  state.counters["wall_name_us"] = benchmark::Counter(wallPerName, benchmark::Counter::kAvgThreads);
  state.counters["answered"] = benchmark::Counter(double(answered) / double(i), benchmark::Counter::kAvgThreads);
  // Handed back, not just emptied: a vector keeps its capacity otherwise.
  std::vector<std::string>().swap(names);
  std::vector<size_t>().swap(targetless);
  std::lock_guard lock(registry().mu);
  rec.cpuUs.insert(rec.cpuUs.end(), cpu.begin(), cpu.end());
  std::vector<double>().swap(cpu);
  rec.wallPerName.push_back(wallPerName);
  rec.answered += answered;
  rec.matched += matched;
  // The last thread out, once every thread's names are gone, sees what the
  // matcher kept: copies and match caches.
  if (++rec.finished == state.threads()) {
    rec.heapAfterKiB = set.heapNowKiB = rec.heapAtStart + heapKiB() - rec.heapStartKiB;
    rec.copies = set.matcher->Patterns().Copies();
  }
}

std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// µs below a millisecond, ms above.
std::string duration(double us) {
  if (us < 1000) return fixed(us, us < 10 ? 2 : us < 100 ? 1 : 0) + " µs";
  return fixed(us / 1000, us < 10000 ? 2 : us < 100000 ? 1 : 0) + " ms";
}

void printSummary() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("\nnames of %zu bytes; load average now %.1f %.1f %.1f\n", floodName(0).size(), load[0], load[1], load[2]);
  std::printf("| set | threads | verdict | automata (databases, engine entries) | check | build | resident after build (peak) | "
              "heap after build | engine | names | CPU mean | p99 | worst | wall a name per thread | heap after names (copies) | answered | proxy |\n");
  for (const auto& r : registry().runs) {
    const Prepared& s = *r->set;
    if (!s.matcher) {
      std::printf("| %s | %d | refused: %s | | %s | | | | | | | | | | | | |\n", s.what.c_str(), r->threads, s.refusal.c_str(),
                  duration(s.checkMs * 1000).c_str());
      continue;
    }
    std::vector<double> cpu = r->cpuUs;
    std::ranges::sort(cpu);
    const size_t n = cpu.size();
    const double mean = std::accumulate(cpu.begin(), cpu.end(), 0.0) / double(n);
    const double p99 = cpu[std::min(n - 1, size_t(double(n) * 0.99))];
    const auto [lo, hi] = std::ranges::minmax(r->wallPerName);
    const kestrune::NamePatterns& p = s.matcher->Patterns();
    std::printf("| %s | %d | accepted | %zu (%zu, %zu) | %s | %s | %s MiB (%s) | %s MiB | %s MiB | %zu | %s | %s | %s | %s | %s MiB (%zu) | %s%% | %s%% |\n",
                s.what.c_str(), r->threads, p.Automata(), p.Databases(), p.EngineEntries(),
                duration(s.checkMs * 1000).c_str(), duration(s.buildMs * 1000).c_str(), fixed(double(s.builtKiB) / 1024, 1).c_str(),
                fixed(double(s.peakKiB) / 1024, 1).c_str(), fixed(double(s.heapBuiltKiB) / 1024, 1).c_str(),
                fixed(double(p.EngineBytes()) / (1 << 20), 1).c_str(), n, duration(mean).c_str(), duration(p99).c_str(),
                duration(cpu.back()).c_str(),
                r->threads == 1 ? duration(lo).c_str() : (duration(lo) + "-" + duration(hi)).c_str(),
                fixed(double(r->heapAfterKiB) / 1024, 1).c_str(), r->copies, fixed(100.0 * double(r->answered) / double(n), 1).c_str(),
                fixed(100.0 * double(r->matched) / double(n), 1).c_str());
  }
}

#define NAME_SET(fn, key, what, make)                                           \
  void fn(benchmark::State& state) { run(state, key, what, [] { return make; }); }

NAME_SET(BM_Short, "short", "9,523 `[a-q][^u-z]{13}x<tag>`", numbered("[a-q][^u-z]{13}x", 9523))
NAME_SET(BM_Wide, "wide", "3,244 `[a-q][^u-z]{40}x<tag>`", numbered("[a-q][^u-z]{40}x", 3244))
// The most of them the check lets through.
NAME_SET(BM_WideAccepted, "wide-accepted", "3,222 `[a-q][^u-z]{40}x<tag>`", numbered("[a-q][^u-z]{40}x", 3222))
NAME_SET(BM_NegatedTag, "negated", "10,370 `[a-z0-9][^<tag>]{10}[0-9]`", numbered("[a-z0-9][^", 10370, "]{10}[0-9]"))
NAME_SET(BM_ManySmallRepetitions, "small", "9,523 `[a-z]{1,9}[0-9]{0,9}(?:[a-f]|[0-9]){0,6}#<tag>`",
         numbered("[a-z]{1,9}[0-9]{0,9}(?:[a-f]|[0-9]){0,6}#", 9523))
NAME_SET(BM_Cdn, "cdn", "2,000 `^[a-z0-9-]{8,20}\\.cdn<tag>\\.com$`", numbered("^[a-z0-9-]{8,20}\\.cdn", 2000, "\\.com$"))
NAME_SET(BM_PlausibleAnchored, "plausible", "2,000 `^(.+\\.)?n<tag>x\\.example\\.(com|net)$`", plausibleAnchored())
NAME_SET(BM_CostlyEntry, "entry", "the same behind one entry of 781 instructions", costlyEntry())
NAME_SET(BM_LongKeywords, "keywords", "8,000 keywords of 253 bytes", longKeywords(8000))
NAME_SET(BM_CostlyRepetitions, "costly", "564 `(?:(?:[a-m]|[n-z0-9.]){0,24}[^q]){10}#<tag>`",
         numbered("(?:(?:[a-m]|[n-z0-9.]){0,24}[^q]){10}#", 564))
NAME_SET(BM_Baseline, "baseline", "the baseline's patterns", baseline())
NAME_SET(BM_Tiny, "tiny", "45,454 `#<tag>#`", numbered("#", 45454, "#"))
NAME_SET(BM_Runs, "runs", "157 `[a-z0-9][^<3 letters>]{10}[0-9]`, the most the runs take",
         lettered("[a-z0-9][^", 157, "]{10}[0-9]"))
NAME_SET(BM_RangeRuns, "range-runs", "157 `[a-z0-9][^<3 letters>]{1,10}[0-9]`, the most ranged ones the runs take",
         lettered("[a-z0-9][^", 157, "]{1,10}[0-9]"))
// A repeated group at a pattern's edge needs its fewest copies: runs. Closed
// by a '_' that no name here holds, so that no name is decided early.
NAME_SET(BM_Groups, "groups", "295 `(?:[a-z0-9][^<3 letters>]){1,5}[0-9]_`, runs once cut at the edge",
         lettered("(?:[a-z0-9][^", 295, "]){1,5}[0-9]_"))
// Inside a pattern every copy counts: places, to the check's bound, opened by
// a class nearly every byte holds, so that the most places stand at once.
NAME_SET(BM_InnerGroups, "inner-groups", "`[a-z0-9.](?:[a-z0-9][^<3 letters>]){1,5}[0-9]_`, the most places the check takes",
         mostInnerGroups())
NAME_SET(BM_Jumps, "jumps", "`[a-z0-9.](?:[a-z0-9.]{<k>}|-)_`, a distance each, the most the check takes as places",
         mostJumps())
// The same past ASCII: RE2's automata, to the check's bound.
NAME_SET(BM_PastAsciiGroups, "past-ascii-groups",
         "`(?:[a-z0-9][^\\x{e9}<3 letters>]){1,5}[0-9]_`, the most RE2 automata the check takes", mostPastAsciiGroups())
NAME_SET(BM_PastAscii, "past-ascii", "400 `^[\\x{20000}-\\x{2a6df}]+\\.h<tag>\\.example$|\\bh<tag>s?\\b`", pastAscii(400))

// Under a minute in all, most of it building the matchers.
BENCHMARK(BM_Short)->Iterations(50000);
BENCHMARK(BM_Wide)->Iterations(50000);
BENCHMARK(BM_WideAccepted)->Iterations(50000);
BENCHMARK(BM_NegatedTag)->Iterations(2000);
BENCHMARK(BM_ManySmallRepetitions)->Iterations(50000);
BENCHMARK(BM_Cdn)->Iterations(50000);
BENCHMARK(BM_PlausibleAnchored)->Iterations(50000);
BENCHMARK(BM_CostlyEntry)->Iterations(50000);
BENCHMARK(BM_LongKeywords)->Iterations(50000);
BENCHMARK(BM_CostlyRepetitions)->Iterations(50000);
BENCHMARK(BM_Baseline)->Iterations(50000);
BENCHMARK(BM_Tiny)->Iterations(50000);
BENCHMARK(BM_Runs)->Iterations(50000);
BENCHMARK(BM_RangeRuns)->Iterations(50000);
BENCHMARK(BM_Groups)->Iterations(50000);
BENCHMARK(BM_InnerGroups)->Iterations(20000);
BENCHMARK(BM_Jumps)->Iterations(20000);
BENCHMARK(BM_PastAsciiGroups)->Iterations(300);
BENCHMARK(BM_PastAscii)->Iterations(20000);
BENCHMARK(BM_NegatedTag)->Name("BM_NegatedTag/Threads")->Threads(4)->Threads(16)->UseRealTime()->Iterations(500);
BENCHMARK(BM_Short)->Name("BM_Short/Threads")->Threads(4)->Threads(16)->UseRealTime()->Iterations(10000);
BENCHMARK(BM_ManySmallRepetitions)->Name("BM_ManySmallRepetitions/Threads")->Threads(4)->Threads(16)->UseRealTime()->Iterations(10000);
BENCHMARK(BM_PlausibleAnchored)->Name("BM_PlausibleAnchored/Threads")->Threads(4)->Threads(16)->UseRealTime()->Iterations(10000);
BENCHMARK(BM_Tiny)->Name("BM_Tiny/Threads")->Threads(4)->Threads(16)->UseRealTime()->Iterations(10000);

}  // namespace

int main(int argc, char** argv) {
  if (floodName(0).size() != kNameBytes) std::abort();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  return 0;
}
