// What the sources that divert the most leave the others of the core's flows,
// where the core's descriptors are few and where the machine's memory is: a
// user and a guest each take all they can, held TCP flows and a burst of
// one-shot datagrams, and another user must still get through; more sources
// then fill every flow, and the helper must say so. In the namespaces of
// testing/flow_network.h, as root.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/connection.h"
#include "helper/core_guard.h"
#include "helper/flood_fixture.h"
#include "helper/socket_address.h"
#include "testing/flow_clients.h"
#include "testing/flow_network.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::InNamespace;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;
// Users who join nobody and the guest to fill every flow.
constexpr uid_t kFillers[] = {65532, 65531, 65530};
constexpr uint64_t kGiB = uint64_t(1) << 30;

// count one-shot datagrams to the server's kHoldPort as fast as they go, each
// from a socket of its own; how many the machine let leave.
int Burst(int count) {
  const auto to = NumericAddress(testing::FlowNetwork::kServer4, kHoldPort);
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to)) == 1) ++sent;
    ::close(fd);
  }
  return sent;
}

class ConnectionShareE2E : public FloodConnectionTest {
 protected:
  ConnectionShareE2E() : FloodConnectionTest("share") {}

  void SetUp() override {
    // The node takes every flow's descriptors with the test's own limit.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_cur, rlim_t(16384)) << "two for each of five sources' 1024 flows, and more";
    FloodConnectionTest::SetUp();
  }

  // How many of five fresh flows of another user reached the target through
  // the node, with nothing straight. In the client.
  int freshFlowsOfAnotherUser() {
    int through = 0;
    for (int i = 0; i < 5; ++i) through += freshFlowThroughTheNode(kOtherUser) ? 1 : 0;
    return through;
  }

  // Whether the applier says the total refuses (want) within the bound; it
  // reads its counter once a second.
  bool saturatedWithin(bool want, std::chrono::milliseconds bound) {
    for (const auto end = Clock::now() + bound; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      if (applier->Saturated() == want) return true;
    }
    return false;
  }
};

TEST_F(ConnectionShareE2E, TwoSourcesTakingAllTheyCanLeaveAnotherUserItsFlowsAndAFullTotalIsToldOnce) {
  const std::optional<uint64_t> memory = CoreMemory();
  ASSERT_TRUE(memory);
  struct Case {
    const char* name;
    int openFiles;
    double share;  // of this machine's memory, as a smaller machine's would give
  };
  const Case cases[] = {
      {"few descriptors", 4096, kCoreMemoryShare},
      {"the memory of a 2 GiB machine", kCoreOpenFiles, kCoreMemoryShare * double(2 * kGiB) / double(*memory)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto begun = Clock::now();
    const int total = DivertedTotalCap(CoreOpenFilesLimit(c.openFiles), memory, c.share);
    const int perSource = SourceCap(DivertedCap(CoreOpenFilesLimit(c.openFiles), kDivertedPerSource), total);
    std::printf("%s: %d flows in all, %d a source\n", c.name, total, perSource);
    ConnectionOptions o = options();
    o.coreOpenFiles = c.openFiles;
    o.coreMemoryShare = c.share;
    ASSERT_NO_FATAL_FAILURE(connect(std::move(o)));
    const int hold = holdListener(SOCK_STREAM), sink = holdListener(SOCK_DGRAM);
    ASSERT_GE(hold, 0);
    ASSERT_GE(sink, 0);
    const std::vector<Target> held{{Net::kServer4, kHoldPort}};
    const int direct = net.DirectPackets();
    ::testing::internal::CaptureStderr();

    // nobody and a guest: held connections, then a burst, each past its cap.
    Flood local, guest;
    {
      InNamespace in(net.client);
      ASSERT_TRUE(in.Joined());
      ASSERT_TRUE(local.Start(kNobody, held, perSource, 2));
    }
    {
      InNamespace in(net.guest);
      ASSERT_TRUE(in.Joined());
      ASSERT_TRUE(guest.Start(0, held, perSource, 2));
    }
    const int fromNobody = local.Completed(60s), fromGuest = guest.Completed(60s);
    EXPECT_GE(fromNobody, perSource / 2) << "the path works up to the cap";
    EXPECT_LE(fromNobody, perSource);
    EXPECT_GE(fromGuest, perSource / 2);
    EXPECT_LE(fromGuest, perSource);
    {
      InNamespace in(net.client);
      ASSERT_TRUE(in.Joined());
      EXPECT_LT(std::stoi(testing::RunAsUser(kNobody, [&] { return std::to_string(Burst(2 * perSource)); })), perSource)
          << "nobody's burst past its cap is refused";
    }
    {
      InNamespace in(net.guest);
      ASSERT_TRUE(in.Joined());
      (void)Burst(2 * perSource);  // dropped on the way, unseen
    }
    {
      InNamespace in(net.client);
      ASSERT_TRUE(in.Joined());
      EXPECT_EQ(freshFlowsOfAnotherUser(), 5) << "two sources at their caps leave room";
      EXPECT_FALSE(applier->Saturated());
    }

    // More users, each at its cap, until every flow is taken: another user's
    // new flows fail, none goes straight, and the helper says why.
    std::vector<std::unique_ptr<Flood>> fillers;
    {
      InNamespace in(net.client);
      ASSERT_TRUE(in.Joined());
      for (uid_t uid : kFillers) {
        fillers.push_back(std::make_unique<Flood>());
        ASSERT_TRUE(fillers.back()->Start(uid, held, perSource, 2));
      }
      for (auto& f : fillers) EXPECT_GE(f->Completed(60s), 0);
      EXPECT_EQ(freshFlowsOfAnotherUser(), 0) << "every flow is taken";
      EXPECT_TRUE(saturatedWithin(true, 10s)) << "the helper tells the total refuses";
      EXPECT_EQ(freshFlowsOfAnotherUser(), 0);
      EXPECT_TRUE(applier->Saturated()) << "for as long as it refuses";
      // Once the flows end, and a quiet while after, the total takes flows again.
      fillers.clear();
      local.Release();
      guest.Release();
      EXPECT_TRUE(saturatedWithin(false, 20s));
      EXPECT_EQ(freshFlowsOfAnotherUser(), 5);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string began = "the proxy core's flows are all taken", ended = "the proxy core takes new flows again";
    EXPECT_NE(log.find(began), std::string::npos) << log;
    EXPECT_EQ(log.find(began), log.rfind(began)) << "once for the episode\n" << log;
    EXPECT_NE(log.find(ended), std::string::npos) << log;
    EXPECT_EQ(net.DirectPackets(), direct) << "nothing went straight";
    EXPECT_FALSE(endedWithin(0ms)) << applier->CoreOutput();
    ::close(hold);
    ::close(sink);
    {
      InNamespace in(net.client);
      ASSERT_TRUE(applier->Stop());
    }
    applier.reset();
    std::printf("%s: %lld ms\n", c.name,
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count());
  }
}

}  // namespace
}  // namespace kestrune
