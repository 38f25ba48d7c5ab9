/*
 * Tests NetworkController against a real NativeDriver that talks to a FakeHelper on a FakeClock,
 * with a GateDriver in between that can pause the first call of one stage or fail a stage with a
 * bare I/O error. SetUp builds a fresh helper, driver and controller for each test, and scripts
 * probe and heartbeat to always answer well. Tests check outcomes through the controller's View,
 * the helper's recorded requests and the gate's cleanup count. The concurrent tests hold one stage
 * on a worker thread, fire disconnects or external failures, then release it and require every
 * order to end in a settled, consistent state.
 */
#include "core/network/network_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/network/native_driver.h"
#include "testing/fake_helper.h"
#include "testing/native_fixture.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelper;
using testing::HelperFault;
using testing::HelperRequest;
using testing::HelperStep;
using testing::kGoodProof;
using testing::SampleCandidate;

// Success maps to "ok", so one string comparison covers both success and the error code.
std::string codeOf(const Status& st) { return st ? std::string("ok") : CodeOf(st.error()); }

// Counts over every request the helper recorded since the test began, so tests compare before and
// after values rather than absolute counts.
size_t countOf(const FakeHelper& helper, std::string_view action) {
  size_t n = 0;
  for (const HelperRequest& r : helper.Requests()) n += r.action == action;
  return n;
}

// Forwards to a driver, holding one stage until released, and can make one
// stage fail without an application code.
class GateDriver final : public NetworkDriver {
 public:
  explicit GateDriver(std::shared_ptr<NetworkDriver> inner) : inner_(std::move(inner)) {}
  // Only the first call that reaches this stage is held, because gate flips held_ once; later
  // calls pass straight through.
  void HoldAt(std::string stage) { hold_ = std::move(stage); }
  void RawFailureAt(std::string stage) { raw_ = std::move(stage); }
  // Waits in real time until the held stage is reached.
  bool AwaitHeld() { return reached_.get_future().wait_for(10s) == std::future_status::ready; }
  // Call at most once per GateDriver: a second set_value on the same promise throws.
  void Release() { release_.set_value(); }

  // Counts every cleanup, including one that is held. The gate's status is discarded here, so
  // RawFailureAt has no effect on cleanup; only HoldAt does.
  Status Cleanup(const Context& ctx) override {
    ++cleanups;
    gate("cleanup");
    return inner_->Cleanup(ctx);
  }
  Status Commit(const Context& ctx, const std::string& t) override {
    if (Status st = gate("commit"); !st) return st;
    return inner_->Commit(ctx, t);
  }
  Result<std::string> Prepare(const Context& ctx, const Candidate& c) override {
    if (Status st = gate("prepare"); !st) return std::unexpected(st.error());
    return inner_->Prepare(ctx, c);
  }
  Result<NetworkProof> Probe(const Context& ctx, const std::string& t) override {
    if (Status st = gate("probe"); !st) return std::unexpected(st.error());
    return inner_->Probe(ctx, t);
  }
  Status Protect(const Context& ctx, const std::string& t, MonoTime d) override {
    if (Status st = gate("protect"); !st) return st;
    return inner_->Protect(ctx, t, d);
  }
  Status Start(const Context& ctx, const std::string& t) override {
    if (Status st = gate("start"); !st) return st;
    return inner_->Start(ctx, t);
  }
  bool Verified() const override { return inner_->Verified(); }
  std::atomic<int> cleanups{0};

 private:
  // The held thread blocks inside the driver call until Release. The raw failure is checked after
  // the hold, so a held stage can also fail once it is let go.
  Status gate(std::string_view stage) {
    if (stage == hold_ && !held_.exchange(true)) {
      reached_.set_value();
      release_.get_future().wait();
    }
    // EIO carries no application code; PredicateAndLimits expects it to come out as
    // CONTROL_UNAVAILABLE.
    if (stage == raw_) return Fail(Error::IO(EIO, "raw"));
    return Ok();
  }
  std::shared_ptr<NetworkDriver> inner_;
  std::string hold_;
  std::string raw_;
  // Atomic because stages can be reached at the same time from connect, disconnect and test
  // threads.
  std::atomic<bool> held_{false};
  std::promise<void> reached_;
  std::promise<void> release_;
};


class NetworkControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(helper.Start());
    NativeDriverSetup setup;
    setup.endpoint = helper.Endpoint();
    native = std::make_shared<NativeDriver>(std::move(setup));
    (void)native->Initialize(Background());
    ASSERT_TRUE(native->Verified());
    gate = std::make_shared<GateDriver>(native);
    // changes counts every call of the controller's change callback.
    net = std::make_unique<NetworkController>(gate, clock, [this] { ++changes; });
    // Scripted with kAlways so every probe and heartbeat answers the same way; StageFailures
    // re-adds probe after clearing scripts.
    helper.Script("probe", kGoodProof, FakeHelper::kAlways);
    helper.Script("heartbeat", {.members = {{"owned", "true"}, {"state", R"("Connected")"}}}, FakeHelper::kAlways);
  }
  // Background carries no deadline, and an empty predicate counts as always yes.
  Status connect(const NetworkController::Predicate& p = {}) { return net->Connect(Background(), p, SampleCandidate()); }
  std::future<Status> connectAsync() {
    return std::async(std::launch::async, [this] { return connect(); });
  }
  // A consistent view: nothing in flight shows a passing state, a connected
  // state is wanted and without error, an unwanted one is not connected.
  void expectSettled(const NetworkStatus& s) {
    EXPECT_TRUE(s.State == "Disconnected" || s.State == "Connected" || s.State == "RecoveryRequired") << s.State;
    if (s.State == "Connected") {
      EXPECT_TRUE(s.DesiredConnected);
      EXPECT_FALSE(s.LastError);
    } else {
      EXPECT_FALSE(s.DesiredConnected);
    }
    if (s.State == "Disconnected") {
      // A Disconnected view must also mean the native driver holds no ticket, so the view never
      // reports a connection as gone while one still stands.
      EXPECT_EQ(native->Ticket(), "");
    }
  }

  FakeClock clock;
  FakeHelper helper{clock};
  std::shared_ptr<NativeDriver> native;
  std::shared_ptr<GateDriver> gate;
  std::unique_ptr<NetworkController> net;
  std::atomic<int> changes{0};
};

TEST_F(NetworkControllerTest, ConnectRunsEveryStageInOrder) {
  // Generation is 1 after this first connect and 2 after the disconnect, one step for each.
  ASSERT_EQ(codeOf(connect()), "ok");
  NetworkStatus s = net->View();
  EXPECT_EQ(s.State, "Connected");
  EXPECT_TRUE(s.DesiredConnected);
  EXPECT_EQ(s.Generation, 1u);
  // Stage keeps the last stage that ran, so it still reads "commit" after success.
  EXPECT_EQ(s.Stage, "commit");
  ASSERT_TRUE(s.Proof);
  EXPECT_EQ(*s.Proof, (NetworkProof{true, true, true, false}));
  std::vector<std::string> actions;
  for (const HelperRequest& r : helper.Requests()) {
    if (r.action != "hello" && r.action != "heartbeat") actions.push_back(r.action);
  }
  // Without hello and heartbeat, the helper saw status, then the five stages in the controller's
  // order.
  EXPECT_EQ(actions, (std::vector<std::string>{"status", "prepare", "protect", "start", "probe", "commit"}));
  // At least three notifications: Preparing, Connecting and Connected.
  EXPECT_GE(changes.load(), 3);
  ASSERT_EQ(codeOf(net->Disconnect(Background())), "ok");
  s = net->View();
  EXPECT_EQ(s.State, "Disconnected");
  EXPECT_EQ(s.Generation, 2u);
  // The disconnect's cleanup sends exactly one stop.
  EXPECT_EQ(countOf(helper, "stop"), 1u);
}

