/*
 * Checks slot sharing through a table of held slots, guest identity by link, route lookups in a
 * private network namespace with two veth pairs, and uid lookups on real loopback sockets created
 * under another filesystem uid. The socket tests expect to run as root.
 */
#include "helper/dns_sources.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "helper/socket_address.h"
#include "testing/netns.h"

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

// The interface stays 0, as SourceOf leaves it for local users.
DnsSource user(uint32_t uid) { return {.local = true, .uid = uid, .address = {}}; }

TEST(DnsSlots, NoSourceTakesTheSlotsOfOneThatHoldsFewer) {
  const DnsSource root = user(0), nobody = user(65534);
  // No interface is given, so these guests are keyed by address and differ from each other.
  const DnsSource guest = ForwardedSource(*NumericAddress("10.99.0.2", 4000));
  const DnsSource guest2 = ForwardedSource(*NumericAddress("10.99.0.3", 4000));
  // One guest's queries, each from a new address of its /64.
  std::vector<DnsSource> linked;
  // All four share interface 7, so they are one source despite different addresses.
  for (const char* a : {"fd99::2", "fd99::3", "fd99::4", "fd99::5"}) linked.push_back(ForwardedSource(*NumericAddress(a, 4000), 7));
  const auto t = [](int s) { return Clock::time_point(std::chrono::seconds(s)); };
  const struct {
    const char* what;
    std::vector<SlotHolder> held;
    DnsSource source;
    std::optional<size_t> freed;  // capacity 4, 3 a source
  } cases[] = {
      {"a free slot", {{nobody, t(1)}, {nobody, t(2)}}, root, std::nullopt},
      {"full: the largest holder's oldest", {{root, t(1)}, {nobody, t(3)}, {nobody, t(2)}, {guest, t(0)}}, guest2, 2},
      {"full: its oldest idle before its older busy one",
       {{nobody, t(1), false}, {nobody, t(3)}, {root, t(0)}, {nobody, t(2)}}, root, 3},
      {"full, all busy: the oldest", {{nobody, t(4), false}, {nobody, t(3), false}, {root, t(0)}, {guest, t(5)}}, root, 1},
      {"full, the newcomer holds as many: its own",
       {{root, t(1)}, {root, t(2)}, {nobody, t(0)}, {nobody, t(3)}}, root, 0},
      {"at its own share: its own, though slots are free", {{nobody, t(5)}, {nobody, t(4)}, {nobody, t(6)}}, nobody, 1},
      {"at its own share in a full pool", {{nobody, t(5)}, {nobody, t(4)}, {nobody, t(6)}, {root, t(0)}}, nobody, 1},
      {"guests count by address", {{guest, t(1)}, {guest, t(2)}, {guest2, t(3)}, {root, t(0)}}, guest2, 0},
      {"a new address takes the guest's own slot, never root's",
       {{root, t(0)}, {root, t(1)}, {linked[0], t(2)}, {linked[1], t(3)}}, linked[2], 2},
      {"a guest at its share, whatever the address", {{linked[0], t(4)}, {linked[1], t(2)}, {linked[2], t(3)}}, linked[3], 1},
      {"root in a full pool takes the guest's", {{linked[0], t(4)}, {linked[1], t(2)}, {linked[2], t(3)}, {root, t(0)}}, root, 1},
  };
  // In "full: the largest holder's oldest", nobody holds 2 slots against guest2's 0, so nobody's
  // oldest idle slot, index 2 at t(2), goes.
  for (const auto& c : cases) EXPECT_EQ(SlotToFree(c.held, c.source, 4, 3), c.freed) << c.what;
}

TEST(DnsSources, AGuestIsItsInterfaceWhateverAddressItSendsFrom) {
  const unsigned link = 7;
  const DnsSource one = ForwardedSource(*NumericAddress("fd99::2", 4000), link);
  // With a link given, neither address nor port matters.
  EXPECT_EQ(one, ForwardedSource(*NumericAddress("fd99::5", 53), link)) << "another address of its /64";
  EXPECT_EQ(one, ForwardedSource(*NumericAddress("10.99.0.9", 53), link)) << "an IPv4 address";
  EXPECT_NE(one, ForwardedSource(*NumericAddress("fd99::2", 4000), link + 1)) << "another link, another guest";
  EXPECT_NE(one, ForwardedSource(*NumericAddress("fd99::2", 4000))) << "where the link is unknown, by address";
}

