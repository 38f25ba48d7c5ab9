// The whole client over the installed helper, end to end, as root: the
// controller signs in against the fake panel on loopback, connects through
// the commands the page sends, and a page fetched inside the client
// namespace travels through the node.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/controller/controller.h"
#include "core/network/native_driver.h"
#include "helper/helper_e2e_fixture.h"
#include "testing/controller_harness.h"
#include "testing/signer.h"

namespace kestrune {
namespace {

using namespace helper_e2e;  // NOLINT: the fixture and its servers

TEST_F(HelperE2E, SignedInClientConnectsAndTheNamespaceFetchesThroughTheNode) {
  ASSERT_TRUE(install());
  ASSERT_EQ(curlTargetFrom(client), "") << "the target must be unreachable directly";

  const NativeEndpoint installed = endpoint();
  testing::HarnessOptions options{
      // The helper checks the authorisation against the real date.
      .wallMs = SystemClock().WallMs(),
      .helper = true,
      // The node answers; a probe would only reorder a list of one.
      .probe = [](const Context&, const ProxyNode&) -> Result<ProbeResult> {
        return ProbeResult{.Healthy = true, .LatencyMs = 1.0};
      },
      .build = [](BuildConfig& b) { b.ProtocolCapabilities = {"shadowsocks-aead"}; },
  };
  // The installed helper in place of the in-process fake.
  options.driver = [&](NativeDriverSetup& s) {
    s.endpoint = installed;
    s.resources = std::string(KESTRUNE_APP_ROOT) + "/share/kestrune";
    s.appRoot = KESTRUNE_APP_ROOT;
    s.packaged = true;
    // The fixture installed the helper; a repair here would be a fault.
    s.prompt = [](const Context&, const std::string&) { return Status(Fail(kPermissionRequired)); };
  };
  testing::ControllerHarness h(options);
  const std::string nodes = "ss://" + testing::Base64Std("aes-256-gcm:node-password", false) + "@" +
                            std::string(kServerAddress) + ":" + std::to_string(node.Port()) + "#E2E\n";
  h.Panel().EditAccount(testing::ControllerHarness::kEmail, [&](testing::FakeAccount& a) { a.nodes = nodes; });
  ASSERT_TRUE(h.Open());
  (void)h.Start();
  CommandResult r = h.Command(h.LoginCommand());
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  ASSERT_EQ(r.State.Nodes.size(), 1u);
  ASSERT_TRUE(r.State.Nodes[0].Compatible) << r.State.Nodes[0].Reason.value_or("");
  EXPECT_TRUE(r.State.HelperReady) << log();

  r = h.Command(R"({"type":"connect"})");
  ASSERT_TRUE(r.OK) << r.Error.value_or("") << log();
  EXPECT_EQ(r.State.Connection, "Connected");
  EXPECT_EQ(r.State.ActualNode, std::optional<std::string>(r.State.Nodes[0].ID));
  const NetworkStatus net = h.Network();
  ASSERT_TRUE(net.Proof);
  EXPECT_TRUE(net.Proof->TCP) << log();
  EXPECT_TRUE(tableThere());
  EXPECT_EQ(curlTargetFrom(client), kServerAddress) << "the target saw the node, not the client";

  r = h.Command(R"({"type":"disconnect"})");
  ASSERT_TRUE(r.OK) << r.Error.value_or("") << log();
  EXPECT_EQ(r.State.Connection, "Disconnected");
  EXPECT_FALSE(tableThere());
  EXPECT_EQ(curlTargetFrom(client), "") << "direct again";
  h.Stop();
}

}  // namespace
}  // namespace kestrune
