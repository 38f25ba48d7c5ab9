// What a local user or a guest can do to the core that carries the
// connection, as root, in the namespaces of testing/flow_network.h: floods of
// connects to the core's own listeners and of diverted connections, and a core
// stopped for a moment or for good. The connection must stand through the
// first three and end after the last.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/applied_connection_fixture.h"
#include "helper/connection.h"
#include "testing/flow_clients.h"
#include "testing/flow_network.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::InNamespace;
using Net = testing::FlowNetwork;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;
// In the server namespace: a listener nobody accepts from, so what reaches it
// stays open at every hop (the core's inbound, its link to the node, the
// node's link here).
constexpr int kHoldPort = 9100;

struct Target {
  std::string address;
  int port = 0;
};

// Processes of one user (or, with uid 0 left as root, of the calling thread's
// namespace as it is) that each open connects to every target and hold them
// until released or destroyed: the kernel's answer to each connect is all
// they wait for.
class Flood {
 public:
  Flood() = default;
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() { Release(); }

  // Forks the processes in the calling thread's namespace.
  bool Start(uid_t uid, const std::vector<Target>& targets, int perTarget, int processes) {
    int report[2], release[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    if (::pipe2(release, O_CLOEXEC) != 0) return false;
    report_ = report[0];
    release_ = release[1];
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Only its own two ends: another flood's release must reach its own.
        const int keep[] = {std::min(report[1], release[0]), std::max(report[1], release[0])};
        ::close_range(3, unsigned(keep[0] - 1), 0);
        ::close_range(unsigned(keep[0] + 1), unsigned(keep[1] - 1), 0);
        ::close_range(unsigned(keep[1] + 1), ~0U, 0);
        const rlimit files{rlim_t(perTarget * targets.size() + 64), rlim_t(perTarget * targets.size() + 64)};
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0 || (uid != 0 && !testing::BecomeUser(uid))) ::_exit(2);
        const std::string line = std::to_string(connectAll(targets, perTarget)) + "\n";
        (void)!::write(report[1], line.data(), line.size());
        char c;
        while (::read(release[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
      if (pid < 0) break;
      pids_.push_back(pid);
    }
    ::close(report[1]);
    ::close(release[0]);
    return int(pids_.size()) == processes;
  }

  // The connects the processes saw complete, once all have reported within
  // the bound; -1 when one did not.
  int Completed(std::chrono::milliseconds bound) {
    const auto end = Clock::now() + bound;
    std::string text;
    while (std::count(text.begin(), text.end(), '\n') < std::ptrdiff_t(pids_.size())) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{report_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return -1;
      char buf[256];
      const ssize_t n = ::read(report_, buf, sizeof buf);
      if (n <= 0) return -1;
      text.append(buf, size_t(n));
    }
    std::istringstream lines(text);
    int total = 0;
    for (int n; lines >> n;) total += n;
    return total;
  }

  // The processes close everything and end; reaped when it returns.
  void Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    for (pid_t pid : pids_) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pids_.clear();
    if (report_ >= 0) ::close(report_);
    report_ = -1;
  }

 private:
  // Every connect at once, then up to 3 s for their answers.
  static int connectAll(const std::vector<Target>& targets, int perTarget) {
    std::vector<pollfd> pending;
    for (const Target& t : targets) {
      sockaddr_storage to{};
      const socklen_t len = testing::NumericSocketAddress(t.address, t.port, &to);
      for (int i = 0; i < perTarget && len > 0; ++i) {
        const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0 || errno == EINPROGRESS) {
          pending.push_back({fd, POLLOUT, 0});
        }
      }
    }
    int completed = 0;
    const auto end = Clock::now() + 3s;
    while (!pending.empty() && Clock::now() < end) {
      if (::poll(pending.data(), pending.size(), 100) <= 0) continue;
      std::erase_if(pending, [&](const pollfd& p) {
        if (p.revents == 0) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ++completed;
        return true;  // held open either way
      });
    }
    return completed;
  }

  std::vector<pid_t> pids_;
  int report_ = -1;
  int release_ = -1;
};

// The TCP listeners on 127.0.0.1 and ::1 in the calling thread's namespace:
// while connected, the core's and the DNS splitter's.
std::vector<Target> loopbackListeners() {
  std::vector<Target> out;
  for (const auto& [table, address] : {std::pair{"tcp", "127.0.0.1"}, std::pair{"tcp6", "::1"}}) {
    const std::string want = std::string(table) == "tcp" ? "0100007F" : "00000000000000000000000001000000";
    std::ifstream in(std::string("/proc/thread-self/net/") + table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state) || state != "0A") continue;
      const size_t colon = local.find(':');
      if (local.substr(0, colon) == want) out.push_back({address, std::stoi(local.substr(colon + 1), nullptr, 16)});
    }
  }
  return out;
}

