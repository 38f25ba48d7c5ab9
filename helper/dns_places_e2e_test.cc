// The resolvers the DNS splitter asks through the core, in the namespaces of
// testing/flow_network.h: `nobody`, another user and a guest each ask many
// resolvers of their own that never answer, and root's queries to two other
// resolvers are still asked of those very resolvers; the ones past a source's
// share fail at once, never answered by another resolver. An answer that
// knows the query's port and id but not its letter case is not taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "helper/flows_e2e_fixture.h"
#include "helper/socket_address.h"
#include "testing/flow_clients.h"

namespace kestrune {
namespace {

using namespace flows;  // NOLINT

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;
// Past a source's share of the places (a quarter of 16).
constexpr int kOwnResolvers = 20;
constexpr int kShare = 4;

// Queries for a name each to count public addresses where no resolver is
// (prefix + 1 ...), from one socket; how many came back SERVFAIL from the
// address asked, and how many came back otherwise, as "servfail other".
std::string askUnanswered(const std::string& prefix, int count) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  for (int i = 0; i < count; ++i) {
    const std::string q = testing::DnsQueryFor("own" + std::to_string(i) + ".example.com", uint16_t(0x5100 + i));
    const sockaddr_storage to = *NumericAddress(prefix + std::to_string(i + 1), 53);
    (void)::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), AddressLength(to));
  }
  int failed = 0, other = 0;
  // The refusals come at once; those asked wait 5 s in the splitter for
  // nothing: 3 s past the last refusal show that nothing else comes.
  while (await(fd, POLLIN, failed < count - kShare ? 10000 : 3000)) {
    char buf[1500];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 12) continue;
    const int i = ((uint8_t(buf[0]) << 8) | uint8_t(buf[1])) - 0x5100;
    const bool fromAsked = i >= 0 && i < count && testing::AddressText(from) == prefix + std::to_string(i + 1) &&
                           AddressPort(from) == 53;
    (fromAsked && (uint8_t(buf[3]) & 0x0f) == 2 && (uint8_t(buf[2]) & 0x80) ? failed : other) += 1;
  }
  ::close(fd);
  return std::to_string(failed) + " " + std::to_string(other);
}

// A resolver of the server namespace at address, port 53, that answers A
// with tag: port 53 there is the DNS targets', so its nftables send this
// address's port 53 to a port of the resolver's own. From its second query
// on, each answer is preceded by one for the same id with the name in lower
// case and another address, as a forger who read the port and guessed the
// id would send it.
struct TaggedResolver {
  bool Start(Net& net, const std::string& address, const std::string& tag) {
    const bool six = address.find(':') != std::string::npos;
    const std::string family = six ? "ip6" : "ip";
    std::vector<std::string> add{"ip", six ? "-6" : "-4", "addr", "add", address + (six ? "/128" : "/32"), "dev", "vs"};
    if (six) add.push_back("nodad");
    if (!net.server.Run(add)) return false;
    const std::string table = "tagged" + std::string(six ? "6" : "4");
    const std::string to = six ? "[" + address + "]:5399" : address + ":5399";
    const std::string rule = family + " daddr " + address + " udp dport 53 dnat " + family + " to " + to;
    if (!net.server.Run({"nft", "add table inet " + table + "; add chain inet " + table +
                                    " out { type nat hook output priority -100; }; add chain inet " + table +
                                    " pre { type nat hook prerouting priority -100; }; add rule inet " + table + " out " +
                                    rule + "; add rule inet " + table + " pre " + rule})) {
      return false;
    }
    in_addr a{};
    ::inet_pton(AF_INET, tag.c_str(), &a);
    const std::string rdata(reinterpret_cast<const char*>(&a), 4);
    testing::InNamespace in(net.server);
    return in.Joined() && resolver.Start(address, 5399, [this, rdata](const std::string& query) {
      std::string genuine = testing::DnsReply(query);
      if (genuine.size() < 4) return std::vector<std::string>{};
      genuine.replace(genuine.size() - 4, 4, rdata);
      std::lock_guard lock(mu);
      asked.push_back(query);
      if (asked.size() == 1) return std::vector<std::string>{genuine};
      std::string forged = genuine;
      for (size_t i = 12; i < forged.size() && forged[i] != 0; ++i) {
        if (forged[i] >= 'A' && forged[i] <= 'Z') forged[i] = char(forged[i] + 32);
      }
      forged.replace(forged.size() - 4, 4, std::string{6, 6, 6, 6});
      return std::vector<std::string>{forged, genuine};
    });
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu);
    return asked;
  }

  ScriptedResolver resolver;
  std::mutex mu;
  std::vector<std::string> asked;
};

