// A helper that goes away for a moment, as a restart of its service does:
// the socket is gone, calls in flight get no answer. The client waits for it
// and connects again once it answers; a user who acts meanwhile has the last
// word. The helper is the in-process fake behind the real driver.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/controller/controller.h"
#include "core/controller/controller_road_test.h"
#include "core/network/native_driver.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// The actions the helper received from index `from` on, without the
// handshakes and the heartbeats.
std::vector<std::string> actionsFrom(ControllerHarness& h, size_t from) {
  std::vector<std::string> out;
  const std::vector<kit::HelperRequest> all = h.Helper().Requests();
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].action != "hello" && all[i].action != "heartbeat") out.push_back(all[i].action);
  }
  return out;
}

// Waits in real time until the driver has seen at least n calls go unanswered.
bool awaitUnanswered(const NativeDriver& driver, uint64_t n) {
  for (int i = 0; i < 10000 && driver.Unanswered() < n; ++i) std::this_thread::sleep_for(1ms);
  return driver.Unanswered() >= n;
}

// Waits in real time until the helper has received a request of the action.
bool awaitAction(ControllerHarness& h, std::string_view action) {
  for (int i = 0; i < 10000 && count(h, action) == 0; ++i) std::this_thread::sleep_for(1ms);
  return count(h, action) > 0;
}

// Moves the fake clock on until the driver has seen at least n calls go
// unanswered: its pauses between status queries run on that clock.
bool advanceUntilUnanswered(ControllerHarness& h, uint64_t n) {
  for (int i = 0; i < 6000 && h.Driver()->Unanswered() < n; ++i) {
    h.Clock().Advance(100ms);
    std::this_thread::sleep_for(2ms);
  }
  return h.Driver()->Unanswered() >= n;
}

// Moves the fake clock on until the future is ready (the driver's pauses run on it).
template <typename T>
T pump(ControllerHarness& h, std::future<T>& done) {
  for (int i = 0; i < 12000 && done.wait_for(5ms) != std::future_status::ready; ++i) h.Clock().Advance(50ms);
  EXPECT_EQ(done.wait_for(kit::kHarnessWait), std::future_status::ready);
  return done.get();
}

// Connected, then the helper vanishes: the heartbeat reports the loss and the
// shell hands it to the recovery (in the scope given, as the shell's worker),
// which finds nobody to take the connection down with. Returns the recovery,
// still running.
std::future<Status> loseTheHelper(Road& road, const Context& scope) {
  ControllerHarness& h = road.h;
  h.Helper().Vanish();
  for (int i = 0; i < 600 && h.HelperFailures().Codes().empty(); ++i) {
    h.Clock().Advance(250ms);
    h.HelperFailures().Await(1, 5ms);
  }
  EXPECT_EQ(h.HelperFailures().Codes(), std::vector<std::string>{"NETWORK_RECOVERY_REQUIRED"});
  return std::async(std::launch::async,
                    [&h, scope] { return h.Controller().NativeFailure(scope, "NETWORK_RECOVERY_REQUIRED"); });
}

// Ends a scope on the way out: declared after a future whose work runs in
// that scope, it lets a test that stops early end that work before the
// future waits for it.
struct CancelOnExit {
  Context& scope;
  ~CancelOnExit() { scope.Cancel(); }
};