// "Max open files" of the process, soft limit.
long openFilesLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Max open files")) return std::stol(line.substr(26));
  }
  return -1;
}

// One datagram from a connected socket: whether the machine refused it at
// once (the send fails, or an error comes back within 500 ms).
bool datagramRefused(const Target& t) {
  sockaddr_storage to{};
  const socklen_t len = testing::NumericSocketAddress(t.address, t.port, &to);
  const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0 || ::send(fd, "x", 1, 0) != 1;
  if (!refused) {
    pollfd p{fd, POLLIN, 0};
    char c;
    refused = ::poll(&p, 1, 500) > 0 && ::recv(fd, &c, 1, 0) < 0;
  }
  ::close(fd);
  return refused;
}

class ConnectionFloodE2E : public AppliedConnectionTest {
 protected:
  ConnectionFloodE2E() : AppliedConnectionTest("flood") {}

  ConnectionOptions options() {
    std::ofstream(resolvConf) << "nameserver " << Net::kLanResolver << "\n";
    return {.productId = table, .launcher = KESTRUNE_XRAY, .resolver = Net::kServer4, .resolver6 = Net::kServer6,
            .resolvConf = resolvConf, .coreEnded = [this] {
              std::lock_guard lock(mu);
              ended = true;
              cv.notify_all();
            }};
  }

  // Connected in "global" mode from the client namespace.
  void connect(ConnectionOptions o) {
    InNamespace in(net.client);
    ASSERT_TRUE(in.Joined());
    applier.emplace(std::move(o));
    const HelperCandidate c{.Node = {.Protocol = "shadowsocks", .Host = Net::kServer4, .Port = net.node.Port(),
                                     .Credential = Net::kNodePassword, .Method = Net::kNodeMethod, .Transport = "tcp",
                                     .Security = "none"},
                            .Mode = "global", .Rules = Rules{.SchemaVersion = 2, .Sections = {}},
                            .AuthorizedUntil = 1900000000000};
    const Status st = applier->Start(c);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Whether the core was reported ended or hung within the bound.
  bool endedWithin(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [this] { return ended; });
  }

