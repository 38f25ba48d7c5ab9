#include "helper/dns_split.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "helper/socket_address.h"
#include "testing/net_servers.h"

namespace kestrune {
namespace {

TEST(DnsSplit, ReadsTheQuestion) {
  std::string aaaa = testing::DnsQueryFor("WWW.Example.COM", 7);
  aaaa[aaaa.size() - 3] = 28;  // AAAA
  auto q = ParseDnsQuestion(aaaa);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "www.example.com");
  EXPECT_EQ(q->type, 28);

  std::string root = testing::DnsQueryFor("", 7);
  ASSERT_TRUE(ParseDnsQuestion(root));
  EXPECT_EQ(ParseDnsQuestion(root)->name, "");

  std::string answer = testing::DnsQueryFor("a.lan", 7);
  answer[2] = char(0x81);
  std::string none = testing::DnsQueryFor("a.lan", 7);
  none[5] = 0;
  std::string pointer = testing::DnsQueryFor("a.lan", 7);
  pointer[12] = char(0xc0);
  const std::string cut = testing::DnsQueryFor("a.lan", 7).substr(0, 18);
  const struct {
    const char* name;
    const std::string& packet;
  } bad[] = {{"an answer", answer}, {"no question", none}, {"a pointer", pointer}, {"cut short", cut}};
  for (const auto& b : bad) EXPECT_FALSE(ParseDnsQuestion(b.packet)) << b.name;
}

TEST(DnsSplit, TellsLocalNamesFromPublicOnes) {
  const std::vector<std::string> search{"corp.example", "home"};
  const struct {
    const char* name;
    bool local;
  } cases[] = {
      {"nas.lan", true},
      {"lan", true},
      {"printer.home.arpa", true},
      {"db.internal", true},
      {"wiki.corp.example", true},
      {"corp.example", true},
      {"tv.home", true},
      {"router", true},
      {"10.in-addr.arpa", true},
      {"1.0.168.192.in-addr.arpa", true},
      {"5.4.20.172.in-addr.arpa", true},
      {"9.8.254.169.in-addr.arpa", true},
      {"1.2.64.100.in-addr.arpa", true},
      {"1.0.0.127.in-addr.arpa", true},
      {"d.f.ip6.arpa", true},
      {"0.8.e.f.ip6.arpa", true},
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa", true},
      {"", false},
      {"www.example.com", false},
      {"nas.lan.example.com", false},
      {"xlan", true},  // one label
      {"evil-corp.example", false},
      {"printer.local", false},  // multicast DNS is left to itself
      {"8.8.8.8.in-addr.arpa", false},
      {"1.0.32.172.in-addr.arpa", false},
      {"172.in-addr.arpa", false},
      {"1.0.128.100.in-addr.arpa", false},
      {"in-addr.arpa", false},
      {"1.0.0.256.in-addr.arpa", false},
      {"8.b.d.0.1.0.0.2.ip6.arpa", false},
      {"0.c.e.f.ip6.arpa", false},
      {"f.ip6.arpa", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalDnsName(c.name, search), c.local) << c.name;
}

TEST(DnsSplit, SearchDomainsFromResolvConf) {
  EXPECT_EQ(SearchDomains("# comment\nnameserver 192.168.1.1\nsearch Corp.Example. home\t lan\ndomain corp.example\r\n"
                          "options ndots:2\nsearchx nope\n"),
            (std::vector<std::string>{"corp.example", "home", "lan"}));
  EXPECT_TRUE(SearchDomains("").empty());
  EXPECT_TRUE(SearchDomains("search .\n").empty());
}

TEST(DnsSplit, PrivateAddresses) {
  for (const char* p : {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "100.64.0.1", "169.254.1.1", "127.0.0.53",
                        "0.0.0.0", "::1", "fd00::1", "fc12::1", "fe80::1", "::ffff:192.168.1.1"}) {
    EXPECT_TRUE(PrivateAddress(p)) << p;
  }
  for (const char* p : {"1.1.1.1", "172.32.0.1", "100.128.0.1", "198.18.0.2", "2001:db8::1", "2606:4700:4700::1111",
                        "fec0::1", "::ffff:8.8.8.8", "nas.lan", ""}) {
    EXPECT_FALSE(PrivateAddress(p)) << p;
  }
}

TEST(DnsSplit, RoutesEachQuery) {
  const DnsSplitOptions options{.searchDomains = {"corp.example"}, .directNames = {"node.example.net"},
                                .resolver = "1.1.1.1"};
  const struct {
    const char* name;
    const char* asked;
    bool direct;
    const char* target;  // "" when the query goes nowhere
  } cases[] = {
      {"nas.lan", "192.168.1.1", true, "192.168.1.1"},
      {"wiki.corp.example", "fd00::1", true, "fd00::1"},
      {"nas.lan", "9.9.9.9", true, "9.9.9.9"},
      {"node.example.net", "192.168.1.1", true, "192.168.1.1"},
      {"www.example.com", "192.168.1.1", false, "1.1.1.1"},
      {"www.example.com", "fe80::1", false, "1.1.1.1"},
      {"www.example.com", "9.9.9.9", false, "9.9.9.9"},
      {"www.example.com", "2001:db8::53", false, "2001:db8::53"},
      {"sub.node.example.net", "192.168.1.1", false, "1.1.1.1"},
  };
  for (const auto& c : cases) {
    auto route = RouteDnsQuery(testing::DnsQueryFor(c.name, 1), *NumericAddress(c.asked, 53), options);
    ASSERT_TRUE(route) << c.name;
    EXPECT_EQ(route->direct, c.direct) << c.name << " asked of " << c.asked;
    const sockaddr_storage want = *NumericAddress(c.target, 53);
    EXPECT_EQ(route->target.ss_family, want.ss_family) << c.name;
    EXPECT_EQ(std::memcmp(&route->target, &want, AddressLength(want)), 0) << c.name << " asked of " << c.asked;
  }
  // In "rule" mode the names the rules send direct are asked directly.
  DnsSplitOptions rule = options;
  rule.rules = std::make_shared<RuleNameMatcher>(
      Rules{.SchemaVersion = 2, .Sections = {{.Target = "proxy", .Domains = {"domain:google.cn"}, .IPs = {}},
                                             {.Target = "direct", .Domains = {"domain:cn"}, .IPs = {}}}});
  for (const auto& [name, direct] : {std::pair{"www.baidu.cn", true}, {"maps.google.cn", false}, {"www.example.com", false}}) {
    auto route = RouteDnsQuery(testing::DnsQueryFor(name, 1), *NumericAddress("192.168.1.1", 53), rule);
    ASSERT_TRUE(route) << name;
    EXPECT_EQ(route->direct, direct) << name;
    auto global = RouteDnsQuery(testing::DnsQueryFor(name, 1), *NumericAddress("192.168.1.1", 53), options);
    EXPECT_FALSE(global->direct) << name << " in global mode";
  }

  // What is not a query is no local name: through the node, never to the LAN.
  auto garbage = RouteDnsQuery("not a query", *NumericAddress("192.168.1.1", 53), options);
  ASSERT_TRUE(garbage);
  EXPECT_FALSE(garbage->direct);
  EXPECT_FALSE(RouteDnsQuery(testing::DnsQueryFor("www.example.com", 1), *NumericAddress("192.168.1.1", 53),
                             DnsSplitOptions{.resolver = "not an address"}));
}

}  // namespace
}  // namespace kestrune
