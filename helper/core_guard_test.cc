/*
 * Checks the core guard against real nftables in throwaway network namespaces and against its
 * arithmetic and parsers. The namespace tests load the ruleset with `nft -f`, send marked UDP
 * flows as chosen uids, and read two counters: one in a second table that sees what passed the
 * guard, and the guard's own refusal counter. The other tests cover the descriptor and memory
 * caps, the meminfo, cgroup memory.max and counter-listing readers, and the refusal-episode
 * tracker and its watch thread. Temporary files carry the process id so parallel runs do not share
 * them.
 */
#include "helper/core_guard.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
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
  // The pid in the name keeps concurrent test processes from overwriting each other's ruleset
  // file.
  const std::string file = "/tmp/kestrune-guard-" + std::to_string(::getpid()) + ".nft";
  const int ports[] = {20001, 20002, 20003};
  const ConnectionPorts connection{.transparent = 20001, .dns = 20002};
  // The second round loads the same text into a table that already holds the guard, which is what
  // the "once" check below is about.
  for (int round = 0; round < 2; ++round) {
    // Loaded again, the table with its guard replaces itself.
    std::ofstream(file) << ConnectionRuleset("kestrune-t", "global", connection, {}, {.ipv4 = 1993, .ipv6 = 1981}) +
                               CoreGuardRuleset("kestrune-t", {.ports = ports, .owner = 0, .perSource = 300, .total = 900});
    std::string out;
    ASSERT_TRUE(ns.Run({"nft", "-f", file}, &out)) << out;
    ASSERT_TRUE(ns.Run({"nft", "list", "table", "inet", "kestrune-t"}, &out)) << out;
    // Each expected line is searched for as a substring of the listing, so the exact formatting
    // nft prints (priorities as `mangle + 1`, set syntax) is part of what is checked.
    for (const char* line : {"type filter hook output priority mangle + 1; policy accept;",
                             "type filter hook prerouting priority mangle + 1; policy accept;",
                             "ip daddr 127.0.0.0/8 meta l4proto { tcp, udp } th dport { 20001, 20002, 20003 }",
                             "add @core-users { meta skuid ct count over 300 }",
                             "meta skuid != @core-users reject",
                             "add @core-guests { iifname ct count over 300 } drop",
                             "iifname != @core-guests drop",
                             "add @core-all { meta mark ct count over 900 } counter name \"core-all-refused\" reject",
                             "add @core-all { meta mark ct count over 900 } counter name \"core-all-refused\" drop",
                             "meta mark != @core-all counter name \"core-all-refused\" reject",
                             "counter core-all-refused {"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    const std::string once = "chain guard-users {";
    // find and rfind agree only when the chain heading occurs at most once, so a second load that
    // appended rather than replaced the chain would fail here.
    EXPECT_EQ(out.find(once), out.rfind(once)) << out;
    // As the helper reads it.
    ASSERT_TRUE(ns.Run({"nft", "list", "counter", "inet", "kestrune-t", std::string(kTotalRefusedCounter)}, &out)) << out;
    // Nothing was sent in the namespace, so the counter the helper reads must parse and show zero
    // packets.
    EXPECT_EQ(CounterPackets(out), 0u) << out;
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
  // The result has to be one of the three bounds CoreOpenFilesLimit applies: the wish, the
  // kernel's nr_open, or this process's own hard limit.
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
    // The reserve is the larger of 64 and an eighth; e.g. 20000 leaves 20000 - 2500 = 17500 for
    // flows, 17500/4 = 4375. For 300 the reserve is 64, leaving 236/4 = 59.
    EXPECT_LE(4L * total, openFiles - std::max(64, openFiles / 8)) << openFiles;
    // Together with the line above, this pins the total to the largest count that fits, i.e. the
    // floor of the division, not anything smaller.
    EXPECT_GT(4L * (total + 1), openFiles - std::max(64, openFiles / 8)) << openFiles << ": no more held back than that";
  }
}

// Each source's cap within the total: two sources at theirs, or three, still
// leave room for the others, whatever bounds the total.
TEST(CoreGuard, NoOneSourceTakesMoreThanAQuarterOfAllFlows) {
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  struct {
    const char* name;
    int openFiles;
    std::optional<uint64_t> memory;
    int total, perSource;
  } const cases[] = {
      {"descriptors at 20000", 20000, std::nullopt, 4375, 1093},
      {"descriptors at 4096", 4096, std::nullopt, 896, 224},
      {"a 2 GiB machine", kCoreOpenFiles, 2 * kGiB, 4096, 1024},
      {"a 4 GiB machine", kCoreOpenFiles, 4 * kGiB, 8192, 2048},
      {"a 16 GiB machine: the usual cap", kCoreOpenFiles, 16 * kGiB, 32768, kDivertedPerSource},
      {"a tiny limit: one flow each at least", 64, std::nullopt, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int total = DivertedTotalCap(c.openFiles, c.memory);
    // The per-source cap is built the way the helper builds it: first the descriptor bound, then
    // the quarter of the total. E.g. 4096 descriptors: DivertedCap gives 512, the total is 896,
    // and 896/4 = 224 wins.
    const int perSource = SourceCap(DivertedCap(c.openFiles, kDivertedPerSource), total);
    EXPECT_EQ(total, c.total);
    EXPECT_EQ(perSource, c.perSource);
    // Below four in total each source is clamped to one flow, and three sources at one flow each
    // need not fit under a total of one, so the check is skipped there.
    if (total >= kSourcesInTotal) {
      EXPECT_LT(3 * perSource, total) << "three at their caps leave room";
    }
  }
  EXPECT_EQ(SourceCap(300, 0), 300) << "no total: the source's own cap";
}

TEST(CoreGuard, TheCapOnAllFlowsFitsTheMachinesMemoryAboveAFloor) {
  constexpr uint64_t kGiB = uint64_t(1) << 30;
  // With no memory reading the cap comes from descriptors alone: (524288 - 65536)/4 = 114688.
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
  // Only checks that the real /proc/meminfo parses, not its value.
  EXPECT_TRUE(MachineMemory()) << "this machine's";
}

TEST(CoreGuard, GroupMemoryLimitIsTheTightestOnTheWayDown) {
  // A fake cgroup tree: `cgroup` plays /proc/self/cgroup and `fs` plays /sys/fs/cgroup, each group
  // a directory with its own memory.max.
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
    // Each case starts from an empty tree, so memory.max files written for an earlier case cannot
    // lower this one's result.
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
  // CoreMemory is at most the machine's memory, whatever group this test runs in.
  EXPECT_LE(*core, *MachineMemory());
}

// What the guard lets through in a namespace of its own: datagrams to
// 127.0.0.1:7000 are marked as the route chain marks what it diverts, and a
// counter behind the guard counts what passed it.
class GuardedNamespace {
 public:
  // The marking chain, at route-hook priority mangle, marks UDP to port 7000 with kToCoreMark
  // before the guard's chains (mangle + 1) see it, standing in for the flows the table diverts to
  // the core. The `behind` table's filter chain at priority 0 then counts each new flow that got
  // past.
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
    // The file is removed whether or not the load succeeded; Ok() reports the outcome.
    std::remove(file.c_str());
  }
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }

  // One new flow from uid (0: root) to 127.0.0.1:7000, from its own port.
  void Send(uid_t uid) {
    testing::InNamespace in(ns_);
    auto send = [] {
      const auto to = NumericAddress("127.0.0.1", 7000);
      // A fresh socket per call gets its own source port, so each Send is a new conntrack flow and
      // counts once against the caps. Whether sendto reported success is not used; the counters
      // decide.
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const bool sent = ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to)) == 1;
      ::close(fd);
      return std::string(sent ? "sent" : "refused");
    };
    // Root sends in this thread; other uids go through testing::RunAsUser with the same lambda.
    if (uid == 0) {
      send();
    } else {
      testing::RunAsUser(uid, send);
    }
  }

  // What the cap on all flows refused, as the helper reads it.
  std::optional<uint64_t> RefusedByTheTotal() const {
    std::string out;
    if (!ns_.Run({"nft", "list", "counter", "inet", "kestrune-t", std::string(kTotalRefusedCounter)}, &out)) return {};
    return CounterPackets(out);
  }

  int Passed() const {
    std::string out;
    if (!ns_.Run({"nft", "list", "counter", "inet", "behind", "passed"}, &out)) return -1;
    const size_t at = out.find("packets ");
    // Reads the number after `packets ` (8 characters); -1 when nft fails or prints no such field.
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
    uint64_t refusedByTheTotal;  // a source's own cap is not the total's
  };
  const Case cases[] = {
      {"per user", {.owner = 0, .perSource = 2, .total = 100}, {65534, 65534, 65534, 65533}, 3, 0},
      {"all users together", {.owner = 0, .perSource = 10, .total = 3}, {65534, 65534, 65533, 65532, 65533}, 3, 2},
      // Three users, room to count two: the third is refused, not let past.
      {"users beyond the set's size", {.owner = 0, .perSource = 10, .total = 100, .users = 2}, {65534, 65533, 65532}, 2, 0},
      {"the owner is never capped", {.owner = 0, .perSource = 1, .total = 1, .users = 1}, {0, 0, 0, 65534, 0}, 5, 0},
      // Its containers' uids are the user's: two flows of the four.
      {"a user's subordinate uids", {.owner = 0, .perSource = 2, .total = 100, .subordinates = kRanges},
       {200001, 200002, 200003, 65534, 65533}, 3, 0},
      {"owners of ranges whatever fills the set", {.owner = 0, .perSource = 2, .total = 100, .users = 1, .subordinates = kRanges},
       {65533, 65532, 200001, 65534, 200002}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuardedNamespace ns(c.guard);
    ASSERT_TRUE(ns.Ok()) << ns.Error();
    for (uid_t uid : c.senders) ns.Send(uid);
    EXPECT_EQ(ns.Passed(), c.passed);
    EXPECT_EQ(ns.RefusedByTheTotal(), c.refusedByTheTotal);
  }
}