  // A fresh TCP flow of uid (root: the test itself) reaches the target
  // through the node, and nothing reaches it straight from the client.
  ::testing::AssertionResult freshFlowThroughTheNode(uid_t uid) {
    const int before = net.DirectPackets();
    const std::string peer = uid == 0 ? testing::TcpPeer(Net::kServer4, Net::kTcpPort)
                                      : testing::RunAsUser(uid, [] { return testing::TcpPeer(Net::kServer4, Net::kTcpPort); });
    if (peer != Net::kServer4) return ::testing::AssertionFailure() << "the target saw \"" << peer << "\"";
    if (net.DirectPackets() != before) return ::testing::AssertionFailure() << "packets went straight";
    return ::testing::AssertionSuccess();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

TEST_F(ConnectionFloodE2E, ConnectsOfAnotherUserToTheCoresListenersAreRefusedAndTheConnectionStands) {
  ASSERT_NO_FATAL_FAILURE(connect(options()));
  InNamespace in(net.client);
  ASSERT_TRUE(in.Joined());
  const pid_t core = applier->CorePid();
  EXPECT_EQ(openFilesLimit(core), CoreOpenFilesLimit(kCoreOpenFiles)) << "the helper sets the core's limit itself";

  // The transparent inbounds, the liveness check's inbound and the DNS
  // splitter: three ports on 127.0.0.1, two of them on ::1 too.
  const std::vector<Target> listeners = loopbackListeners();
  ASSERT_EQ(listeners.size(), 5u);
  int held = 0;
  for (const Target& t : listeners) held += HoldsLoopbackSocket(core, t.address == "::1" ? "tcp6" : "tcp", t.port) ? 1 : 0;
  EXPECT_EQ(held, 3) << "the core's own among them";

  // Two processes of nobody a listener, each with thousands of connects.
  std::vector<std::unique_ptr<Flood>> floods;
  for (const Target& t : listeners) {
    floods.push_back(std::make_unique<Flood>());
    ASSERT_TRUE(floods.back()->Start(kNobody, {t}, 2500, 2));
  }
  for (size_t i = 0; i < floods.size(); ++i) {
    EXPECT_EQ(floods[i]->Completed(20s), 0) << listeners[i].address << " port " << listeners[i].port;
  }
  EXPECT_FALSE(endedWithin(2s)) << "the table came down under the flood\n" << applier->CoreOutput();
  EXPECT_TRUE(freshFlowThroughTheNode(0));
  EXPECT_TRUE(freshFlowThroughTheNode(kOtherUser));
  // Datagrams to the same ports are refused as well.
  const std::string refused = testing::RunAsUser(kNobody, [&] {
    std::string out;
    for (const Target& t : listeners) out += datagramRefused(t) ? "1" : "0";
    return out;
  });
  EXPECT_EQ(refused, std::string(listeners.size(), '1'));
  floods.clear();
  EXPECT_FALSE(ended);
}

TEST_F(ConnectionFloodE2E, DivertedConnectionsAreCappedPerUserAndPerGuestBelowTheCoresLimit) {
  // Scaled down: without the cap this burst would use up the core's limit.
  constexpr int kCap = 200;
  constexpr int kLimit = 2048;
  constexpr int kBurst = 1500;
  ConnectionOptions o = options();
  o.coreOpenFiles = kLimit;
  o.divertedPerSource = kCap;
  ASSERT_NO_FATAL_FAILURE(connect(o));
  int hold = -1;
  {
    InNamespace in(net.server);
    ASSERT_TRUE(in.Joined());
    sockaddr_storage at{};
    const socklen_t len = testing::NumericSocketAddress(Net::kServer4, kHoldPort, &at);
    hold = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(hold, reinterpret_cast<sockaddr*>(&at), len), 0);
    ASSERT_EQ(::listen(hold, 4096), 0);
  }
  const pid_t core = applier->CorePid();
  EXPECT_EQ(openFilesLimit(core), kLimit);
  const std::vector<Target> held{{Net::kServer4, kHoldPort}};

  Flood local, guest;
  {
    InNamespace in(net.client);
    ASSERT_TRUE(in.Joined());
    ASSERT_TRUE(local.Start(kNobody, held, kBurst / 3, 3));
  }
  {
    InNamespace in(net.guest);
    ASSERT_TRUE(in.Joined());
    ASSERT_TRUE(guest.Start(0, held, kBurst, 1));
  }
  const int fromNobody = local.Completed(20s);
  const int fromGuest = guest.Completed(20s);
  EXPECT_GE(fromNobody, kCap / 2) << "the path works up to the cap";
  EXPECT_LE(fromNobody, kCap);
  EXPECT_GE(fromGuest, kCap / 2);
  EXPECT_LE(fromGuest, kCap);
  // Each flow holds two of the core's descriptors: the capped ones leave
  // a good part of its limit free.
  const int open = testing::OpenDescriptors(core);
  EXPECT_LT(open, kLimit * 3 / 4) << "the core holds " << open;

  {
    InNamespace in(net.client);
    ASSERT_TRUE(in.Joined());
    EXPECT_FALSE(endedWithin(2s)) << applier->CoreOutput();
    EXPECT_TRUE(freshFlowThroughTheNode(0));
    EXPECT_TRUE(freshFlowThroughTheNode(kOtherUser)) << "the cap is nobody's alone";
    local.Release();
    guest.Release();
    // Closed connections no longer count: nobody's next flow goes through.
    bool through = false;
    for (const auto end = Clock::now() + 10s; !through && Clock::now() < end;) through = freshFlowThroughTheNode(kNobody);
    EXPECT_TRUE(through);
  }
  ::close(hold);
  EXPECT_FALSE(ended);
}

TEST_F(ConnectionFloodE2E, ACoreStoppedForAMomentKeepsTheConnectionAndOneStoppedForGoodEndsIt) {
  ASSERT_NO_FATAL_FAILURE(connect(options()));
  InNamespace in(net.client);
  ASSERT_TRUE(in.Joined());
  const pid_t core = applier->CorePid();
  ASSERT_TRUE(freshFlowThroughTheNode(0));

  ASSERT_EQ(::kill(core, SIGSTOP), 0);
  std::this_thread::sleep_for(600ms);  // as a loaded machine may starve it
  ASSERT_EQ(::kill(core, SIGCONT), 0);
  EXPECT_FALSE(endedWithin(1500ms)) << applier->CoreOutput();
  EXPECT_TRUE(freshFlowThroughTheNode(0));

  ASSERT_EQ(::kill(core, SIGSTOP), 0);
  const auto stopped = Clock::now();
  const bool noticed = endedWithin(5s);
  const auto took = Clock::now() - stopped;
  ASSERT_TRUE(noticed);
  EXPECT_GE(took, 900ms) << "several misses in a row";
  EXPECT_LT(took, 2s) << "about a second";
  ASSERT_TRUE(applier->Stop());  // as the daemon does on the report
  EXPECT_EQ(testing::TcpPeer(Net::kServer4, Net::kTcpPort), Net::kClient4) << "straight once the table is down";
  applier.reset();
}

}  // namespace
}  // namespace kestrune
