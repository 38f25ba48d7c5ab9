// Turns SIGINT and SIGTERM into calls of onSignal on a worker of its own,
// one call per burst: signals that arrive before the call is made are
// coalesced into it. The caller's quit gate refuses a request while a stop
// runs, so a second signal then neither starts another stop nor kills the
// process; once a stop has failed, the next signal asks again. A scope that
// ends ends the worker without a call; the handlers stay (later signals are
// swallowed) until the watcher goes, and the previous handlers come back then.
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
