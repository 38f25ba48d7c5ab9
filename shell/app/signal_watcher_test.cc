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

// Every signal is a quit request, not only the first: the gate holds the
// first while the controller stops, and a later one must still reach it.
TEST(SignalWatcherTest, ConcurrentEverySignalIsDelivered) {
  apptest::HitCounter c;
  Context root = NewContext(Background());
  SignalWatcher w(root, [&] { c.hit(); });
  const int sigs[] = {SIGTERM, SIGTERM, SIGINT, SIGTERM};
  int sent = 0;
  for (int s : sigs) {
    ASSERT_EQ(kill(getpid(), s), 0);
    ++sent;
    ASSERT_TRUE(c.await(sent)) << "signal " << sent;  // one by one, so none is coalesced
  }
  EXPECT_EQ(c.get(), 4);
  root.Cancel();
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