TEST(ControllerHelperRestart, LostConnectionComesBackOnceTheHelperAnswersAgain) {
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.SignIn());
  ControllerHarness& h = road.h;
  const AppView on = road.Connect();
  ASSERT_EQ(on.Connection, "Connected");
  const size_t seen = h.Helper().Requests().size();
  const uint64_t before = h.Driver()->Unanswered();

  Context worker = NewContext(Background());  // the shell's worker
  std::future<Status> recovery = loseTheHelper(road, worker);
  CancelOnExit endFirst{worker};
  // The heartbeat, the recovery's "stop" and its first status query found nobody.
  ASSERT_TRUE(awaitUnanswered(*h.Driver(), before + 3));
  // Away for a while: the recovery keeps asking.
  ASSERT_TRUE(advanceUntilUnanswered(h, before + 6));
  EXPECT_EQ(recovery.wait_for(0ms), std::future_status::timeout);
  AppView v = h.Command(kState).State;
  EXPECT_EQ(v.Connection, "RecoveryRequired");
  EXPECT_EQ(v.Error, std::optional<std::string>("NETWORK_RECOVERY_REQUIRED"));
  EXPECT_EQ(actionsFrom(h, seen), std::vector<std::string>{});

  ASSERT_TRUE(h.Helper().Start());
  const Status st = pump(h, recovery);
  EXPECT_TRUE(st) << CodeOf(st.error());
  v = h.Command(kState).State;
  EXPECT_EQ(v.Connection, "Connected");
  EXPECT_EQ(v.ActualNode, on.ActualNode);
  EXPECT_TRUE(h.Network().DesiredConnected);
  // The answer, the take-down of what the lost connection left, the status,
  // and the connection made again.
  EXPECT_EQ(actionsFrom(h, seen),
            (std::vector<std::string>{"status", "stop", "status", "prepare", "protect", "start", "probe", "commit"}));
}

TEST(ControllerHelperRestart, ConnectWhoseHelperRestartsMidwayIsMadeAgain) {
  for (const std::string stage : {"prepare", "protect", "probe"}) {
    SCOPED_TRACE(stage);
    Road road;
    ASSERT_NO_FATAL_FAILURE(road.SignIn());
    ControllerHarness& h = road.h;
    road.Late(stage, 5s);
    Context page = NewContext(Background());
    std::future<CommandResult> connecting =
        std::async(std::launch::async, [&h, page] { return h.Command(page, kConnect); });
    CancelOnExit endFirst{page};
    ASSERT_TRUE(awaitAction(h, stage));
    const size_t seen = h.Helper().Requests().size();
    const uint64_t before = h.Driver()->Unanswered();
    h.Helper().Vanish();
    // The stage in flight, the clean-up's "stop" and a status query found nobody.
    ASSERT_TRUE(awaitUnanswered(*h.Driver(), before + 3));
    EXPECT_EQ(connecting.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(h.Network().LastError, std::nullopt);

    ASSERT_TRUE(h.Helper().Start());
    const CommandResult r = pump(h, connecting);
    EXPECT_TRUE(r.OK) << r.Error.value_or("");
    EXPECT_EQ(r.State.Connection, "Connected");
    EXPECT_EQ(r.State.Error, std::nullopt);
    EXPECT_EQ(actionsFrom(h, seen),
              (std::vector<std::string>{"status", "prepare", "protect", "start", "probe", "commit"}));
    EXPECT_EQ(count(h, "prepare"), 2u);
    // The connection abandoned for the new one is not reported as lost.
    EXPECT_EQ(h.HelperFailures().Codes(), std::vector<std::string>{});
  }
}

TEST(ControllerHelperRestart, UserWhoDisconnectsWhileTheHelperIsAwayStaysDisconnected) {
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.SignIn());
  ControllerHarness& h = road.h;
  ASSERT_EQ(road.Connect().Connection, "Connected");
  const size_t prepares = count(h, "prepare");
  const uint64_t before = h.Driver()->Unanswered();

  Context worker = NewContext(Background());  // the shell's worker
  std::future<Status> recovery = loseTheHelper(road, worker);
  CancelOnExit endFirst{worker};
  ASSERT_TRUE(awaitUnanswered(*h.Driver(), before + 3));
  // Nobody to take anything down with: the command says so.
  const CommandResult off = h.Command(kDisconnect);
  EXPECT_FALSE(off.OK);
  EXPECT_EQ(off.Error, std::optional<std::string>("NETWORK_RECOVERY_REQUIRED"));
  const size_t seen = h.Helper().Requests().size();

  ASSERT_TRUE(h.Helper().Start());
  (void)pump(h, recovery);
  EXPECT_EQ(count(h, "prepare"), prepares);
  // The recovery ended with the disconnect: it asks the helper back nothing.
  EXPECT_EQ(actionsFrom(h, seen), std::vector<std::string>{});
  EXPECT_FALSE(h.Network().DesiredConnected);
  // With the helper back, the user's next disconnect cleans up.
  const CommandResult again = h.Command(kDisconnect);
  EXPECT_TRUE(again.OK) << again.Error.value_or("");
  EXPECT_EQ(again.State.Connection, "Disconnected");
  EXPECT_EQ(count(h, "prepare"), prepares);
}

