// Turns every SIGINT and SIGTERM into a call of onSignal on a worker of its
// own, until the scope ends or the watcher goes; the previous handlers are put
// back then. A quit request that the gate holds must not swallow the next
// signal, so none is ever dropped after the first.
//
//   SignalWatcher watcher(root, [&] { shell.RequestQuit(); });
//
// One watcher per process at a time. onSignal runs on the watcher's worker.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

#include "core/foundation/runtime.h"

namespace kestrune {

class SignalWatcher {
 public:
  SignalWatcher(const Context& scope, std::function<void()> onSignal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void run();

  std::function<void()> onSignal_;
  int pipe_[2] = {-1, -1};  // the handler writes one byte per signal
  int stop_[2] = {-1, -1};  // a byte here ends the worker
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  DoneCallback onDone_;
  std::jthread worker_;
};

}  // namespace kestrune
