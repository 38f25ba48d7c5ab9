// The connection path through the in-process fake helper (no delays): a whole
// connect and disconnect, one heartbeat exchange, and one sample of the
// machine's addresses. The heartbeat runs every 750 ms and the sample every
// second, so their cost per call over those periods is their share of a core.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "bench/thread_cpu.h"
#include "core/network/native_driver.h"
#include "core/network/netevents.h"
#include "core/network/network_controller.h"
#include "testing/fake_helper.h"
#include "testing/native_fixture.h"

namespace {

using namespace kestrune;

void BM_ConnectDisconnect(benchmark::State& state) {
  testing::FakeHelper helper;
  if (!helper.Start()) state.SkipWithError("fake helper");
  helper.Script("probe", {.members = {{"proof", R"({"tcp":true,"udp":true,"dns":true,"ipv6":true})"}}},
                testing::FakeHelper::kAlways);
  NativeDriverSetup setup;
  setup.endpoint = helper.Endpoint();
  auto driver = std::make_shared<NativeDriver>(std::move(setup));
  (void)driver->Initialize(Background());
  NetworkController net(driver);
  const Candidate candidate = testing::SampleCandidate();
  double cpu = 0;
  for (auto _ : state) {
    const double start = bench::ThreadCpuSeconds();
    // Only the connect sits inside the thread clock, so client_cpu_ms leaves out the teardown.
    Status st = net.Connect(Background(), {}, candidate);
    cpu += bench::ThreadCpuSeconds() - start;
    if (!st) state.SkipWithError("connect failed");
    // Pausing around Disconnect keeps its cost out of the timed wall time, so each iteration times
    // a connect only and the next one starts from a disconnected controller.
    state.PauseTiming();
    (void)net.Disconnect(Background());
    state.ResumeTiming();
  }
  // The summed thread CPU is spread over the iterations: 0.05 s over 10 iterations reports 5 ms a
  // connect.
  state.counters["client_cpu_ms"] = benchmark::Counter(cpu * 1000 / double(state.iterations()));
}
BENCHMARK(BM_ConnectDisconnect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HeartbeatExchange(benchmark::State& state) {
  testing::FakeHelper helper;
  if (!helper.Start()) state.SkipWithError("fake helper");
  const NativeEndpoint endpoint = helper.Endpoint();
  const NativePayload payload{{"ticket", *nativeValue(std::string("ticket-1"))},
                              {"authorizedUntil", *nativeValue(int64_t(1'900'000'000'000))}};
  double cpu = 0;
  for (auto _ : state) {
    const double start = bench::ThreadCpuSeconds();
    // Each iteration is one whole request and reply to the helper's endpoint, with the same ticket
    // payload every time.
    Result<nativeReply> r = rpc(endpoint, Background(), "heartbeat", payload);
    cpu += bench::ThreadCpuSeconds() - start;
    benchmark::DoNotOptimize(r);
  }
  const double perCall = cpu / double(state.iterations());
  state.counters["client_cpu_us"] = benchmark::Counter(perCall * 1e6);
  // Per-call CPU is divided by the 0.75 s heartbeat period: 150 µs a call gives 150e-6 / 0.75 ×
  // 100 = 0.02 % of a core.
  state.counters["core_share_pct"] = benchmark::Counter(perCall / 0.750 * 100);
}
BENCHMARK(BM_HeartbeatExchange)->Unit(benchmark::kMicrosecond);

void BM_AddressSample(benchmark::State& state) {
  FakeClock clock;
  NetworkEvents events(readNetworkAddresses, clock);
  double cpu = 0;
  for (auto _ : state) {
    const double start = bench::ThreadCpuSeconds();
    // DoNotOptimize keeps the sample's result alive, so the call cannot be dropped as unused.
    benchmark::DoNotOptimize(events.Sample());
    cpu += bench::ThreadCpuSeconds() - start;
  }
  const double perCall = cpu / double(state.iterations());
  // The period is one second, so the share is the per-call CPU as a percentage: 40 µs a call gives
  // 0.004 %.
  state.counters["core_share_pct"] = benchmark::Counter(perCall / 1.0 * 100);
}
BENCHMARK(BM_AddressSample)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
