// Node probes through our launcher and a real v2ray shadowsocks node server on
// loopback: one probe end to end (spawn, listener wait, SOCKS, TLS, request,
// stop), and 64 at once against the 5.5 s that each probe is given.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/network/probe.h"
#include "core/network/subscription.h"
#include "testing/https_server.h"
#include "testing/signer.h"
#include "testing/test_ca.h"
#include "testing/v2ray_server.h"

namespace {

using namespace kestrune;
namespace fs = std::filesystem;

// Hashes with OpenSSL SHA-256 and writes the 32 digest bytes as 64 lowercase hex characters, high
// nibble first, so a byte 0xa3 becomes "a3". It gives the launcher's manifest digest and the
// expected digest of the health body.
std::string sha256Hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Members are built in declaration order, so the CA exists before the HTTPS target asks it for a
// server certificate.
struct Rig {
  testing::TestCA ca;
  testing::HttpsServer target{ca.IssueServer()};
  testing::V2RayServer ss{"shadowsocks"};
  std::string dir;
  CoreRuntime runtime;
  ProxyNode node;
  std::vector<HealthTarget> targets;

  // Setup runs outside any benchmark state, so a server that fails to start aborts the process
  // instead of skipping a benchmark.
  Rig() {
    target.Route("GET", "/health", testing::Response{.body = "ok"});
    if (!target.Start() ||
        !ss.Start({"shadowsocks", R"({"method":"aes-256-gcm","password":"ss-secret","network":"tcp"})", ""})) {
      std::abort();
    }
    // mkdtemp replaces the X's in place to create a fresh directory.
    char tmpl[] = "/tmp/kestrune-bench-probe-XXXXXX";
    dir = ::mkdtemp(tmpl);
    fs::create_directories(dir + "/linux-x64");
    fs::copy_file(KESTRUNE_XRAY, dir + "/linux-x64/xray");
    ::chmod((dir + "/linux-x64/xray").c_str(), 0755);
    // The copy is read back so that the manifest's digest is computed from exactly the bytes
    // placed in the directory.
    std::ifstream in(dir + "/linux-x64/xray", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    NativeManifest m;
    m.Components = {{"linux-x64", "core", "xray", sha256Hex(bytes.str())}};
    runtime = LoadCoreRuntime(dir, m).value();
    // Probes trust the test CA's bundle, the same CA that issued the target's certificate.
    runtime.probeTLS = ProbeTLS{ca.BundlePath()};
    // The userinfo is base64 of "method:password", the same method and password the shadowsocks
    // server was started with, pointed at its loopback port.
    Result<ParsedNodes> parsed = ParseSubscription(
        "ss://" + testing::Base64Std("aes-256-gcm:ss-secret", false) + "@127.0.0.1:" + std::to_string(ss.Port()) +
            "#SS\n",
        {{"shadowsocks-aead"}, true, false, "bench"});
    // at(0) throws if the parse produced no node.
    node = parsed.value().Nodes.at(0);
    // Two targets on the same route; each expects status 200 and the digest of "ok", the body
    // routed above.
    targets = {{target.URL("/health"), 200, sha256Hex("ok"), "a"}, {target.URL("/health"), 200, sha256Hex("ok"), "b"}};
  }
  ~Rig() { fs::remove_all(dir); }
};

// A function-local static is built once, on first use, so both benchmarks share one fixture and
// its setup precedes the timed loops.
Rig& rig() {
  static Rig r;
  return r;
}

void BM_ProbeOnce(benchmark::State& state) {
  Rig& r = rig();
  double latency = 0;
  for (auto _ : state) {
    Result<ProbeResult> p = r.runtime.Probe(Background(), r.node, r.targets);
    if (!p || !p->Healthy) state.SkipWithError("probe not healthy");
    // A failed Result adds 0 instead of being dereferenced.
    latency += p ? p->LatencyMs.value_or(0) : 0;
  }
  // kAvgIterations divides the summed latency by the iteration count: 120, 130 and 140 ms over
  // three iterations report 130.
  state.counters["request_ms"] = benchmark::Counter(latency, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ProbeOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Probe64Parallel(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    std::atomic<int> healthy = 0;
    {
      // jthreads join when this block closes, so all 64 probes have finished before healthy is
      // read, and the reference captures stay valid.
      std::vector<std::jthread> probes;
      for (int i = 0; i < 64; ++i) {
        probes.emplace_back([&] {
          Result<ProbeResult> p = r.runtime.Probe(Background(), r.node, r.targets);
          if (p && p->Healthy) {
            ++healthy;
          } else {
            std::fprintf(stderr, "probe: %s\n", p ? "not healthy" : p.error().Text().c_str());
          }
        });
      }
    }
    // One unhealthy probe out of 64 fails the whole round.
    if (healthy.load() != 64) {
      std::fprintf(stderr, "healthy: %d\n", healthy.load());
      state.SkipWithError("a probe was not healthy");
    }
  }
}
// Fixed at five rounds of 64 probes each.
BENCHMARK(BM_Probe64Parallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
