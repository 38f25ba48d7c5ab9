// The DNS rate of a user, in the namespaces of testing/flow_network.h: a
// user's containers (uids of its subordinate range) pass one user's rate
// together, and a stub resolver on the loopback, which asks for everyone,
// still answers root while `nobody` floods it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/dns_limits.h"
#include "helper/flows_e2e_fixture.h"
#include "helper/ruleset.h"
#include "helper/socket_address.h"
#include "testing/flow_clients.h"

namespace kestrune {
namespace {

using namespace flows;  // NOLINT

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;
constexpr uid_t kStubUser = 65531;  // the stub resolver's
constexpr uid_t kFirstSubordinate = 200000;  // nobody's range
constexpr const char* kStub = "127.0.0.53";

class DnsRatesE2E : public DnsSplitE2E {
 protected:
  void SetUp() override {
    DnsSplitE2E::SetUp();
    std::ofstream(subuid) << "nobody:" << kFirstSubordinate << ":65536\n";
    adjust = [this](ConnectionOptions& o) {
      o.subordinateIds = subuid;
      o.stubResolverUsers = {std::to_string(kStubUser)};
    };
  }
  void TearDown() override {
    DnsSplitE2E::TearDown();
    std::remove(subuid.c_str());
  }
  std::string subuid = "/tmp/kestrune-rates-subuid-" + std::to_string(::getpid());
};

// Queries for names under .lan of host, as fast as one process sends them.
void floodOf(const char* host, int ready) {
  const sockaddr_storage to = *NumericAddress(host, 53);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (unsigned n = 0;; ++n) {
    const std::string q = testing::DnsQueryFor("x" + std::to_string(n) + ".lan", uint16_t(n));
    (void)::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), AddressLength(to));
    if (n == 20000) (void)!::write(ready, "r", 1);
  }
}

// Packets of the named counter of the table rates-count; -1 unread.
long counted(const NetworkNamespace& ns, const char* counter) {
  std::string out;
  if (!ns.Run({"nft", "list", "counter", "inet", "rates-count", counter}, &out)) return -1;
  const size_t at = out.find("packets ");
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 8);
}

TEST_F(DnsRatesE2E, AUserFloodingFromSixteenUidsOfItsRangePassesOneUsersRate) {
  ASSERT_NO_FATAL_FAILURE(connect());
  // Around the limit: what is diverted to the splitter before it, and what
  // passed it.
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%x", kToDnsMark);
  const std::string count = std::string("table inet rates-count {\n  counter offered {}\n  counter passed {}\n") +
                            "  chain before {\n    type filter hook output priority mangle + 1;\n    meta mark " + mark +
                            " meta l4proto udp counter name offered\n  }\n" +
                            "  chain after {\n    type filter hook output priority mangle + 3;\n    meta mark " + mark +
                            " meta l4proto udp counter name passed\n  }\n}\n";
  const std::string file = "/tmp/kestrune-rates-count-" + std::to_string(::getpid()) + ".nft";
  std::ofstream(file) << count;
  std::string out;
  ASSERT_TRUE(client.Run({"nft", "-f", file}, &out)) << out;
  std::remove(file.c_str());

  std::deque<Programs> containers;
  for (uid_t uid = kFirstSubordinate; uid < kFirstSubordinate + 16; ++uid) {
    ASSERT_NO_FATAL_FAILURE(containers.emplace_back(uid).Start([](int ready) { floodOf("192.168.77.9", ready); }));
  }
  for (const Programs& p : containers) ASSERT_TRUE(p.AwaitReady());
  // A rate is measured over a while.
  const long offered = counted(client, "offered"), passed = counted(client, "passed");
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long offeredAfter = counted(client, "offered"), passedAfter = counted(client, "passed");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GE(offered, 0);
  ASSERT_GE(passed, 0);
  const double offeredRate = double(offeredAfter - offered) / seconds, passedRate = double(passedAfter - passed) / seconds;
  std::printf("16 uids of nobody's range: %.0f datagrams a second sent, %.0f passed\n", offeredRate, passedRate);
  // Sixteen users' rates would show.
  ASSERT_GT(offeredRate, 3 * kDnsDatagramsPerSecond) << "the flood is too slow to tell";
  EXPECT_LE(passedRate, 1.5 * kDnsDatagramsPerSecond);
  EXPECT_GE(passedRate, 0.5 * kDnsDatagramsPerSecond);
}

