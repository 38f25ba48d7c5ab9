// The cap on all diverted flows together where the machine's memory, not the
// core's descriptors, is what runs out first: the share of memory the core's
// flows may take is lowered so that its cap is the smaller one, and users
// and a guest flood the core with one-shot UDP flows. In the namespaces of
// testing/flow_network.h, as root.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "helper/applied_connection_fixture.h"
#include "helper/connection.h"
#include "helper/core_guard.h"
#include "helper/socket_address.h"
#include "testing/flow_clients.h"
#include "testing/flow_network.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::InNamespace;
using Net = testing::FlowNetwork;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;
constexpr int kSinkPort = 9200;

// The resident memory of a process, in bytes; 0 when unreadable.
uint64_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A UDP socket on the server that takes every datagram and never answers, and
// counts the flows they came on (each of the node's flows from a port of its
// own): what the core carried.
class FlowSink {
 public:
  explicit FlowSink(testing::NetworkNamespace& server) {
    InNamespace in(server);
    const auto at = NumericAddress(Net::kServer4, kSinkPort);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buffer = 64 << 20;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    const timeval tick{.tv_sec = 0, .tv_usec = 100000};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    if (!in.Joined() || ::bind(fd_, reinterpret_cast<const sockaddr*>(&*at), AddressLength(*at)) != 0) return;
    thread_ = std::thread([this] {
      while (!stop_) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        char c;
        if (::recvfrom(fd_, &c, 1, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
        std::lock_guard lock(mu_);
        sources_.insert(AddressPort(from));
        cv_.notify_all();
      }
    });
  }
  ~FlowSink() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool Ok() const { return thread_.joinable(); }

  // The flows seen, once at least `least` are or the bound passes.
  int Flows(int least, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return int(sources_.size()) >= least; });
    return int(sources_.size());
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> sources_;
};

// count one-shot datagrams to the sink, each from a socket of its own, at
// about a thousand a second (the core's one transparent socket takes no
// more at once, and would lose the rest unseen); how many were sent (the
// guard refuses a local user's beyond its caps).
int SendOneShots(int count) {
  const auto to = NumericAddress(Net::kServer4, kSinkPort);
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(1ms);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to)) == 1) ++sent;
    ::close(fd);
  }
  return sent;
}

// The tracked UDP flows to host:port in the namespace (one each way counts
// once: by its original direction).
int TrackedFlowsTo(testing::NetworkNamespace& ns, const std::string& host, int port) {
  InNamespace in(ns);
  // The calling thread's namespace, not the process's.
  std::ifstream table("/proc/thread-self/net/nf_conntrack");
  const std::string to = " dst=" + host + " ", dport = " dport=" + std::to_string(port) + " ";
  int n = 0;
  for (std::string line; std::getline(table, line);) {
    const size_t first = line.find(" dst=");
    if (line.find(" udp ") != std::string::npos && first != std::string::npos && line.compare(first, to.size(), to) == 0 &&
        line.find(dport) < line.find(" src=", first + to.size())) {
      ++n;
    }
  }
  return n;
}

class ConnectionMemoryE2E : public GlobalConnectionTest {
 protected:
  ConnectionMemoryE2E() : GlobalConnectionTest("memory") {}

  void SetUp() override {
    // The node is started with the test's own descriptor limit: it must not
    // be what bounds the flows.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_cur, rlim_t(8 * kFlood)) << "the node needs descriptors for every flow";
    GlobalConnectionTest::SetUp();
  }

  static constexpr int kFlood = 1000;  // from each of the users and a guest
  // No one source may take all flows: four users and a guest together do.
  static constexpr uid_t kUsers[] = {kNobody, 65532, 65531, 65530};
};

