// Turns the first SIGINT or SIGTERM into one call of onSignal on a worker of
// its own, then the worker ends; a scope that ends first ends it without a
// call. The handlers stay until the watcher goes, so later signals are
// swallowed: they neither start a second stop nor kill the process while the
// first quit takes the connection down. The previous handlers come back then.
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
