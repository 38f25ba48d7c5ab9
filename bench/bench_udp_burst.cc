// UDP replies through the connection when many flows start at once: each
// iteration opens N sockets in the client namespace of testing/flow_network.h,
// sends one datagram from each to the UDP echo target together, and waits up
// to 2 s for the answers. "lost" counts answers that never came, "crossed"
// answers that reached another flow's socket. Through the core (global mode)
// and straight, for comparison. Needs root.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "helper/connection.h"
#include "helper/socket_address.h"
#include "testing/flow_network.h"

namespace {

using namespace kestrune;
using Net = testing::FlowNetwork;

struct Burst {
  int lost = 0;
  int crossed = 0;
};

Burst burst(int flows, const std::string& target) {
  const sockaddr_storage to = *NumericAddress(target, Net::kUdpPort);
  std::vector<int> fds;
  for (int i = 0; i < flows; ++i) fds.push_back(::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  for (int i = 0; i < flows; ++i) {
    const std::string payload = "flow-" + std::to_string(i);
    (void)::sendto(fds[i], payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), AddressLength(to));
  }
  Burst b;
  std::vector<bool> answered(size_t(flows), false);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int open = flows;
  while (open > 0 && std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> p;
    for (int i = 0; i < flows; ++i) p.push_back({fds[i], short(answered[size_t(i)] ? 0 : POLLIN), 0});
    if (::poll(p.data(), p.size(), 50) <= 0) continue;
    for (int i = 0; i < flows; ++i) {
      if (!(p[size_t(i)].revents & POLLIN)) continue;
      char buf[512];
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n <= 0) continue;
      // The echo answers "<peer> <payload>".
      const std::string reply(buf, size_t(n));
      if (!reply.ends_with(" flow-" + std::to_string(i))) ++b.crossed;
      answered[size_t(i)] = true;
      --open;
    }
  }
  b.lost = open;
  for (int fd : fds) ::close(fd);
  return b;
}

void run(benchmark::State& state, bool throughCore) {
  const int flows = int(state.range(0));
  Net net;
  if (!net.Start()) {
    state.SkipWithError(net.Error().c_str());
    return;
  }
  testing::InNamespace in(net.client);
  std::unique_ptr<ConnectionApplier> applier;
  if (throughCore) {
    applier = std::make_unique<ConnectionApplier>(ConnectionOptions{
        .productId = "kestrune-bench-" + std::to_string(::getpid()), .launcher = KESTRUNE_XRAY,
        .resolver = Net::kServer4, .resolver6 = Net::kServer6});
    const HelperCandidate candidate{
        .Node = {.Protocol = "shadowsocks", .Host = Net::kServer4, .Port = net.node.Port(),
                 .Credential = Net::kNodePassword, .Method = Net::kNodeMethod, .Transport = "tcp", .Security = "none"},
        .Mode = "global", .Rules = Rules{.SchemaVersion = 2, .Sections = {}}, .AuthorizedUntil = 1900000000000};
    if (Status st = applier->Start(candidate); !st) {
      state.SkipWithError(st.error().Text().c_str());
      return;
    }
  }
  double lost = 0, crossed = 0;
  for (auto _ : state) {
    const Burst b = burst(flows, Net::kServer4);
    lost += b.lost;
    crossed += b.crossed;
  }
  const double sent = double(flows) * double(state.iterations());
  state.counters["lost_pct"] = benchmark::Counter(100 * lost / sent);
  state.counters["crossed_pct"] = benchmark::Counter(100 * crossed / sent);
}

void BM_UdpBurstThroughCore(benchmark::State& state) { run(state, true); }
void BM_UdpBurstDirect(benchmark::State& state) { run(state, false); }

BENCHMARK(BM_UdpBurstThroughCore)->Arg(50)->Arg(200)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UdpBurstDirect)->Arg(200)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
