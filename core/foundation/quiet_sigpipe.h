#pragma once

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace kestrune {

// While one lives, a write on this thread to a pipe or socket whose reader
// has gone fails with EPIPE instead of ending the process, whatever the
// process does with SIGPIPE; a SIGPIPE raised meanwhile is taken back, one
// that was pending before is left alone.
class QuietSigpipe {
 public:
  QuietSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~QuietSigpipe() {
    sigset_t pending;
    sigpending(&pending);
    if (!pendingBefore_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  QuietSigpipe(const QuietSigpipe&) = delete;
  QuietSigpipe& operator=(const QuietSigpipe&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool pendingBefore_ = false;
};

}  // namespace kestrune
