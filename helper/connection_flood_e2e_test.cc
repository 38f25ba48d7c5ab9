// What a local user or a guest can do to the core that carries the
// connection, as root, in the namespaces of testing/flow_network.h: floods of
// connects to the core's own listeners and of diverted connections (a guest's
// from many addresses of its own too), a watch for the core's listeners while
// the connection comes up, a core filled to its descriptor limit, and a core
// stopped for a moment or for good. The connection must stand through all but
// the last, and nothing may leave past the node.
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
#include "helper/core_liveness.h"
#include "helper/socket_address.h"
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

class ConnectionFloodE2E : public GlobalConnectionTest {
 protected:
  ConnectionFloodE2E() : GlobalConnectionTest("flood") {}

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

  // A socket of type on the server's kHoldPort that takes what comes and
  // never answers; -1 when it cannot be had.
  int holdListener(int type) {
    InNamespace in(net.server);
    sockaddr_storage at{};
    const socklen_t len = testing::NumericSocketAddress(Net::kServer4, kHoldPort, &at);
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (!in.Joined() || ::bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 4096) != 0)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Over several of the liveness check's windows, the core filled, silent
  // and idle: the connection stands, another user's new flow fails, and nothing
  // leaves past the node. In the client.
  ::testing::AssertionResult fullAndClosed() {
    const int direct = net.DirectPackets();
    if (endedWithin(4s)) return ::testing::AssertionFailure() << "a full core was taken for hung\n" << applier->CoreOutput();
    if (testing::RunAsUser(kOtherUser, [] { return testing::TcpPeer(Net::kServer4, Net::kTcpPort); }) == Net::kClient4 ||
        net.DirectPackets() != direct) {
      return ::testing::AssertionFailure() << "a flow went past the full core";
    }
    return ::testing::AssertionSuccess();
  }
};

// Whether the process is out of descriptors within the bound.
bool fullWithin(pid_t pid, std::chrono::milliseconds bound) {
  for (const auto end = Clock::now() + bound; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    if (OutOfDescriptors(pid)) return true;
  }
  return false;
}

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
  const int hold = holdListener(SOCK_STREAM);
  ASSERT_GE(hold, 0);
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
  const bool noticed = endedWithin(10s);
  const auto took = Clock::now() - stopped;
  ASSERT_TRUE(noticed);
  EXPECT_GE(took, 900ms) << "several misses in a row";
  // About a second; the bound leaves a loaded machine its room.
  EXPECT_LT(took, 5s) << "about a second";
  ASSERT_TRUE(applier->Stop());  // as the daemon does on the report
  EXPECT_EQ(testing::TcpPeer(Net::kServer4, Net::kTcpPort), Net::kClient4) << "straight once the table is down";
  applier.reset();
}

// A process of nobody that, until released, looks for new TCP listeners on
// 127.0.0.1 and ::1 as fast as it can and connects to each at once, as a
// program lying in wait for the core's would.
class ListenerWatch {
 public:
  ~ListenerWatch() { Release(); }
  bool Start() {
    int report[2], release[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(report[0]);
      ::close(release[1]);
      if (!testing::BecomeUser(kNobody)) ::_exit(2);
      const std::string line = watch(release[0]);
      (void)!::write(report[1], line.data(), line.size());
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    report_ = report[0];
    release_ = release[1];
    return pid_ > 0;
  }
  // Ends the watch: "<listeners seen> <connects accepted>".
  std::string Release() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    std::string out;
    char buf[256];
    for (ssize_t n; report_ >= 0 && (n = ::read(report_, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    if (report_ >= 0) ::close(report_);
    report_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    return out;
  }

 private:
  static std::string watch(int release) {
    std::vector<std::string> seen;
    int accepted = 0;
    std::vector<int> held;
    for (;;) {
      pollfd r{release, POLLIN, 0};
      if (::poll(&r, 1, 0) > 0) break;
      for (const Target& t : loopbackListeners()) {
        const std::string key = t.address + " " + std::to_string(t.port);
        if (std::ranges::find(seen, key) == seen.end()) seen.push_back(key);
        sockaddr_storage to{};
        const socklen_t len = testing::NumericSocketAddress(t.address, t.port, &to);
        const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t errLen = sizeof err;
        const bool connected = (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0 ||
                                (errno == EINPROGRESS && ::poll(&p, 1, 200) > 0)) &&
                               ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) == 0 && err == 0;
        if (connected) {
          ++accepted;
          held.push_back(fd);  // held, as the attacker did
        } else {
          ::close(fd);
        }
      }
    }
    for (int fd : held) ::close(fd);
    return std::to_string(seen.size()) + " " + std::to_string(accepted);
  }

  pid_t pid_ = -1;
  int report_ = -1;
  int release_ = -1;
};

TEST_F(ConnectionFloodE2E, NoOtherUserReachesTheListenersWhileTheConnectionComesUp) {
  ListenerWatch watch;
  {
    InNamespace in(net.client);
    ASSERT_TRUE(in.Joined());
    ASSERT_TRUE(loopbackListeners().empty()) << "the client listens on nothing of its own";
    ASSERT_TRUE(watch.Start());
  }
  constexpr int kConnects = 3;
  for (int round = 0; round < kConnects; ++round) {
    ASSERT_NO_FATAL_FAILURE(connect(options()));
    InNamespace in(net.client);
    ASSERT_TRUE(in.Joined());
    EXPECT_TRUE(freshFlowThroughTheNode(0)) << "round " << round;
    ASSERT_TRUE(applier->Stop());
    applier.reset();
  }
  std::istringstream report(watch.Release());
  int seen = -1, accepted = -1;
  ASSERT_TRUE(report >> seen >> accepted) << "the watch did not report";
  // Three TCP listeners a connect (the core's two, the splitter's), the same
  // port only by chance.
  EXPECT_GE(seen, kConnects * 2) << "the watch saw the listeners";
  EXPECT_EQ(accepted, 0);
}

TEST_F(ConnectionFloodE2E, AGuestSendingFromManyOfItsAddressesIsCappedAsOne) {
  constexpr int kCap = 200;
  constexpr int kLimit = 2048;
  constexpr int kAddresses = 16;  // besides its own, of each family
  constexpr int kPerAddress = 150;
  ConnectionOptions o = options();
  o.coreOpenFiles = kLimit;
  o.divertedPerSource = kCap;
  ASSERT_NO_FATAL_FAILURE(connect(o));
  std::vector<std::string> sources{Net::kGuest4, Net::kGuest6};
  for (int i = 0; i < kAddresses; ++i) {
    const std::string v4 = "10.99.0." + std::to_string(10 + i), v6 = "fd99::" + std::to_string(10 + i);
    ASSERT_TRUE(net.guest.Run({"ip", "addr", "add", v4 + "/24", "dev", "gg"}));
    ASSERT_TRUE(net.guest.Run({"ip", "addr", "add", v6 + "/64", "dev", "gg", "nodad"}));
    sources.push_back(v4);
    sources.push_back(v6);
  }
  const pid_t core = applier->CorePid();
  const int direct = net.DirectPackets();
  int sent = 0;
  {
    InNamespace in(net.guest);
    ASSERT_TRUE(in.Joined());
    // One-shot datagrams, each from a port of its own: a flow each that the
    // core keeps until it has been idle a while.
    for (const std::string& source : sources) {
      const bool six = source.find(':') != std::string::npos;
      const auto from = NumericAddress(source, 0);
      const auto to = NumericAddress(six ? Net::kServer6 : Net::kServer4, kHoldPort);
      for (int i = 0; i < kPerAddress; ++i) {
        const int fd = ::socket(from->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&*from), AddressLength(*from)) == 0 &&
            ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to)) == 1) {
          ++sent;
        }
        ::close(fd);
      }
    }
  }
  ASSERT_EQ(sent, int(sources.size()) * kPerAddress);
  // Ten times the cap, from 34 addresses: the core takes the cap's worth.
  int most = 0;
  for (int i = 0; i < 30; ++i) {
    most = std::max(most, testing::OpenDescriptors(core));
    std::this_thread::sleep_for(100ms);  // samples over three seconds
  }
  EXPECT_LT(most, kLimit / 2) << "the core held " << most;
  InNamespace in(net.client);
  ASSERT_TRUE(in.Joined());
  int through = 0;
  for (int i = 0; i < 10; ++i) through += freshFlowThroughTheNode(kOtherUser) ? 1 : 0;
  EXPECT_EQ(through, 10) << "another user's flows";
  EXPECT_FALSE(endedWithin(2s)) << applier->CoreOutput();
  EXPECT_EQ(net.DirectPackets(), direct);
}

