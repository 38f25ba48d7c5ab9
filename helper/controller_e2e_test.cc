// The connection controller over the installed helper, end to end, as root,
// in the fixture's namespaces: the product's driver and controller connect
// through the node, disconnect, and report the helper's loss.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/network/native_driver.h"
#include "core/network/network_controller.h"
#include "helper/helper_e2e_fixture.h"

namespace kestrune {
namespace {

using namespace helper_e2e;  // NOLINT: the fixture and its servers

TEST_F(HelperE2E, ControllerConnectsAndDisconnectsThroughTheInstalledHelper) {
  ASSERT_TRUE(install());
  ASSERT_EQ(curlTargetFrom(client), "") << "the target must be unreachable directly";

  // The failure callback reaches the controller, built after the driver; the
  // guard unhooks it under the lock before the controller goes, however the
  // test ends.
  struct Failures {
    std::mutex mu;
    std::vector<std::string> codes;
    NetworkController* net = nullptr;
  } failures;
  auto driver = std::make_shared<NativeDriver>(NativeDriverSetup{
      .resources = std::string(KESTRUNE_APP_ROOT) + "/share/kestrune",
      .appRoot = KESTRUNE_APP_ROOT,
      .endpoint = endpoint(),
      .failed =
          [&failures](std::string_view code) {
            std::lock_guard g(failures.mu);
            failures.codes.emplace_back(code);
            if (failures.net != nullptr) failures.net->ExternalFailure(code);
          },
      // The fixture installed the helper; a repair here would be a fault.
      .prompt = [](const Context&, const std::vector<std::string>&) { return Status(Fail(kPermissionRequired)); },
  });
  ASSERT_TRUE(driver->Initialize(Background()));
  ASSERT_TRUE(driver->Verified()) << log();
  NetworkController net(driver);
  struct Unhook {
    Failures& f;
    ~Unhook() {
      std::lock_guard g(f.mu);
      f.net = nullptr;
    }
  } unhook{failures};
  {
    std::lock_guard g(failures.mu);
    failures.net = &net;
  }
  ASSERT_TRUE(net.Ready());

  Candidate candidate;
  candidate.Node.Protocol = "shadowsocks";
  candidate.Node.Host = kServerAddress;
  candidate.Node.Port = node.Port();
  candidate.Node.Credential = "node-password";
  candidate.Node.Method = "aes-256-gcm";
  candidate.Node.Transport = "tcp";
  candidate.Node.Security = "none";
  candidate.Mode = "global";
  candidate.Rules.SchemaVersion = 2;
  candidate.AuthorizedUntil = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  (std::chrono::system_clock::now() + std::chrono::minutes(10)).time_since_epoch())
                                  .count();

  Status connected = net.Connect(Background(), {}, candidate);
  ASSERT_TRUE(connected) << connected.error().Text() << log();
  NetworkStatus view = net.View();
  EXPECT_EQ(view.State, "Connected");
  EXPECT_TRUE(view.DesiredConnected);
  ASSERT_TRUE(view.Proof);
  EXPECT_TRUE(view.Proof->TCP) << log();
  EXPECT_TRUE(view.Proof->DNS) << log();
  EXPECT_TRUE(view.Proof->UDP) << log();
  EXPECT_FALSE(driver->Ticket().empty());
  EXPECT_TRUE(tableThere());
  EXPECT_EQ(curlTargetFrom(client), kServerAddress) << "the target saw the node, not the client";
  Result<nativeReply> held = call(endpoint(), "status");
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(held->State, "Connected");
  EXPECT_TRUE(held->Owned) << "the driver's heartbeat keeps it";

  Status disconnected = net.Disconnect(Background());
  ASSERT_TRUE(disconnected) << disconnected.error().Text() << log();
  EXPECT_EQ(net.View().State, "Disconnected");
  EXPECT_FALSE(net.View().DesiredConnected);
  EXPECT_TRUE(driver->Ticket().empty());
  EXPECT_FALSE(tableThere());
  EXPECT_EQ(curlTargetFrom(client), "") << "direct again";
  {
    std::lock_guard g(failures.mu);
    EXPECT_TRUE(failures.codes.empty()) << "a disconnect is not a failure";
  }

  // Connected again, the helper goes away: the heartbeat reports it once.
  connected = net.Connect(Background(), {}, candidate);
  ASSERT_TRUE(connected) << connected.error().Text() << log();
  ASSERT_EQ(net.View().State, "Connected");
  std::string out;
  ASSERT_TRUE(client.Run({"env", "KESTRUNE_HELPER_NAMESPACE_ONLY=1", KESTRUNE_HELPER, "uninstall", "--product-id", product}, &out))
      << out;
  auto reported = [&] {
    std::lock_guard g(failures.mu);
    return failures.codes.size();
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (reported() == 0 && std::chrono::steady_clock::now() < limit) ::usleep(20000);
  // Two more heartbeat periods: nothing reports it again.
  ::usleep(2 * std::chrono::duration_cast<std::chrono::microseconds>(kHeartbeatPeriod).count());
  {
    std::lock_guard g(failures.mu);
    ASSERT_EQ(failures.codes.size(), 1u);
    EXPECT_EQ(failures.codes[0], kNetworkRecoveryRequired);
  }
  EXPECT_FALSE(driver->Verified());
  view = net.View();
  EXPECT_EQ(view.State, "RecoveryRequired");
  EXPECT_EQ(view.LastError, std::string(kNetworkRecoveryRequired));
  EXPECT_FALSE(tableThere()) << "the uninstalled helper took its rules along";
  EXPECT_EQ(curlTargetFrom(client), "");
}

}  // namespace
}  // namespace kestrune
