#include "shell/app/exit_bound.h"
#include "shell/app/app_test_kit.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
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
// limit, with a status of its own (neither a clean end nor a failed start)
// and one line on standard error saying why.
TEST(ExitBoundTest, ConcurrentAStuckProcessEndsWithItsOwnStatusAndOneLine) {
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    ExitBound bound(200ms);
    for (;;) pause();  // a worker that never joins
  }
  close(err[1]);
  std::string said;
  char buf[256];
  ssize_t n = 0;
  // Ends when the child has gone (its end of the pipe closes with it), or
  // after a generous bound.
  const auto end = std::chrono::steady_clock::now() + 20s;
  bool gone = false;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{err[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    n = read(err[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      gone = n == 0;
      break;
    }
    said.append(buf, size_t(n));
  }
  close(err[0]);
  if (!gone) kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(gone) << "the process outlived its bound";
  ASSERT_TRUE(WIFEXITED(status)) << "the process outlived its bound or was killed";
  EXPECT_EQ(WEXITSTATUS(status), kExitCutStatus);
  EXPECT_NE(kExitCutStatus, 0);
  EXPECT_NE(kExitCutStatus, 1) << "the status of a failed start";
  EXPECT_EQ(said, std::string(kExitCutLine) + "\n");
}

}  // namespace
}  // namespace kestrune
