/*
 * Turns SIGINT and SIGTERM into onSignal calls with a self-pipe. The handler writes one byte into
 * a non-blocking pipe found through a global atomic. The worker polls that pipe together with a
 * stop pipe, drains whatever bytes are queued and calls onSignal once per drain. The scope's end
 * or the destructor writes to the stop pipe, which ends the worker.
 */
#include "shell/app/signal_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace kestrune {
namespace {

std::atomic<int> signalPipe{-1};

void onSignalDelivered(int) {
  // The handler interrupts arbitrary code, so errno is restored after write may change it.
  int saved = errno;
  int fd = signalPipe.load();
  if (fd >= 0) {
    char b = 1;
    // A full pipe already holds a request: the rest are coalesced into it.
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

void wakeOnce(int fd) {
  char b = 1;
  // Retries only on EINTR; a full non-blocking pipe fails with EAGAIN and already holds a wake-up.
  while (write(fd, &b, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

SignalWatcher::SignalWatcher(const Context& scope, std::function<void()> onSignal)
    : onSignal_(std::move(onSignal)) {
  // If either pipe cannot be made, no handler or worker is set up and the destructor only closes
  // what opened.
  if (pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(stop_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Published before the handlers go in so the first signal finds the pipe.
  signalPipe.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignalDelivered;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &oldInt_);
  sigaction(SIGTERM, &sa, &oldTerm_);
  worker_ = std::jthread([this] { run(); });
  int stopFd = stop_[1];
  onDone_ = scope.OnDone([stopFd] { wakeOnce(stopFd); });
}

SignalWatcher::~SignalWatcher() {
  // Dropping the scope callback first keeps it from writing to a stop pipe about to be closed.
  onDone_.Reset();
  if (worker_.joinable()) {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    // The handlers are restored and the pipe unpublished before the fds close, so no late signal
    // writes to a closed fd.
    signalPipe.store(-1);
    wakeOnce(stop_[1]);
    worker_.join();
  }
  for (int fd : {pipe_[0], pipe_[1], stop_[0], stop_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void SignalWatcher::run() {
  for (;;) {
    pollfd fds[2] = {{pipe_[0], POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop pipe wins even if signal bytes are still pending.
    if (fds[1].revents != 0) return;
    // Everything queued so far makes one request.
    char buf[64];
    bool any = false;
    // Drains until read returns 0 or fails with something other than EINTR, which is EAGAIN once
    // empty.
    for (ssize_t n; (n = read(pipe_[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);) {
      if (n > 0) any = true;
    }
    if (any && onSignal_) onSignal_();
  }
}

}  // namespace kestrune