TEST_F(DnsSplitE2E, OthersHoldingResolverPlacesNeverHaveRootsQueriesAskedOfAnotherResolver) {
  const auto start = std::chrono::steady_clock::now();
  const struct {
    const char* address;
    const char* tag;
  } roots[] = {{"198.18.0.53", "203.0.113.4"}, {"2001:db8:1::53", "203.0.113.6"}};
  TaggedResolver resolvers[2];
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(resolvers[i].Start(net, roots[i].address, roots[i].tag)) << roots[i].address;
  ::testing::internal::CaptureStderr();
  ASSERT_NO_FATAL_FAILURE(connect());

  // Each source asks 20 resolvers of its own that never answer: 4 are asked,
  // the other 16 fail at once, from the address asked.
  const std::string nobody = testing::RunAsUser(kNobody, [] { return askUnanswered("192.0.2.", kOwnResolvers); });
  const std::string other = testing::RunAsUser(kOtherUser, [] { return askUnanswered("198.51.100.", kOwnResolvers); });
  std::string guest;
  std::thread([&] {
    InNamespace in(net.guest);
    guest = in.Joined() ? askUnanswered("203.0.113.", kOwnResolvers) : "not joined";
  }).join();
  const std::string expected = std::to_string(kOwnResolvers - kShare) + " 0";
  EXPECT_EQ(nobody, expected) << "nobody: refused, other answers";
  EXPECT_EQ(other, expected) << "another user: refused, other answers";
  EXPECT_EQ(guest, expected) << "the guest: refused, other answers";

  // Root's queries are asked of the resolvers root asked, whatever the
  // others hold, and answered with root's own spelling of the name.
  const std::string name = "Roots.Kestrune-Example.ORG";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(roots[i].address);
    for (int round = 0; round < 3; ++round) {
      const std::string query = testing::DnsQueryFor(name, uint16_t(0x7700 + round));
      const Datagram d = udpExchange(roots[i].address, 53, query, 5000);
      ASSERT_GE(d.body.size(), query.size() + 16) << "round " << round << ": no answer";
      EXPECT_EQ(d.from, std::string(roots[i].address) + " 53");
      EXPECT_EQ(d.body.substr(0, 2), query.substr(0, 2));
      EXPECT_EQ(uint8_t(d.body[3]) & 0x0f, 0) << "round " << round << ": refused";
      EXPECT_EQ(d.body.substr(12, query.size() - 12), query.substr(12)) << "round " << round << ": the question as root spelled it";
      in_addr a{};
      std::memcpy(&a, d.body.data() + d.body.size() - 4, 4);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &a, text, sizeof text);
      EXPECT_STREQ(text, roots[i].tag) << "round " << round << ": answered by another, or the forged answer taken";
    }
    // The resolver saw the name in letter case of the splitter's drawing.
    int respelled = 0;
    for (const std::string& q : resolvers[i].Asked()) {
      ASSERT_GE(q.size(), 12 + name.size() + 2);
      respelled += q.compare(13, 5, "Roots") != 0 || q.compare(19, 16, "Kestrune-Example") != 0;
    }
    EXPECT_EQ(resolvers[i].Asked().size(), 3u);
    EXPECT_GE(respelled, 2) << "of 3";
  }

  // The first refusal is logged, and no more lines follow within the minute.
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line = "answered SERVFAIL: no resolver place is free to it";
  size_t lines = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("a query of user 65534 to 192.0.2.5 answered SERVFAIL"), std::string::npos) << log;
  std::printf("root's queries answered by the resolvers asked; %s took %.1f s\n", test_info_->name(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace
}  // namespace kestrune
