#include "shell/app/exit_bound.h"

#include <unistd.h>

#include <utility>

namespace kestrune {

ExitBound::ExitBound(std::chrono::milliseconds limit, int status)
    : ExitBound(limit, [status] { _exit(status); }) {}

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
