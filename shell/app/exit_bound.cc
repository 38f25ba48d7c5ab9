#include "shell/app/exit_bound.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kestrune {

namespace {
// One write straight to the descriptor, nothing allocated: a thread stuck in
// the teardown may hold the stdio or the allocator's lock.
void cut() {
  iovec parts[2] = {{const_cast<char*>(kExitCutLine.data()), kExitCutLine.size()},
                    {const_cast<char*>("\n"), 1}};
  while (writev(STDERR_FILENO, parts, 2) < 0 && errno == EINTR) {
  }
  _exit(kExitCutStatus);
}
}  // namespace

ExitBound::ExitBound(std::chrono::milliseconds limit) : ExitBound(limit, cut) {}

ExitBound::ExitBound(std::chrono::milliseconds limit, std::function<void()> expired)
    : worker_([this, limit, expired = std::move(expired)] {
        std::unique_lock lk(mu_);
        if (cv_.wait_for(lk, limit, [this] { return done_; })) return;
        lk.unlock();
        if (expired) expired();
      }) {}

ExitBound::~ExitBound() {
  {
    std::lock_guard lk(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

}  // namespace kestrune
