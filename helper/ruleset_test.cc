#include "helper/ruleset.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/netns.h"

namespace kestrune {
namespace {

const std::vector<ProtectedServer> kServers{{"198.18.0.2", 8388}, {"2001:db8::1", 443}};
const ConnectionPorts kPorts{.transparent = 20001, .dns = 20002};

// The text of one chain, from its name to its closing brace.
std::string chain(const std::string& ruleset, const std::string& name) {
  const size_t at = ruleset.find("chain " + name + " {");
  if (at == std::string::npos) return "";
  return ruleset.substr(at, ruleset.find("  }\n", at) - at);
}

TEST(ConnectionRuleset, PassesWhatMustPassBeforeMarkingTheRest) {
  for (const char* mode : {"global", "rule"}) {
    SCOPED_TRACE(mode);
    const std::string r = ConnectionRuleset("kestrune-network", mode, kPorts, kServers);
    EXPECT_TRUE(r.starts_with("add table inet kestrune-network\ndelete table inet kestrune-network\n")) << r;
    const std::string select = chain(r, "select");
    const size_t mark = select.find("meta l4proto { tcp, udp } meta mark set 0x4b04\n");
    ASSERT_NE(mark, std::string::npos) << select;
    for (const char* pass : {"oifname \"lo\" return", "ct direction reply return", "meta mark { 255, 0x4b04 } return",
                             "127.0.0.0/8", "::1", "fe80::/10", "ff00::/8", "udp dport { 67, 68, 546, 547 } return",
                             "ip daddr 198.18.0.2 meta l4proto { tcp, udp } th dport 8388 return",
                             "ip6 daddr 2001:db8::1 meta l4proto { tcp, udp } th dport 443 return",
                             "udp dport 53 meta mark set 0x4b05 return", "tcp dport 53 meta mark set 0x4b05 return"}) {
      const size_t at = select.find(pass);
      EXPECT_NE(at, std::string::npos) << pass;
      EXPECT_LT(at, mark) << pass;
    }
    // DNS is taken before the private ranges may pass: the LAN's resolver
    // must never see a public name.
    const size_t lan = select.find("192.168.0.0/16");
    EXPECT_EQ(lan != std::string::npos, std::string_view(mode) == "global");
    if (lan != std::string::npos) {
      EXPECT_GT(lan, select.find("udp dport 53"));
    }

    const std::string divert = chain(r, "divert");
    for (const char* to : {"tproxy ip to 127.0.0.1:20002", "tproxy ip6 to [::1]:20002", "tproxy ip to 127.0.0.1:20001",
                           "tproxy ip6 to [::1]:20001"}) {
      EXPECT_NE(divert.find(to), std::string::npos) << to;
    }
    for (const std::string& line : {std::string("tproxy ip to 127.0.0.1:20001"), std::string("tproxy ip to 127.0.0.1:20002")}) {
      const size_t at = divert.find(line);
      const std::string whole = divert.substr(divert.rfind('\n', at) + 1, at - divert.rfind('\n', at) - 1);
      EXPECT_NE(whole.find("iifname \"lo\" meta mark"), std::string::npos) << "unguarded: " << whole;
    }
    // TCP DNS is split like UDP: it goes to the splitter too.
    for (const char* to : {"meta mark 0x4b05 meta l4proto { tcp, udp } tproxy ip to 127.0.0.1:20002",
                           "meta mark 0x4b05 meta l4proto { tcp, udp } tproxy ip6 to [::1]:20002"}) {
      EXPECT_NE(divert.find(to), std::string::npos) << to;
    }
    const std::string refuse = chain(r, "refuse");
    EXPECT_TRUE(refuse.ends_with("reject with icmpx type admin-prohibited\n")) << refuse;
  }
}

TEST(ConnectionRuleset, NftablesLoadsItAndTheRemovalLeavesNothing) {
  testing::RemoveStaleNamespaces();
  testing::NetworkNamespace ns("ruleset");
  ASSERT_TRUE(ns.Create()) << ns.Error();
  const std::string file = "/tmp/kestrune-ruleset-" + std::to_string(::getpid()) + ".nft";
  for (const char* mode : {"global", "rule", "global"}) {
    std::ofstream(file) << ConnectionRuleset("kestrune-t", mode, kPorts, kServers);
    std::string out;
    ASSERT_TRUE(ns.Run({"nft", "-f", file}, &out)) << mode << ": " << out;
    ASSERT_TRUE(ns.Run({"nft", "list", "table", "inet", "kestrune-t"}, &out)) << out;
    // Loaded again, it replaces itself rather than adding rules twice.
    size_t chains = 0;
    for (size_t at = out.find("chain "); at != std::string::npos; at = out.find("chain ", at + 1)) ++chains;
    EXPECT_EQ(chains, 3u) << out;
    EXPECT_EQ(out.find("tproxy ip to 127.0.0.1:20001"), out.rfind("tproxy ip to 127.0.0.1:20001")) << out;
  }
  for (int i = 0; i < 2; ++i) {
    std::ofstream(file) << RemovalRuleset("kestrune-t");
    std::string out;
    ASSERT_TRUE(ns.Run({"nft", "-f", file}, &out)) << out;
    ASSERT_TRUE(ns.Run({"nft", "list", "tables"}, &out));
    EXPECT_EQ(out.find("kestrune-t"), std::string::npos) << out;
  }
  std::remove(file.c_str());
}

TEST(ConnectionRuleset, PolicyRoutesAreAddedOnceAndRemovedWhole) {
  testing::RemoveStaleNamespaces();
  testing::NetworkNamespace ns("routes");
  ASSERT_TRUE(ns.Create()) << ns.Error();
  const std::string file = "/tmp/kestrune-routes-" + std::to_string(::getpid());
  const std::string table = std::to_string(kRouteTable);
  auto batch = [&](std::string_view family, bool add) {
    std::ofstream(file) << PolicyRoutes(family, add);
    std::string out;
    std::vector<std::string> args{"ip", std::string(family)};
    if (!add) args.push_back("-force");
    args.insert(args.end(), {"-batch", file});
    return ns.Run(args, &out) || !add;
  };
  auto count = [&](std::string_view family, std::vector<std::string> what) {
    std::string out;
    what.insert(what.begin(), {"ip", std::string(family)});
    ns.Run(what, &out);
    size_t n = 0;
    for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', at + 1)) ++n;
    return n;
  };
  for (const char* family : {"-4", "-6"}) {
    SCOPED_TRACE(family);
    const size_t rulesBefore = count(family, {"rule", "show"});
    for (int start = 0; start < 2; ++start) {
      batch(family, false);  // a start removes first
      ASSERT_TRUE(batch(family, true));
    }
    EXPECT_EQ(count(family, {"rule", "show"}), rulesBefore + 1);
    EXPECT_EQ(count(family, {"rule", "show", "table", table}), 1u);
    EXPECT_EQ(count(family, {"route", "show", "table", table}), 1u);
    batch(family, false);
    EXPECT_EQ(count(family, {"rule", "show"}), rulesBefore);
    EXPECT_EQ(count(family, {"route", "show", "table", table}), 0u);
  }
  std::remove(file.c_str());
}

TEST(ConnectionRuleset, TableNames) {
  for (const char* ok : {"kestrune-network", "a", "net.kestrune_client"}) EXPECT_TRUE(ValidTableName(ok)) << ok;
  for (const char* bad : {"", "-x", "1x", "a b", "a;flush ruleset", "a\"", "a}"}) EXPECT_FALSE(ValidTableName(bad)) << bad;
}

}  // namespace
}  // namespace kestrune
