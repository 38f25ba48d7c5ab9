#include "helper/ruleset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/netns.h"

namespace kestrune {
namespace {

const std::vector<ProtectedServer> kServers{{"198.18.0.2", 8388}, {"2001:db8::1", 443}};
const ConnectionPorts kPorts{.transparent = 20001, .dns = 20002};
const DatagramLimit kLimit{.ipv4 = 1993, .ipv6 = 1981};

// The text of one chain, from its name to its closing brace.
std::string chain(const std::string& ruleset, const std::string& name) {
  const size_t at = ruleset.find("chain " + name + " {");
  if (at == std::string::npos) return "";
  return ruleset.substr(at, ruleset.find("  }\n", at) - at);
}

// Where each line stands in a chain, or npos.
size_t at(const std::string& chainText, const std::string& line) { return chainText.find("    " + line + "\n"); }

TEST(ConnectionRuleset, PassesWhatMustPassBeforeMarkingTheRest) {
  for (const char* mode : {"global", "rule"}) {
    SCOPED_TRACE(mode);
    const bool global = std::string_view(mode) == "global";
    const std::string r = ConnectionRuleset("kestrune-network", mode, kPorts, kServers, kLimit);
    EXPECT_TRUE(r.starts_with("add table inet kestrune-network\ndelete table inet kestrune-network\n")) << r;
    const std::string bypass = chain(r, "bypass");
    for (const char* pass : {"ct direction reply accept", "ip daddr 198.18.0.2 meta l4proto { tcp, udp } th dport 8388 accept",
                             "ip6 daddr 2001:db8::1 meta l4proto { tcp, udp } th dport 443 accept"}) {
      EXPECT_NE(bypass.find(pass), std::string::npos) << pass;
    }
    // DHCP passes only between its own ports, to the LAN (the link's
    // addresses pass anyway); those ports of any other host are plain UDP.
    EXPECT_NE(at(bypass, "udp sport . udp dport { 68 . 67, 67 . 68 } ip daddr { " + std::string(kPrivate4) + " } accept"),
              std::string::npos) << bypass;
    EXPECT_NE(at(bypass, "udp sport . udp dport { 546 . 547, 547 . 546 } ip6 daddr { " + std::string(kPrivate6) + " } accept"),
              std::string::npos) << bypass;
    EXPECT_EQ(r.find("dport { 67"), std::string::npos) << r;

    const std::string select = chain(r, "select");
    const size_t mark = at(select, "meta l4proto { tcp, udp } meta mark set 0x4b04");
    ASSERT_NE(mark, std::string::npos) << select;
    // A flow begun from an address not the machine's own is a late answer of
    // the core or the splitter: dropped before anything, the loopback too,
    // may let it pass.
    const size_t late = at(select, "meta l4proto { tcp, udp } ct state new fib saddr type != { local, broadcast, multicast } drop");
    ASSERT_NE(late, std::string::npos) << select;
    EXPECT_LT(late, at(select, "oifname \"lo\" return")) << select;
    for (const char* pass : {"oifname \"lo\" return", "meta mark { 255, 0x4b04 } return", "jump bypass",
                             "udp dport 53 meta mark set 0x4b05 return", "tcp dport 53 meta mark set 0x4b05 return"}) {
      EXPECT_LT(at(select, pass), mark) << pass;
    }
    // DNS is taken before the link-local ranges pass, but for loopback and
    // multicast: a resolver on the link must not see public names either.
    const size_t dns = at(select, "udp dport 53 meta mark set 0x4b05 return");
    EXPECT_LT(at(select, "ip daddr { 127.0.0.0/8, 224.0.0.0/4, 255.255.255.255 } accept"), dns) << select;
    EXPECT_LT(at(select, "ip6 daddr { ::1, ff00::/8 } accept"), dns) << select;
    EXPECT_GT(at(select, "ip daddr { " + std::string(kLink4) + " } accept"), dns) << select;
    EXPECT_GT(at(select, "ip6 daddr { " + std::string(kLink6) + " } accept"), dns) << select;
    EXPECT_LT(at(select, "ip6 daddr { " + std::string(kLink6) + " } accept"), mark) << select;
    // And before the private ranges may pass: the LAN's resolver must never
    // see a public name.
    EXPECT_EQ(at(select, "jump lan") != std::string::npos, global);
    EXPECT_EQ(chain(r, "lan").find("192.168.0.0/16") != std::string::npos, global);
    if (global) {
      EXPECT_GT(at(select, "jump lan"), at(select, "udp dport 53 meta mark set 0x4b05 return"));
    }

    const std::string divert = chain(r, "divert");
    for (const char* to : {"tproxy ip to 127.0.0.1:20002", "tproxy ip6 to [::1]:20002", "tproxy ip to 127.0.0.1:20001",
                           "tproxy ip6 to [::1]:20001"}) {
      EXPECT_NE(divert.find(to), std::string::npos) << to;
    }
    for (const std::string& line : {std::string("tproxy ip to 127.0.0.1:20001"), std::string("tproxy ip to 127.0.0.1:20002")}) {
      const size_t found = divert.find(line);
      const std::string whole = divert.substr(divert.rfind('\n', found) + 1, found - divert.rfind('\n', found) - 1);
      EXPECT_NE(whole.find("iifname \"lo\" meta mark"), std::string::npos) << "unguarded: " << whole;
    }
    // TCP DNS is split like UDP: it goes to the splitter too.
    const std::string local = " ct mark set ct mark & 0xffff0000 | 0x4b0d";
    for (const std::string& to : {"meta mark 0x4b05 meta l4proto { tcp, udp }" + local + " tproxy ip to 127.0.0.1:20002",
                                 "meta mark 0x4b05 meta l4proto { tcp, udp }" + local + " tproxy ip6 to [::1]:20002"}) {
      EXPECT_NE(divert.find(to), std::string::npos) << to;
    }
    EXPECT_NE(at(divert, "iifname != \"lo\" jump forwarded"), std::string::npos) << divert;
    // TCP to a link-local resolver: only its first segment is diverted.
    EXPECT_LT(at(divert, "iifname \"lo\" meta mark 0x4b05 ip6 daddr fe80::/10 tcp flags & (syn | ack) != syn accept"),
              divert.find("tproxy")) << divert;

    // Forwarded traffic: what is for this machine, or passes, is left alone
    // before anything is diverted; too large a datagram is only marked.
    const std::string forwarded = chain(r, "forwarded");
    const size_t first = forwarded.find("tproxy");
    ASSERT_NE(first, std::string::npos) << forwarded;
    for (const char* before : {"fib daddr type { local, broadcast, multicast } accept", "jump bypass",
                               "udp dport 53 meta nfproto ipv4 udp length > 2001 meta mark set 0x4b08 accept",
                               "udp dport 53 meta nfproto ipv6 udp length > 1989 meta mark set 0x4b08 accept"}) {
      EXPECT_LT(at(forwarded, before), first) << before;
    }
    // A forged source is dropped before anything may pass or answer it.
    const size_t reversePath = at(forwarded, "fib saddr . iif oif missing drop");
    ASSERT_NE(reversePath, std::string::npos) << forwarded;
    EXPECT_GT(reversePath, at(forwarded, "fib daddr type { local, broadcast, multicast } accept"));
    EXPECT_LT(reversePath, at(forwarded, "jump bypass"));
    // Every diverted flow carries the mark its entry is removed by, in the
    // table's own bits: another program's bits of it stay.
    size_t diverted = 0;
    for (size_t t = forwarded.find("tproxy"); t != std::string::npos; t = forwarded.find("tproxy", t + 1), ++diverted) {
      const size_t begin = forwarded.rfind('\n', t) + 1;
      EXPECT_NE(forwarded.substr(begin, t - begin).find(" ct mark set ct mark & 0xffff0000 | 0x4b0c "), std::string::npos) << forwarded.substr(begin);
    }
    EXPECT_EQ(diverted, 4u);
    const size_t catchAll =
        at(forwarded, "meta l4proto { tcp, udp } meta mark set 0x4b04 ct mark set ct mark & 0xffff0000 | 0x4b0c tproxy ip to 127.0.0.1:20001 accept");
    ASSERT_NE(catchAll, std::string::npos) << forwarded;
    // The link-local ranges pass after DNS is taken, the rest of what is too
    // large is refused before the core.
    const size_t link = at(forwarded, "ip daddr { " + std::string(kLink4) + " } accept");
    EXPECT_GT(link, first) << forwarded;
    EXPECT_LT(link, at(forwarded, "meta nfproto ipv4 udp length > 2001 meta mark set 0x4b08 accept")) << forwarded;
    EXPECT_LT(at(forwarded, "meta nfproto ipv6 udp length > 1989 meta mark set 0x4b08 accept"), catchAll) << forwarded;
    // DNS, TCP too, goes to the splitter, before the LAN may pass.
    const std::string dns6 =
        "meta l4proto { tcp, udp } th dport 53 meta mark set 0x4b05 ct mark set ct mark & 0xffff0000 | 0x4b0c tproxy ip6 to [::1]:20002 accept";
    EXPECT_LT(at(forwarded, "meta l4proto { tcp, udp } th dport 53 meta mark set 0x4b05 ct mark set ct mark & 0xffff0000 | 0x4b0c tproxy ip to "
                            "127.0.0.1:20002 accept"),
              catchAll);
    EXPECT_LT(at(forwarded, dns6), catchAll);
    EXPECT_EQ(at(forwarded, "jump lan") != std::string::npos, global);
    if (global) {
      EXPECT_GT(at(forwarded, "jump lan"), at(forwarded, dns6));
    }

    // Too large for the node on its way to the core: refused before the
    // loopback is let through. The UDP length counts the 8-byte header.
    const std::string refuse = chain(r, "refuse");
    EXPECT_NE(refuse.find("policy accept;\n    meta mark { 0x4b04, 0x4b05 } meta nfproto ipv4 udp length > 2001 reject "
                          "with icmpx type admin-prohibited\n"),
              std::string::npos)
        << refuse;
    EXPECT_LT(at(refuse, "meta mark { 0x4b04, 0x4b05 } meta nfproto ipv6 udp length > 1989 reject with icmpx type admin-prohibited"),
              at(refuse, "oifname \"lo\" accept"));
    EXPECT_TRUE(refuse.ends_with("reject with icmpx type admin-prohibited\n")) << refuse;
    const std::string refuseForwarded = chain(r, "refuse-forwarded");
    EXPECT_NE(refuseForwarded.find("type filter hook forward"), std::string::npos) << refuseForwarded;
    EXPECT_LT(at(refuseForwarded, "meta mark 0x4b08 reject with icmpx type admin-prohibited"),
              at(refuseForwarded, "meta l4proto { tcp, udp } accept"));
    EXPECT_TRUE(refuseForwarded.ends_with("reject with icmpx type admin-prohibited\n")) << refuseForwarded;
    // Marked for the core yet leaving by an interface: never sent.
    const std::string escaped = chain(r, "escaped");
    EXPECT_NE(escaped.find("type filter hook postrouting"), std::string::npos) << escaped;
    EXPECT_NE(at(escaped, "meta mark { 0x4b04, 0x4b05 } oifname != \"lo\" drop"), std::string::npos) << escaped;
  }
}

// A diverted flow is answered from this machine alone: what comes in by an
// interface as its answer is dropped before anything accepts a local
// destination, and its ICMP errors, which quote what it carried, never leave
// before anything lets ICMP to the link or the LAN pass.
TEST(ConnectionRuleset, DivertedFlowsTakeNoAnswerFromOutsideAndLetNoErrorOut) {
  const std::string local = "ct mark set ct mark & 0xffff0000 | 0x4b0d tproxy";
  const std::string errors = "ct state related ct mark & 0xffff { 0x4b0c, 0x4b0d } drop";
  for (const char* mode : {"global", "rule"}) {
    SCOPED_TRACE(mode);
    const std::string r = ConnectionRuleset("kestrune-network", mode, kPorts, kServers, kLimit);
    const std::string divert = chain(r, "divert");
    const size_t own = at(divert, "iifname != \"lo\" ct mark & 0xffff 0x4b0d drop");
    const size_t guests = at(divert, "iifname != \"lo\" ct direction reply ct mark & 0xffff 0x4b0c drop");
    ASSERT_NE(own, std::string::npos) << divert;
    ASSERT_NE(guests, std::string::npos) << divert;
    // Every flow the loopback brings to the core or the splitter is marked
    // this machine's own.
    size_t marked = 0;
    for (size_t t = divert.find("tproxy"); t != std::string::npos; t = divert.find("tproxy", t + 1)) {
      const size_t start = divert.rfind('\n', t) + 1;
      EXPECT_GT(start, std::max(own, guests)) << divert;
      const std::string line = divert.substr(start, divert.find('\n', t) - start);
      if (line.find("iifname \"lo\"") != std::string::npos) {
        EXPECT_NE(line.find(local), std::string::npos) << line;
        ++marked;
      }
    }
    EXPECT_EQ(marked, 4u) << divert;
    EXPECT_LT(std::max(own, guests), divert.find(" accept\n")) << divert;

    struct Leaving {
      const char* chain;
      std::vector<std::string> after;  // what must not pass an error first
    };
    const Leaving leaving[] = {
        {"refuse", {"meta mark 255 accept", "ct direction reply accept", "ip daddr { " + std::string(kLink4) + " } accept",
                    "ip daddr { " + std::string(kPrivate4) + " } accept", "ip6 daddr { " + std::string(kLink6) + " } accept",
                    "ip6 daddr { " + std::string(kPrivate6) + " } accept"}},
        {"refuse-forwarded", {"ct direction reply accept", "ip daddr { " + std::string(kLink4) + " } accept",
                              "ip daddr { " + std::string(kPrivate4) + " } accept",
                              "ip6 daddr { " + std::string(kPrivate6) + " } accept"}},
    };
    for (const Leaving& l : leaving) {
      const std::string text = chain(r, l.chain);
      const size_t drop = at(text, errors);
      ASSERT_NE(drop, std::string::npos) << text;
      for (const std::string& pass : l.after) {
        ASSERT_NE(at(text, pass), std::string::npos) << pass << "\n" << text;
        EXPECT_LT(drop, at(text, pass)) << pass;
      }
    }
  }
}

TEST(ConnectionRuleset, EachInterfacesLinkLocalRangeIsLocalInThePolicyTable) {
  const std::vector<std::string> names{"lo", "eth0", "wlp2s0"};
  EXPECT_EQ(LinkLocalRoutes(names), "route replace local fe80::/10 dev eth0 table 19204 metric 1024\n"
                                    "route replace local fe80::/10 dev wlp2s0 table 19204 metric 1025\n");
  EXPECT_EQ(LinkLocalRoutes({}), "");
}

TEST(ConnectionRuleset, NftablesLoadsItAndTheRemovalLeavesNothing) {
  testing::RemoveStaleNamespaces();
  testing::NetworkNamespace ns("ruleset");
  ASSERT_TRUE(ns.Create()) << ns.Error();
  const std::string file = "/tmp/kestrune-ruleset-" + std::to_string(::getpid()) + ".nft";
  for (const char* mode : {"global", "rule", "global"}) {
    std::ofstream(file) << ConnectionRuleset("kestrune-t", mode, kPorts, kServers, kLimit);
    std::string out;
    ASSERT_TRUE(ns.Run({"nft", "-f", file}, &out)) << mode << ": " << out;
    ASSERT_TRUE(ns.Run({"nft", "list", "table", "inet", "kestrune-t"}, &out)) << out;
    // Loaded again, it replaces itself rather than adding rules twice.
    size_t chains = 0;
    for (size_t at = out.find("chain "); at != std::string::npos; at = out.find("chain ", at + 1)) ++chains;
    EXPECT_EQ(chains, std::string_view(mode) == "global" ? 8u : 7u) << out;
    const std::string once = "iifname \"lo\" meta mark 0x00004b04 meta l4proto { tcp, udp } ct mark set ct mark & 0xffff4b0d | "
                             "0x00004b0d tproxy ip to 127.0.0.1:20001";
    ASSERT_NE(out.find(once), std::string::npos) << out;
    EXPECT_EQ(out.find(once), out.rfind(once)) << out;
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
