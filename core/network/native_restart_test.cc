// The helper driver and the connection controller over a helper that goes
// away for a moment, as a restart of its service does: its socket is gone and
// calls in flight get no answer. Silence is waited out within the connect's
// deadline; a helper that answered and refused is taken at its word, unless
// it no longer holds the connect's ticket (it started again between calls).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/network/native_driver.h"
#include "core/network/network_controller.h"
#include "testing/fake_helper.h"
#include "testing/native_fixture.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeHelper;
using testing::HelperRequest;
using testing::HelperStep;
using testing::kGoodProof;

std::string codeOf(const Status& st) { return st ? std::string("ok") : CodeOf(st.error()); }

const HelperStep kHeld{.members = {{"owned", "true"}, {"state", R"("Connected")"}}};

class NativeRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(helper.Start());
    NativeDriverSetup setup;
    setup.endpoint = helper.Endpoint();
    setup.packaged = false;  // a repair fails at once
    setup.failed = [this](std::string_view code) { failures(code); };
    native = std::make_shared<NativeDriver>(std::move(setup));
    (void)native->Initialize(Background());
    ASSERT_TRUE(native->Verified());
    net = std::make_unique<NetworkController>(native, clock);
  }

  // Scripts given first run first: the step under test, then a helper that
  // proves and holds every connection.
  void holdConnections() {
    helper.Script("probe", kGoodProof, FakeHelper::kAlways);
    helper.Script("heartbeat", kHeld, FakeHelper::kAlways);
  }

  std::vector<std::string> actionsFrom(size_t from) const {
    std::vector<std::string> out;
    const std::vector<HelperRequest> all = helper.Requests();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].action != "hello" && all[i].action != "heartbeat") out.push_back(all[i].action);
    }
    return out;
  }

  bool awaitUnanswered(uint64_t n) const {
    for (int i = 0; i < 10000 && native->Unanswered() < n; ++i) std::this_thread::sleep_for(1ms);
    return native->Unanswered() >= n;
  }

  // Waits until a request of the action has come, at index from or later.
  bool awaitAction(std::string_view action, size_t from = 0) const {
    auto seen = [&] {
      const std::vector<HelperRequest> all = helper.Requests();
      for (size_t i = from; i < all.size(); ++i) {
        if (all[i].action == action) return true;
      }
      return false;
    };
    for (int i = 0; i < 10000 && !seen(); ++i) std::this_thread::sleep_for(1ms);
    return seen();
  }

  // Moves the fake clock on until the future is ready.
  template <typename T>
  T pump(std::future<T>& done) {
    for (int i = 0; i < 12000 && done.wait_for(2ms) != std::future_status::ready; ++i) clock.Advance(50ms);
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    return done.get();
  }

  std::future<Status> connectAsync(const Context& scope) {
    return std::async(std::launch::async, [this, scope] { return net->Connect(scope, {}, testing::SampleCandidate()); });
  }

  // Ended on the way out of a test that stopped early, so that work it left
  // waiting on the fake clock ends before its future is waited for.
  struct CancelOnExit {
    Context& scope;
    ~CancelOnExit() { scope.Cancel(); }
  };

  FakeClock clock;
  FakeHelper helper{clock};
  testing::FailureRecorder failures;
  std::shared_ptr<NativeDriver> native;
  std::unique_ptr<NetworkController> net;
};

TEST_F(NativeRestart, ConnectWhoseHelperVanishesMidStageIsMadeAgainOnceItAnswers) {
  for (const std::string stage : {"prepare", "protect", "start", "probe", "commit"}) {
    SCOPED_TRACE(stage);
    helper.ClearScripts();
    HelperStep late{.delay = 5s};
    if (stage == "probe") late.members = kGoodProof.members;
    helper.Script(stage, late);
    holdConnections();
    const size_t from = helper.Requests().size();
    Context scope = NewContext(Background());
    std::future<Status> connecting = connectAsync(scope);
    CancelOnExit endFirst{scope};
    ASSERT_TRUE(awaitAction(stage, from));
    const size_t seen = helper.Requests().size();
    const uint64_t before = native->Unanswered();
    helper.Vanish();
    // The stage, the clean-up's "stop" and a first status query found nobody.
    ASSERT_TRUE(awaitUnanswered(before + 3));
    const NetworkStatus waiting = net->View();
    EXPECT_EQ(waiting.State, stage == "prepare" ? "Preparing" : "Connecting");
    EXPECT_TRUE(waiting.DesiredConnected);
    EXPECT_EQ(waiting.LastError, std::nullopt);

    ASSERT_TRUE(helper.Start());
    EXPECT_EQ(codeOf(pump(connecting)), "ok");
    const NetworkStatus s = net->View();
    EXPECT_EQ(s.State, "Connected");
    EXPECT_EQ(s.LastError, std::nullopt);
    EXPECT_EQ(s.Generation, 1u);  // one connect, made twice
    EXPECT_EQ(actionsFrom(seen), (std::vector<std::string>{"status", "prepare", "protect", "start", "probe", "commit"}));
    EXPECT_EQ(failures.Codes(), std::vector<std::string>{}) << "the abandoned ticket is not reported lost";

    // Back to the start for the next stage.
    ASSERT_EQ(codeOf(net->Disconnect(Background())), "ok");
    net = std::make_unique<NetworkController>(native, clock);
  }
}

