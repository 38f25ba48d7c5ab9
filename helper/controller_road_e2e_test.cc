// The whole client over the installed helper, end to end, as root: the
// controller signs in against the fake panel on loopback, connects through
// the commands the page sends, and a page fetched inside the client
// namespace travels through the node.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/controller/controller.h"
#include "core/foundation/runtime.h"
#include "core/network/native_driver.h"
#include "helper/helper_e2e_fixture.h"
#include "helper/install.h"
#include "testing/child_process.h"
#include "testing/controller_harness.h"
#include "testing/signer.h"

namespace kestrune {
namespace {

using namespace helper_e2e;  // NOLINT: the fixture and its servers

// The harness over the installed helper; failed gets the driver's reports.
testing::HarnessOptions roadOptions(const NativeEndpoint& installed, std::function<void(std::string_view)> failed = {}) {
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
  options.driver = [installed, failed](NativeDriverSetup& s) {
    s.endpoint = installed;
    s.resources = std::string(KESTRUNE_APP_ROOT) + "/share/kestrune";
    s.appRoot = KESTRUNE_APP_ROOT;
    s.packaged = true;
    // The fixture installed the helper; a repair here would be a fault.
    s.prompt = [](const Context&, const std::vector<std::string>&) { return Status(Fail(kPermissionRequired)); };
    if (failed) s.failed = failed;
  };
  return options;
}

std::string nodesOf(const testing::V2RayServer& node) {
  return "ss://" + testing::Base64Std("aes-256-gcm:node-password", false) + "@" + std::string(kServerAddress) + ":" +
         std::to_string(node.Port()) + "#E2E\n";
}

TEST_F(HelperE2E, SignedInClientConnectsAndTheNamespaceFetchesThroughTheNode) {
  ASSERT_TRUE(install());
  ASSERT_EQ(curlTargetFrom(client), "") << "the target must be unreachable directly";

  const NativeEndpoint installed = endpoint();
  testing::ControllerHarness h(roadOptions(installed));
  const std::string nodes = nodesOf(node);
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

// The user's connection survives the death of its core and of its helper:
// each time the machine goes direct at once, the client shows the failure,
// and its recovery connects again through the helper that is back.
TEST_F(HelperE2E, SignedInClientReconnectsAfterItsCoreAndItsHelperDie) {
  ASSERT_TRUE(install());
  // The shell's workers: a report of the driver starts the controller's recovery.
  TaskGroup recoveries;
  std::atomic<ClientController*> controller{nullptr};
  testing::ControllerHarness h(roadOptions(endpoint(), [&](std::string_view code) {
    recoveries.Go([&controller, code = ErrorCode(code)](const Context& root) {
      if (ClientController* c = controller.load()) (void)c->NativeFailure(root, code);
    });
  }));
  struct StopFirst {
    TaskGroup& group;
    ~StopFirst() { group.Stop(); }
  } stopFirst{recoveries};  // before the harness goes
  // The driver's heartbeat and the controller's tick run on the harness's
  // clock: here it keeps pace with the real one, as the helper's does.
  std::jthread pace([&h](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      h.Clock().Advance(std::chrono::milliseconds(50));
    }
  });
  h.Panel().EditAccount(testing::ControllerHarness::kEmail, [&](testing::FakeAccount& a) { a.nodes = nodesOf(node); });
  ASSERT_TRUE(h.Open());
  controller = &h.Controller();
  (void)h.Start();
  CommandResult r = h.Command(h.LoginCommand());
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  r = h.Command(R"({"type":"connect"})");
  ASSERT_TRUE(r.OK) << r.Error.value_or("") << log();
  ASSERT_EQ(curlTargetFrom(client), kServerAddress);

  struct Death {
    std::string_view what;
    std::string_view pidFile;
    std::chrono::milliseconds direct;  // at most, until the table is gone
  };
  for (const Death& death : {Death{"core", kCorePidFile, std::chrono::milliseconds(1000)},
                             Death{"helper", kDaemonPidFile, std::chrono::milliseconds(2000)}}) {
    SCOPED_TRACE(death.what);
    const std::string pid = recordedPid(product, death.pidFile);
    ASSERT_TRUE(running(pid));
    const size_t seen = h.Views().Count();
    ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
    std::optional<std::chrono::milliseconds> direct = within(std::chrono::seconds(5), [&] { return !tableThere(); });
    ASSERT_TRUE(direct) << log();
    EXPECT_LE(*direct, death.direct) << log();
    auto failure = [](const AppView& v) { return v.Error == std::optional<std::string>("NETWORK_RECOVERY_REQUIRED"); };
    ASSERT_TRUE(h.Views().Await(failure, seen)) << "the client shows the failure" << log();
    const std::vector<AppView> views = h.Views().Views();
    const size_t shown = size_t(std::find_if(views.begin() + ptrdiff_t(seen), views.end(), failure) - views.begin());
    std::optional<AppView> back =
        h.Views().Await([](const AppView& v) { return v.Connection == "Connected"; }, shown + 1);
    ASSERT_TRUE(back) << "the recovery connects again" << log();
    EXPECT_TRUE(tableThere());
    EXPECT_EQ(curlTargetFrom(client), kServerAddress) << "through the node again";
  }
  r = h.Command(R"({"type":"disconnect"})");
  EXPECT_TRUE(r.OK) << r.Error.value_or("");
  EXPECT_FALSE(tableThere());
  recoveries.Stop();
  pace.request_stop();
  pace.join();
  h.Stop();
}

// The shell's part around the harness: a report of the driver starts the
// controller's recovery on a worker of its own, and the harness's clock keeps
// pace with the real one, as the helper's does.
struct Shell {
  TaskGroup recoveries;
  std::atomic<ClientController*> controller{nullptr};
  testing::ControllerHarness h;
  std::jthread pace;

