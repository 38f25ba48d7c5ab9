#include "shell/app/quit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kestrune {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 20s;  // generous: the machine may be loaded

// A controller stop that the test releases, and a record of what the gate did.
struct Fixture {
  std::mutex mu;
  std::condition_variable cv;
  int stopsStarted = 0;
  int stopsInFlight = 0;
  bool release = false;
  Status result = Ok();
  bool waitForScope = false;  // stop until the scope ends (a stop that hangs)
  std::vector<std::string> events;
  FakeClock clock;

  QuitActions actions() {
    return {
        .stop =
            [this](const Context& ctx) -> Status {
              std::unique_lock lk(mu);
              ++stopsStarted;
              ++stopsInFlight;
              cv.notify_all();
              if (waitForScope) {
                lk.unlock();
                Signal never;
                Status st = never.Wait(ctx);
                lk.lock();
                --stopsInFlight;
                cv.notify_all();
                return st;
              }
              cv.wait(lk, [&] { return release; });
              release = false;
              --stopsInFlight;
              cv.notify_all();
              return result;
            },
        .stopped = [this] { record("stopped"); },
        .failed = [this](const Context&) { record("failed"); },
        .requestQuit = [this] { record("quit"); },
    };
  }
  void record(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  bool awaitStarted(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kBound, [&] { return stopsStarted >= n; });
  }
  bool awaitEvents(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kBound, [&] { return events.size() >= n; });
  }
  void finishStop(Status st) {
    std::lock_guard lk(mu);
    result = std::move(st);
    release = true;
    cv.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lk(mu);
    return events;
  }
};

TEST(QuitGateTest, ConcurrentFirstRequestIsHeldWhileTheStopRuns) {
  Fixture f;
  QuitGate gate(f.actions(), f.clock);
  EXPECT_FALSE(gate.ShouldQuit());
  ASSERT_TRUE(f.awaitStarted(1));
  EXPECT_TRUE(gate.Quitting());
  EXPECT_FALSE(gate.QuitReady());
  // Requests meanwhile are refused and start nothing.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(gate.ShouldQuit());
  f.finishStop(Ok());
  ASSERT_TRUE(f.awaitEvents(2));
  EXPECT_EQ(f.snapshot(), (std::vector<std::string>{"stopped", "quit"}));
  EXPECT_EQ(f.stopsStarted, 1);
  // The fresh request the worker made now passes, as does every later one.
  EXPECT_TRUE(gate.QuitReady());
  EXPECT_TRUE(gate.ShouldQuit());
  EXPECT_TRUE(gate.ShouldQuit());
  EXPECT_EQ(f.stopsStarted, 1);
}

// A stop that fails, by error or by running out of time, leaves the app
// running; the next request starts over.
TEST(QuitGateTest, ConcurrentFailedStopResetsTheGate) {
  struct Case {
    const char* name;
    bool hang;
  };
  for (const Case& c : {Case{"error", false}, Case{"timeout", true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.waitForScope = c.hang;
    QuitGate gate(f.actions(), f.clock);
    EXPECT_FALSE(gate.ShouldQuit());
    ASSERT_TRUE(f.awaitStarted(1));
    if (c.hang) {
      f.clock.Advance(kQuitStopLimit - 1s);
      EXPECT_FALSE(gate.ShouldQuit());  // still stopping
      f.clock.Advance(1s);
    } else {
      f.finishStop(std::unexpected(NewAppError("NETWORK_RECOVERY_REQUIRED")));
    }
    ASSERT_TRUE(f.awaitEvents(1));
    EXPECT_EQ(f.snapshot(), std::vector<std::string>{"failed"});
    EXPECT_FALSE(gate.Quitting());
    EXPECT_FALSE(gate.QuitReady());

    // Starts over: a second stop, which this time succeeds.
    f.waitForScope = false;
    EXPECT_FALSE(gate.ShouldQuit());
    ASSERT_TRUE(f.awaitStarted(2));
    f.finishStop(Ok());
    ASSERT_TRUE(f.awaitEvents(3));
    EXPECT_EQ(f.snapshot(), (std::vector<std::string>{"failed", "stopped", "quit"}));
    EXPECT_TRUE(gate.ShouldQuit());
  }
}

// The gate is cleared before the user is told, so a quit from the dialog's
// own moment already starts afresh.
TEST(QuitGateTest, ConcurrentGateIsOpenWhenFailureIsReported) {
  Fixture f;
  std::atomic<bool> quittingSeen{true};
  QuitGate* gp = nullptr;
  QuitActions a = f.actions();
  a.failed = [&](const Context&) {
    quittingSeen = gp->Quitting();
    f.record("failed");
  };
  QuitGate gate(a, f.clock);
  gp = &gate;
  EXPECT_FALSE(gate.ShouldQuit());
  ASSERT_TRUE(f.awaitStarted(1));
  f.finishStop(std::unexpected(NewAppError("CANCELLED")));
  ASSERT_TRUE(f.awaitEvents(1));
  EXPECT_FALSE(quittingSeen.load());
}

TEST(QuitGateTest, ConcurrentRequestsFromManyThreadsStartOneStop) {
  Fixture f;
  QuitGate gate(f.actions(), f.clock);
  std::atomic<int> allowed{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 50; ++j) allowed += gate.ShouldQuit() ? 1 : 0;
      });
    }
  }
  ASSERT_TRUE(f.awaitStarted(1));
  EXPECT_EQ(allowed.load(), 0);
  EXPECT_EQ(f.stopsStarted, 1);
  f.finishStop(Ok());
  ASSERT_TRUE(f.awaitEvents(2));
}

// Destroying the gate mid-stop ends the stop's scope: no quit is made and no
// failure reported to a user who is gone.
TEST(QuitGateTest, ConcurrentDestroyedGateEndsTheStop) {
  Fixture f;
  f.waitForScope = true;
  {
    QuitGate gate(f.actions(), f.clock);
    EXPECT_FALSE(gate.ShouldQuit());
    ASSERT_TRUE(f.awaitStarted(1));
  }
  EXPECT_EQ(f.stopsInFlight, 0);
  EXPECT_TRUE(f.snapshot().empty());
}

}  // namespace
}  // namespace kestrune