// A stub resolver as the machine runs one: what it is asked on the loopback
// it asks of the LAN's resolver under ids of its own, and hands the answers
// back to whoever asked. Its socket is bound before it runs as its user.
void serveStub(int listener, int ready) {
  const sockaddr_storage upstream = *NumericAddress(kLanResolver, 53);
  const int up = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (::connect(up, reinterpret_cast<const sockaddr*>(&upstream), AddressLength(upstream)) != 0) ::_exit(5);
  struct Asker {
    sockaddr_storage from{};
    socklen_t length = 0;
    char id[2] = {};
  };
  std::vector<Asker> askers(65536);
  uint16_t next = 0;
  (void)!::write(ready, "r", 1);
  pollfd fds[2] = {{listener, POLLIN, 0}, {up, POLLIN, 0}};
  char buf[1500];
  for (;;) {
    if (::poll(fds, 2, -1) <= 0) continue;
    Asker a;
    a.length = sizeof a.from;
    ssize_t n = ::recvfrom(listener, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a.from), &a.length);
    if (n >= 12) {
      a.id[0] = buf[0];
      a.id[1] = buf[1];
      askers[next] = a;
      buf[0] = char(next >> 8);
      buf[1] = char(next & 0xff);
      ++next;
      (void)::send(up, buf, size_t(n), MSG_DONTWAIT);
    }
    n = ::recv(up, buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 12) {
      const Asker& to = askers[size_t(uint8_t(buf[0])) << 8 | uint8_t(buf[1])];
      buf[0] = to.id[0];
      buf[1] = to.id[1];
      (void)::sendto(listener, buf, size_t(n), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.from), to.length);
    }
  }
}

// Of ten queries to the stub, half for public names, half for local ones,
// those answered within a generous 3 s.
int answeredByStub(const std::string& who) {
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string name = who + std::to_string(i) + (i % 2 ? ".lan" : ".example.org");
    const Datagram d = udpExchange(kStub, 53, testing::DnsQueryFor(name, uint16_t(0x4000 + i)), 3000);
    answered += d.body.size() >= 12 && (uint8_t(d.body[2]) & 0x80) != 0 && uint8_t(d.body[1]) == i;
  }
  return answered;
}

TEST_F(DnsRatesE2E, AStubOnTheLoopbackAnswersRootWhileNobodyFloodsIt) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const sockaddr_storage at = *NumericAddress(kStub, 53);
  const int listener = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&at), AddressLength(at)), 0);
  Programs stub(kStubUser);
  ASSERT_NO_FATAL_FAILURE(stub.Start([listener](int ready) { serveStub(listener, ready); }));
  ::close(listener);
  ASSERT_TRUE(stub.AwaitReady());
  EXPECT_EQ(answeredByStub("quiet"), 10) << "the stub answers";

  Programs flood(kNobody);
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(flood.Start([](int ready) { floodOf(kStub, ready); }));
  ASSERT_TRUE(flood.AwaitReady());
  const int root = answeredByStub("root");
  EXPECT_GE(root, 9);
  const std::string other = testing::RunAsUser(kOtherUser, [] { return std::to_string(answeredByStub("other")); });
  EXPECT_GE(std::atoi(other.c_str()), 9) << other;
  std::printf("under nobody's flood through the stub: root %d of 10 answered, another user %s\n", root, other.c_str());
}

}  // namespace
}  // namespace kestrune
