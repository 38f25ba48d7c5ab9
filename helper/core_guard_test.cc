#include "helper/core_guard.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "helper/ruleset.h"
#include "helper/socket_address.h"
#include "testing/flow_clients.h"
#include "testing/netns.h"

namespace kestrune {
namespace {

TEST(CoreGuard, LoadsIntoTheConnectionsTableOnce) {
  testing::RemoveStaleNamespaces();
  testing::NetworkNamespace ns("guard");
  ASSERT_TRUE(ns.Create()) << ns.Error();
  const std::string file = "/tmp/kestrune-guard-" + std::to_string(::getpid()) + ".nft";
  const int ports[] = {20001, 20002, 20003};
  const ConnectionPorts connection{.transparent = 20001, .dns = 20002};
  for (int round = 0; round < 2; ++round) {
    // Loaded again, the table with its guard replaces itself.
    std::ofstream(file) << ConnectionRuleset("kestrune-t", "global", connection, {}, {.ipv4 = 1993, .ipv6 = 1981}) +
                               CoreGuardRuleset("kestrune-t", {.ports = ports, .owner = 0, .perSource = 300, .total = 900});
    std::string out;
    ASSERT_TRUE(ns.Run({"nft", "-f", file}, &out)) << out;
    ASSERT_TRUE(ns.Run({"nft", "list", "table", "inet", "kestrune-t"}, &out)) << out;
    for (const char* line : {"type filter hook output priority mangle + 1; policy accept;",
                             "type filter hook prerouting priority mangle + 1; policy accept;",
                             "ip daddr 127.0.0.0/8 meta l4proto { tcp, udp } th dport { 20001, 20002, 20003 }",
                             "add @core-users { meta skuid ct count over 300 }",
                             "meta skuid != @core-users reject",
                             "add @core-guests { iifname ct count over 300 } drop",
                             "iifname != @core-guests drop",
                             "add @core-all { meta mark ct count over 900 } reject",
                             "add @core-all { meta mark ct count over 900 } drop"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    const std::string once = "chain guard-users {";
    EXPECT_EQ(out.find(once), out.rfind(once)) << out;
  }
  std::remove(file.c_str());
}

TEST(CoreGuard, TheLimitIsWhatTheCoreCanGetAndTheCapAFractionOfIt) {
  std::ifstream in("/proc/sys/fs/nr_open");
  long kernel = 0;
  ASSERT_TRUE(in >> kernel);
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const int limit = CoreOpenFilesLimit(kCoreOpenFiles);
  EXPECT_LE(limit, kernel);
  EXPECT_LE(limit, kCoreOpenFiles);
  EXPECT_TRUE(limit == kCoreOpenFiles || limit == kernel || rlim_t(limit) == own.rlim_max) << limit;
  EXPECT_EQ(CoreOpenFilesLimit(64), 64) << "a lower wish stands";

  struct {
    int openFiles, want, cap;
  } const cases[] = {{kCoreOpenFiles, kDivertedPerSource, kDivertedPerSource}, {20000, kDivertedPerSource, 2500},
                     {2048, 200, 200}, {1024, 200, 128}, {4, 200, 1}};
  for (const auto& c : cases) EXPECT_EQ(DivertedCap(c.openFiles, c.want), c.cap) << c.openFiles << " " << c.want;

  // All diverted flows together, at up to four descriptors each, leave at
  // least an eighth of the limit (and 64) to the helper's own flows.
  for (const int openFiles : {kCoreOpenFiles, 20000, 4096, 2048, 300}) {
    const int total = DivertedTotalCap(openFiles, std::nullopt);
    EXPECT_GE(total, 1) << openFiles;
    EXPECT_LE(4L * total, openFiles - std::max(64, openFiles / 8)) << openFiles;
    EXPECT_GT(4L * (total + 1), openFiles - std::max(64, openFiles / 8)) << openFiles << ": no more held back than that";
  }
}

TEST(CoreGuard, TheCapOnAllFlowsFitsTheMachinesMemoryAboveAFloor) {
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  const int byDescriptors = DivertedTotalCap(kCoreOpenFiles, std::nullopt);
  struct {
    const char* name;
    int openFiles;
    std::optional<uint64_t> memory;
    double share;
    int cap;
  } const cases[] = {
      // A quarter of 2 GiB at 128 KiB a flow.
      {"small machine", kCoreOpenFiles, 2 * kGiB, 0.25, 4096},
      {"24 GiB", kCoreOpenFiles, 24 * kGiB, 0.25, 49152},
      {"large machine: descriptors bound", kCoreOpenFiles, 1024 * kGiB, 0.25, byDescriptors},
      {"tiny machine: the floor", kCoreOpenFiles, kGiB / 2, 0.25, kDivertedTotalFloor},
      {"the floor stays below the descriptors' cap", 4096, kGiB / 8, 0.25, (4096 - 512) / 4},
      {"unreadable memory: descriptors alone", kCoreOpenFiles, std::nullopt, 0.25, byDescriptors},
      {"no share given: descriptors alone", kCoreOpenFiles, 2 * kGiB, 0, byDescriptors},
      {"a share past the whole is the whole", kCoreOpenFiles, 2 * kGiB, 4, 16384},
  };
  EXPECT_EQ(byDescriptors, (kCoreOpenFiles - kCoreOpenFiles / 8) / 4);
  for (const auto& c : cases) EXPECT_EQ(DivertedTotalCap(c.openFiles, c.memory, c.share), c.cap) << c.name;
}

TEST(CoreGuard, MachineMemoryIsMemTotalOrNothing) {
  const std::string file = "/tmp/kestrune-meminfo-" + std::to_string(::getpid());
  struct {
    const char* text;
    std::optional<uint64_t> bytes;
  } const cases[] = {
      {"MemTotal:       24682192 kB\nMemFree:         1048576 kB\n", uint64_t(24682192) * 1024},
      {"MemFree:         1048576 kB\nMemTotal:           2048 kB\n", uint64_t(2048) * 1024},
      {"MemFree:         1048576 kB\n", std::nullopt},
      {"MemTotal:       lots kB\n", std::nullopt},
      {"MemTotal:       2048 MB\n", std::nullopt},
      {"MemTotal:       0 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(file) << c.text;
    EXPECT_EQ(MachineMemory(file), c.bytes) << c.text;
  }
  std::remove(file.c_str());
  EXPECT_EQ(MachineMemory(file), std::nullopt) << "no file";
  EXPECT_TRUE(MachineMemory()) << "this machine's";
}

TEST(CoreGuard, GroupMemoryLimitIsTheTightestOnTheWayDown) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("kestrune-cgroup-" + std::to_string(::getpid()));
  const std::string cgroup = (root / "cgroup").string();
  struct Limit {
    const char* dir;
    const char* max;
  };
  struct {
    const char* name;
    const char* cgroupLine;
    std::vector<Limit> limits;
    std::optional<uint64_t> bytes;
  } const cases[] = {
      {"no limit anywhere", "0::/system.slice/k.service\n", {{"system.slice/k.service", "max"}}, std::nullopt},
      {"the service's own", "0::/system.slice/k.service\n", {{"system.slice/k.service", "1073741824"}}, 1073741824},
      {"a parent's is tighter", "0::/system.slice/k.service\n",
       {{"system.slice", "536870912"}, {"system.slice/k.service", "1073741824"}}, 536870912},
      {"the child's is tighter", "0::/a/b\n", {{"a", "1073741824"}, {"a/b", "268435456"}}, 268435456},
      {"at the root of a container", "0::/\n", {{"", "805306368"}}, 805306368},
      {"only v1 lines", "4:memory:/user.slice\n", {{"user.slice", "1048576"}}, std::nullopt},
      {"a group that climbs out", "0::/a/../..\n", {{"", "1048576"}}, std::nullopt},
      {"unreadable text", "0::/a\n", {{"a", "lots"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "fs");
    std::ofstream(cgroup) << c.cgroupLine;
    for (const Limit& l : c.limits) {
      std::filesystem::create_directories(root / "fs" / l.dir);
      std::ofstream(root / "fs" / l.dir / "memory.max") << l.max << "\n";
    }
    EXPECT_EQ(GroupMemoryLimit(cgroup, (root / "fs").string()), c.bytes) << c.name;
  }
  std::filesystem::remove_all(root);
  EXPECT_EQ(GroupMemoryLimit(cgroup, (root / "fs").string()), std::nullopt) << "nothing to read";
  const std::optional<uint64_t> core = CoreMemory();
  ASSERT_TRUE(core) << "this machine's";
  EXPECT_LE(*core, *MachineMemory());
}

// What the guard lets through in a namespace of its own: datagrams to
// 127.0.0.1:7000 are marked as the route chain marks what it diverts, and a
// counter behind the guard counts what passed it.
class GuardedNamespace {
 public:
  explicit GuardedNamespace(const CoreGuard& guard) : ns_("guardcap") {
    testing::RemoveStaleNamespaces();
    if (!ns_.Create()) return;
    char mark[16];
    std::snprintf(mark, sizeof mark, "0x%x", kToCoreMark);
    const std::string file = "/tmp/kestrune-guardcap-" + std::to_string(::getpid()) + ".nft";
    std::ofstream(file) << "table inet kestrune-t {\n  chain marking {\n    type route hook output priority mangle;\n"
                        << "    udp dport 7000 meta mark set " << mark << "\n  }\n}\n"
                        << CoreGuardRuleset("kestrune-t", guard)
                        << "table inet behind {\n  counter passed {}\n  chain out {\n    type filter hook output priority 0;\n"
                        << "    udp dport 7000 ct state new counter name passed\n  }\n}\n";
    ok_ = ns_.Run({"nft", "-f", file}, &error_);
    std::remove(file.c_str());
  }
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }

  // One new flow from uid (0: root) to 127.0.0.1:7000, from its own port.
  void Send(uid_t uid) {
    testing::InNamespace in(ns_);
    auto send = [] {
      const auto to = NumericAddress("127.0.0.1", 7000);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const bool sent = ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to)) == 1;
      ::close(fd);
      return std::string(sent ? "sent" : "refused");
    };
    if (uid == 0) {
      send();
    } else {
      testing::RunAsUser(uid, send);
    }
  }

  int Passed() const {
    std::string out;
    if (!ns_.Run({"nft", "list", "counter", "inet", "behind", "passed"}, &out)) return -1;
    const size_t at = out.find("packets ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 8);
  }

 private:
  testing::NetworkNamespace ns_;
  bool ok_ = false;
  std::string error_;
};

TEST(CoreGuard, CapsHoldAndAFullSetOfUsersDropsRatherThanOpens) {
  static constexpr SubordinateRange kRanges[] = {{.owner = 65534, .first = 200000, .count = 65536}};
  struct Case {
    const char* name;
    CoreGuard guard;
    std::vector<uid_t> senders;  // one new flow each, in order
    int passed;
  };
  const Case cases[] = {
      {"per user", {.owner = 0, .perSource = 2, .total = 100}, {65534, 65534, 65534, 65533}, 3},
      {"all users together", {.owner = 0, .perSource = 10, .total = 3}, {65534, 65534, 65533, 65532, 65533}, 3},
      // Three users, room to count two: the third is refused, not let past.
      {"users beyond the set's size", {.owner = 0, .perSource = 10, .total = 100, .users = 2}, {65534, 65533, 65532}, 2},
      {"the owner is never capped", {.owner = 0, .perSource = 1, .total = 1, .users = 1}, {0, 0, 0, 65534, 0}, 5},
      // Its containers' uids are the user's: two flows of the four.
      {"a user's subordinate uids", {.owner = 0, .perSource = 2, .total = 100, .subordinates = kRanges},
       {200001, 200002, 200003, 65534, 65533}, 3},
      {"owners of ranges whatever fills the set", {.owner = 0, .perSource = 2, .total = 100, .users = 1, .subordinates = kRanges},
       {65533, 65532, 200001, 65534, 200002}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedNamespace ns(c.guard);
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    for (uid_t uid : c.senders) ns.Send(uid);
    EXPECT_EQ(ns.Passed(), c.passed);
  }
}

}  // namespace
}  // namespace kestrune
