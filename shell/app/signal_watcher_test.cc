#include "shell/app/signal_watcher.h"
#include "shell/app/app_test_kit.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/foundation/runtime.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// The first signal makes one quit request and the watcher ends; later ones
// are held by the registration: they neither start another stop nor kill the
// process while the first quit takes the connection down.
TEST(SignalWatcherTest, ConcurrentOneQuitRequestThenItEnds) {
  apptest::HitCounter c;
  Context root = NewContext(Background());
  SignalWatcher w(root, [&] { c.hit(); });
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(c.await(1));
  for (int s : {SIGTERM, SIGINT, SIGTERM}) ASSERT_EQ(kill(getpid(), s), 0);
  EXPECT_FALSE(c.await(2, 500ms)) << "a later signal made another quit request";
  EXPECT_EQ(c.get(), 1);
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