TEST_F(ConnectionMemoryE2E, UsersAndAGuestFloodingTheCoreStayWithinWhatTheMachinesMemoryHolds) {
  constexpr int kOpenFiles = 16384;
  const std::optional<uint64_t> memory = MachineMemory();
  ASSERT_TRUE(memory);
  // A share that holds about 2600 flows: below the cap from descriptors, above
  // each source's, so that only the cap on all flows together stops them all.
  const double share = 2600.5 * double(kCoreFlowBytes) / double(*memory);
  const int cap = DivertedTotalCap(kOpenFiles, memory, share);
  const int perSource = SourceCap(DivertedCap(kOpenFiles, kDivertedPerSource), cap);
  ASSERT_LT(cap, DivertedTotalCap(kOpenFiles, std::nullopt)) << "memory must be the smaller cap";
  ASSERT_LT(perSource, cap);
  ASSERT_GT(int(std::size(kUsers) + 1) * perSource, cap) << "the users and the guest at their caps";
  ASSERT_GT(kFlood, perSource);

  FlowSink sink(net.server);
  ASSERT_TRUE(sink.Ok());
  ConnectionOptions o = options();
  o.coreOpenFiles = kOpenFiles;
  o.coreMemoryShare = share;
  ASSERT_NO_FATAL_FAILURE(connect(std::move(o)));
  // The flows stay tracked while the core keeps them (its idle minute), however
  // long a loaded machine takes over both floods.
  ASSERT_TRUE(net.client.Run({"sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=120"}));
  const pid_t core = applier->CorePid();
  const uint64_t before = ResidentBytes(core);
  const int direct = net.DirectPackets();

  {
    InNamespace in(net.client);
    ASSERT_TRUE(in.Joined());
    for (uid_t uid : kUsers) {
      const std::string sent = testing::RunAsUser(uid, [] { return std::to_string(SendOneShots(kFlood)); });
      // The first at its cap; the others may meet the total first.
      EXPECT_GE(std::stoi(sent), uid == kUsers[0] ? perSource : perSource / 2) << uid;
      // As for the total, the count may run over by a few.
      EXPECT_LE(std::stoi(sent), perSource + perSource / 20) << uid << ": the user's flows beyond its cap are refused";
    }
  }
  {
    InNamespace in(net.guest);
    ASSERT_TRUE(in.Joined());
    ASSERT_EQ(SendOneShots(kFlood), kFlood);  // a guest's are dropped on the way, unseen
  }
  // What the guard let through to the core, as the kernel tracks it (the
  // count is kept as flows come, and may run over by a few): within the cap
  // from memory, not the larger one from descriptors.
  const int diverted = TrackedFlowsTo(net.client, Net::kServer4, kSinkPort);
  EXPECT_GE(diverted, cap) << "the flood did not reach the cap";
  EXPECT_LE(diverted, cap + cap / 20) << "more flows went to the core than the machine's memory was given for";
  // What the core carried, and what it cost.
  const int reached = sink.Flows(diverted, 5s);
  const uint64_t after = ResidentBytes(core);
  const double perFlow = reached > 0 && after > before ? double(after - before) / reached / 1024 : 0;
  std::printf("core: %d of %d flows carried, resident %.1f MiB -> %.1f MiB, %.1f KiB a flow; cap %d\n", reached, diverted,
              double(before) / (1 << 20), double(after) / (1 << 20), perFlow, cap);
  RecordProperty("kib_per_flow", std::to_string(perFlow));
  EXPECT_LE(after - std::min(after, before), uint64_t(cap) * kCoreFlowBytes) << "the flows cost more than was given them";

  // At the cap another user's new flow fails, and nothing goes past the node.
  InNamespace in(net.client);
  ASSERT_TRUE(in.Joined());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(testing::RunAsUser(kOtherUser, [] { return testing::TcpPeer(Net::kServer4, Net::kTcpPort); }), "");
  }
  EXPECT_EQ(net.DirectPackets(), direct);
  EXPECT_FALSE(endedWithin(2s)) << "the connection ended\n" << applier->CoreOutput();
}

}  // namespace
}  // namespace kestrune
