// The DNS splitter in "rule" mode under the costliest pattern set the check
// accepts, as root, in the namespaces of testing/flow_network.h: `nobody`
// asks a resolver of the LAN for new long names at a user's whole DNS rate,
// each of which must run past every pattern before the rules may send it
// direct, and root and another user still have their own direct names
// answered by the LAN's resolver within a resolver library's wait.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/runtime.h"
#include "core/foundation/thread_time.h"
#include "core/network/rule_regexps.h"
#include "helper/dns_limits.h"
#include "helper/flows_e2e_fixture.h"
#include "helper/rule_names.h"
#include "helper/socket_address.h"
#include "testing/flow_clients.h"

namespace kestrune {
namespace {

using namespace flows;  // NOLINT
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uid_t kOtherUser = 65533;
constexpr size_t kPatterns = 9523;
// A resolver library's wait for an answer before it asks again.
constexpr milliseconds kResolverWait{5000};

// Patterns in a "proxy" section before the "direct" one that holds every name
// under example.com: on RE2's sets these cost 83 ms a long name. Each closed
// by a '#', so that no short one lies within a longer one (x1 would cover x10
// and leave the engine ten patterns).
Rules costlyPatternsBeforeDirect() {
  Rules rules{.SchemaVersion = 2, .Sections = {{.Target = "proxy"}, {.Target = "direct", .Domains = {"domain:example.com"}}}};
  for (size_t i = 0; i < kPatterns; ++i) rules.Sections[0].Domains.push_back("regexp:[a-q][^u-z]{13}x" + std::to_string(i) + "#");
  return rules;
}

// A new name of 250 bytes under example.com for each n.
std::string floodName(unsigned n) {
  char label[24];
  std::snprintf(label, sizeof label, "f%013u.", n);
  return label + testing::LongDnsName(n);
}

bool isFloodName(const std::string& name) { return name.size() == 250 && name[0] == 'f'; }

// floodName(n) for every n asked of the LAN's resolver, the one root and
// another user ask too, kDnsDatagramsPerSecond a second, paced by the clock in
// bursts of 20.
void floodLongNames(int ready) {
  const sockaddr_storage to = *NumericAddress(kLanResolver, 53);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto next = steady_clock::now();
  for (unsigned n = 0;; ++n) {
    const std::string q = testing::DnsQueryFor(floodName(n), uint16_t(n));
    (void)::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), AddressLength(to));
    if (n == kDnsDatagramsPerSecond) (void)!::write(ready, "r", 1);
    if (n % 20 == 19) {
      next += milliseconds(20 * 1000 / kDnsDatagramsPerSecond);
      std::this_thread::sleep_until(next);
    }
  }
}

