// A flow network (testing/flow_network.h) with a connection applied in its
// client namespace by the test, taken down after each test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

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

}  // namespace kestrune
