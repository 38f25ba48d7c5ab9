#include "shell/app/exit_bound.h"
#include "shell/app/app_test_kit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// An exit that finishes in time runs nothing; one that is stuck is ended
// once the limit has passed, not before.
TEST(ExitBoundTest, ConcurrentOnlyAStuckExitIsCut) {
  struct Case {
    const char* name;
    std::chrono::milliseconds teardown;
    bool cut;
  };
  for (const Case& c : {Case{"in time", 0ms, false}, Case{"stuck", 1500ms, true}}) {
    SCOPED_TRACE(c.name);
    apptest::HitCounter cut;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration cutAfter{};
    {
      ExitBound bound(300ms, [&] {
        cutAfter = std::chrono::steady_clock::now() - start;
        cut.hit();
      });
      std::this_thread::sleep_for(c.teardown);
    }
    EXPECT_EQ(cut.get(), c.cut ? 1 : 0);
    if (c.cut) {
      EXPECT_GE(cutAfter, 300ms);
    }
  }
}

// The real thing: a process whose teardown never ends is gone soon after the
// limit, with the status it was given.
TEST(ExitBoundTest, ConcurrentAStuckProcessEndsWithItsStatus) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ExitBound bound(200ms, 7);
    for (;;) pause();  // a worker that never joins
  }
  int status = 0;
  pid_t r = 0;
  const auto start = std::chrono::steady_clock::now();
  while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - start < 20s) {
    std::this_thread::sleep_for(20ms);
  }
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_EQ(r, pid) << "the process outlived its bound";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace kestrune
