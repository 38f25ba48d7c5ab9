// The DNS splitter shared among the users who ask it, as root, in the
// namespaces of testing/flow_network.h: what `nobody` holds or floods leaves
// root's queries answered.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "helper/flows_e2e_fixture.h"
#include "helper/socket_address.h"

namespace kestrune {
namespace {

using namespace flows;  // NOLINT

// Programs of `nobody` running in the background, in children of the calling
// thread (so in its network namespace); killed with the object.
class NobodyPrograms {
 public:
  // fn runs until killed and writes a byte to its ready descriptor once it
  // is at work.
  void Start(const std::function<void(int ready)>& fn) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      fn(ready[1]);
      ::_exit(0);
    }
    ::close(ready[1]);
    pids_.push_back(pid);
    readers_.push_back(ready[0]);
  }
  // Whether every program is at work.
  bool AwaitReady() const {
    for (int fd : readers_) {
      char b = 0;
      if (!await(fd, POLLIN, 20000) || ::read(fd, &b, 1) != 1) return false;
    }
    return true;
  }
  ~NobodyPrograms() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    for (int fd : readers_) ::close(fd);
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<int> readers_;
};

int connectTo(const std::string& host, int port) {
  const sockaddr_storage to = *NumericAddress(host, port);
  const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), AddressLength(to)) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Holds count idle connections to port 53 of the server, half IPv4, half
// IPv6, and opens another whenever one is closed.
void holdConnections(int ready, int count) {
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) fds.push_back({connectTo(i % 2 ? kServer6 : kServer4, 53), POLLOUT, 0});
  for (pollfd& p : fds) {
    if (!await(p.fd, POLLOUT, 5000)) ::_exit(3);
    p.events = POLLIN;
  }
  (void)!::write(ready, "r", 1);
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char b;
      if (::recv(fds[i].fd, &b, 1, MSG_DONTWAIT) > 0) continue;
      ::close(fds[i].fd);
      fds[i] = {connectTo(i % 2 ? kServer6 : kServer4, 53), POLLIN, 0};
    }
  }
}

// Queries for names under .lan that nobody answers (asked of an address of
// the LAN where no host is), about 2000 a second: far more than the splitter
// has slots for while a slow answer is on its way, far fewer than it can take
// on a loaded machine.
void floodUnanswered(int ready) {
  const sockaddr_storage to = *NumericAddress("192.168.77.9", 53);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (unsigned n = 0;; ++n) {
    const std::string q = testing::DnsQueryFor("x" + std::to_string(n) + ".lan", uint16_t(n));
    (void)::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), AddressLength(to));
    if (n == 600) (void)!::write(ready, "r", 1);
    if (n % 2 == 1) {
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

TEST_F(DnsSplitE2E, WhatNobodyHoldsOrFloodsLeavesRootsQueriesAnswered) {
  // A LAN resolver that answers after 400 ms, as a loaded router may: the
  // floods pass hundreds of queries while root's wait. Port 53 of the server
  // namespace is the DNS targets': its nftables send port 53 of this address
  // to the slow resolver's port.
  const std::string slow = "192.168.77.4";
  ASSERT_TRUE(net.server.Run({"ip", "addr", "add", slow + "/24", "dev", "vs"}));
  ASSERT_TRUE(net.server.Run({"nft", "add table ip slow; add chain ip slow pre { type nat hook prerouting priority -100; }; "
                                     "add rule ip slow pre ip daddr " + slow + " udp dport 53 dnat to " + slow + ":5398"}));
  ScriptedResolver resolver;
  {
    testing::InNamespace server(net.server);
    ASSERT_TRUE(server.Joined());
    ASSERT_TRUE(resolver.Start(slow, 5398, [](const std::string& query) {
      const timespec later{0, 400000000};
      ::nanosleep(&later, nullptr);
      return std::vector<std::string>{testing::DnsReply(query)};
    }));
  }
  ASSERT_NO_FATAL_FAILURE(connect());
  NobodyPrograms nobody;
  // More connections than the splitter has slots, and four floods.
  ASSERT_NO_FATAL_FAILURE(nobody.Start([](int ready) { holdConnections(ready, 96); }));
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(nobody.Start(floodUnanswered));
  ASSERT_TRUE(nobody.AwaitReady());
  const std::string server = std::string(kServer4) + " 53";
  int tcp = 0, udp = 0;
  for (int i = 0; i < 10; ++i) {
    tcp += askNameTcp(kServer4, "tcp" + std::to_string(i) + ".example.org") == server;
    udp += askName(slow, 53, "udp" + std::to_string(i) + ".lan") == slow + " 53";
  }
  EXPECT_EQ(tcp, 10) << "root's queries over TCP answered";
  EXPECT_EQ(udp, 10) << "root's queries over UDP answered";
}

}  // namespace
}  // namespace kestrune
