#include "helper/dns_limits.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "helper/ruleset.h"
#include "helper/socket_address.h"
#include "testing/flow_clients.h"
#include "testing/netns.h"

namespace kestrune {
namespace {

// The limits in a namespace of their own: DNS to 192.0.2.53 is marked as the
// route chain marks what it diverts to the splitter; DNS to 127.0.0.53 is
// asked of a stub on the loopback. A datagram the limits drop fails its
// send.
class LimitedNamespace {
 public:
  explicit LimitedNamespace(const DnsLimits& limits) : ns_("dnslimits") {
    testing::RemoveStaleNamespaces();
    if (!ns_.Create()) return;
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%x", kToDnsMark);
    const std::string file = "/tmp/kestrune-dnslimits-" + std::to_string(::getpid()) + ".nft";
    std::ofstream(file) << "table inet kestrune-t {\n  chain marking {\n    type route hook output priority mangle;\n"
                        << "    ip daddr 192.0.2.53 udp dport 53 meta mark set " << mark << "\n  }\n}\n"
                        << DnsLimitRuleset("kestrune-t", limits);
    ok_ = ns_.Run({"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"}, &error_) &&
          ns_.Run({"ip", "addr", "add", "192.0.2.1/24", "dev", "d0"}, &error_) &&
          ns_.Run({"ip", "link", "set", "d0", "up"}, &error_) && ns_.Run({"nft", "-f", file}, &error_);
    std::remove(file.c_str());
  }
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }

  // How many of count datagrams from uid to host:53 were sent.
  int Send(uid_t uid, const char* host, int count) {
    testing::InNamespace in(ns_);
    const std::string sent = testing::RunAsUser(uid, [&] {
      const auto to = NumericAddress(host, 53);
      const int fd = ::socket(to->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int n = 0;
      for (int i = 0; i < count; ++i) {
        n += ::sendto(fd, "q", 1, 0, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to)) == 1;
      }
      ::close(fd);
      return std::to_string(n);
    });
    return std::atoi(sent.c_str());
  }

 private:
  testing::NetworkNamespace ns_;
  bool ok_ = false;
  std::string error_;
};

constexpr int kRate = 5;  // a second, and as many again in a burst
constexpr uid_t kOwner = 65534;
constexpr uid_t kStub = 65520;
constexpr SubordinateRange kRanges[] = {{.owner = kOwner, .first = 200000, .count = 65536}};
constexpr uid_t kStubs[] = {kStub};

TEST(DnsLimits, AUserIsRatedOnceHoweverManyUidsItSendsFrom) {
  constexpr int kWhole = -1, kNone = -2;
  struct Send {
    uid_t uid;
    const char* to;
    int count;
    int user;  // sends of one user share a rate; kWhole: all pass; kNone: none
  };
  struct Case {
    const char* name;
    DnsLimits limits;
    std::vector<Send> sends;
  };
  std::vector<Send> range;
  for (uid_t u = 200000; u < 200016; ++u) range.push_back({u, "192.0.2.53", 20, 0});
  range.push_back({kOwner, "192.0.2.53", 20, 0});
  range.push_back({65533, "192.0.2.53", 20, 1});
  const Case cases[] = {
      {"a user's subordinate uids", {.perSecond = kRate, .subordinates = kRanges}, range},
      // Room to count four: the fifth is dropped, not let past.
      {"users beyond the set's size",
       {.perSecond = kRate, .users = 4},
       {{65530, "192.0.2.53", 20, 0}, {65531, "192.0.2.53", 20, 1}, {65532, "192.0.2.53", 20, 2},
        {65533, "192.0.2.53", 20, 3}, {65529, "192.0.2.53", 20, kNone}}},
      {"the owners of ranges are counted whatever fills the set",
       {.perSecond = kRate, .subordinates = kRanges, .users = 1},
       {{65533, "192.0.2.53", 20, 1}, {65532, "192.0.2.53", 20, kNone}, {200001, "192.0.2.53", 20, 0}}},
      // What a user asks of the stub is counted on its way in; what the
      // stub forwards for everyone has the stub's rate.
      {"a stub on the loopback",
       {.perSecond = kRate, .stubs = kStubs, .stubPerSecond = 1000},
       {{kOwner, "127.0.0.53", 20, 0}, {kOwner, "192.0.2.53", 20, 0}, {kOwner, "::1", 20, 0},
        {65533, "127.0.0.53", 20, 1}, {kStub, "192.0.2.53", 200, kWhole}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedNamespace ns(c.limits);
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    std::map<int, int> passed;
    const auto start = std::chrono::steady_clock::now();
    for (const Send& s : c.sends) {
      const int sent = ns.Send(s.uid, s.to, s.count);
      if (s.user == kWhole) {
        EXPECT_EQ(sent, s.count) << s.uid << " to " << s.to;
      } else if (s.user == kNone) {
        EXPECT_EQ(sent, 0) << s.uid << " to " << s.to;
      }
      if (s.user >= 0) passed[s.user] += sent;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& [user, sent] : passed) {
      EXPECT_GE(sent, kRate) << "user " << user << ": a burst passes";
      EXPECT_LE(sent, 2 * kRate + 1 + int(kRate * seconds)) << "user " << user << " in " << seconds << " s";
    }
  }
}

}  // namespace
}  // namespace kestrune
