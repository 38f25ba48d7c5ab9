#include "helper/core_guard.h"

#include <linux/capability.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "helper/ruleset.h"

namespace kestrune {

namespace {

// Rules that count a new diverted flow in set, by key, and apply verdict
// when it goes over limit, or when the set is full and cannot count it.
// Only flows that also match only are counted.
std::string capRules(const std::string& mark, const std::string& set, const std::string& key, int limit,
                     const std::string& verdict, const std::string& only = "") {
  const std::string match = "    meta mark " + mark + " ct state new " + only;
  return match + "add @" + set + " { " + key + " ct count over " + std::to_string(limit) + " } " + verdict + "\n" +
         match + key + " != @" + set + " " + verdict + "\n";
}

// The same per user, a user's subordinate uids counted as the user (in a set
// of the owners alone, which cannot fill up).
std::string userCapRules(const std::string& mark, const CoreGuard& guard, const std::string& verdict) {
  std::string r;
  for (const UserKey& k : UserKeys(guard.subordinates)) {
    if (!k.owner) {
      r += capRules(mark, "core-users", k.key, guard.perSource, verdict, k.match);
      continue;
    }
    r += "    meta mark " + mark + " ct state new " + k.match + "add @core-owners { " + k.key + " ct count over " +
         std::to_string(guard.perSource) + " } " + verdict + "\n";
  }
  return r;
}

}  // namespace

std::string CoreGuardRuleset(std::string_view table, const CoreGuard& guard) {
  std::string ports;
  for (int p : guard.ports) ports += (ports.empty() ? "" : ", ") + std::to_string(p);
  const std::string refuse = "reject with icmpx type admin-prohibited";
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%x", kToCoreMark);

  std::string r = "table inet " + std::string(table) + " {\n";
  // Users and interfaces are few; a set that fills up anyway drops.
  r += "  set core-users { type uid; size " + std::to_string(guard.users) + "; flags dynamic; }\n";
  r += "  set core-owners { type uid; size " + std::to_string(std::max<size_t>(1, OwnerCount(guard.subordinates))) +
       "; flags dynamic; }\n";
  r += "  set core-guests { type ifname; size " + std::to_string(guard.interfaces) + "; flags dynamic; }\n";
  // Keyed by the mark all diverted flows share: one count for all of them.
  r += "  set core-all { type mark; size 16; flags dynamic; }\n";
  // After the route chain has marked what it diverts.
  r += "  chain guard-users {\n    type filter hook output priority mangle + 1; policy accept;\n";
  r += "    meta skuid " + std::to_string(guard.owner) + " accept\n";
  if (!ports.empty()) {
    // Any loopback address, however a program names it.
    r += "    ct direction original ip daddr 127.0.0.0/8 meta l4proto { tcp, udp } th dport { " + ports + " } " + refuse + "\n";
    r += "    ct direction original ip6 daddr ::1 meta l4proto { tcp, udp } th dport { " + ports + " } " + refuse + "\n";
  }
  r += userCapRules(mark, guard, refuse);
  if (guard.total > 0) r += capRules(mark, "core-all", "meta mark", guard.total, refuse);
  r += "  }\n";
  // Forwarded flows carry the mark once the divert chain has taken them.
  r += "  chain guard-guests {\n    type filter hook prerouting priority mangle + 1; policy accept;\n";
  r += "    iifname \"lo\" return\n";
  r += capRules(mark, "core-guests", "iifname", guard.perSource, "drop");
  if (guard.total > 0) r += capRules(mark, "core-all", "meta mark", guard.total, "drop");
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

std::optional<uint64_t> MachineMemory(const std::string& meminfo) {
  std::ifstream in(meminfo);
  for (std::string line; std::getline(in, line);) {
    static constexpr std::string_view kName = "MemTotal:";
    if (!line.starts_with(kName)) continue;
    std::istringstream fields(line.substr(kName.size()));
    uint64_t kib = 0;
    std::string unit;
    if (!(fields >> kib >> unit) || unit != "kB" || kib == 0 || kib > UINT64_MAX / 1024) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

std::optional<uint64_t> GroupMemoryLimit(const std::string& cgroupFile, const std::string& fsRoot) {
  std::ifstream in(cgroupFile);
  std::string group;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::/")) group = line.substr(3);
  }
  if (group.empty() || group.find("/..") != std::string::npos) return std::nullopt;
  std::optional<uint64_t> lowest;
  // The group's own limit and every ancestor's: the tightest one holds.
  for (std::string path = group;;) {
    std::ifstream max(fsRoot + path + (path == "/" ? "" : "/") + "memory.max");
    uint64_t bytes = 0;
    if (max >> bytes && bytes > 0 && (!lowest || bytes < *lowest)) lowest = bytes;
    if (path == "/") break;
    const size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return lowest;
}

std::optional<uint64_t> CoreMemory() {
  std::optional<uint64_t> machine = MachineMemory();
  std::optional<uint64_t> group = GroupMemoryLimit();
  if (machine && group) return std::min(*machine, *group);
  return machine ? machine : group;
}

int DivertedTotalCap(int openFiles, std::optional<uint64_t> memory, double share) {
  const int reserve = std::max(64, openFiles / 8);
  const int descriptors = std::max(1, (openFiles - reserve) / 4);
  if (!memory || !(share > 0)) return descriptors;
  const double fits = double(*memory) * std::min(share, 1.0) / double(kCoreFlowBytes);
  const int byMemory = fits >= double(descriptors) ? descriptors : std::max(kDivertedTotalFloor, int(fits));
  return std::min(descriptors, byMemory);
}

}  // namespace kestrune