TEST(CoreGuard, CounterPacketsReadsNftsListing) {
  struct {
    const char* listing;
    std::optional<uint64_t> packets;
  } const cases[] = {
      {"table inet k {\n\tcounter core-all-refused {\n\t\tpackets 17 bytes 1020\n\t}\n}\n", 17},
      {"table inet k {\n\tcounter core-all-refused {\n\t\tpackets 0 bytes 0\n\t}\n}\n", 0},
      {"packets 18446744073709551615 bytes 0", UINT64_MAX},
      {"packets many bytes 0", std::nullopt},
      {"packets 18446744073709551616 bytes 0", std::nullopt},
      {"Error: No such file or directory", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CounterPackets(c.listing), c.packets) << c.listing;
}

// Readings of the counter, one a second, and what each tells.
TEST(TotalRefusals, AnEpisodeBeginsWithARefusalAndEndsAfterAQuietWhile) {
  using Change = TotalRefusals::Change;
  struct Reading {
    int atMs;
    std::optional<uint64_t> counter;
    Change change;
  };
  struct {
    const char* name;
    std::vector<Reading> readings;
  } const cases[] = {
      {"never refused", {{0, 0, Change::None}, {1000, 0, Change::None}, {9000, 0, Change::None}}},
      {"one burst, then quiet",
       {{0, 0, Change::None}, {1000, 40, Change::Began}, {2000, 90, Change::None}, {3000, 90, Change::None},
        {6000, 90, Change::None}, {7000, 90, Change::Ended}, {8000, 90, Change::None}}},
      {"refusing again after it ended",
       {{0, 5, Change::Began}, {5000, 5, Change::Ended}, {6000, 6, Change::Began}, {7000, 6, Change::None}}},
      {"a refusal now and then keeps it going",
       {{0, 1, Change::Began}, {4000, 2, Change::None}, {8000, 3, Change::None}, {12000, 4, Change::None},
        {17000, 4, Change::Ended}}},
      {"unreadable readings change nothing",
       {{0, 0, Change::None}, {1000, std::nullopt, Change::None}, {2000, 3, Change::Began},
        {9000, std::nullopt, Change::None}, {10000, 3, Change::Ended}}},
      {"a counter made anew counts from zero",
       {{0, 50, Change::Began}, {1000, 50, Change::None}, {6000, 0, Change::Ended}, {7000, 2, Change::Began}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TotalRefusals refusals(std::chrono::milliseconds(5000));
    // A default time_point serves as the start; readings are placed at fixed offsets from it.
    const std::chrono::steady_clock::time_point start{};
    bool refusing = false;
    for (const Reading& r : c.readings) {
      EXPECT_EQ(refusals.Observe(start + std::chrono::milliseconds(r.atMs), r.counter), r.change) << "at " << r.atMs;
      // Refusing() must follow the changes Observe reported: true after Began, false after Ended,
      // unchanged otherwise.
      if (r.change != Change::None) refusing = r.change == Change::Began;
      EXPECT_EQ(refusals.Refusing(), refusing) << "at " << r.atMs;
    }
  }
}

TEST(SaturationWatch, LogsOnceAnEpisodeAndTellsItsBeginningAndEnd) {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t counter = 0;
  int reads = 0;
  std::vector<bool> told;
  ::testing::internal::CaptureStderr();
  {
    // read and onChange run on the watch's thread, so both take mu and notify cv, the only way
    // this thread learns a reading or a change happened.
    SaturationWatch watch({.read = [&]() -> std::optional<uint64_t> {
                             std::lock_guard lock(mu);
                             ++reads;
                             cv.notify_all();
                             return counter;
                           },
                           .every = std::chrono::milliseconds(20),
                           .quiet = std::chrono::milliseconds(300),
                           .onChange = [&](bool refusing) {
                             std::lock_guard lock(mu);
                             told.push_back(refusing);
                             cv.notify_all();
                           }});
    // The lock is held while counter changes and released only inside wait_for, so each reading
    // sees a counter already raised by 7.
    std::unique_lock lock(mu);
    // Refusals over many readings, then none.
    for (int i = 0; i < 10; ++i) {
      counter += 7;
      const int seen = reads;
      // Waiting for one more read after each raise makes each of the ten readings see a rise.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return reads > seen; }));
    }
    // Two changes mean Began, then Ended once 300 ms of readings showed no rise.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return told.size() >= 2; }));
    const int seen = reads;
    // More than five further readings, about 100 ms at 20 ms each, give the watch the chance to
    // log again; the checks below require that it did not.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return reads > seen + 5; }));
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(told, (std::vector<bool>{true, false}));
  const std::string began = "the proxy core's flows are all taken", ended = "the proxy core takes new flows again";
  EXPECT_NE(log.find(began), std::string::npos) << log;
  // Each message must appear exactly once: find and rfind equal and not npos.
  EXPECT_EQ(log.find(began), log.rfind(began)) << "once an episode\n" << log;
  EXPECT_NE(log.find(ended), std::string::npos) << log;
  EXPECT_EQ(log.find(ended), log.rfind(ended)) << log;
}

}  // namespace
}  // namespace kestrune
