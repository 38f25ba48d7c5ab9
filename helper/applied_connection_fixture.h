// A flow network (testing/flow_network.h) with a connection applied in its
// client namespace by the test, taken down after each test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "helper/connection.h"
#include "testing/flow_network.h"
#include "testing/netns.h"

namespace kestrune {

class AppliedConnectionTest : public ::testing::Test {
 protected:
  // name tells this suite's table and resolver file from another's.
  explicit AppliedConnectionTest(const std::string& name)
      : table("kestrune-" + name + "-" + std::to_string(::getpid())),
        resolvConf("/tmp/kestrune-" + name + "-resolv-" + std::to_string(::getpid()) + ".conf") {}

  void SetUp() override { ASSERT_TRUE(net.Start()) << net.Error(); }
  void TearDown() override {
    if (applier) {
      testing::InNamespace in(net.client);
      EXPECT_TRUE(applier->Stop());
    }
    applier.reset();
    std::remove(resolvConf.c_str());
  }

  testing::FlowNetwork net;
  std::string table;
  std::string resolvConf;
  std::optional<ConnectionApplier> applier;
};

// A connection in "global" mode over the network's shadowsocks node, applied
// from the client namespace, whose core's end (or hang) the test waits for.
class GlobalConnectionTest : public AppliedConnectionTest {
 protected:
  using AppliedConnectionTest::AppliedConnectionTest;

  // The options of such a connection, the LAN resolver the machine's.
  ConnectionOptions options() {
    std::ofstream(resolvConf) << "nameserver " << testing::FlowNetwork::kLanResolver << "\n";
    return {.productId = table, .launcher = KESTRUNE_XRAY, .resolver = testing::FlowNetwork::kServer4,
            .resolver6 = testing::FlowNetwork::kServer6, .resolvConf = resolvConf, .coreEnded = [this] {
              std::lock_guard lock(mu);
              ended = true;
              cv.notify_all();
            }};
  }

  void connect(ConnectionOptions o) {
    testing::InNamespace in(net.client);
    ASSERT_TRUE(in.Joined());
    applier.emplace(std::move(o));
    const HelperCandidate c{.Node = {.Protocol = "shadowsocks", .Host = testing::FlowNetwork::kServer4,
                                     .Port = net.node.Port(), .Credential = testing::FlowNetwork::kNodePassword,
                                     .Method = testing::FlowNetwork::kNodeMethod, .Transport = "tcp", .Security = "none"},
                            .Mode = "global", .Rules = Rules{.SchemaVersion = 2, .Sections = {}},
                            .AuthorizedUntil = 1900000000000};
    const Status st = applier->Start(c);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Whether the core was reported ended or hung within the bound.
  bool endedWithin(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [this] { return ended; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
};

}  // namespace kestrune