  explicit Shell(const NativeEndpoint& installed)
      : h(roadOptions(installed, [this](std::string_view code) {
          recoveries.Go([this, code = ErrorCode(code)](const Context& root) {
            if (ClientController* c = controller.load()) (void)c->NativeFailure(root, code);
          });
        })),
        pace([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            h.Clock().Advance(std::chrono::milliseconds(50));
          }
        }) {}
  // Opens and starts the client, whose account lists nodes, and signs in.
  void SignIn(const std::string& nodes) {
    h.Panel().EditAccount(testing::ControllerHarness::kEmail, [&](testing::FakeAccount& a) { a.nodes = nodes; });
    ASSERT_TRUE(h.Open());
    controller = &h.Controller();
    (void)h.Start();
    CommandResult r = h.Command(h.LoginCommand());
    ASSERT_TRUE(r.OK) << r.Error.value_or("");
  }
  // A connect under way when its helper went away: it ends made, and the
  // client shows it connected.
  void AwaitMade(std::future<CommandResult>& connecting, size_t seen, const std::function<std::string()>& log) {
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const CommandResult made = connecting.get();
    EXPECT_TRUE(made.OK) << made.Error.value_or("") << log();
    ASSERT_TRUE(h.Views().Await([](const AppView& v) { return v.Connection == "Connected"; }, seen)) << log();
  }
  ~Shell() {
    recoveries.Stop();  // before the controller goes
    pace.request_stop();
    pace.join();
    h.Stop();
  }
};

// The helper's service stopped and started again, as a restart of its socket
// unit does: the socket is gone for a while and the daemon takes the
// connection down as it ends. Connected or connecting, the client finds
// nobody, waits, and connects again once the helper answers.
TEST_F(HelperE2E, SignedInClientReconnectsAfterItsHelperServiceRestarts) {
  ASSERT_TRUE(install());
  const std::string run = "/var/run/" + product;
  const std::string socket = run + "/helper.sock";
  auto stopService = [&] {
    const std::string pid = recordedPid(product, kSupervisorPidFile);
    ASSERT_TRUE(running(pid));
    ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
    ASSERT_TRUE(within(std::chrono::seconds(15), [&] { return !running(pid) && !std::filesystem::exists(socket); }))
        << log();
  };
  // The services started again; each group is stopped on the way out, after
  // which the uninstall removes what is left.
  std::list<testing::ChildProcess> started;
  auto startService = [&] {
    InNamespace in(client);
    ASSERT_TRUE(in.Joined());
    ASSERT_TRUE(started.emplace_back().Start(
        {.argv = {"/usr/lib/" + product + "/helper", "supervise"}, .env = {"LANG=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}}));
    ASSERT_TRUE(within(std::chrono::seconds(15), [&] { return std::filesystem::exists(socket); })) << log();
  };

  Shell shell(endpoint());
  testing::ControllerHarness& h = shell.h;
  ASSERT_NO_FATAL_FAILURE(shell.SignIn(nodesOf(node)));
  CommandResult r;
  auto connected = [](const AppView& v) { return v.Connection == "Connected"; };

  {
    SCOPED_TRACE("while connected");
    r = h.Command(R"({"type":"connect"})");
    ASSERT_TRUE(r.OK) << r.Error.value_or("") << log();
    ASSERT_EQ(curlTargetFrom(client), kServerAddress);
    const uint64_t before = h.Driver()->Unanswered();
    ASSERT_NO_FATAL_FAILURE(stopService());
    EXPECT_FALSE(tableThere()) << "the daemon took the connection down as it ended";
    // The heartbeat and the recovery's take-down found nobody.
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return h.Driver()->Unanswered() >= before + 2; }));
    EXPECT_NE(h.Command(R"({"type":"state"})").State.Connection, "Connected");
    const size_t seen = h.Views().Count();
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_TRUE(h.Views().Await(connected, seen)) << "the recovery connects again" << log();
    EXPECT_TRUE(tableThere());
    EXPECT_EQ(curlTargetFrom(client), kServerAddress) << "through the node again";
  }
  {
    SCOPED_TRACE("while connecting");
    r = h.Command(R"({"type":"disconnect"})");
    ASSERT_TRUE(r.OK) << r.Error.value_or("") << log();
    ASSERT_EQ(curlTargetFrom(client), "");
    const size_t seen = h.Views().Count();
    std::future<CommandResult> connecting =
        std::async(std::launch::async, [&h] { return h.Command(R"({"type":"connect"})"); });
    // The table stands from the protect step on: the connect is half-way.
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return tableThere(); })) << log();
    ASSERT_NO_FATAL_FAILURE(stopService());
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_NO_FATAL_FAILURE(shell.AwaitMade(connecting, seen, [&] { return log(); }));
    // A connect that was done before the old daemon ended is made again by
    // the recovery.
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return tableThere(); })) << log();
    EXPECT_EQ(curlTargetFrom(client), kServerAddress) << "through the node";
  }
  r = h.Command(R"({"type":"disconnect"})");
  EXPECT_TRUE(r.OK) << r.Error.value_or("");
  EXPECT_FALSE(tableThere());
}

