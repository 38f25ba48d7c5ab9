#include "helper/core_guard.h"

#include <linux/capability.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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
  r += "  counter " + std::string(kTotalRefusedCounter) + " {\n  }\n";
  // What the total refuses is counted, so the helper can tell it happens.
  const std::string counted = "counter name \"" + std::string(kTotalRefusedCounter) + "\" ";
  // After the route chain has marked what it diverts.
  r += "  chain guard-users {\n    type filter hook output priority mangle + 1; policy accept;\n";
  r += "    meta skuid " + std::to_string(guard.owner) + " accept\n";
  if (!ports.empty()) {
    // Any loopback address, however a program names it.
    r += "    ct direction original ip daddr 127.0.0.0/8 meta l4proto { tcp, udp } th dport { " + ports + " } " + refuse + "\n";
    r += "    ct direction original ip6 daddr ::1 meta l4proto { tcp, udp } th dport { " + ports + " } " + refuse + "\n";
  }
  r += userCapRules(mark, guard, refuse);
  if (guard.total > 0) r += capRules(mark, "core-all", "meta mark", guard.total, counted + refuse);
  r += "  }\n";
  // Forwarded flows carry the mark once the divert chain has taken them.
  r += "  chain guard-guests {\n    type filter hook prerouting priority mangle + 1; policy accept;\n";
  r += "    iifname \"lo\" return\n";
  r += capRules(mark, "core-guests", "iifname", guard.perSource, "drop");
  if (guard.total > 0) r += capRules(mark, "core-all", "meta mark", guard.total, counted + "drop");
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

int SourceCap(int perSource, int total) {
  return total > 0 ? std::max(1, std::min(perSource, total / kSourcesInTotal)) : perSource;
}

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

std::optional<uint64_t> CounterPackets(std::string_view listing) {
  static constexpr std::string_view kName = "packets ";
  const size_t at = listing.find(kName);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = listing.substr(at + kName.size());
  uint64_t packets = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), packets);
  if (ec != std::errc() || end == digits.data()) return std::nullopt;
  return packets;
}

TotalRefusals::Change TotalRefusals::Observe(std::chrono::steady_clock::time_point now, std::optional<uint64_t> refused) {
  if (!refused) return Change::None;
  // A counter that went back was made anew with its table: counted from there.
  const bool more = last_ ? *refused > *last_ : *refused > 0;
  last_ = refused;
  if (more) {
    lastRefusal_ = now;
    if (refusing_) return Change::None;
    refusing_ = true;
    return Change::Began;
  }
  if (!refusing_ || now - lastRefusal_ < quiet_) return Change::None;
  refusing_ = false;
  return Change::Ended;
}

SaturationWatch::SaturationWatch(SaturationOptions options)
    : options_(std::move(options)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

SaturationWatch::~SaturationWatch() {
  const uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) ::close(wake_);
}

void SaturationWatch::run() {
  if (wake_ < 0 || !options_.read) return;
  TotalRefusals refusals(options_.quiet);
  for (;;) {
    pollfd p{wake_, POLLIN, 0};
    const int r = ::poll(&p, 1, int(options_.every.count()));
    if (r > 0 || (r < 0 && errno != EINTR)) return;
    const TotalRefusals::Change change = refusals.Observe(std::chrono::steady_clock::now(), options_.read());
    if (change == TotalRefusals::Change::None) continue;
    const bool refusing = change == TotalRefusals::Change::Began;
    std::fputs(refusing ? "helper: the proxy core's flows are all taken: new flows of this machine's users and guests "
                          "are refused until some end\n"
                        : "helper: the proxy core takes new flows again\n",
               stderr);
    if (options_.onChange) options_.onChange(refusing);
  }
}

}  // namespace kestrune
