#include "core/foundation/quiet_sigpipe.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace kestrune {
namespace {

// Exit codes of the child that runs a case: what it found.
enum Found { kAsExpected = 0, kWriteDidNotFail = 10, kNotEpipe, kStillPending, kPendingLost, kMaskChanged };

bool sigpipePending() {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool sigpipeBlocked() {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, SIGPIPE) == 1;
}

// A write to a pipe whose reader is gone, as a tool that ends at once leaves
// it: the errno of the write, 0 when it succeeded.
int writeToClosedPipe() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::close(fds[0]);
  const ssize_t n = ::write(fds[1], "ruleset", 7);
  const int e = n < 0 ? errno : 0;
  ::close(fds[1]);
  return e;
}

// The wait status of a child, with SIGPIPE's default disposition, that ran fn.
int inChild(const std::function<int()>& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(QuietSigpipe, AWriteToAGoneReaderFailsInsteadOfEndingTheProcess) {
  const int status = inChild([] {
    {
      const QuietSigpipe quiet;
      const int e = writeToClosedPipe();
      if (e == 0) return int(kWriteDidNotFail);
      if (e != EPIPE) return int(kNotEpipe);
    }
    if (sigpipePending()) return int(kStillPending);
    if (sigpipeBlocked()) return int(kMaskChanged);
    return int(kAsExpected);
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
  // Without it, the same write ends the process: the case above shows something.
  const int bare = inChild([] { return writeToClosedPipe() == EPIPE ? int(kAsExpected) : int(kNotEpipe); });
  ASSERT_TRUE(WIFSIGNALED(bare));
  EXPECT_EQ(WTERMSIG(bare), SIGPIPE);
}

TEST(QuietSigpipe, LeavesASignalPendingBeforeAndAMaskThatHeldItAsTheyWere) {
  const int status = inChild([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::raise(SIGPIPE);
    {
      const QuietSigpipe quiet;
      if (writeToClosedPipe() != EPIPE) return int(kNotEpipe);
    }
    if (!sigpipePending()) return int(kPendingLost);
    if (!sigpipeBlocked()) return int(kMaskChanged);
    return int(kAsExpected);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kAsExpected);
}

}  // namespace
}  // namespace kestrune
