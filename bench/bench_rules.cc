// The routing rules: the built-in baseline read with the strict decoder and
// validated (what every start and every connection request pays), validation
// alone, and a rule set at both entry limits with a regexp in every hundred
// domain entries.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "core/foundation/json.h"
#include "core/foundation/runtime.h"
#include "core/foundation/storage.h"
#include "core/network/rules.h"

namespace {

using kestrune::Rules;

// 64 << 20 = 67,108,864 bytes, the cap for both reading and decoding.
constexpr size_t kCap = 64 << 20;

const std::string& baseline() {
  // Read once and kept. A failed read leaves an empty text.
  static const std::string text = [] {
    auto bytes = kestrune::readBounded(std::string(KESTRUNE_SOURCE_DIR) + "/assets/baseline-rules.json", kCap);
    return bytes ? *bytes : std::string();
  }();
  return text;
}

const std::string& atLimits() {
  // Eight sections alternate between direct (even s) and proxy (odd s). Each takes an eighth of
  // both entry limits.
  static const std::string text = [] {
    Rules rules;
    rules.SchemaVersion = 2;
    for (int s = 0; s < 8; ++s) {
      kestrune::RuleSection section{s % 2 ? "proxy" : "direct", {}, {}};
      for (size_t i = 0; i < kestrune::kRulesMaxDomains / 8; ++i) {
        const std::string n = std::to_string(s) + "x" + std::to_string(i);
        // Every hundredth domain (i = 0, 100, 200 and so on) is a regexp. For s = 3 and i = 100 it
        // is "regexp:^(.+\.)?n3x100\.example\.(com|net)$", and i = 101 gives
        // "domain:n3x101.example.com".
        section.Domains.push_back(i % 100 == 0 ? "regexp:^(.+\\.)?n" + n + "\\.example\\.(com|net)$"
                                               : "domain:n" + n + ".example.com");
      }
      for (size_t i = 0; i < kestrune::kRulesMaxAddresses / 8; ++i) {
        section.IPs.push_back(i % 2 ? "2001:db8:" + std::to_string(s) + ":" + std::to_string(i / 10000) + "::" +
                                          std::to_string(i % 10000) + "/128"
                                    : "10." + std::to_string(s) + "." + std::to_string(i / 256 % 256) + ".0/24");
      }
      rules.Sections.push_back(std::move(section));
    }
    auto out = kestrune::EncodeJSON(rules);
    return out ? *out : std::string();
  }();
  return text;
}

// The untimed first decode counts the entries and skips if the text is refused. Each timed
// iteration then decodes into a fresh Rules, so nothing carries over between iterations.
void decodeAndValidate(benchmark::State& state, const std::string& text) {
  Rules rules;
  if (!kestrune::DecodeStrict(text, &rules, kCap)) {
    state.SkipWithError("refused");
    return;
  }
  for (auto _ : state) {
    Rules fresh;
    benchmark::DoNotOptimize(kestrune::DecodeStrict(text, &fresh, kCap));
  }
  size_t entries = 0;
  for (const auto& s : rules.Sections) entries += s.Domains.size() + s.IPs.size();
  // Items are iterations times entries, and bytes are iterations times the text size.
  state.SetItemsProcessed(int64_t(state.iterations() * entries));
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
  state.counters["entries"] = double(entries);
}

void BM_BaselineDecodeValidate(benchmark::State& state) { decodeAndValidate(state, baseline()); }

// Times validation alone, on rules decoded once before the loop.
void BM_BaselineValidate(benchmark::State& state) {
  Rules rules;
  if (!kestrune::DecodeStrict(baseline(), &rules, kCap)) {
    state.SkipWithError("refused");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(rules.Validate());
}

void BM_LimitsDecodeValidate(benchmark::State& state) { decodeAndValidate(state, atLimits()); }

// The pattern check alone, on 2,000 patterns of one shape, each iteration
// on a set not seen before (verdicts are remembered): plain patterns as real
// sets carry them, and case-folded Unicode classes that compile to nothing,
// which the work budget refuses.
void patternCheck(benchmark::State& state, std::string_view head, std::string_view unit) {
  // round is shared by both pattern benchmarks and all their runs, so every set differs from every
  // earlier one.
  static int round = 0;
  bool passed = false;
  for (auto _ : state) {
    state.PauseTiming();
    Rules rules;
    rules.SchemaVersion = 2;
    kestrune::RuleSection section{"block", {}, {}};
    for (int i = 0; i < 2000; ++i) {
      std::string p = "regexp:" + std::string(head) + std::to_string(round) + "x" + std::to_string(i);
      while (!unit.empty() && p.size() + unit.size() <= 7 + 512) p += unit;
      section.Domains.push_back(std::move(p));
    }
    rules.Sections.push_back(std::move(section));
    ++round;
    state.ResumeTiming();
    // passed keeps the outcome of the last iteration only.
    passed = kestrune::CheckRuleRegexps(kestrune::Background(), rules).has_value();
  }
  state.counters["passed"] = passed ? 1 : 0;
}

void BM_PatternCheckPlain(benchmark::State& state) { patternCheck(state, R"(^(.+\.)?n)", ""); }
void BM_PatternCheckFoldedClasses(benchmark::State& state) { patternCheck(state, "(?i)0", R"(\pL{0})"); }

}  // namespace

BENCHMARK(BM_PatternCheckPlain)->Unit(benchmark::kMillisecond);
// The refused set is slow, so it runs for exactly three iterations.
BENCHMARK(BM_PatternCheckFoldedClasses)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BaselineDecodeValidate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineValidate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitsDecodeValidate)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