// The helper's own flows are not capped (the DNS splitter asks through the
// core as the helper's user): one-shot datagrams of root fill the core, and
// it then sits idle at its limit, the liveness check unanswered.
TEST_F(ConnectionFloodE2E, ACoreIdleAtItsDescriptorLimitIsNotTakenForHungAndNothingGoesPastIt) {
  constexpr int kLimit = 1024;
  ConnectionOptions o = options();
  o.coreOpenFiles = kLimit;
  ASSERT_NO_FATAL_FAILURE(connect(o));
  // A target that takes the datagrams and never answers: no error ends a
  // flow in the core early.
  const int sink = holdListener(SOCK_DGRAM);
  ASSERT_GE(sink, 0);
  const auto to = NumericAddress(Net::kServer4, kHoldPort);
  const pid_t core = applier->CorePid();
  InNamespace in(net.client);
  ASSERT_TRUE(in.Joined());
  // In rounds until it is full: the core lets a few flows go as it fills.
  bool full = false;
  for (int round = 0; round < 40 && !full; ++round) {
    for (int i = 0; i < kLimit / 8; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to)), 1);
      ::close(fd);
    }
    full = fullWithin(core, 1s);
  }
  ASSERT_TRUE(full) << "the core holds " << testing::OpenDescriptors(core) << " of " << kLimit;
  EXPECT_TRUE(fullAndClosed());
  EXPECT_FALSE(ended);
  ::close(sink);
}

TEST_F(ConnectionFloodE2E, ACoreOutOfDescriptorsIsNotTakenForHungAndServesAgainOnceItsFlowsEnd) {
  // The helper's own user is not capped: its flows alone can fill the core.
  constexpr int kLimit = 1024;
  ConnectionOptions o = options();
  o.coreOpenFiles = kLimit;
  ASSERT_NO_FATAL_FAILURE(connect(o));
  const int hold = holdListener(SOCK_STREAM);
  ASSERT_GE(hold, 0);
  const pid_t core = applier->CorePid();
  InNamespace in(net.client);
  ASSERT_TRUE(in.Joined());
  Flood flood;
  ASSERT_TRUE(flood.Start(0, {{Net::kServer4, kHoldPort}}, kLimit, 1));
  ASSERT_TRUE(fullWithin(core, 20s)) << "the core holds " << testing::OpenDescriptors(core) << " of " << kLimit;
  EXPECT_TRUE(fullAndClosed());
  EXPECT_GE(flood.Completed(20s), 0);
  flood.Release();
  bool through = false;
  for (const auto end = Clock::now() + 15s; !through && Clock::now() < end;) through = freshFlowThroughTheNode(kOtherUser);
  EXPECT_TRUE(through) << "the core serves again once its flows end";
  EXPECT_FALSE(ended);
  ::close(hold);
}

}  // namespace
}  // namespace kestrune
