// The DNS splitter shared among the users who ask it, as root, in the
// namespaces of testing/flow_network.h: what `nobody` or a guest holds or
// floods leaves root's and another user's queries answered, and holds no
// more than a few of the core's descriptors.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "helper/dns_upstream.h"
#include "helper/flows_e2e_fixture.h"
#include "helper/socket_address.h"
#include "testing/flow_clients.h"

namespace kestrune {
namespace {

using namespace flows;  // NOLINT

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;

// A connect begun to host:port, from the address from when given.
int connectTo(const std::string& host, int port, const std::string& from = "") {
  const sockaddr_storage to = *NumericAddress(host, port);
  const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const std::optional<sockaddr_storage> at = from.empty() ? std::nullopt : NumericAddress(from, 0);
  if (at && ::bind(fd, reinterpret_cast<const sockaddr*>(&*at), AddressLength(*at)) != 0) ::_exit(4);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), AddressLength(to)) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Holds count idle connections to port 53 of the server, half IPv4, half
// IPv6 (with sources given: IPv4 from each source in turn), and opens
// another whenever one is closed.
void holdConnections(int ready, int count, const std::vector<std::string>& sources = {}) {
  const auto open = [&](size_t i) {
    return sources.empty() ? connectTo(i % 2 ? kServer6 : kServer4, 53) : connectTo(kServer4, 53, sources[i % sources.size()]);
  };
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) fds.push_back({open(size_t(i)), POLLOUT, 0});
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
      fds[i] = {open(i), POLLIN, 0};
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
  Programs nobody;
  // More connections than the splitter has slots, and four floods.
  ASSERT_NO_FATAL_FAILURE(nobody.Start([](int ready) { holdConnections(ready, 96); }));
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(nobody.Start(floodUnanswered));
  ASSERT_TRUE(nobody.AwaitReady());
  const std::string server = std::string(kServer4) + " 53";
  int tcp = 0, udp = 0;
  for (int i = 0; i < 10; ++i) {
    tcp += askNameTcp(kServer4, "tcp" + std::to_string(i) + ".example.org") == server;
    // Within a resolver library's first wait (5 s): a query pushed out by the
    // floods would never be answered, one slowed by a busy machine is.
    udp += askName(slow, 53, "udp" + std::to_string(i) + ".lan", 5000) == slow + " 53";
  }
  EXPECT_EQ(tcp, 10) << "root's queries over TCP answered";
  EXPECT_EQ(udp, 10) << "root's queries over UDP answered";
}

bool isReply(const char* buf, ssize_t n) { return n >= 12 && (uint8_t(buf[2]) & 0x80) != 0; }

