// The runtime every background component stands on: an injectable clock with
// timers, cancellation scopes, worker groups, a coalescing signal, a condition
// variable that honours a scope, single-flight results and a ticker.
//
//   class Publisher {
//    public:
//     Publisher(Clock& clock, const Context& root) : clock_(clock), workers_(root) {
//       workers_.Go([this](const Context& ctx) {
//         while (changed_.Wait(ctx)) publish();      // CANCELLED once the scope ends
//       });
//       workers_.Go([this](const Context& ctx) {
//         Ticker tick(clock_, std::chrono::seconds(1));
//         while (tick.Wait(ctx)) changed_.Notify();  // on the injected clock
//       });
//     }
//     void Changed() { changed_.Notify(); }        // never blocks; bursts collapse
//     void Stop() { workers_.Stop(); }             // ends the scope, joins
//    private:
//     Clock& clock_;
//     Signal changed_;
//     TaskGroup workers_;                          // last: its workers use the rest
//   };
//
//   Context limit = WithTimeout(ctx, clock, std::chrono::seconds(3));
//   Status st = Sleep(limit, clock, std::chrono::milliseconds(500));
//   if (!st && limit.Reason() == EndReason::DeadlineExceeded) { /* time limit */ }
//
//   SingleFlight<Outcome> recovery_;             // callers share the running result
//   Result<Outcome> r = recovery_.Do(ctx, [&] { return recover(ctx); });
//
//   std::unique_lock lk(mu_);                      // CondVar ready_: wait for state
//   Status st = ready_.Wait(ctx, lk, [&] { return loaded_; });  // or the scope's end
//
// Rules: a scope ends once (cancelled, past its deadline, or a parent ended) and
// then stays ended; Err() is then the AppError CANCELLED. Ending a scope sets the
// flag and wakes its waiters; OnDone callbacks run on the thread that ended it
// (the clock's timer thread for a deadline), never under a lock of ours.
// Times and durations saturate: a timeout past the clock's range means never.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "core/foundation/errors.h"

namespace kestrune {

// ---------------------------------------------------------------- clocks

using MonoTime = std::chrono::steady_clock::time_point;
using TimerId = uint64_t;

// int64 arithmetic that stops at the ends of the range instead of wrapping, so
// a huge duration stays huge rather than landing in the past.
int64_t SaturatingAdd(int64_t a, int64_t b);
int64_t SaturatingSub(int64_t a, int64_t b);
int64_t SaturatingMul(int64_t a, int64_t b);
MonoTime SaturatingAdd(MonoTime t, std::chrono::nanoseconds d);

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch; jumps when the system time is changed.
  virtual int64_t WallMs() const = 0;
  // Never goes back and ignores changes of the system time.
  virtual MonoTime Mono() const = 0;
  // Runs fn once, when Mono() has reached `at`: on the clock's timer thread (a
  // fake clock's: the thread that advances it), never under a caller's lock. A
  // timer armed once its time has come fires at once (on a fake clock that no
  // thread is advancing: on the clock's own thread).
  // Keep fn short and let it own what it touches: StopTimer does not wait for a
  // callback that has already begun.
  virtual TimerId StartTimer(MonoTime at, std::function<void()> fn) = 0;
  // Disarms a timer that has not fired; fired or unknown ids are ignored.
  virtual void StopTimer(TimerId id) = 0;
};

// The machine's clocks; lives for the whole process.
Clock& SystemClock();

// A clock that moves only when a test moves it. Safe for concurrent use. Its
// wall time saturates at the ends of int64 nanoseconds (years 1677 and 2262).
class FakeClock final : public Clock {
 public:
  static constexpr int64_t kStartWallMs = 1'700'000'000'000;

  explicit FakeClock(int64_t wallMs = kStartWallMs);
  ~FakeClock() override;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  int64_t WallMs() const override;
  MonoTime Mono() const override;
  TimerId StartTimer(MonoTime at, std::function<void()> fn) override;
  void StopTimer(TimerId id) override;

  // Moves both clocks forward (a negative step counts as zero), then runs every
  // timer that is due, earliest first, on this thread before returning (or
  // waits while another thread runs them). Timers armed by those callbacks run
  // too when they are already due. One thread runs callbacks at a time, outside
  // the clock's lock: a callback may advance the clock (due timers then run
  // inside that call).
  void Advance(std::chrono::nanoseconds step);
  // Sets the wall clock only, as a change of the system time would.
  void SetWall(int64_t wallMs);
  // Armed timers.
  size_t Timers() const;
  // Waits in real time, at most `bound`, until at least n timers are armed: a
  // test advances once the worker it drives is waiting on the clock.
  bool AwaitTimers(size_t n, std::chrono::nanoseconds bound = std::chrono::seconds(10)) const;

