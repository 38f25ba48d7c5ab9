#include "helper/dns_upstream.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "helper/socket_address.h"
#include "testing/net_servers.h"

namespace kestrune {
namespace {

using Clock = DnsUpstreams::Clock;

// A resolver on the loopback that only counts: what it received, and from
// which source ports.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage at = LoopbackAddress(AF_INET, 0);
    const int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&at), AddressLength(at));
    address = LoopbackAddress(AF_INET, LocalPort(fd));
  }
  ~Listener() { ::close(fd); }
  // Reads what is queued, then waits for more while fewer than expected
  // came (a generous bound: nothing is lost on the loopback).
  void Drain(size_t expected = 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, received.size() < expected ? 5000 : 0) > 0) {
      char buf[1500];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      received.emplace_back(buf, size_t(n));
      ports.insert(AddressPort(from));
    }
  }
  int fd = -1;
  sockaddr_storage address{};
  std::vector<std::string> received;
  std::set<int> ports;
};

TEST(DnsUpstreams, ManyQueriesShareAFewSocketsEachWithAFreshIdOfItsOwn) {
  Listener resolver;
  const struct {
    size_t socketsEach;
    int queries;
  } cases[] = {{1, 3000}, {4, 3000}, {4, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.socketsEach) + " sockets, " + std::to_string(c.queries) + " queries");
    DnsUpstreams pool(0, {}, 16, c.socketsEach);
    resolver.received.clear();
    resolver.ports.clear();
    std::set<std::pair<int, uint16_t>> held;
    std::set<uint16_t> ids;
    std::vector<uint16_t> order;
    for (int i = 0; i < c.queries; ++i) {
      // Every program's query with the same id, as many stub resolvers send.
      const std::string query = testing::DnsQueryFor("n" + std::to_string(i) + ".example.com", 0x4242);
      std::string sent;
      const std::optional<DnsUpstreams::Asked> asked = pool.Ask(resolver.address, query, &sent);
      ASSERT_TRUE(asked) << i;
      EXPECT_EQ(sent.substr(2), query.substr(2)) << "all but the id as the program sent it";
      EXPECT_EQ((uint8_t(sent[0]) << 8) | uint8_t(sent[1]), asked->id);
      EXPECT_TRUE(held.insert({asked->fd, asked->id}).second) << "an id held by another query on its socket";
      ids.insert(asked->id);
      order.push_back(asked->id);
      if (i % 50 == 0) resolver.Drain();
    }
    resolver.Drain(size_t(c.queries));
    EXPECT_EQ(resolver.received.size(), size_t(c.queries));
    EXPECT_EQ(pool.Opened(), std::min(c.socketsEach, size_t(c.queries)));
    EXPECT_EQ(resolver.ports.size(), pool.Opened()) << "one flow a socket";
    EXPECT_EQ(pool.Sockets().size(), pool.Opened());
    // Drawn at random: 3000 of 65536 repeat some dozens of times across
    // four sockets at most, and hardly ever follow each other.
    EXPECT_GT(ids.size(), size_t(c.queries) * 9 / 10);
    int following = 0;
    for (size_t i = 1; i < order.size(); ++i) following += order[i] == uint16_t(order[i - 1] + 1);
    EXPECT_LE(following, c.queries / 20);
  }
}

TEST(DnsUpstreams, AReleasedIdMayComeAgainAndAHeldOneNever) {
  Listener resolver;
  DnsUpstreams pool(0, {}, 16, 1);
  const std::string query = testing::DnsQueryFor("a.example.com", 1);
  // Hold half of all ids on the one socket: none is handed out twice.
  std::set<uint16_t> held;
  for (int i = 0; i < 0x8000; ++i) {
    const auto asked = pool.Ask(resolver.address, query, nullptr);
    ASSERT_TRUE(asked) << i;
    ASSERT_TRUE(held.insert(asked->id).second) << i;
    if (i % 512 == 0) resolver.Drain();
  }
  EXPECT_FALSE(pool.Ask(resolver.address, query, nullptr)) << "past half the ids, a guess would find one too often";
  pool.Release({pool.Sockets().front(), *held.begin()});
  EXPECT_TRUE(pool.Ask(resolver.address, query, nullptr)) << "a released one makes room";
  resolver.Drain();
}

TEST(DnsUpstreams, ResolversPastThePoolWaitUntilOneIsLongIdle) {
  Listener a, b, kept;
  Listener c;
  const std::string query = testing::DnsQueryFor("a.example.com", 1);
  const Clock::time_point t0 = Clock::now();
  const struct {
    const char* what;
    bool releaseFirst;
    Clock::duration later;
    bool third;
  } cases[] = {
      {"all places asked just now", true, std::chrono::seconds(1), false},
      {"one idle but its query still waits", false, kUpstreamForget + std::chrono::seconds(1), false},
      {"one idle past the core's flows", true, kUpstreamForget + std::chrono::seconds(1), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    DnsUpstreams pool(0, std::span(&kept.address, 1), 2, 2);
    const auto first = pool.Ask(a.address, query, nullptr, t0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(pool.Ask(b.address, query, nullptr, t0 + tc.later / 2));
    if (tc.releaseFirst) pool.Release(*first);
    EXPECT_EQ(pool.Ask(c.address, query, nullptr, t0 + tc.later).has_value(), tc.third);
    EXPECT_TRUE(pool.Ask(kept.address, query, nullptr, t0 + tc.later)) << "the kept resolver always has its place";
    EXPECT_TRUE(pool.Ask(b.address, query, nullptr, t0 + tc.later)) << "one in the pool goes on";
    EXPECT_LE(pool.Sockets().size(), 2u * 3) << "two resolvers and the kept one, two sockets each";
  }
  for (Listener* l : {&a, &b, &c, &kept}) l->Drain();
}

}  // namespace
}  // namespace kestrune
