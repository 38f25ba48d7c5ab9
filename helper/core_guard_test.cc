#include "helper/core_guard.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "helper/ruleset.h"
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
                               CoreGuardRuleset("kestrune-t", {.ports = ports, .owner = 0, .perSource = 300});
    std::string out;
    ASSERT_TRUE(ns.Run({"nft", "-f", file}, &out)) << out;
    ASSERT_TRUE(ns.Run({"nft", "list", "table", "inet", "kestrune-t"}, &out)) << out;
    for (const char* line : {"type filter hook output priority mangle + 1; policy accept;",
                             "type filter hook prerouting priority mangle + 1; policy accept;",
                             "ip daddr 127.0.0.0/8 meta l4proto { tcp, udp } th dport { 20001, 20002, 20003 }",
                             "add @core-users { meta skuid ct count over 300 }",
                             "add @core-guests4 { ip saddr ct count over 300 }"}) {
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
}

}  // namespace
}  // namespace kestrune
