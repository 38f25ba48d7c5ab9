#include "helper/ruleset.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>

namespace kestrune {

namespace {

bool ipv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::string hex(uint32_t v) {
  char out[16];
  std::snprintf(out, sizeof out, "0x%x", v);
  return out;
}

// Only the core and the splitter send from addresses not the machine's own
// (their transparent sockets answer as the destination asked), and always on
// a tracked flow. One that starts a flow answers after the flow's entry went:
// it would start the entry reversed, and the program's or the guest's next
// packets, matching its reply direction, would pass as answers, straight
// and un-NATed. Such a late answer is dropped; nothing else has a use for it.
std::string lateReplies() {
  return "    meta l4proto { tcp, udp } ct state new fib saddr type != { local, broadcast, multicast } drop\n";
}

}  // namespace

bool ValidTableName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string RemovalRuleset(std::string_view table) {
  const std::string t(table);
  // Adding first makes the removal succeed when the table is not there.
  return "add table inet " + t + "\ndelete table inet " + t + "\n";
}

std::string ConnectionRuleset(std::string_view table, std::string_view mode, const ConnectionPorts& ports,
                              std::span<const ProtectedServer> servers, const DatagramLimit& limit) {
  const bool global = mode == "global";
  const std::string core = hex(kToCoreMark), dns = hex(kToDnsMark), own = std::to_string(kCoreMark);
  const std::string link = "    ip daddr { " + std::string(kLink4) + " } accept\n    ip6 daddr { " + std::string(kLink6) +
                           " } accept\n";
  const std::string lan = "    ip daddr { " + std::string(kPrivate4) + " } accept\n    ip6 daddr { " +
                          std::string(kPrivate6) + " } accept\n";
  // The UDP length counts its 8-byte header.
  auto oversized = [&](const std::string& match, const std::string& verdict) {
    return "    " + match + "meta nfproto ipv4 udp length > " + std::to_string(limit.ipv4 + 8) + " " + verdict +
           "\n    " + match + "meta nfproto ipv6 udp length > " + std::to_string(limit.ipv6 + 8) + " " + verdict + "\n";
  };
  const std::string refuse = "reject with icmpx type admin-prohibited";
  const std::string relatedErrors = "    ct state related ct mark & " + hex(kFlowMarkMask) + " { " + hex(kDivertedFlowMark) +
                                    ", " + hex(kLocalFlowMark) + " } drop\n";

  std::string r = RemovalRuleset(table);
  r += "table inet " + std::string(table) + " {\n";
  // What never goes through the node, for what the machine sends and what it
  // forwards alike: accept leaves it alone.
  r += "  chain bypass {\n";
  r += "    ct direction reply accept\n";  // answers of services this machine offers
  // DHCP only between its own ports and only on the link or the LAN: the
  // same ports of any other host are ordinary UDP.
  r += "    udp sport . udp dport { 68 . 67, 67 . 68 } ip daddr { " + std::string(kPrivate4) + " } accept\n";
  r += "    udp sport . udp dport { 546 . 547, 547 . 546 } ip6 daddr { " + std::string(kPrivate6) + " } accept\n";
  for (const ProtectedServer& s : servers) {
    const std::string family = ipv4(s.address) ? "ip" : "ip6";
    r += "    " + family + " daddr " + s.address + " meta l4proto { tcp, udp } th dport " + std::to_string(s.port) +
         " accept\n";
  }
  r += "  }\n";
  if (global) r += "  chain lan {\n" + lan + "  }\n";

  // A route chain: a mark set here re-routes the packet (a filter chain
  // would let it leave as it was).
  r += "  chain select {\n    type route hook output priority mangle; policy accept;\n";
  r += lateReplies();
  r += "    oifname \"lo\" return\n";
  r += "    meta mark { " + own + ", " + core + " } return\n";
  r += "    meta mark " + hex(kViaCoreMark) + " meta mark set " + core + " return\n";
  r += "    jump bypass\n";
  // DNS before the link-local and private ranges: a resolver on the LAN or
  // the link must not see public names. Loopback and multicast stay out.
  r += "    ip daddr { " + std::string(kLoopbackMulticast4) + " } accept\n    ip6 daddr { " + std::string(kLoopbackMulticast6) + " } accept\n";
  r += "    udp dport 53 meta mark set " + dns + " return\n";
  r += "    tcp dport 53 meta mark set " + dns + " return\n";
  r += link;
  if (global) r += "    jump lan\n";
  r += "    meta l4proto { tcp, udp } meta mark set " + core + "\n  }\n";

  // Only what this machine sent and the policy route brought back over the
  // loopback: anything else here would catch the core's own replies. What
  // comes in from elsewhere is forwarded traffic, judged as the output is.
  const std::string port = std::to_string(ports.transparent), dport = std::to_string(ports.dns);
  const std::string flowBits = "ct mark & " + hex(kFlowMarkMask) + " ";
  const std::string localFlow = " ct mark set ct mark & " + hex(~kFlowMarkMask) + " | " + hex(kLocalFlowMark);
  r += "  chain divert {\n    type filter hook prerouting priority mangle; policy accept;\n";
  // Only the core and the splitter answer a diverted flow, and a flow of
  // this machine's own comes and goes by the loopback: anything else is
  // forged, whatever its destination and whatever rp_filter says.
  r += "    iifname != \"lo\" " + flowBits + hex(kLocalFlowMark) + " drop\n";
  r += "    iifname != \"lo\" ct direction reply " + flowBits + hex(kDivertedFlowMark) + " drop\n";
  // Past its first segment, TCP to a link-local resolver finds the
  // splitter's connection by the link it names, which TPROXY (looking on the
  // loopback) cannot: the connection takes it by itself.
  r += "    iifname \"lo\" meta mark " + dns + " ip6 daddr fe80::/10 tcp flags & (syn | ack) != syn accept\n";
  r += "    iifname \"lo\" meta mark " + dns + " meta l4proto { tcp, udp }" + localFlow + " tproxy ip to 127.0.0.1:" + dport + " accept\n";
  r += "    iifname \"lo\" meta mark " + dns + " meta l4proto { tcp, udp }" + localFlow + " tproxy ip6 to [::1]:" + dport + " accept\n";
  r += "    iifname \"lo\" meta mark " + core + " meta l4proto { tcp, udp }" + localFlow + " tproxy ip to 127.0.0.1:" + port + " accept\n";
  r += "    iifname \"lo\" meta mark " + core + " meta l4proto { tcp, udp }" + localFlow + " tproxy ip6 to [::1]:" + port + " accept\n";
  r += "    iifname != \"lo\" jump forwarded\n";
  r += "  }\n";
  // The mark routes the diverted packet to the loopback, as for output; the
  // connection mark lets the flow's entry go when the connection does.
  const std::string flow = " ct mark set ct mark & " + hex(~kFlowMarkMask) + " | " + hex(kDivertedFlowMark);
  r += "  chain forwarded {\n";
  r += "    fib daddr type { local, broadcast, multicast } accept\n";
  // A guest that forges its source would have the core or the splitter
  // answer that address straight from this machine.
  r += "    fib saddr . iif oif missing drop\n";
  r += "    jump bypass\n";
  r += oversized("udp dport 53 ", "meta mark set " + hex(kRefuseMark) + " accept");
  r += "    meta l4proto { tcp, udp } th dport 53 meta mark set " + dns + flow + " tproxy ip to 127.0.0.1:" + dport + " accept\n";
  r += "    meta l4proto { tcp, udp } th dport 53 meta mark set " + dns + flow + " tproxy ip6 to [::1]:" + dport + " accept\n";
  r += link;
  r += oversized("", "meta mark set " + hex(kRefuseMark) + " accept");
  if (global) r += "    jump lan\n";
  r += "    meta l4proto { tcp, udp } meta mark set " + core + flow + " tproxy ip to 127.0.0.1:" + port + " accept\n";
  r += "    meta l4proto { tcp, udp } meta mark set " + core + flow + " tproxy ip6 to [::1]:" + port + " accept\n";
  r += "  }\n";

  // Whatever the core cannot carry is refused, never sent past it: first
  // what is on its way to the core and too large for the node.
  r += "  chain refuse {\n    type filter hook output priority filter; policy accept;\n";
  r += oversized("meta mark { " + core + ", " + dns + " } ", refuse);
  r += "    oifname \"lo\" accept\n";
  // The kernel's error for an answer of the core or the splitter that found
  // the program's socket closed quotes the answer, names and all.
  r += relatedErrors;
  r += "    meta mark " + own + " accept\n";
  r += "    ct direction reply accept\n";
  r += "    meta l4proto { tcp, udp } accept\n";
  r += link;
  r += "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit } accept\n";
  // ICMP within the LAN shows no one outside the machine's address.
  r += lan;
  r += "    " + refuse + "\n  }\n";

  // The same for what the machine forwards; TCP and UDP that arrive here
  // were let pass by the divert.
  r += "  chain refuse-forwarded {\n    type filter hook forward priority filter; policy accept;\n";
  r += "    meta mark " + hex(kRefuseMark) + " " + refuse + "\n";
  r += relatedErrors;
  r += "    ct direction reply accept\n";
  r += "    meta l4proto { tcp, udp } accept\n";
  r += link;
  r += lan;
  r += "    " + refuse + "\n  }\n";

  // A packet marked for the core that still leaves by an interface was not
  // diverted (DNS to a link-local resolver on an interface newer than the
  // policy routes): dropped, never sent past the node.
  r += "  chain escaped {\n    type filter hook postrouting priority filter; policy accept;\n";
  r += "    meta mark { " + core + ", " + dns + " } oifname != \"lo\" drop\n  }\n}\n";
  return r;
}

std::string PolicyRoutes(std::string_view family, bool add) {
  const std::string rule = "rule del fwmark " + hex(kToCoreMark) + "/" + hex(kRedirectMask) + " lookup " +
                           std::to_string(kRouteTable) + "\n";
  const std::string any = family == "-6" ? "::/0" : "0.0.0.0/0";
  if (!add) return rule + "route flush table " + std::to_string(kRouteTable) + "\n";
  std::string out = "rule add fwmark " + hex(kToCoreMark) + "/" + hex(kRedirectMask) + " lookup " +
                    std::to_string(kRouteTable) + "\n";
  out += "route replace local " + any + " dev lo table " + std::to_string(kRouteTable) + "\n";
  return out;
}

std::string LinkLocalRoutes(std::span<const std::string> interfaces) {
  // A metric each: routes of one prefix and metric would replace each other.
  std::string out;
  int metric = 1024;
  for (const std::string& name : interfaces) {
    if (name == "lo") continue;
    out += "route replace local fe80::/10 dev " + name + " table " + std::to_string(kRouteTable) + " metric " +
           std::to_string(metric++) + "\n";
  }
  return out;
}

}  // namespace kestrune
