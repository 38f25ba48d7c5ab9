// Strict reader and canonical writer against nlohmann-json on one large
// document, with the memory each parsed tree takes.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "bench/alloc_counter.h"
#include "core/foundation/command.h"
#include "core/foundation/json.h"


namespace {

// About 8 MiB of records: keys, texts with escapes and non-ASCII, integers,
// fractions, exponents, booleans, nulls and small nested arrays.
const std::string& document() {
  // The document is built once, on the first call, and shared by every benchmark; the fixed seed
  // makes each run parse the same bytes.
  static const std::string doc = [] {
    std::mt19937_64 rng(42);
    const char* words[] = {"alpha", "beta", "香港 节点", "Tokyo\t01", "line\nbreak", "quote\"d",
                           "back\\slash", "emoji \xf0\x9f\x98\x80", "\\u escaped"};
    std::string s = "[";
    // The size is checked only between records, so the document ends up to one record plus the
    // closing bracket past 8 MiB.
    for (int i = 0; s.size() < 8 * 1024 * 1024; ++i) {
      if (i) s += ',';
      s += "{\"id\":" + std::to_string(rng() % 1000000000);
      s += ",\"name\":\"node-" + std::to_string(i) + " ";
      // The words are raw text, and the loop below turns each one into JSON string content.
      std::string w = words[rng() % 9];
      for (char c : w) {
        if (c == '"' || c == '\\') s += '\\';
        if (c == '\n') {
          s += "\\n";
          continue;
        }
        if (c == '\t') {
          s += "\\t";
          continue;
        }
        s += c;
      }
      s += "\",\"host\":\"h" + std::to_string(rng() % 9999) + ".example.com\"";
      s += ",\"port\":" + std::to_string(rng() % 65536);
      s += ",\"latency\":" + std::to_string(rng() % 1000) + "." + std::to_string(rng() % 1000);
      s += ",\"ratio\":" + std::to_string(rng() % 9 + 1) + "e-" + std::to_string(rng() % 9 + 1);
      s += ",\"tcp\":true,\"udp\":false,\"note\":null";
      s += ",\"tags\":[\"t" + std::to_string(rng() % 7) + "\",\"\\u4e2d\\u6587\",\"x\"]";
      s += ",\"nested\":{\"a\":[1,2,3],\"b\":{\"c\":\"d\"}}}";
    }
    s += "]";
    return s;
  }();
  return doc;
}

// Times a parse of the document and reports its peak and retained memory.
template <typename Parse>
void parseBench(benchmark::State& state, Parse parse) {
  const std::string& doc = document();
  size_t peak = 0, retained = 0;
  for (auto _ : state) {
    // The tree is declared inside the loop, so the previous iteration's tree is freed before the
    // next Measure starts. Retained memory is then what the new tree holds, and peak also counts
    // the parser's temporaries.
    decltype(parse(doc)) tree;
    const benchalloc::Usage used = benchalloc::Measure([&] { tree = parse(doc); });
    // Each iteration overwrites these, so the counters report the last parse.
    peak = size_t(used.peak);
    retained = size_t(used.retained);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * doc.size()));
  // Both figures are ratios to the input size: a 40 MiB peak for the 8 MiB document reports 5.
  state.counters["peak_x_input"] = double(peak) / double(doc.size());
  state.counters["tree_x_input"] = double(retained) / double(doc.size());
}

void BM_StrictJSON(benchmark::State& state) {
  parseBench(state, [&](const std::string& doc) {
    auto v = kestrune::StrictJSON(doc, doc.size());
    // On refusal the skip is set but v is still returned, so the loop's DoNotOptimize and
    // destructor still run on it.
    if (!v) state.SkipWithError("refused");
    return v;
  });
}

void BM_NlohmannParse(benchmark::State& state) {
  parseBench(state, [](const std::string& doc) { return nlohmann::json::parse(doc); });
}

void BM_EncodeJSON(benchmark::State& state) {
  // The tree is parsed once, outside the timing, and dereferenced without a check, so only the
  // encoding is measured.
  auto tree = kestrune::StrictJSON(document(), document().size());
  size_t out = 0;
  for (auto _ : state) {
    auto text = kestrune::EncodeJSON(*tree);
    out = text->size();
    benchmark::DoNotOptimize(text);
  }
  // Throughput is counted on the output text, whose size is the same for every iteration.
  state.SetBytesProcessed(int64_t(state.iterations() * out));
}

void BM_NlohmannDump(benchmark::State& state) {
  auto j = nlohmann::json::parse(document());
  size_t out = 0;
  for (auto _ : state) {
    std::string text = j.dump();
    out = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * out));
}

// Typed decoding of a realistic small record, the common case at run time.
void BM_ParseCommand(benchmark::State& state) {
  const std::string cmd =
      R"({"type":"preferences","preferences":{"mode":"rule","nodeId":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","autoConnect":true,"launchAtLogin":false,"closeBehavior":"tray","theme":"system"}})";
  for (auto _ : state) {
    auto c = kestrune::ParseCommand(cmd);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * cmd.size()));
}

}  // namespace

BENCHMARK(BM_StrictJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCommand);

BENCHMARK_MAIN();
