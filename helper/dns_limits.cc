#include "helper/dns_limits.h"

#include <algorithm>
#include <cstdio>

#include "helper/ruleset.h"

namespace kestrune {

namespace {

std::string limitOver(int perSecond) {
  const std::string rate = std::to_string(perSecond);
  return " limit rate over " + rate + "/second burst " + rate + " packets } drop\n";
}

std::string uidSet(std::span<const uid_t> uids) {
  std::string s;
  for (uid_t u : uids) s += (s.empty() ? "" : ", ") + std::to_string(u);
  return "{ " + s + " }";
}

}  // namespace

std::string DnsLimitRuleset(std::string_view table, const DnsLimits& limits) {
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%x", kToDnsMark);
  const std::string limit = limitOver(limits.perSecond);
  const std::string dynamic = "; flags dynamic,timeout; timeout 30s; }\n";
  std::string r = "table inet " + std::string(table) + " {\n";
  // Users and interfaces are few, and a user's subordinate uids are the
  // user's; a set that fills up anyway drops what it cannot count. The
  // owners' and the stubs' sets hold all there are. An idle entry goes.
  r += "  set dns-users { type uid; size " + std::to_string(limits.users) + dynamic;
  r += "  set dns-owners { type uid; size " + std::to_string(std::max<size_t>(1, OwnerCount(limits.subordinates))) + dynamic;
  r += "  set dns-guests { type iface_index; size 65536" + dynamic;
  if (!limits.stubs.empty()) r += "  set dns-stubs { type uid; size " + std::to_string(limits.stubs.size()) + dynamic;
  // After the route chain has marked what it diverts to the splitter. What
  // is asked of a resolver on the loopback is not diverted, but counted all
  // the same: a stub forwards it as its own, for everyone.
  r += "  chain dns-users {\n    type filter hook output priority mangle + 2; policy accept;\n";
  r += "    meta mark " + std::string(mark) + " meta l4proto udp jump dns-user\n";
  r += "    ip daddr 127.0.0.0/8 udp dport 53 jump dns-user\n";
  r += "    ip6 daddr ::1 udp dport 53 jump dns-user\n";
  r += "  }\n  chain dns-user {\n";
  if (!limits.stubs.empty()) {
    const std::string stubs = "    meta skuid " + uidSet(limits.stubs);
    r += stubs + " update @dns-stubs { meta skuid" + limitOver(limits.stubPerSecond);
    r += stubs + " return\n";
  }
  for (const UserKey& k : UserKeys(limits.subordinates)) {
    const std::string set = k.owner ? "@dns-owners" : "@dns-users";
    r += "    " + k.match + "update " + set + " { " + k.key + limit;
    if (!k.owner) r += "    " + k.match + k.key + " != " + set + " drop\n";
  }
  r += "  }\n";
  // Before the divert chain hands the datagram to the splitter.
  r += "  chain dns-guests {\n    type filter hook prerouting priority mangle - 1; policy accept;\n";
  r += "    iifname \"lo\" return\n";
  r += "    udp dport 53 fib daddr type != { local, broadcast, multicast } update @dns-guests { meta iif" + limit;
  r += "  }\n}\n";
  return r;
}

}  // namespace kestrune