// Ten names <who><i>.example.com asked of the LAN's resolver, one every
// 200 ms, each from a socket of its own: those answered from the address
// asked within kResolverWait, a line each.
std::string askTen(const std::string& who) {
  const sockaddr_storage to = *NumericAddress(kLanResolver, 53);
  struct Ask {
    std::string name;
    int fd = -1;
    steady_clock::time_point until{};
  };
  std::vector<Ask> asks;
  for (int i = 0; i < 10; ++i) asks.push_back({who + std::to_string(i) + ".example.com"});
  const auto start = steady_clock::now();
  const auto sendAt = [&](size_t i) { return start + milliseconds(200 * long(i)); };
  std::string answered;
  for (size_t sent = 0;;) {
    const auto now = steady_clock::now();
    for (; sent < asks.size() && sendAt(sent) <= now; ++sent) {
      const std::string q = testing::DnsQueryFor(asks[sent].name, uint16_t(0x4000 + sent));
      asks[sent].fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::sendto(asks[sent].fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), AddressLength(to));
      asks[sent].until = now + kResolverWait;
    }
    std::vector<pollfd> fds;
    std::vector<size_t> of;
    auto wake = sent < asks.size() ? sendAt(sent) : steady_clock::time_point::max();
    for (size_t i = 0; i < sent; ++i) {
      Ask& a = asks[i];
      if (a.fd >= 0 && a.until <= now) {
        ::close(a.fd);
        a.fd = -1;
      }
      if (a.fd < 0) continue;
      fds.push_back({a.fd, POLLIN, 0});
      of.push_back(i);
      wake = std::min(wake, a.until);
    }
    if (fds.empty() && sent == asks.size()) break;
    const auto wait = std::chrono::duration_cast<milliseconds>(wake - now).count();
    if (::poll(fds.data(), fds.size(), int(std::max<long>(wait, 0) + 1)) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if ((fds[k].revents & POLLIN) == 0) continue;
      Ask& a = asks[of[k]];
      char buf[1500];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(a.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      const bool reply = n >= 12 && uint8_t(buf[0]) == 0x40 && uint8_t(buf[1]) == of[k] && (uint8_t(buf[2]) & 0x80) != 0;
      if (!reply || testing::AddressText(from) != kLanResolver || AddressPort(from) != 53) continue;
      answered += a.name + "\n";
      ::close(a.fd);
      a.fd = -1;
    }
  }
  return answered;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

size_t floodNamesAsked(const Net& net) { return size_t(std::ranges::count_if(net.AskedBy(kLanClient), isFloodName)); }

// Repeated groups past ASCII, as many as the check lets RE2's automata hold:
// the costliest names the check lets a set make, each of nobody's running
// through every automaton (no name holds a '_').
Rules costliestPatternsBeforeDirect() {
  Rules rules{.SchemaVersion = 2, .Sections = {{.Target = "proxy"}, {.Target = "direct", .Domains = {"domain:example.com"}}}};
  size_t program = 0;
  for (int i = 0;; ++i) {
    const int a = i % 26, b = (i / 26) % 26, c = (i / 676) % 26;
    if (!(a < b && b < c)) continue;
    const std::string p = std::string("(?:[a-z0-9][^\\x{e9}") + char('a' + a) + char('a' + b) + char('a' + c) + "]){1,5}[0-9]_";
    program += RuleRegexpProgramSize(p).value_or(0);
    if (program > kRulesRegexpSlowProgram) break;
    rules.Sections[0].Domains.push_back("regexp:" + p);
  }
  return rules;
}

class RuleNamesFloodE2E : public DnsSplitE2E {
 protected:
  // nobody floods the LAN's resolver with new long names while root and
  // another user each ask it ten of their own, which the rules send direct.
  void floodAndAsk(const Rules& rules);
  double flooded = 0;  // of nobody's names, those the LAN's resolver was asked a second
};

void RuleNamesFloodE2E::floodAndAsk(const Rules& rules) {
  {
    const RuleNameMatcher m(rules);
    for (const char* who : {"root", "other"}) {
      for (int i = 0; i < 10; ++i) EXPECT_EQ(m.Target(who + std::to_string(i) + ".example.com"), "direct");
    }
  }
  adjustCandidate = [&](HelperCandidate& c) {
    c.Mode = "rule";
    c.Rules = rules;
  };
  ASSERT_NO_FATAL_FAILURE(connect());

  Programs nobody;
  ASSERT_NO_FATAL_FAILURE(nobody.Start(floodLongNames));
  ASSERT_TRUE(nobody.AwaitReady());
  const size_t floodBefore = floodNamesAsked(net);
  const auto start = steady_clock::now();
  const std::vector<std::string> root = lines(askTen("root"));
  const std::string otherText = testing::RunAsUser(kOtherUser, [] { return askTen("other"); });
  const std::vector<std::string> other = lines(otherText);
  const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  const double floodRate = double(floodNamesAsked(net) - floodBefore) / seconds;
  std::printf("under nobody's flood of long names: root %zu of 10 answered, another user %zu; the LAN resolver was "
              "asked %.0f of the flood's names a second\n",
              root.size(), other.size(), floodRate);
  EXPECT_GE(root.size(), 9u);
  EXPECT_GE(other.size(), 9u) << otherText;
  // The direct road's few sockets leave a few tracked flows, not one a name:
  // a flow left on a port a program's query takes later would swallow it.
  std::string count;
  ASSERT_TRUE(client.Run({"cat", "/proc/sys/net/netfilter/nf_conntrack_count"}, &count)) << count;
  std::printf("tracked flows in the client's namespace after the flood: %s", count.c_str());
  EXPECT_LT(std::stoul(count), 500u);

  // Asked straight from the client's LAN address, never through the node.
  const std::vector<std::string> lan = net.AskedBy(kLanClient), node = net.AskedBy(kServer4);
  for (const std::vector<std::string>* names : {&root, &other}) {
    for (const std::string& name : *names) {
      EXPECT_EQ(std::ranges::count(lan, name), 1) << name;
      EXPECT_EQ(std::ranges::count(node, name), 0) << name;
    }
  }
  flooded = floodRate;
}

TEST_F(RuleNamesFloodE2E, RootAndAnotherUserAreAnsweredWhileNobodyFloodsNamesPastCostlyPatterns) {
  const Rules rules = costlyPatternsBeforeDirect();
  const Status checked = CheckRuleRegexps(Background(), rules);
  ASSERT_TRUE(checked) << checked.error().Text();
  {
    // The splitter's matcher takes the set as this one does: every pattern
    // to the multi-pattern engine, none left to RE2.
    const RuleNameMatcher m(rules);
    EXPECT_EQ(m.Patterns().EngineEntries(), kPatterns);
    EXPECT_EQ(m.Patterns().Automata(), m.Patterns().Databases());
  }
  ASSERT_NO_FATAL_FAILURE(floodAndAsk(rules));
  // Meanwhile the splitter told the flood's names as fast as the user's rate
  // let them in: the load was real.
  EXPECT_GE(flooded, 0.5 * kDnsDatagramsPerSecond);
}

// Names that cost the splitter's thread milliseconds each: nobody's flood
// asks far more than it can tell, and root and another user still have
// theirs told in turn.
TEST_F(RuleNamesFloodE2E, RootAndAnotherUserAreAnsweredWhileNobodyFloodsNamesPastTheCostliestSetTheCheckTakes) {
  const Rules rules = costliestPatternsBeforeDirect();
  const Status checked = CheckRuleRegexps(Background(), rules);
  ASSERT_TRUE(checked) << checked.error().Text();
  {
    const RuleNameMatcher m(rules);
    ASSERT_EQ(m.Patterns().Databases(), 0u);
    const auto before = ThreadCpuTime();
    EXPECT_EQ(m.Target(floodName(1)), "direct");
    const double cost = std::chrono::duration<double>(ThreadCpuTime() - before).count();
    std::printf("a flood name costs the matcher %.1f ms\n", cost * 1000);
    // Ten times what the thread can tell at the flood's rate.
    EXPECT_GT(cost * kDnsDatagramsPerSecond, 10.0);
  }
  ASSERT_NO_FATAL_FAILURE(floodAndAsk(rules));
}

}  // namespace
}  // namespace kestrune