 private:
  bool dueLocked() const;
  void runDueLocked(std::unique_lock<std::mutex>& lk);
  void serve();

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a timer armed, the runner free, stopping
  int64_t wallNs_;
  MonoTime mono_;
  TimerId nextId_ = 1;
  std::map<std::pair<MonoTime, TimerId>, std::function<void()>> timers_;
  std::thread::id running_;  // the thread running callbacks, if any
  bool stopping_ = false;
  std::jthread runner_;  // runs timers armed after their time; started on the first
};

// ---------------------------------------------------------------- scopes

enum class EndReason : uint8_t {
  None,              // still running
  Cancelled,         // Cancel, on this scope or an ancestor
  DeadlineExceeded,  // its own deadline or an ancestor's passed first
};

namespace detail {
struct ContextState;

// A one-shot wake-up for a single blocked thread; wakes are remembered until
// the next Block, so none is lost between a check and the Block.
class Waiter {
 public:
  void Wake();
  void Block();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};
}  // namespace detail

// Keeps an OnDone callback registered; destroying it deregisters the callback,
// waiting for it to finish when it is running on another thread.
class DoneCallback {
 public:
  DoneCallback() = default;
  void Reset() { cb_.reset(); }

 private:
  friend class Context;
  std::unique_ptr<std::stop_callback<std::function<void()>>> cb_;
};

// A cancellation scope: a cheap shared handle. The default one is the
// background scope, which never ends and ignores Cancel. By convention only the
// creator of a scope cancels it; operations handed one only watch it.
class Context {
 public:
  Context() = default;

  bool Done() const;
  // Ok while the scope runs; the AppError CANCELLED once it has ended, whatever
  // the reason (Reason() tells them apart).
  [[nodiscard]] Status Err() const;
  EndReason Reason() const;
  // Ends this scope and every scope derived from it, all of them ended when it
  // returns, also while another thread is ending the same scope. Idempotent.
  void Cancel();
  // Runs fn once when the scope ends, or at once on this thread if it has. fn
  // may drop the last handle of the scope and its own DoneCallback.
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

 private:
  friend Context NewContext(std::span<const Context> parents);
  friend Context WithDeadline(const Context& parent, Clock& clock, MonoTime deadline);
  std::shared_ptr<detail::ContextState> s_;
};

inline Context Background() { return Context(); }

// A scope that ends when any parent ends, or when cancelled. It keeps its
// parents alive, so a temporary parent still bounds it.
Context NewContext(std::span<const Context> parents);
inline Context NewContext(std::initializer_list<Context> parents) {
  return NewContext(std::span<const Context>(parents.begin(), parents.size()));
}
inline Context NewContext(const Context& parent) {
  return NewContext(std::span<const Context>(&parent, 1));
}
// A scope that also ends when `clock` reaches the deadline. The clock must
// outlive the scope.
Context WithDeadline(const Context& parent, Clock& clock, MonoTime deadline);
// A timeout past the end of the clock's range never ends the scope by itself.
Context WithTimeout(const Context& parent, Clock& clock, std::chrono::nanoseconds timeout);

// Ok once `clock` has reached the time; the scope's error when it ends first.
[[nodiscard]] Status SleepUntil(const Context& ctx, Clock& clock, MonoTime at);
[[nodiscard]] Status Sleep(const Context& ctx, Clock& clock, std::chrono::nanoseconds d);

// A condition variable whose waits also end with the scope. Use it with the
// lock that guards the predicate's state.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Wakes every waiter; callable with or without the caller's lock held.
  void NotifyAll();

  // Waits until pred() holds (Ok) or the scope ends (its error), with lk held
  // on return. pred is checked first, so a true predicate wins over an ended
  // scope.
  template <typename Pred>
  [[nodiscard]] Status Wait(const Context& ctx, std::unique_lock<std::mutex>& lk, Pred pred) {
    detail::Waiter w;
    Enlisted enlisted(*this, w);
    DoneCallback onDone = ctx.OnDone([&w] { w.Wake(); });
    while (!pred()) {
      if (ctx.Done()) return ctx.Err();
      lk.unlock();
      w.Block();
      lk.lock();
    }
    return Ok();
  }

 private:
  class Enlisted {
   public:
    Enlisted(CondVar& cv, detail::Waiter& w);
    ~Enlisted();
    Enlisted(const Enlisted&) = delete;
    Enlisted& operator=(const Enlisted&) = delete;

   private:
    CondVar& cv_;
    detail::Waiter& w_;
  };

  std::mutex mu_;
  std::vector<detail::Waiter*> waiters_;
};

