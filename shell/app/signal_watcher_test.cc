#include "shell/app/signal_watcher.h"
#include "shell/app/app_test_kit.h"
#include "shell/app/quit.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/foundation/runtime.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Signals go through the quit gate as the status-bar item's request does:
// those that land while a stop runs start nothing (and do not kill the
// process); once that stop has failed and the app runs on, the next signal
// asks again.
TEST(SignalWatcherTest, ConcurrentSignalsDuringAStopAreCoalescedAndALaterOneAsksAgain) {
  std::mutex mu;
  std::condition_variable cv;
  int stops = 0, failures = 0;
  bool release = false;
  QuitGate gate(QuitActions{
      .stop =
          [&](const Context&) -> Status {
            std::unique_lock lk(mu);
            ++stops;
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
            release = false;
            return Fail(kNetworkRecoveryRequired);
          },
      .failed =
          [&](const Context&) {
            std::lock_guard lk(mu);
            ++failures;
            cv.notify_all();
          },
  });
  // A failing assertion must not leave the gate's worker waiting for good.
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } releaseAtEnd{[&] {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }};
  apptest::HitCounter requests;
  Context root = NewContext(Background());
  SignalWatcher w(root, [&] {
    (void)gate.ShouldQuit();
    requests.hit();
  });
  const auto awaitCount = [&](int& n, int want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return n >= want; });
  };

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(awaitCount(stops, 1));
  for (int s : {SIGTERM, SIGINT, SIGTERM}) ASSERT_EQ(kill(getpid(), s), 0);
  ASSERT_TRUE(requests.await(2)) << "a signal during the stop was lost";
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(stops, 1) << "a signal during the stop started another";
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(awaitCount(failures, 1));
  ASSERT_FALSE(gate.Quitting());

  // The app runs on: a logout's SIGTERM must still reach it.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(awaitCount(stops, 2)) << "the signal after a failed stop was swallowed";
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(awaitCount(failures, 2));
  root.Cancel();
}

// A scope that ends first ends the watcher without a request.
TEST(SignalWatcherTest, ConcurrentTheScopeEndsItQuietly) {
  apptest::HitCounter c;
  Context root = NewContext(Background());
  SignalWatcher w(root, [&] { c.hit(); });
  root.Cancel();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_FALSE(c.await(1, 500ms));
}

std::atomic<int> previousHandlerHits{0};
void previousHandler(int) { previousHandlerHits.fetch_add(1); }

// When the watcher goes (or its scope ends) the earlier handlers are back and
// nothing more is delivered.
TEST(SignalWatcherTest, ConcurrentPreviousHandlersComeBack) {
  struct sigaction sa {}, oldTerm{}, oldInt{};
  sa.sa_handler = previousHandler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGTERM, &sa, &oldTerm), 0);
  ASSERT_EQ(sigaction(SIGINT, &sa, &oldInt), 0);
  previousHandlerHits = 0;
  apptest::HitCounter c;
  {
    Context root = NewContext(Background());
    SignalWatcher w(root, [&] { c.hit(); });
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    ASSERT_TRUE(c.await(1));
    EXPECT_EQ(previousHandlerHits.load(), 0);
    root.Cancel();  // the worker ends; the watcher is still installed until destroyed
  }
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(previousHandlerHits.load(), 2);
  EXPECT_EQ(c.get(), 1);
  sigaction(SIGTERM, &oldTerm, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
}

}  // namespace
}  // namespace kestrune
