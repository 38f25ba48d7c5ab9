#include "helper/core_guard.h"

#include <linux/capability.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "helper/ruleset.h"

namespace kestrune {

std::string CoreGuardRuleset(std::string_view table, const CoreGuard& guard) {
  std::string ports;
  for (int p : guard.ports) ports += (ports.empty() ? "" : ", ") + std::to_string(p);
  const std::string limit = std::to_string(guard.perSource);
  const std::string refuse = "reject with icmpx type admin-prohibited";
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%x", kToCoreMark);

  std::string r = "table inet " + std::string(table) + " {\n";
  r += "  set core-users { type uid; size 65536; flags dynamic; }\n";
  r += "  set core-guests4 { type ipv4_addr; size 65536; flags dynamic; }\n";
  r += "  set core-guests6 { type ipv6_addr; size 65536; flags dynamic; }\n";
  // After the route chain has marked what it diverts.
  r += "  chain guard-users {\n    type filter hook output priority mangle + 1; policy accept;\n";
  r += "    meta skuid " + std::to_string(guard.owner) + " accept\n";
  if (!ports.empty()) {
    // Any loopback address, however a program names it.
    r += "    ct direction original ip daddr 127.0.0.0/8 meta l4proto { tcp, udp } th dport { " + ports + " } " + refuse + "\n";
    r += "    ct direction original ip6 daddr ::1 meta l4proto { tcp, udp } th dport { " + ports + " } " + refuse + "\n";
  }
  r += "    meta mark " + std::string(mark) + " ct state new add @core-users { meta skuid ct count over " + limit + " } " +
       refuse + "\n";
  r += "  }\n";
  // Forwarded flows carry the mark once the divert chain has taken them.
  r += "  chain guard-guests {\n    type filter hook prerouting priority mangle + 1; policy accept;\n";
  r += "    iifname \"lo\" return\n";
  r += "    meta mark " + std::string(mark) + " ct state new add @core-guests4 { ip saddr ct count over " + limit + " } drop\n";
  r += "    meta mark " + std::string(mark) + " ct state new add @core-guests6 { ip6 saddr ct count over " + limit + " } drop\n";
  r += "  }\n}\n";
  return r;
}

namespace {

// Whether this process may raise hard limits: CAP_SYS_RESOURCE in effect.
bool mayRaiseLimits() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("CapEff:")) continue;
    const uint64_t caps = std::stoull(line.substr(7), nullptr, 16);
    return (caps >> CAP_SYS_RESOURCE) & 1;
  }
  return false;
}

}  // namespace

int CoreOpenFilesLimit(int want) {
  std::ifstream in("/proc/sys/fs/nr_open");
  long most = 0;
  if (in >> most && most > 0 && most < want) want = int(most);
  rlimit own{};
  if (!mayRaiseLimits() && ::getrlimit(RLIMIT_NOFILE, &own) == 0 && own.rlim_max < rlim_t(want)) want = int(own.rlim_max);
  return want;
}

int DivertedCap(int openFiles, int want) { return std::max(1, std::min(want, openFiles / 8)); }

}  // namespace kestrune
