// The two-phase quit: a quit request is refused until the controller has
// stopped on a worker; only then does the next request pass. A stop that fails
// or runs out of time leaves the application running and usable.
//
//   QuitGate gate({.stop = ..., .stopped = ..., .failed = ..., .requestQuit = ...});
//   if (gate.ShouldQuit()) leaveEventLoop();   // on every quit request
//
// Safe for concurrent use. No action is called under the gate's lock.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "core/foundation/clock.h"
#include "core/foundation/errors.h"
#include "core/foundation/runtime.h"

namespace kestrune {

inline constexpr std::chrono::seconds kQuitStopLimit{30};

struct QuitActions {
  // Stops the controller and takes the connection down.
  std::function<Status(const Context&)> stop{};
  // After a good stop, before the gate opens: end the root scope, stop the
  // network monitor.
  std::function<void()> stopped{};
  // After a failed stop, once the gate has been reset: tell the user. The
  // scope ends when the gate goes.
  std::function<void(const Context&)> failed{};
  // Makes a fresh quit request of the application.
  std::function<void()> requestQuit{};
};

class QuitGate {
 public:
  explicit QuitGate(QuitActions actions, Clock& clock = SystemClock());
  // Ends a running stop's scope and joins the quit worker.
  ~QuitGate();
  QuitGate(const QuitGate&) = delete;
  QuitGate& operator=(const QuitGate&) = delete;

  // Whether the application may quit now; starts the stop when it may not.
  bool ShouldQuit();
  // Ends a running stop's scope and joins the quit worker.
  void Stop();
  bool Quitting();
  bool QuitReady();

 private:
  void quitWorker(const Context& scope);

  QuitActions actions_;
  Clock& clock_;
  std::mutex mu_;
  bool quitting_ = false;   // guarded by mu_
  bool quitReady_ = false;  // guarded by mu_
  TaskGroup workers_;       // last: joined before the rest goes
};

}  // namespace kestrune