// Moves the fake clock on by `total` in steps, letting the driver's pauses
// between status queries run; returns how many more calls went unanswered.
uint64_t unansweredOver(ControllerHarness& h, std::chrono::milliseconds total) {
  const uint64_t before = h.Driver()->Unanswered();
  for (auto passed = 0ms; passed < total; passed += 1s) {
    h.Clock().Advance(1s);
    std::this_thread::sleep_for(1ms);
  }
  return h.Driver()->Unanswered() - before;
}

// Once nobody wants the connection back, the recovery stops asking a silent
// helper for its status, and a network change no longer waits behind it.
TEST(ControllerHelperRestart, NobodyWantsItBackSoTheSilentHelperIsLeftAlone) {
  struct Case {
    const char* what;
    std::string_view command;
  };
  const std::vector<Case> cases = {
      {"disconnected", kDisconnect},
      {"signed out", kLogout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Road road;
    ASSERT_NO_FATAL_FAILURE(road.SignIn());
    ControllerHarness& h = road.h;
    ASSERT_EQ(road.Connect().Connection, "Connected");
    const uint64_t before = h.Driver()->Unanswered();

    Context worker = NewContext(Background());  // the shell's worker, which never gives up
    std::future<Status> recovery = loseTheHelper(road, worker);
    CancelOnExit endFirst{worker};
    ASSERT_TRUE(awaitUnanswered(*h.Driver(), before + 3));
    ASSERT_TRUE(advanceUntilUnanswered(h, before + 5)) << "the recovery asks while the connection is wanted";

    (void)h.Command(c.command);
    ASSERT_EQ(recovery.wait_for(kit::kHarnessWait), std::future_status::ready) << "the recovery ended";
    (void)recovery.get();
    EXPECT_FALSE(h.Network().DesiredConnected);
    // An hour of the fake clock: no status query at all (before, about one a
    // minute once the pauses had grown).
    EXPECT_EQ(unansweredOver(h, 3600s), 0u);

    // A network change is not held up either (the shell's worker never gives
    // up: joined to a recovery that asks on, it would wait for ever).
    std::future<Status> changed =
        std::async(std::launch::async, [&h, worker] { return h.Controller().NetworkChanged(worker, true); });
    ASSERT_EQ(changed.wait_for(kit::kHarnessWait), std::future_status::ready);
    (void)changed.get();
    EXPECT_NE(h.Command(kState).State.Connection, "Connected");
  }
}

// A network change while the connection is still wanted only looks again: the
// recovery goes on waiting, and connects once the helper answers.
TEST(ControllerHelperRestart, ANetworkChangeLeavesAWantedRecoveryWaiting) {
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.SignIn());
  ControllerHarness& h = road.h;
  const AppView on = road.Connect();
  ASSERT_EQ(on.Connection, "Connected");
  const uint64_t before = h.Driver()->Unanswered();

  Context worker = NewContext(Background());
  std::future<Status> recovery = loseTheHelper(road, worker);
  CancelOnExit endFirst{worker};
  ASSERT_TRUE(awaitUnanswered(*h.Driver(), before + 3));
  std::future<Status> changed =
      std::async(std::launch::async, [&h, worker] { return h.Controller().NetworkChanged(worker, false); });
  CancelOnExit endChangeFirst{worker};
  ASSERT_TRUE(advanceUntilUnanswered(h, h.Driver()->Unanswered() + 3)) << "still asking";
  EXPECT_EQ(recovery.wait_for(0ms), std::future_status::timeout);

  ASSERT_TRUE(h.Helper().Start());
  const Status st = pump(h, recovery);
  EXPECT_TRUE(st) << CodeOf(st.error());
  EXPECT_EQ(changed.wait_for(kit::kHarnessWait), std::future_status::ready);
  const AppView v = h.Command(kState).State;
  EXPECT_EQ(v.Connection, "Connected");
  EXPECT_EQ(v.ActualNode, on.ActualNode);
}

}  // namespace
}  // namespace kestrune
