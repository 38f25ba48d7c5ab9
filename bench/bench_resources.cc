// Applying a rule resource the size of a full country list (34,000 domain and
// 15,000 address entries): download over loopback TLS, digest, strict decode,
// validation and the write of "rules.json". Each iteration applies a new
// resource, so nothing is skipped as already in force.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/json.h"
#include "core/foundation/runtime.h"
#include "core/foundation/storage.h"
#include "core/network/resources.h"
#include "core/service/http.h"
#include "core/service/identity.h"
#include "testing/rule_feed.h"
#include "testing/test_ca.h"

namespace {

using namespace kestrune;

constexpr size_t kDomains = 34000;
constexpr size_t kAddresses = 15000;
// bodies[0] and bodies[1] differ only in the last argument passed to TestRules.
constexpr int kBodies = 2;  // alternated, under ever newer ids and versions

void BM_ApplyCountrySizedResource(benchmark::State& state) {
  char tmpl[] = "/tmp/kestrune-bench-rules-XXXXXX";
  // On failure mkdtemp returns null and no directory exists.
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  // Copied only after the check, because mkdtemp rewrote tmpl in place.
  const std::string dir = tmpl;
  testing::TestCA ca;
  testing::RuleFeed feed(ca);
  if (!feed.Start()) {
    state.SkipWithError("feed");
    return;
  }
  BuildConfig raw;
  // 1 << 20 caps the build configuration at 1,048,576 bytes.
  auto text = readBounded(std::string(KESTRUNE_SOURCE_DIR) + "/assets/build-config.json", 1 << 20);
  if (!text || !DecodeStrict(*text, &raw, 1 << 20)) {
    state.SkipWithError("build configuration");
    return;
  }
  BuildConfig build = *ValidateBuild(raw);
  // The feed is given the same validated build as the coordinator.
  feed.Configure(build);
  Rules baseline;
  // 64 << 20 allows up to 67,108,864 bytes for the baseline.
  auto base = readBounded(std::string(KESTRUNE_SOURCE_DIR) + "/assets/baseline-rules.json", 64 << 20);
  if (!base || !DecodeStrict(*base, &baseline, 64 << 20)) {
    state.SkipWithError("baseline");
    return;
  }

  FakeClock clock;
  std::vector<std::string> bodies;
  // Both bodies are built before timing starts.
  for (int i = 0; i < kBodies; ++i) bodies.push_back(testing::RulesBody(testing::TestRules(kDomains, kAddresses, i)));
  auto store = std::make_shared<JSONStore<ResourceCache>>(dir + "/rules.json", kResourceCacheMaxBytes);
  auto made = NewResourceCoordinator(baseline, store, NewDirectHTTPSTransport(ca.BundlePath()), &clock, build);
  if (!made) {
    state.SkipWithError("coordinator");
    return;
  }
  std::shared_ptr<ResourceCoordinator> coordinator = *made;

  // version starts each iteration at a new value from 1 upward, giving ids "cn-1", "cn-2" and so
  // on. Version 1 takes bodies[1] and version 2 takes bodies[0].
  int64_t version = 0;
  for (auto _ : state) {
    // Publishing and building the envelope are paused, so only Apply is timed.
    state.PauseTiming();
    ++version;
    const std::string& body = bodies[static_cast<size_t>(version) % bodies.size()];
    const Resource r = feed.Publish("/cn.json", "cn-" + std::to_string(version), version, body,
                                    clock.WallMs() + 86'400'000);
    const std::string envelope = feed.PolicyEnvelope(build, r, clock.WallMs(), version);
    state.ResumeTiming();
    if (Status st = coordinator->Apply(Background(), envelope); !st) {
      state.SkipWithError(("apply failed: " + std::string(CodeOf(st.error()))).c_str());
      // Stops at the first failure, after the error code has been reported.
      break;
    }
  }
  // The coordinator is stopped before the directory holding its store is removed.
  coordinator->Stop();
  // bodyBytes reports the first body's size; entries is 49,000.
  state.counters["bodyBytes"] = double(bodies[0].size());
  state.counters["entries"] = double(kDomains + kAddresses);
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_ApplyCountrySizedResource)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