// Each case fails one stage. The connect raises the generation by one, and because prepare was
// already called, the rollback sends one stop.
TEST_F(NetworkControllerTest, StageFailures) {
  struct {
    std::string name;
    std::string action;
    HelperStep step;
    std::string code;
    bool cleaned;
  } cases[] = {
      {"prepare refused", "prepare", HelperStep::Failing("NETWORK_CONFLICT"), "NETWORK_CONFLICT", true},
      {"protect refused", "protect", HelperStep::Failing("PERMISSION_REQUIRED"), "PERMISSION_REQUIRED", true},
      {"start refused", "start", HelperStep::Failing("NETWORK_CONFLICT"), "NETWORK_CONFLICT", true},
      {"probe without proof", "probe", {.members = {{"proof", std::nullopt}}}, "CONNECT_TIMEOUT", true},
      {"no DNS through the node", "probe", {.members = {{"proof", R"({"tcp":true,"udp":true,"dns":false,"ipv6":true})"}}},
       "CONNECT_TIMEOUT", true},
      {"no TCP through the node", "probe", {.members = {{"proof", R"({"tcp":false,"udp":true,"dns":true,"ipv6":true})"}}},
       "CONNECT_TIMEOUT", true},
      {"commit refused", "commit", HelperStep::Failing("COMPONENTS_UNAVAILABLE"), "COMPONENTS_UNAVAILABLE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing also drops SetUp's probe script, so probe is scripted again below. That line runs
    // after the case's own script, and the probe cases rely on this order still taking effect.
    helper.ClearScripts();
    helper.Script(c.action, c.step);
    helper.Script("probe", kGoodProof, FakeHelper::kAlways);
    const size_t stops = countOf(helper, "stop");
    const uint64_t gen = net->View().Generation;
    EXPECT_EQ(codeOf(connect()), c.code);
    NetworkStatus s = net->View();
    EXPECT_EQ(s.State, "Disconnected");
    EXPECT_EQ(s.LastError, c.code);
    EXPECT_FALSE(s.DesiredConnected);
    EXPECT_EQ(s.Generation, gen + 1);
    EXPECT_EQ(countOf(helper, "stop"), stops + 1);
    // Only the "no DNS" and "no TCP" cases got a proof. The rollback does not reset Proof, so it
    // stays in the view.
    if (c.name.starts_with("no ")) {
      ASSERT_TRUE(s.Proof);  // the proof stays visible
    }
  }
}

TEST_F(NetworkControllerTest, RefusedConnectsLeaveTheStateAlone) {
  // Driver not verified.
  NetworkController unverified(std::make_shared<UnavailableDriver>(), clock);
  EXPECT_EQ(codeOf(unverified.Connect(Background(), {}, SampleCandidate())), "COMPONENTS_UNAVAILABLE");
  NetworkStatus s = unverified.View();
  EXPECT_EQ(s.State, "Disconnected");
  EXPECT_EQ(s.LastError, "COMPONENTS_UNAVAILABLE");
  // A refused connect never reaches the branch that raises the generation, so it stays 0.
  EXPECT_EQ(s.Generation, 0u);
  EXPECT_EQ(codeOf(unverified.Disconnect(Background())), "ok");
  EXPECT_EQ(unverified.View().State, "Disconnected");

  // A connect while a disconnect runs.
  ASSERT_EQ(codeOf(connect()), "ok");
  // Holding cleanup keeps the disconnect in flight. The connect below then finds stopping_ set and
  // returns CANCELLED at once, touching nothing in the status.
  gate->HoldAt("cleanup");
  auto stopping = std::async(std::launch::async, [&] { return net->Disconnect(Background()); });
  ASSERT_TRUE(gate->AwaitHeld());
  const NetworkStatus before = net->View();
  EXPECT_EQ(codeOf(connect()), "CANCELLED");
  const NetworkStatus after = net->View();
  EXPECT_EQ(after.State, before.State);
  EXPECT_EQ(after.Generation, before.Generation);
  EXPECT_EQ(after.LastError, before.LastError);
  gate->Release();
  EXPECT_EQ(codeOf(stopping.get()), "ok");
}

TEST_F(NetworkControllerTest, PredicateAndLimits) {
  // The predicate says no before preparation: the driver is never called.
  EXPECT_EQ(codeOf(connect([] { return false; })), "CONNECT_TIMEOUT");
  EXPECT_EQ(net->View().State, "Disconnected");
  EXPECT_EQ(countOf(helper, "prepare"), 0u);
  EXPECT_EQ(countOf(helper, "stop"), 0u);

  // A prepare that takes 11 s runs out of the preparation's 10 s.
  helper.Script("prepare", {.delay = 11s});
  auto pending = connectAsync();
  ASSERT_TRUE(clock.AwaitTimers(3));  // preparation limit, the call's limit, the fake's delay
  clock.Advance(10s);
  // A real-time bound, so a hang fails the test instead of blocking it.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(codeOf(pending.get()), "CONNECT_TIMEOUT");
  EXPECT_EQ(net->View().State, "Disconnected");
  EXPECT_EQ(net->View().LastError, "CONNECT_TIMEOUT");
  EXPECT_EQ(countOf(helper, "stop"), 1u);

  // A failure without an application code.
  gate->RawFailureAt("start");
  EXPECT_EQ(codeOf(connect()), "CONTROL_UNAVAILABLE");
  EXPECT_EQ(net->View().LastError, "CONTROL_UNAVAILABLE");
}

TEST_F(NetworkControllerTest, FailedCleanupNeedsRecovery) {
  // start fails, and the rollback's stop fails too. The cleanup failure turns the result into
  // NETWORK_RECOVERY_REQUIRED.
  helper.Script("start", HelperStep::Failing("NETWORK_CONFLICT"));
  helper.Script("stop", HelperStep::Failing("NETWORK_CONFLICT"));
  EXPECT_EQ(codeOf(connect()), "NETWORK_RECOVERY_REQUIRED");
  NetworkStatus s = net->View();
  EXPECT_EQ(s.State, "RecoveryRequired");
  EXPECT_EQ(s.LastError, "NETWORK_RECOVERY_REQUIRED");
  // A dropped answer makes the disconnect's cleanup fail as well, so the state stays
  // RecoveryRequired.
  helper.Script("stop", {.fault = HelperFault::kDrop});
  EXPECT_EQ(codeOf(net->Disconnect(Background())), "NETWORK_RECOVERY_REQUIRED");
  EXPECT_EQ(net->View().State, "RecoveryRequired");
  EXPECT_EQ(codeOf(net->Disconnect(Background())), "ok");  // the helper answers again
  EXPECT_EQ(net->View().State, "Disconnected");
  EXPECT_FALSE(net->View().LastError);
}

TEST_F(NetworkControllerTest, FreshDisconnectCleansOnce) {
  EXPECT_EQ(codeOf(net->Disconnect(Background())), "ok");
  // With no connect in flight, a disconnect always cleans up, even from the initial state.
  EXPECT_EQ(gate->cleanups, 1);
  EXPECT_EQ(countOf(helper, "stop"), 1u);  // verified: "stop" with no ticket
  EXPECT_EQ(net->View().State, "Disconnected");
  EXPECT_EQ(net->View().Generation, 1u);
}

TEST_F(NetworkControllerTest, ExternalFailureNeverCallsTheDriver) {
  ASSERT_EQ(codeOf(connect()), "ok");
  const size_t requests = helper.Requests().size();
  net->ExternalFailure(kNetworkRecoveryRequired);
  NetworkStatus s = net->View();
  EXPECT_EQ(s.State, "RecoveryRequired");
  EXPECT_FALSE(s.DesiredConnected);
  EXPECT_EQ(s.Generation, 2u);
  EXPECT_EQ(s.LastError, "NETWORK_RECOVERY_REQUIRED");
  // ExternalFailure only rewrites the status, so the helper receives no new request.
  EXPECT_EQ(helper.Requests().size(), requests);
  net->ExternalFailure(kConnectTimeout);
  // Any code other than NETWORK_RECOVERY_REQUIRED leaves Disconnected.
  EXPECT_EQ(net->View().State, "Disconnected");
  EXPECT_EQ(gate->cleanups, 0);
}

// Connecting anew while connected: an early failure of the new transaction
// must take the old connection down too, or the view says "Disconnected"
// while the helper still routes through the old node.
TEST_F(NetworkControllerTest, FailedReconnectCleansUpTheStandingConnection) {
  struct {
    std::string name;
    std::function<void(FakeHelper&, GateDriver&)> arrange;
    NetworkController::Predicate predicate;
    std::string code;
  } cases[] = {
      {"prepare refused", [](FakeHelper& h, GateDriver&) { h.Script("prepare", HelperStep::Failing("NETWORK_CONFLICT")); },
       {}, "NETWORK_CONFLICT"},
      {"prepare without ticket",
       [](FakeHelper& h, GateDriver&) { h.Script("prepare", {.members = {{"ticket", std::nullopt}}}); }, {},
       "COMPONENTS_UNAVAILABLE"},
      {"predicate says no", [](FakeHelper&, GateDriver&) {}, [] { return false; }, "CONNECT_TIMEOUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ExternalFailure then Disconnect reset the state from the previous case, whatever that case
    // left.
    net->ExternalFailure(kConnectTimeout);  // start each case from a clean controller state
    ASSERT_EQ(codeOf(net->Disconnect(Background())), "ok");
    ASSERT_EQ(codeOf(connect()), "ok");
    const std::string held = native->Ticket();
    ASSERT_FALSE(held.empty());
    const size_t stops = countOf(helper, "stop");
    c.arrange(helper, *gate);
    // This connect starts with standing true, so engaged is already set. Even a refusal before or
    // during prepare makes the rollback send one stop, which releases the old ticket.
    EXPECT_EQ(codeOf(connect(c.predicate)), c.code);
    NetworkStatus s = net->View();
    EXPECT_EQ(s.State, "Disconnected");
    EXPECT_EQ(countOf(helper, "stop"), stops + 1);
    EXPECT_EQ(native->Ticket(), "");
    expectSettled(s);
  }
}

// protect is held after prepare has already run, so the first connect is in flight with running_
// set.
TEST_F(NetworkControllerTest, ConcurrentConnectsShareOneTransaction) {
  gate->HoldAt("protect");
  auto first = connectAsync();
  ASSERT_TRUE(gate->AwaitHeld());
  auto second = connectAsync();
  // The second caller joins; let it arrive before the first goes on.
  for (int i = 0; i < 1000 && second.wait_for(1ms) != std::future_status::ready; ++i) {
  }
  gate->Release();
  EXPECT_EQ(codeOf(first.get()), "ok");
  EXPECT_EQ(codeOf(second.get()), "ok");
  // One prepare and one generation: the second call ran no transaction of its own.
  EXPECT_EQ(countOf(helper, "prepare"), 1u);
  EXPECT_EQ(net->View().Generation, 1u);
}

// A caller that joins a connect in flight installs nothing of its own: it is
// told the node that ran, so it never records its own candidate as in use.
TEST_F(NetworkControllerTest, ConcurrentJoinedConnectReportsTheNodeThatRan) {
  Candidate a = SampleCandidate();
  a.Node.ID = "node-a";
  Candidate b = SampleCandidate();
  b.Node.ID = "node-b";
  gate->HoldAt("protect");
  auto first = std::async(std::launch::async, [&] { return net->ConnectNode(Background(), {}, a); });
  ASSERT_TRUE(gate->AwaitHeld());
  auto second = std::async(std::launch::async, [&] { return net->ConnectNode(Background(), {}, b); });
  for (int i = 0; i < 1000 && second.wait_for(1ms) != std::future_status::ready; ++i) {
  }
  gate->Release();
  Result<std::string> ran = first.get();
  Result<std::string> joined = second.get();
  ASSERT_TRUE(ran);
  ASSERT_TRUE(joined);
  EXPECT_EQ(*ran, "node-a");
  // The joiner gets runningNode_, the first caller's node, not its own candidate.
  EXPECT_EQ(*joined, "node-a");
  EXPECT_EQ(countOf(helper, "prepare"), 1u);
  // Once that one is over, a new connect runs its own candidate.
  Result<std::string> again = net->ConnectNode(Background(), {}, b);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "node-b");
}

// A failure the helper reports while a disconnect cleans up: the disconnect's
// answer and the state it leaves agree.
TEST_F(NetworkControllerTest, ConcurrentExternalFailureDuringDisconnectCleanup) {
  ASSERT_EQ(codeOf(connect()), "ok");
  gate->HoldAt("cleanup");
  auto disconnecting = std::async(std::launch::async, [&] { return net->Disconnect(Background()); });
  ASSERT_TRUE(gate->AwaitHeld());
  // Raises the generation while the disconnect is held. The disconnect writes its result
  // regardless of generation, so its clean-up decides the final state.
  net->ExternalFailure(kNetworkRecoveryRequired);
  // The recovery's own disconnect joins the one in flight.
  auto recovery = std::async(std::launch::async, [&] { return net->Disconnect(Background()); });
  gate->Release();
  ASSERT_EQ(disconnecting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(codeOf(disconnecting.get()), "ok");
  EXPECT_EQ(codeOf(recovery.get()), "ok");
  NetworkStatus s = net->View();
  EXPECT_EQ(s.State, "Disconnected");
  // The successful cleanup clears the recovery error written by the external failure.
  EXPECT_FALSE(s.LastError);
  expectSettled(s);
}

// Connect held at one stage while a disconnect or an external failure comes:
// every order ends settled, and a withdrawn transaction never writes over the
// newer state.
TEST_F(NetworkControllerTest, ConcurrentInterleavings) {
  struct {
    std::string name;
    std::string stage;
    std::vector<std::string> events;  // while the connect is held
    std::string connectCode;
    std::string state;
    std::optional<std::string> lastError;
    std::string disconnectCode = "ok";
  } cases[] = {
      {"disconnect while preparing", "prepare", {"disconnect"}, "CANCELLED", "Disconnected", "CANCELLED"},
      {"disconnect while starting", "start", {"disconnect"}, "CANCELLED", "Disconnected", "CANCELLED"},
      {"disconnect before commit", "commit", {"disconnect"}, "CANCELLED", "Disconnected", "CANCELLED"},
      {"recovery while starting", "start", {"recovery"}, "CANCELLED", "RecoveryRequired",
       "NETWORK_RECOVERY_REQUIRED"},
      {"timeout report while probing", "probe", {"timeout"}, "CANCELLED", "Disconnected", "CONNECT_TIMEOUT"},
      {"recovery then disconnect", "start", {"recovery", "disconnect"}, "CANCELLED", "Disconnected", "CANCELLED"},
      // The disconnect reports the state it leaves behind.
      {"disconnect then recovery", "protect", {"disconnect", "recovery"}, "CANCELLED", "RecoveryRequired",
       "NETWORK_RECOVERY_REQUIRED", "NETWORK_RECOVERY_REQUIRED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh gate and controller per case, because the gate's promises are single-use and the
    // generation must start from zero. The native driver and helper are shared across cases.
    auto g = std::make_shared<GateDriver>(native);
    NetworkController controller(g, clock);
    g->HoldAt(c.stage);
    auto connecting = std::async(std::launch::async, [&] { return controller.Connect(Background(), {}, SampleCandidate()); });
    ASSERT_TRUE(g->AwaitHeld());
    std::vector<std::future<Status>> disconnects;
    for (size_t k = 0; k < c.events.size(); ++k) {
      const std::string& e = c.events[k];
      if (e == "disconnect") {
        disconnects.push_back(std::async(std::launch::async, [&] { return controller.Disconnect(Background()); }));
        // The disconnect has withdrawn the connect once the generation moved.
        const auto until = std::chrono::steady_clock::now() + 10s;
        // The connect has generation 1 and each event adds one, so event k, counted from zero, is
        // done once the generation reaches k + 2.
        while (controller.View().Generation < k + 2 && std::chrono::steady_clock::now() < until) {
          std::this_thread::yield();
        }
      } else {
        // ExternalFailure is synchronous, so no wait is needed.
        controller.ExternalFailure(e == "recovery" ? kNetworkRecoveryRequired : kConnectTimeout);
      }
    }
    g->Release();
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(codeOf(connecting.get()), c.connectCode);
    for (auto& d : disconnects) EXPECT_EQ(codeOf(d.get()), c.disconnectCode);
    NetworkStatus s = controller.View();
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.LastError, c.lastError);
    // Worked example for "disconnect then recovery": connect gives 1, disconnect gives 2 and a
    // handover of 2, recovery gives 3. The connect's rollback can no longer write, and the
    // disconnect finds RecoveryRequired and returns it.
    EXPECT_EQ(s.Generation, 1 + c.events.size());
    expectSettled(s);
    // Each case holds a stage after the connect has engaged the driver or inside cleanup, so at
    // least one cleanup is counted.
    EXPECT_GE(g->cleanups.load(), 1);  // the withdrawn transaction cleaned up after itself
  }
}

TEST_F(NetworkControllerTest, ConcurrentRacesEndSettled) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::future<void>> ops;
    // The latch releases all four operations together, so their order varies from round to round.
    std::latch go(4);
    ops.push_back(std::async(std::launch::async, [&] { go.arrive_and_wait(); (void)connect(); }));
    ops.push_back(std::async(std::launch::async, [&] { go.arrive_and_wait(); (void)net->Disconnect(Background()); }));
    ops.push_back(std::async(std::launch::async, [&] { go.arrive_and_wait(); net->ExternalFailure(kNetworkRecoveryRequired); }));
    ops.push_back(std::async(std::launch::async, [&] { go.arrive_and_wait(); (void)connect(); }));
    for (auto& o : ops) o.get();
    expectSettled(net->View());
    // Whatever the race left, a following disconnect must succeed and end Disconnected.
    ASSERT_EQ(codeOf(net->Disconnect(Background())), "ok");
    expectSettled(net->View());
    EXPECT_EQ(net->View().State, "Disconnected");
  }
}

}  // namespace
}  // namespace kestrune