// A one-slot "changed" channel: Notify never blocks, notifications that arrive
// before a Wait collapse into one wake, and each Wait takes the pending one.
class Signal {
 public:
  void Notify();
  // Ok when a notification was pending or arrives; the scope's error when the
  // scope ends first. A pending notification wins over an ended scope.
  [[nodiscard]] Status Wait(const Context& ctx);

 private:
  std::mutex mu_;
  CondVar cv_;
  bool pending_ = false;
};

// Ticks every period on the clock, the first one period after construction.
// Ticks that pass while nobody waits collapse into one; the ticker never falls
// behind by more than one period.
class Ticker {
 public:
  Ticker(Clock& clock, std::chrono::nanoseconds period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  [[nodiscard]] Status Wait(const Context& ctx);
  // No tick is delivered once this has returned; one already pending can still
  // be taken.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------- workers

// Owns worker threads and joins them: on Wait, on Stop and on destruction.
// Workers run with the group's scope, which is derived from the parent given
// at construction and ends on Stop. Finished workers are joined as new ones
// start, so a long-lived group does not collect dead threads.
class TaskGroup {
 public:
  TaskGroup() : TaskGroup(Background()) {}
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn(scope) on a new worker thread.
  void Go(std::function<void(const Context&)> fn);
  // Joins every worker, also those started while it waits. Never call it (or
  // Stop, or the destructor) from one of the group's own workers.
  void Wait();
  // Waits until every worker has returned (Ok) or the scope ends (its error);
  // the threads are joined later, by Wait, Stop or the destructor.
  [[nodiscard]] Status Wait(const Context& ctx);
  // Ends the group's scope, then joins.
  void Stop();
  const Context& Scope() const { return scope_; }

 private:
  struct Worker {
    std::jthread thread;
    bool finished = false;  // guarded by mu_
  };

  Context scope_;
  std::mutex joining_;  // one Wait at a time, so none returns early
  std::mutex mu_;
  CondVar returned_;  // a worker has returned
  std::list<Worker> workers_;
};

// ---------------------------------------------------------------- single flight

// One run of some work at a time. The first caller runs it on its own thread;
// callers that arrive while it runs wait for it and get a copy of its result.
// The work must own its scope: a waiter whose scope ends leaves with CANCELLED
// while the run goes on for the others. Never call it from inside its own work.
template <typename V>
class SingleFlight {
 public:
  template <typename F>
  [[nodiscard]] Result<V> Do(const Context& ctx, F&& fn) {
    std::unique_lock lk(mu_);
    if (current_) {
      std::shared_ptr<Flight> f = current_;
      ++waiting_;
      Status st = cv_.Wait(ctx, lk, [&] { return f->result.has_value(); });
      --waiting_;
      if (!st) return std::unexpected(st.error());
      return *f->result;
    }
    return run(lk, std::forward<F>(fn));
  }

  // Runs fn when no run is in flight; nullopt at once when one is.
  template <typename F>
  [[nodiscard]] std::optional<Result<V>> TryDo(F&& fn) {
    std::unique_lock lk(mu_);
    if (current_) return std::nullopt;
    return run(lk, std::forward<F>(fn));
  }

  bool Running() const {
    std::lock_guard g(mu_);
    return current_ != nullptr;
  }
  // Callers waiting for the running flight.
  size_t Waiting() const {
    std::lock_guard g(mu_);
    return waiting_;
  }

 private:
  struct Flight {
    std::optional<Result<V>> result;
  };

  // Finishes the flight even when the work unwinds, so no waiter is stranded.
  class Finisher {
   public:
    Finisher(SingleFlight& sf, std::shared_ptr<Flight> f) : sf_(sf), f_(std::move(f)) {}
    ~Finisher() {
      if (f_) {
        Finish(std::unexpected(Error::Other(ErrorKind::Internal, "single-flight work did not finish")));
      }
    }
    Finisher(const Finisher&) = delete;
    Finisher& operator=(const Finisher&) = delete;
    void Finish(const Result<V>& r) {
      {
        std::lock_guard g(sf_.mu_);
        f_->result = r;
        sf_.current_.reset();
      }
      f_.reset();
      sf_.cv_.NotifyAll();
    }

   private:
    SingleFlight& sf_;
    std::shared_ptr<Flight> f_;
  };

  template <typename F>
  Result<V> run(std::unique_lock<std::mutex>& lk, F&& fn) {
    current_ = std::make_shared<Flight>();
    Finisher finisher(*this, current_);
    lk.unlock();
    Result<V> r = std::forward<F>(fn)();
    finisher.Finish(r);
    return r;
  }

  mutable std::mutex mu_;
  CondVar cv_;
  std::shared_ptr<Flight> current_;
  size_t waiting_ = 0;
};

}  // namespace kestrune
