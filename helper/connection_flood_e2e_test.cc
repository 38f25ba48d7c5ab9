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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/applied_connection_fixture.h"
#include "helper/flood_fixture.h"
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

class ConnectionFloodE2E : public FloodConnectionTest {
 protected:
  ConnectionFloodE2E() : FloodConnectionTest("flood") {}

  // Over several of the liveness check's windows, and past the one a full
  // core has, the core filled, silent and idle: the connection stands,
  // another user's new flow fails, and nothing leaves past the node. In the
  // client.
  ::testing::AssertionResult fullAndClosed() {
    const int direct = net.DirectPackets();
    if (endedWithin(HangRuleOptions{}.fullWindow + 3s)) {
      return ::testing::AssertionFailure() << "a full core was taken for hung\n" << applier->CoreOutput();
    }
    if (testing::RunAsUser(kOtherUser, [] { return testing::TcpPeer(Net::kServer4, Net::kTcpPort); }) == Net::kClient4 ||
        net.DirectPackets() != direct) {
      return ::testing::AssertionFailure() << "a flow went past the full core";
    }
    return ::testing::AssertionSuccess();
  }

  // The core, whose limit is limit, filled with the test's own one-shot
  // datagrams to a sink on the server's kHoldPort that never answers (no
  // error ends a flow in the core early): it keeps each its idle minute. In
  // the client.
  ::testing::AssertionResult filledWithDatagrams(int limit);
};

// Whether the process is out of descriptors within the bound.
bool fullWithin(pid_t pid, std::chrono::milliseconds bound) {
  for (const auto end = Clock::now() + bound; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    if (OutOfDescriptors(pid)) return true;
  }
  return false;
}

::testing::AssertionResult ConnectionFloodE2E::filledWithDatagrams(int limit) {
  const auto to = NumericAddress(Net::kServer4, kHoldPort);
  const pid_t core = applier->CorePid();
  // In rounds until it is full: the core lets a few flows go as it fills.
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < limit / 8; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const bool sent = ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to)) == 1;
      ::close(fd);
      if (!sent) return ::testing::AssertionFailure() << "a datagram was refused";
    }
    if (fullWithin(core, 1s)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the core holds " << testing::OpenDescriptors(core) << " of " << limit;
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
  InNamespace in(net.client);
  ASSERT_TRUE(in.Joined());
  ASSERT_TRUE(filledWithDatagrams(kLimit));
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

// The core's process frozen by the cgroup freezer, as a core stuck in its
// runtime would be: neither stopped nor running, nothing done. Thawed and
// put back where it was when this ends.
class Frozen {
 public:
  explicit Frozen(pid_t pid) : pid_(pid) {
    std::ifstream cgroups("/proc/" + std::to_string(pid) + "/cgroup");
    const bool v1 = std::filesystem::exists("/sys/fs/cgroup/freezer/cgroup.procs");
    for (std::string line; std::getline(cgroups, line);) {
      if (v1 ? line.find(":freezer:") != std::string::npos : line.starts_with("0::")) home_ = line.substr(line.rfind(':') + 1);
    }
    root_ = v1 ? "/sys/fs/cgroup/freezer" : "/sys/fs/cgroup";
    group_ = root_ + "/kestrune-frozen-" + std::to_string(::getpid());
    freeze_ = v1 ? std::pair{"freezer.state", "FROZEN"} : std::pair{"cgroup.freeze", "1"};
    thaw_ = v1 ? "THAWED" : "0";
    std::error_code ec;
    ok_ = !home_.empty() && std::filesystem::create_directory(group_, ec) && write("cgroup.procs", std::to_string(pid)) &&
          write(freeze_.first, freeze_.second);
  }
  ~Frozen() {
    (void)write(freeze_.first, thaw_);
    std::ofstream(root_ + home_ + "/cgroup.procs") << pid_ << "\n";
    ::rmdir(group_.c_str());
  }
  bool Ok() const { return ok_; }
  // Whether every task of the group is frozen within the bound.
  bool Settled(std::chrono::milliseconds bound) {
    for (const auto end = Clock::now() + bound; ok_ && Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      std::ifstream in(group_ + (thaw_ == "0" ? "/cgroup.events" : "/freezer.state"));
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find(thaw_ == "0" ? "frozen 1" : "FROZEN") != std::string::npos) return true;
    }
    return false;
  }

 private:
  bool write(const std::string& file, const std::string& value) {
    std::ofstream out(group_ + "/" + file);
    out << value << "\n";
    out.flush();
    return bool(out);
  }
  pid_t pid_;
  std::string home_, root_, group_, thaw_;
  std::pair<std::string, std::string> freeze_;
  bool ok_ = false;
};

TEST_F(ConnectionFloodE2E, ACoreStuckAtItsDescriptorLimitIsTakenForHungWithinItsWindow) {
  constexpr int kLimit = 1024;
  ConnectionOptions o = options();
  o.coreOpenFiles = kLimit;
  ASSERT_NO_FATAL_FAILURE(connect(o));
  const int sink = holdListener(SOCK_DGRAM);
  ASSERT_GE(sink, 0);
  const pid_t core = applier->CorePid();
  InNamespace in(net.client);
  ASSERT_TRUE(in.Joined());
  ASSERT_TRUE(filledWithDatagrams(kLimit));
  // Full and idle it stands (as above); full and stuck it must not.
  EXPECT_TRUE(fullAndClosed());
  const int direct = net.DirectPackets();
  // A full core closes what it cannot carry on and takes the next: frozen
  // in a moment with room to spare, it would be judged as any other.
  std::unique_ptr<Frozen> frozen;
  Clock::time_point frozenAt;
  for (int attempt = 0; attempt < 50 && !frozen; ++attempt) {
    frozen = std::make_unique<Frozen>(core);
    frozenAt = Clock::now();
    ASSERT_TRUE(frozen->Ok() && frozen->Settled(5s)) << "the cgroup freezer";
    if (!OutOfDescriptors(core)) {
      frozen.reset();
      std::this_thread::sleep_for(100ms);  // on its way to full again
    }
  }
  ASSERT_TRUE(frozen) << "never frozen while full";
  {
    const bool noticed = endedWithin(30s);
    const auto took = Clock::now() - frozenAt;
    ASSERT_TRUE(noticed) << applier->CoreOutput();
    std::printf("a stuck full core was taken for hung after %lld ms\n",
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    // The window, less the exchange under way when it froze.
    EXPECT_GE(took, HangRuleOptions{}.fullWindow - 1s);
    EXPECT_LT(took, HangRuleOptions{}.fullWindow + 10s) << "bounded, with room for a loaded machine";
    EXPECT_TRUE(OutOfDescriptors(core)) << "it was still full";
    EXPECT_EQ(net.DirectPackets(), direct) << "nothing went past it while it was stuck";
    frozen.reset();
  }
  ::close(sink);
}

}  // namespace
}  // namespace kestrune