// count queries, each for a name of its own under a public suffix, to port
// 53 of the public resolver (spread: of 500 public addresses in turn, where
// no resolver is) from one socket, about 1300 a second; the answers that came
// back.
int askPublicNames(int count, bool spread) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int answered = 0;
  const auto drain = [&] {
    char buf[1500];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) >= 0;) answered += isReply(buf, n);
  };
  for (int n = 0; n < count; ++n) {
    const std::string q = testing::DnsQueryFor("q" + std::to_string(n) + ".flood.example.com", uint16_t(n));
    const std::string host = spread ? (n % 2 ? "198.51.100." : "192.0.2.") + std::to_string(n / 2 % 250 + 1) : kServer4;
    const sockaddr_storage to = *NumericAddress(host, 53);
    (void)::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), AddressLength(to));
    if (n % 40 == 39) {
      drain();
      const timespec pace{0, 30000000};
      ::nanosleep(&pace, nullptr);
    }
  }
  // The last answers, within a generous bound.
  for (int quiet = 0; answered < count && quiet < 10;) {
    if (await(fd, POLLIN, 1000)) {
      drain();
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  ::close(fd);
  return answered;
}

// What a connection must still do after a flood: the core is not taken for
// ended or hung (a core out of descriptors stops answering its check once
// the flood is over: 2.5 s give the check time to miss), and a fresh TCP
// flow of root's reaches the target through the node, with nothing from the
// client reaching it straight.
::testing::AssertionResult connectionStands(const Net& net, const std::atomic<bool>& coreEnded) {
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
       !coreEnded && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (coreEnded) return ::testing::AssertionFailure() << "the core was reported ended or hung";
  const int before = net.DirectPackets();
  const std::string peer = testing::TcpPeer(kServer4, kTcpPort);
  if (peer != kServer4) return ::testing::AssertionFailure() << "the target saw \"" << peer << "\"";
  if (net.DirectPackets() != before) return ::testing::AssertionFailure() << "packets went straight";
  return ::testing::AssertionSuccess();
}

TEST_F(DnsSplitE2E, AFloodOfPublicNamesHoldsOnlyAFewOfTheCoresDescriptors) {
  // Each query on a flow of its own would hold two of the core's descriptors
  // for a minute: 8000 of them, eight times this limit.
  constexpr int kLimit = 2048;
  constexpr int kQueries = 8000;
  constexpr int kSplitterFlows = int((kUpstreamResolvers + 1) * kSocketsPerResolver);
  ASSERT_NO_FATAL_FAILURE(connect(nullptr, kLimit));
  const pid_t core = applier->CorePid();
  const struct {
    const char* who;
    NetworkNamespace* from;
    uid_t uid;
    bool spread;
  } cases[] = {{"nobody", &net.client, kNobody, false},
               {"a guest", &net.guest, 0, false},
               // Past nobody's share of the resolver places, the queries to
               // the others are answered SERVFAIL at once.
               {"nobody, to many resolvers", &net.client, kNobody, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const int before = testing::OpenDescriptors(core);
    std::future<std::string> flood = std::async(std::launch::async, [&] {
      InNamespace in(*c.from);
      if (!in.Joined()) return std::string("not joined");
      return testing::RunAsUser(c.uid, [&] { return std::to_string(askPublicNames(kQueries, c.spread)); });
    });
    int most = before;
    while (flood.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      most = std::max(most, testing::OpenDescriptors(core));
    }
    const std::string answered = flood.get();
    ASSERT_EQ(answered.find_first_not_of("0123456789"), std::string::npos) << answered;
    EXPECT_GE(std::stoi(answered), kQueries / 2) << "the public names are answered through the node";
    // Two or three descriptors a flow, for the flows of the resolvers the
    // splitter keeps and the configured one's.
    EXPECT_LE(most - before, 3 * kSplitterFlows) << "the core held " << most << " descriptors, " << before << " before";
    EXPECT_TRUE(connectionStands(net, coreEnded));
    std::printf("%s: %s of %d answered; the core held %d descriptors at most, %d before\n", c.who, answered.c_str(),
                kQueries, most, before);
  }
}

// Queries for names under .lan of an address of the LAN where no host is, as
// fast as one process sends them, from each socket bound to one of sources
// in turn (none: one socket, unbound).
void floodUnpaced(int ready, const std::vector<std::string>& sources) {
  const sockaddr_storage to = *NumericAddress("192.168.77.9", 53);
  std::vector<int> fds;
  for (const std::string& from : sources) {
    const sockaddr_storage at = *NumericAddress(from, 0);
    fds.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (::bind(fds.back(), reinterpret_cast<const sockaddr*>(&at), AddressLength(at)) != 0) ::_exit(4);
  }
  if (fds.empty()) fds.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  for (unsigned n = 0;; ++n) {
    const std::string q = testing::DnsQueryFor("x" + std::to_string(n) + ".lan", uint16_t(n));
    (void)::sendto(fds[n % fds.size()], q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), AddressLength(to));
    if (n == 20000) (void)!::write(ready, "r", 1);
  }
}

// Queries for names under .lan of the public resolver's IPv6 address, as
// fast as one process sends them, each from a new address of the guest's
// /64 (bound freely: the guest need not hold them), 512 sockets in turn.
void floodFromItsSubnet(int ready) {
  ::srandom(unsigned(::getpid()));
  const sockaddr_storage to = *NumericAddress(kServer6, 53);
  std::vector<int> fds;
  const auto fresh = [] {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    sockaddr_storage at = *NumericAddress(testing::FlowNetwork::kGuest6, 0);
    auto& six = reinterpret_cast<sockaddr_in6&>(at);
    for (int i = 8; i < 16; ++i) six.sin6_addr.s6_addr[i] = uint8_t(::random());
    if (::setsockopt(fd, SOL_IPV6, IPV6_FREEBIND, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&at), AddressLength(at)) != 0) {
      ::_exit(4);
    }
    return fd;
  };
  for (int i = 0; i < 512; ++i) fds.push_back(fresh());
  for (unsigned n = 0;; ++n) {
    int& fd = fds[n % fds.size()];
    ::close(fd);
    fd = fresh();
    const std::string q = testing::DnsQueryFor("y" + std::to_string(n) + ".lan", uint16_t(n));
    (void)::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), AddressLength(to));
    if (n == 20000) (void)!::write(ready, "r", 1);
  }
}

