#include "helper/dns_limits.h"

#include <cstdio>

#include "helper/ruleset.h"

namespace kestrune {

std::string DnsLimitRuleset(std::string_view table, int perSecond) {
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%x", kToDnsMark);
  const std::string rate = std::to_string(perSecond);
  const std::string limit = " limit rate over " + rate + "/second burst " + rate + " packets } drop\n";
  // Users and interfaces are few and nobody can make more of them, so the
  // sets never fill; an idle entry goes.
  std::string r = "table inet " + std::string(table) + " {\n";
  r += "  set dns-users { type uid; size 65536; flags dynamic,timeout; timeout 30s; }\n";
  r += "  set dns-guests { type iface_index; size 65536; flags dynamic,timeout; timeout 30s; }\n";
  // After the route chain has marked what it diverts to the splitter.
  r += "  chain dns-users {\n    type filter hook output priority mangle + 2; policy accept;\n";
  r += "    meta mark " + std::string(mark) + " meta l4proto udp update @dns-users { meta skuid" + limit;
  r += "  }\n";
  // Before the divert chain hands the datagram to the splitter.
  r += "  chain dns-guests {\n    type filter hook prerouting priority mangle - 1; policy accept;\n";
  r += "    iifname \"lo\" return\n";
  r += "    udp dport 53 fib daddr type != { local, broadcast, multicast } update @dns-guests { meta iif" + limit;
  r += "  }\n}\n";
  return r;
}

}  // namespace kestrune