TEST(DnsSources, TheInterfaceAHostIsReachedByIsTheOneItsRoutesLeadTo) {
  testing::NetworkNamespace ns("routes");
  ASSERT_TRUE(ns.Create()) << ns.Error();
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"ip", "link", "add", "d0", "type", "veth", "peer", "name", "p0"},
        {"ip", "link", "add", "d1", "type", "veth", "peer", "name", "p1"}, {"ip", "addr", "add", "10.55.0.1/24", "dev", "d0"},
        {"ip", "addr", "add", "fd55::1/64", "dev", "d0", "nodad"}, {"ip", "addr", "add", "10.56.0.1/24", "dev", "d1"},
        {"ip", "link", "set", "p0", "up"}, {"ip", "link", "set", "p1", "up"}, {"ip", "link", "set", "d0", "up"},
        {"ip", "link", "set", "d1", "up"}}) {
    ASSERT_TRUE(ns.Run(step)) << step[2] << " " << step[3];
  }
  testing::InNamespace in(ns);
  ASSERT_TRUE(in.Joined());
  const SocketOwners owners;
  // Loopback addresses route through lo's index.
  const unsigned d0 = ::if_nametoindex("d0"), d1 = ::if_nametoindex("d1"), lo = ::if_nametoindex("lo");
  ASSERT_NE(d0, 0u);
  const struct {
    const char* host;
    unsigned interface;
  } cases[] = {{"10.55.0.7", d0}, {"10.55.0.200", d0}, {"fd55::7", d0}, {"fd55::1:2:3", d0}, {"10.56.0.9", d1},
               {"127.0.0.1", lo}, {"::1", lo}, {"198.51.100.1", 0}, {"2001:db8::1", 0}};
  for (const auto& c : cases) EXPECT_EQ(owners.InterfaceTowards(*NumericAddress(c.host, 4000)), c.interface) << c.host;
}

// A socket made while this thread acts as uid (the owner a socket takes).
int socketAs(uid_t uid, int family, int type) {
  ::setfsuid(uid);
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  ::setfsuid(0);
  return fd;
}

sockaddr_storage localOf(int fd) {
  // Zeroed, so a failed getsockname leaves family 0.
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

TEST(DnsSources, FindsTheUserOfALocalSocket) {
  // Root is needed for setfsuid to give the sockets another owner.
  ASSERT_EQ(::geteuid(), 0u) << "sockets of another user";
  const SocketOwners owners;
  const sockaddr_storage resolver = *NumericAddress("192.0.2.53", 53);
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const sockaddr_storage any = *NumericAddress(host, 0);
    // The resolver is in the socket's own family, as Uid refuses mixed families.
    const sockaddr_storage resolverHere = *NumericAddress(any.ss_family == AF_INET6 ? "2001:db8::53" : "192.0.2.53", 53);
    // UDP: bound, unconnected, as resolvers' clients send.
    const int udp = socketAs(65534, any.ss_family, SOCK_DGRAM);
    // Port 0 lets the kernel pick one, which localOf then reads back.
    ASSERT_EQ(::bind(udp, reinterpret_cast<const sockaddr*>(&any), AddressLength(any)), 0);
    EXPECT_EQ(owners.Uid(IPPROTO_UDP, localOf(udp), resolverHere), 65534u);
    const DnsSource s = SourceOf(owners, IPPROTO_UDP, localOf(udp), resolverHere, true);
    EXPECT_EQ(s, user(65534));
    // Forwarded, the same addresses are a host's.
    EXPECT_EQ(SourceOf(owners, IPPROTO_UDP, localOf(udp), resolverHere, false), ForwardedSource(localOf(udp)));
    ::close(udp);
    EXPECT_FALSE(owners.Uid(IPPROTO_UDP, localOf(udp), resolverHere)) << "closed";

    // TCP: the connection, never a listener that shares its port.
    const int listener = ::socket(any.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&any), AddressLength(any)), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const int tcp = socketAs(65534, any.ss_family, SOCK_STREAM);
    const sockaddr_storage to = localOf(listener);
    // Connecting to a loopback listener completes through its backlog without accept.
    ASSERT_EQ(::connect(tcp, reinterpret_cast<const sockaddr*>(&to), AddressLength(to)), 0);
    EXPECT_EQ(owners.Uid(IPPROTO_TCP, localOf(tcp), to), 65534u);
    // Only the listener matches its address, and a listener is refused.
    EXPECT_FALSE(owners.Uid(IPPROTO_TCP, to, resolverHere)) << "a listener";
    // The lookup fails, so the source falls back to the address.
    EXPECT_EQ(SourceOf(owners, IPPROTO_TCP, to, resolverHere, true), ForwardedSource(to));
    ::close(tcp);
    ::close(listener);
  }
  (void)resolver;
}

TEST(DnsSources, ASubordinateUidIsItsOwnersSource) {
  // The range covers uids 200000 to 265535, all counted as 65534.
  const SocketOwners owners({{.owner = 65534, .first = 200000, .count = 65536}});
  const sockaddr_storage any = *NumericAddress("127.0.0.1", 0);
  const sockaddr_storage resolver = *NumericAddress("192.0.2.53", 53);
  // 200007 and 265535 (the last) map to the owner; 265536 is one past the range and 65533 is
  // outside it, so both stay themselves.
  for (const auto& [uid, source] : {std::pair<uid_t, uint32_t>{200007, 65534}, {265535, 65534}, {265536, 265536}, {65533, 65533}}) {
    const int udp = socketAs(uid, AF_INET, SOCK_DGRAM);
    ASSERT_EQ(::bind(udp, reinterpret_cast<const sockaddr*>(&any), AddressLength(any)), 0);
    EXPECT_EQ(SourceOf(owners, IPPROTO_UDP, localOf(udp), resolver, true), user(source)) << uid;
    ::close(udp);
  }
}

}  // namespace
}  // namespace kestrune