// Of ten queries, half for public names of the public resolver, half for
// local names of the LAN resolver, those answered within a generous 3 s.
int tenAnswered(const std::string& who) {
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    const bool local = i % 2 == 1;
    const std::string name = who + std::to_string(i) + (local ? ".lan" : ".example.org");
    const Datagram d = udpExchange(local ? kLanResolver : kServer4, 53, testing::DnsQueryFor(name, uint16_t(0x4000 + i)), 3000);
    answered += isReply(d.body.data(), ssize_t(d.body.size())) && uint8_t(d.body[1]) == i;
  }
  return answered;
}

// A guest is root in its own network: it sends from any address of its
// subnet it likes. count of them besides its own go to its link.
void addGuestAddresses(const Net& net, int count, std::vector<std::string>* out) {
  for (int i = 0; i < count; ++i) {
    out->push_back("10.99.0." + std::to_string(100 + i));
    ASSERT_TRUE(net.guest.Run({"ip", "addr", "add", out->back() + "/24", "dev", "gg"}));
  }
}

TEST_F(DnsSplitE2E, AnUnpacedFloodOfOneUserOrGuestLeavesRootAndAnotherUserTheirAnswers) {
  ASSERT_NO_FATAL_FAILURE(connect());
  std::vector<std::string> guestAddresses;
  ASSERT_NO_FATAL_FAILURE(addGuestAddresses(net, 16, &guestAddresses));
  const struct {
    const char* who;
    NetworkNamespace* from;
    uid_t uid;
    int processes;
    std::function<void(int ready)> flood;
  } cases[] = {{"nobody", &net.client, kNobody, 2, [](int ready) { floodUnpaced(ready, {}); }},
               {"a guest from many addresses", &net.guest, 0, 4, [&](int ready) { floodUnpaced(ready, guestAddresses); }},
               {"a guest from a new address of its /64 each query", &net.guest, 0, 4, floodFromItsSubnet}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    Programs flood(c.uid);
    ASSERT_NO_FATAL_FAILURE(flood.StartIn(*c.from, c.processes, c.flood));
    ASSERT_TRUE(flood.AwaitReady());
    const int root = tenAnswered("root");
    EXPECT_GE(root, 9);
    const std::string other = testing::RunAsUser(kOtherUser, [] { return std::to_string(tenAnswered("other")); });
    EXPECT_GE(std::atoi(other.c_str()), 9) << other;
    std::printf("under %s's flood: root %d of 10 answered, another user %s\n", c.who, root, other.c_str());
  }
}

TEST_F(DnsSplitE2E, AGuestHoldingConnectionsFromManyAddressesLeavesRootItsOwn) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // More connections than the splitter has slots, each from an address of
  // its own.
  std::vector<std::string> addresses;
  ASSERT_NO_FATAL_FAILURE(addGuestAddresses(net, 96, &addresses));
  Programs guest(0);
  ASSERT_NO_FATAL_FAILURE(guest.StartIn(net.guest, 1, [&](int ready) { holdConnections(ready, 96, addresses); }));
  ASSERT_TRUE(guest.AwaitReady());
  int answered = 0;
  for (int round = 0; round < 5; ++round) {
    // Two connections open before either asks, as a resolver library keeps
    // them.
    const int first = tcpConnected(kServer4, 53);
    const int second = tcpConnected(kServer4, 53);
    answered += answeredOver(first, "a" + std::to_string(round) + ".example.org");
    answered += answeredOver(second, "b" + std::to_string(round) + ".example.org");
  }
  EXPECT_GE(answered, 9) << "of 10";
}

}  // namespace
}  // namespace kestrune