// The daemon alone ends (SIGTERM, as a restart of it does) while a connect is
// under way, and its supervisor starts it again at once on the same socket:
// no call goes unanswered, the new daemon just knows no ticket. Whenever it
// happens, the connect is made on the new daemon.
TEST_F(HelperE2E, AConnectSurvivesItsHelperDaemonStartingAgain) {
  ASSERT_TRUE(install());
  Shell shell(endpoint());
  testing::ControllerHarness& h = shell.h;
  ASSERT_NO_FATAL_FAILURE(shell.SignIn(nodesOf(node)));
  CommandResult r;

  // The moment, after the connect command was sent: a delay, or once the
  // table stands (the start step done).
  struct Moment {
    const char* name;
    std::chrono::milliseconds after;
    bool tableUp;
  };
  // (A whole connect takes a few hundred milliseconds here.)
  const Moment moments[] = {{"at once", std::chrono::milliseconds(0), false},
                            {"after 60 ms", std::chrono::milliseconds(60), false},
                            {"after 120 ms", std::chrono::milliseconds(120), false},
                            {"after 200 ms", std::chrono::milliseconds(200), false},
                            {"with the table up", std::chrono::milliseconds(0), true}};
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    const std::string daemon = recordedPid(product, kDaemonPidFile);
    ASSERT_TRUE(running(daemon));
    const size_t seen = h.Views().Count();
    std::future<CommandResult> connecting =
        std::async(std::launch::async, [&h] { return h.Command(R"({"type":"connect"})"); });
    if (m.tableUp) {
      ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return tableThere(); })) << log();
    } else {
      std::this_thread::sleep_for(m.after);  // sets the moment; nothing waits on it
    }
    ASSERT_EQ(::kill(std::stoi(daemon), SIGTERM), 0);
    ASSERT_TRUE(within(std::chrono::seconds(15), [&] {
      const std::string now = recordedPid(product, kDaemonPidFile);
      return !now.empty() && now != daemon && running(now);
    })) << log();
    ASSERT_NO_FATAL_FAILURE(shell.AwaitMade(connecting, seen, [&] { return log(); }));
    // A connect that was done before the old daemon ended is made again by
    // the recovery.
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return tableThere(); })) << log();
    EXPECT_EQ(curlTargetFrom(client), kServerAddress) << "through the node";
    r = h.Command(R"({"type":"disconnect"})");
    ASSERT_TRUE(r.OK) << r.Error.value_or("") << log();
    ASSERT_FALSE(tableThere());
  }
}

}  // namespace
}  // namespace kestrune