TEST_F(NativeRestart, HelperThatAnswersAndRefusesIsNotAskedAgain) {
  struct Case {
    std::string name;
    std::string stage;
    HelperStep step;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"prepare refused", "prepare", HelperStep::Failing("COMPONENTS_UNAVAILABLE"), "COMPONENTS_UNAVAILABLE"},
      {"protect refused", "protect", HelperStep::Failing("NETWORK_CONFLICT"), "NETWORK_CONFLICT"},
      {"probe without a path", "probe", {.members = {{"proof", R"({"tcp":false,"udp":false,"dns":true,"ipv6":false})"}}},
       "CONNECT_TIMEOUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    helper.ClearScripts();
    helper.Script(c.stage, c.step);
    holdConnections();
    const size_t seen = helper.Requests().size();
    Context scope = NewContext(Background());
    std::future<Status> connecting = connectAsync(scope);
    CancelOnExit endFirst{scope};
    EXPECT_EQ(codeOf(pump(connecting)), c.code);
    size_t prepares = 0;
    for (const std::string& a : actionsFrom(seen)) prepares += a == "prepare";
    EXPECT_EQ(prepares, 1u);
    EXPECT_EQ(net->View().State, "Disconnected");
    EXPECT_EQ(net->View().LastError, std::optional<std::string>(c.code));
  }
}

