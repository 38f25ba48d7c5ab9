/*
 * Holds two flags under a mutex. The first refused ShouldQuit sets quitting_ and starts quitWorker
 * on the task group. The worker runs stop under a time limit. On failure it clears quitting_ and
 * reports it. On success it runs stopped, sets quitReady_ and makes a fresh request, which
 * ShouldQuit then lets through.
 */
#include "shell/app/quit.h"

#include <utility>

namespace kestrune {

QuitGate::QuitGate(QuitActions actions, Clock& clock) : actions_(std::move(actions)), clock_(clock) {}

QuitGate::~QuitGate() { Stop(); }

void QuitGate::Stop() { workers_.Stop(); }

bool QuitGate::ShouldQuit() {
  {
    std::lock_guard lk(mu_);
    if (quitReady_) return true;
    if (quitting_) return false;
    // Only the caller that flips this starts a worker, so concurrent requests start one stop.
    quitting_ = true;
  }
  workers_.Go([this](const Context& scope) { quitWorker(scope); });
  return false;
}

bool QuitGate::Quitting() {
  std::lock_guard lk(mu_);
  return quitting_;
}

bool QuitGate::QuitReady() {
  std::lock_guard lk(mu_);
  return quitReady_;
}

void QuitGate::quitWorker(const Context& scope) {
  Context limited = WithTimeout(scope, clock_, kQuitStopLimit);
  Status st = actions_.stop ? actions_.stop(limited) : Ok();
  // Stop() ends the scope; a stop that returned Ok then counts as failed, so nothing quits.
  if (st && scope.Done()) st = scope.Err();  // the gate is going away: not a good stop
  if (!st) {
    {
      std::lock_guard lk(mu_);
      quitting_ = false;
    }
    if (actions_.failed && !scope.Done()) actions_.failed(scope);
    return;
  }
  if (actions_.stopped) actions_.stopped();
  {
    std::lock_guard lk(mu_);
    // Set before requestQuit so the request it makes passes the gate.
    quitReady_ = true;
  }
  if (actions_.requestQuit) actions_.requestQuit();
}

}  // namespace kestrune
