// Floods of held connections through a connection applied in the namespaces
// of testing/flow_network.h, for the end-to-end tests of what one source may
// take of the core: the processes that hold them, a target on the server that
// never answers, and a fresh flow that must still get through.
#pragma once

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
#include <sstream>
#include <string>
#include <vector>

#include "helper/applied_connection_fixture.h"
#include "testing/flow_clients.h"
#include "testing/flow_network.h"

namespace kestrune {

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
    const auto end = std::chrono::steady_clock::now() + bound;
    std::string text;
    while (std::count(text.begin(), text.end(), '\n') < std::ptrdiff_t(pids_.size())) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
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
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!pending.empty() && std::chrono::steady_clock::now() < end) {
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

// A connection of the flow network, as GlobalConnectionTest has it, with
// what the floods need of the server and what a flow must find.
class FloodConnectionTest : public GlobalConnectionTest {
 protected:
  using GlobalConnectionTest::GlobalConnectionTest;
  using Net = testing::FlowNetwork;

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
    testing::InNamespace in(net.server);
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

};

}  // namespace kestrune