// The helper starts again between two calls of a connect (the socket unit
// keeps its socket, so no call goes unanswered): the new helper refuses the
// old ticket, or the old one answered a probe whose core its stop had ended.
// Within the connect's time it is made again on the new helper.
TEST_F(NativeRestart, ConnectWhoseHelperStartsAgainBetweenTwoCallsIsMadeAgain) {
  using testing::HelperFault;
  const HelperStep kNoPath{.fault = HelperFault::kStartAgainAfter,
                           .members = {{"proof", R"({"tcp":false,"udp":false,"dns":false,"ipv6":false})"}}};
  struct Case {
    std::string name;
    std::string answered;  // the last call the first helper answered
    HelperStep last;       // how it answered it
    std::string refused;   // the call the new helper refused, if any
    std::vector<std::string> first;  // the first try's calls
  };
  const std::vector<Case> cases = {
      {"after the prepare", "prepare", {.fault = HelperFault::kStartAgainAfter}, "protect", {"prepare", "protect"}},
      {"after the protect", "protect", {.fault = HelperFault::kStartAgainAfter}, "start", {"prepare", "protect", "start"}},
      {"after the start", "start", {.fault = HelperFault::kStartAgainAfter}, "probe", {"prepare", "protect", "start", "probe"}},
      {"after the probe", "probe", {.fault = HelperFault::kStartAgainAfter, .members = kGoodProof.members}, "commit",
       {"prepare", "protect", "start", "probe", "commit"}},
      {"in the probe, its core stopped", "probe", kNoPath, "", {"prepare", "protect", "start", "probe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    helper.ClearScripts();
    helper.Script(c.answered, c.last);
    if (!c.refused.empty()) helper.Script(c.refused, HelperStep::Failing("NETWORK_CONFLICT"));
    holdConnections();
    const size_t seen = helper.Requests().size();
    Context scope = NewContext(Background());
    std::future<Status> connecting = connectAsync(scope);
    CancelOnExit endFirst{scope};
    EXPECT_EQ(codeOf(pump(connecting)), "ok");
    const NetworkStatus s = net->View();
    EXPECT_EQ(s.State, "Connected");
    EXPECT_EQ(s.LastError, std::nullopt);
    EXPECT_EQ(s.Generation, 1u);  // one connect, made twice
    // The refusal, then: is the ticket gone; the old one's clean-up; is the
    // helper there; and the connect anew.
    std::vector<std::string> want = c.first;
    for (const char* a : {"status", "stop", "status", "prepare", "protect", "start", "probe", "commit"}) want.emplace_back(a);
    EXPECT_EQ(actionsFrom(seen), want);
    EXPECT_EQ(failures.Codes(), std::vector<std::string>{});

    ASSERT_EQ(codeOf(net->Disconnect(Background())), "ok");
    net = std::make_unique<NetworkController>(native, clock);
  }
}

// The connect's heartbeat reaches the helper that started again before the
// connect's next step does: the connect makes the connection again, and the
// lost ticket is not reported as a lost connection.
TEST_F(NativeRestart, HeartbeatOfAConnectWhoseHelperStartedAgainLeavesItToTheConnect) {
  // As the helper answers a heartbeat: held while it holds the ticket.
  helper.Script("heartbeat", {.members = {{"state", R"("Connecting")"}}}, FakeHelper::kAlways);
  helper.Script("start", {.fault = testing::HelperFault::kStartAgainAfter});
  // The new helper is slow to refuse: heartbeats come first.
  helper.Script("probe", {.delay = 3s, .members = {{"ok", "false"}, {"error", R"("NETWORK_CONFLICT")"}}});
  helper.Script("probe", kGoodProof, FakeHelper::kAlways);
  const size_t seen = helper.Requests().size();
  Context scope = NewContext(Background());
  std::future<Status> connecting = connectAsync(scope);
  CancelOnExit endFirst{scope};
  EXPECT_EQ(codeOf(pump(connecting)), "ok");
  EXPECT_EQ(net->View().State, "Connected");
  EXPECT_EQ(failures.Codes(), std::vector<std::string>{});
  // Between the start the first helper answered and the prepare anew.
  size_t prepares = 0, started = 0, beats = 0;
  const std::vector<HelperRequest> all = helper.Requests();
  for (size_t i = seen; i < all.size(); ++i) {
    prepares += all[i].action == "prepare";
    started += all[i].action == "start";
    beats += started == 1 && prepares == 1 && all[i].action == "heartbeat";
  }
  EXPECT_EQ(prepares, 2u);
  EXPECT_GE(beats, 1u) << "the old ticket's heartbeat met the new helper";
}

TEST_F(NativeRestart, ConnectWhoseHelperStaysAwayEndsAtItsDeadline) {
  helper.Script("probe", {.delay = 5s});
  holdConnections();
  const MonoTime start = clock.Mono();
  Context scope = NewContext(Background());
  std::future<Status> connecting = connectAsync(scope);
  CancelOnExit endFirst{scope};
  ASSERT_TRUE(awaitAction("probe"));
  helper.Vanish();
  const Status st = pump(connecting);
  // Nobody to take it down with: recovery is required.
  EXPECT_EQ(codeOf(st), "NETWORK_RECOVERY_REQUIRED");
  EXPECT_EQ(net->View().State, "RecoveryRequired");
  EXPECT_FALSE(net->View().DesiredConnected);
  // Waited for the preparation and attempt limits together, not longer.
  const auto waited = clock.Mono() - start;
  EXPECT_GE(waited, 22s);
  EXPECT_LT(waited, 23s);
}

TEST_F(NativeRestart, HelperBackLateThatRefusesIsCleanedUpInFull) {
  helper.Script("probe", {.delay = 5s});
  holdConnections();
  Context scope = NewContext(Background());
  std::future<Status> connecting = connectAsync(scope);
  CancelOnExit endFirst{scope};
  ASSERT_TRUE(awaitAction("probe"));
  const uint64_t before = native->Unanswered();
  helper.Vanish();
  ASSERT_TRUE(awaitUnanswered(before + 3));
  // Away past the first try's transaction deadline (15 s), not past the connect's (22 s).
  for (int i = 0; i < 170; ++i) {
    clock.Advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
  helper.ClearScripts();
  helper.Script("prepare", HelperStep::Failing("COMPONENTS_UNAVAILABLE"));
  const size_t seen = helper.Requests().size();
  ASSERT_TRUE(helper.Start());
  EXPECT_EQ(codeOf(pump(connecting)), "COMPONENTS_UNAVAILABLE");
  // The refusal's clean-up had its own time, and the helper confirmed it.
  EXPECT_EQ(actionsFrom(seen), (std::vector<std::string>{"status", "prepare", "stop"}));
  EXPECT_EQ(net->View().State, "Disconnected");
  EXPECT_EQ(net->View().LastError, std::optional<std::string>("COMPONENTS_UNAVAILABLE"));
}

TEST_F(NativeRestart, HelperThatKeepsDroppingTheConnectIsAskedAtAPace) {
  // It answers its status, then ends before it answers the prepare, as one
  // that crashes on it and is started again at once.
  helper.Script("prepare", {.fault = testing::HelperFault::kDrop}, FakeHelper::kAlways);
  holdConnections();
  const size_t seen = helper.Requests().size();
  Context scope = NewContext(Background());
  std::future<Status> connecting = connectAsync(scope);
  CancelOnExit endFirst{scope};
  // The last drop's code, or the time-out of a try the deadline cut short.
  const std::string code = codeOf(pump(connecting));
  EXPECT_TRUE(code == "COMPONENTS_UNAVAILABLE" || code == "CONNECT_TIMEOUT") << code;
  size_t prepares = 0;
  for (const std::string& a : actionsFrom(seen)) prepares += a == "prepare";
  // Over the 22 s: at once, then after 0.1, 0.2, 0.4, 0.8 and 1.6 s, then every 2 s.
  EXPECT_GE(prepares, 10u);
  EXPECT_LE(prepares, 16u);
  EXPECT_EQ(net->View().State, "Disconnected");
}

TEST_F(NativeRestart, UnansweredCountsOnlyCallsNobodyGaveUpOn) {
  helper.Script("prepare", {.delay = 5s});
  const uint64_t before = native->Unanswered();
  Context gaveUp = NewContext(Background());
  std::future<Result<std::string>> prepared = std::async(
      std::launch::async, [&] { return native->Prepare(gaveUp, testing::SampleCandidate()); });
  ASSERT_TRUE(awaitAction("prepare"));
  gaveUp.Cancel();
  ASSERT_EQ(prepared.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(CodeOf(prepared.get().error()), "CANCELLED");
  EXPECT_EQ(native->Unanswered(), before);
  helper.Vanish();
  EXPECT_FALSE(native->Prepare(Background(), testing::SampleCandidate()));
  EXPECT_EQ(native->Unanswered(), before + 1);
  // A "control" call waits on the panel behind the helper: its silence is not the helper's.
  EXPECT_FALSE(native->Control(Background(), HTTPRequest{.URL = "https://panel.example/api", .Method = "GET"}));
  EXPECT_EQ(native->Unanswered(), before + 1);
}

TEST_F(NativeRestart, EnsureReadyWaitsForAnInstalledHelperBeforeARepair) {
  struct Case {
    std::string name;
    bool installed;   // the helper's identity is in place
    bool returns;     // the helper answers again within the wait
    std::string result;
    std::chrono::seconds atLeast;  // on the fake clock
  };
  const std::vector<Case> cases = {
      {"installed helper restarting", true, true, "ok", 0s},
      {"installed helper that stays away", true, false, "COMPONENTS_UNAVAILABLE", kHelperRestartWait},
      {"no helper installed", false, false, "COMPONENTS_UNAVAILABLE", 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    helper.Vanish();
    if (!c.installed) std::filesystem::rename(helper.IdentityPath(), helper.IdentityPath() + ".away");
    const uint64_t before = native->Unanswered();
    const MonoTime start = clock.Mono();
    Context scope = NewContext(Background());
    std::future<Status> ready = std::async(std::launch::async, [&] { return native->EnsureReady(scope); });
    CancelOnExit endFirst{scope};
    if (c.returns) {
      // The first status query and the first of the waiting ones found nobody.
      ASSERT_TRUE(awaitUnanswered(before + 2));
      ASSERT_TRUE(helper.Start());
    }
    EXPECT_EQ(codeOf(pump(ready)), c.result);
    EXPECT_EQ(native->Verified(), c.result == "ok");
    EXPECT_GE(clock.Mono() - start, c.atLeast);
    if (!c.installed) {
      // The pump moves the fake clock on while the real work runs, so a loaded
      // machine lets it pass: the bound is half the wait a fault would take.
      EXPECT_LT(clock.Mono() - start, kHelperRestartWait / 2) << "a helper that is not there at all is repaired at once";
      std::filesystem::rename(helper.IdentityPath() + ".away", helper.IdentityPath());
    }
    if (!c.returns) {
      ASSERT_TRUE(helper.Start());
    }
    (void)native->Initialize(Background());
    ASSERT_TRUE(native->Verified());
  }
}

}  // namespace
}  // namespace kestrune
