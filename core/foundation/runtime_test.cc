/*
 * Checks the runtime primitives declared in runtime.h against their stated rules: fake and system
 * clocks, cancellation scopes and their deadlines, sleeps, the scope-aware CondVar, Signal,
 * Ticker, TaskGroup and SingleFlight. Most tests drive time through a FakeClock, so deadlines and
 * ticks happen exactly when a test advances it. Real-time bounds (Bounded, Eventually,
 * ReturnsWithin) are there only so that a broken primitive fails the test instead of hanging it.
 * Concurrency tests start their threads as jthreads inside a block, so leaving the block joins
 * them before results are checked. Race tests repeat many rounds to meet different interleavings,
 * and table cases stream their name into each expectation.
 */
#include "core/foundation/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// g++ 12 at -O1 with sanitizers flags std::jthread's own stop_source as
// possibly uninitialised when a jthread is a local; a false positive.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// A real-time bound for waits that should end much sooner: a broken primitive
// fails the test instead of hanging it.
Context Bounded() { return WithTimeout(Background(), SystemClock(), 30s); }

// A scope that has already ended as Cancelled. Passing it to a wait turns the wait into a poll: a
// pending notification or tick, or a true predicate, wins over an ended scope, so the wait returns
// at once either way.
Context Ended() {
  Context c = NewContext(Background());
  c.Cancel();
  return c;
}

// For states that have no signal of their own (a caller parked inside another
// primitive): polls, yielding, within a real-time bound.
bool Eventually(const std::function<bool()>& pred) {
  // Measured on std::chrono::steady_clock directly rather than through a Clock, so a FakeClock
  // that nobody advances cannot stall the bound.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Yields instead of sleeping, so a condition is seen soon after it becomes true while other
    // threads still get the CPU.
    std::this_thread::yield();
  }
  return true;
}

// ---------------------------------------------------------------- clocks

TEST(RuntimeFakeClock, TimersFireWhenAdvancedEarliestFirst) {
  // Timers armed out of order fire by due time, and each callback records whether Mono() had
  // already reached its time when it ran.
  FakeClock clock;
  const MonoTime t0 = clock.Mono();
  std::vector<int> fired;
  std::vector<bool> onTime;
  auto arm = [&](int n, std::chrono::nanoseconds after) {
    // Captures n and after by value because the callback outlives this call of arm; fired, onTime,
    // clock and t0 live for the whole test.
    return clock.StartTimer(t0 + after, [&, n, after] {
      fired.push_back(n);
      onTime.push_back(clock.Mono() >= t0 + after);
    });
  };
  arm(3, 3s);
  arm(1, 1s);
  arm(2, 2s);
  const TimerId five = arm(5, 5s);
  // A callback that arms an already-due timer: it runs in the same Advance.
  clock.StartTimer(t0 + 2500ms, [&] { clock.StartTimer(t0 + 2600ms, [&] { fired.push_back(26); }); });

  // At 0.5s nothing is due. The step to 3s then runs everything due by 3s, in time order.
  clock.Advance(500ms);
  EXPECT_TRUE(fired.empty());
  clock.Advance(2500ms);
  // The 2.5s callback arms a timer at 2.6s while the clock already stands at 3s, so that timer is
  // due at once and sorts before the 3s one: 1, 2, 26, 3. onTime has three entries because only
  // the timers made by arm record it.
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 26, 3}));
  EXPECT_EQ(onTime, (std::vector<bool>{true, true, true}));
  // Only the 5s timer is still armed.
  EXPECT_EQ(clock.Timers(), 1u);

  // Disarmed before its time, so the 10s step runs nothing and fired keeps its four entries.
  clock.StopTimer(five);
  clock.StopTimer(five);  // twice is harmless
  clock.Advance(10s);
  EXPECT_EQ(fired.size(), 4u);
  EXPECT_EQ(clock.Timers(), 0u);
}

// SetWall moves the wall time back from 1,000,000 to 400,000 ms without touching Mono(). The
// 1500ms Advance then adds to both, giving 401,500 ms and m0 + 1500ms.
TEST(RuntimeFakeClock, SetWallMovesOnlyTheWallClock) {
  FakeClock clock(1'000'000);
  const MonoTime m0 = clock.Mono();
  clock.SetWall(400'000);
  EXPECT_EQ(clock.WallMs(), 400'000);
  EXPECT_EQ(clock.Mono(), m0);
  clock.Advance(1500ms);
  EXPECT_EQ(clock.WallMs(), 401'500);
  EXPECT_EQ(clock.Mono(), m0 + 1500ms);
  // A negative step counts as zero, so both clocks keep the values they had after the 1500ms step.
  clock.Advance(-1h);  // never backwards
  EXPECT_EQ(clock.Mono(), m0 + 1500ms);
  EXPECT_EQ(clock.WallMs(), 401'500);
}

TEST(RuntimeFakeClock, ATimerArmedAfterItsTimeFiresWithoutAnAdvance) {
  // A worker that read the time before an Advance and arms after it: nobody
  // advances again, so the timer must not wait for that.
  FakeClock clock;
  const MonoTime before = clock.Mono();
  clock.Advance(1s);
  // Two cases: a time half a second in the past, and exactly now. Both are due when armed and must
  // fire on the clock's own thread, since no Advance follows.
  for (MonoTime at : {before + 500ms, clock.Mono()}) {
    // Shared with the callback, so a notify that comes after this iteration's wait has given up
    // still reaches a live Signal.
    auto fired = std::make_shared<Signal>();
    clock.StartTimer(at, [fired] { fired->Notify(); });
    ASSERT_TRUE(fired->Wait(WithTimeout(Background(), SystemClock(), 5s)));
  }
  // Polled rather than read once, because the timers fired on the clock's thread. Both must end up
  // no longer armed.
  EXPECT_TRUE(Eventually([&] { return clock.Timers() == 0; }));
}

// Runs fn on a thread of its own; false when it has not returned within the
// bound. A hung fn is left behind, so it must own what it touches.
bool ReturnsWithin(std::function<void()> fn, std::chrono::seconds bound = 10s) {
  // Shared with the detached thread, so a notify that comes after the bound has passed still has a
  // live target.
  auto returned = std::make_shared<Signal>();
  std::thread([fn = std::move(fn), returned] {
    fn();
    returned->Notify();
  }).detach();
  // True only when fn returned and notified before the real-time bound ended the wait.
  return returned->Wait(WithTimeout(Background(), SystemClock(), bound)).has_value();
}

// The 1s callback advances the clock itself. The 2s timer becomes due inside that nested Advance
// and runs there, so 2 is recorded between 1 and 11.
TEST(RuntimeFakeClock, ACallbackMayAdvanceTheClock) {
  // The clock and the record are shared_ptrs captured by the callbacks and by the ReturnsWithin
  // thread, so they stay alive if an Advance hangs and the test moves on.
  auto clock = std::make_shared<FakeClock>();
  auto fired = std::make_shared<std::vector<int>>();
  const MonoTime t0 = clock->Mono();
  clock->StartTimer(t0 + 1s, [clock, fired] {
    fired->push_back(1);
    clock->Advance(1s);  // runs the timer at 2s before returning
    fired->push_back(11);
  });
  clock->StartTimer(t0 + 2s, [fired] { fired->push_back(2); });
  // Run through ReturnsWithin, so a deadlock between the outer and the nested Advance fails the
  // test instead of hanging it.
  ASSERT_TRUE(ReturnsWithin([clock] { clock->Advance(1s); }));
  EXPECT_EQ(*fired, (std::vector<int>{1, 2, 11}));
  // The outer 1s step plus the nested 1s step.
  EXPECT_EQ(clock->Mono(), t0 + 2s);
}

// Each case starts a FakeClock at a wall time, moves it, and checks that WallMs() has stopped at
// the ends of the int64 nanosecond range.
TEST(RuntimeFakeClock, WallTimesBeyondTheNanosecondRangeSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // floor(±(2^63 - 1) ns / 10^6): the far ends of what the clock can tell.
  constexpr int64_t kLastMs = 9'223'372'036'854;
  // kFirstMs itself lies below the smallest int64 nanosecond value, so kFirstMs + 1 is the first
  // whole millisecond held exactly. A time clamped at that end reads back as kFirstMs, the floor
  // of the smallest nanosecond value.
  constexpr int64_t kFirstMs = -9'223'372'036'855;
  struct Case {
    std::string name;
    int64_t start;
    std::function<void(FakeClock&)> move;
    int64_t wallMs;
  } cases[] = {
      {"last whole millisecond is exact", kLastMs, [](FakeClock&) {}, kLastMs},
      {"first whole millisecond is exact", kFirstMs + 1, [](FakeClock&) {}, kFirstMs + 1},
      {"start past 2262", kMax, [](FakeClock&) {}, kLastMs},
      {"start before 1677", kMin, [](FakeClock&) {}, kFirstMs},
      {"set past 2262", 0, [](FakeClock& c) { c.SetWall(kLastMs + 1); }, kLastMs},
      {"set before 1677", 0, [](FakeClock& c) { c.SetWall(kMin / 2); }, kFirstMs},
      {"advanced past 2262", kLastMs - 1000,
       [](FakeClock& c) {
         // The hour takes the wall time from 1000 ms before the end to past it. The largest step
         // then checks that adding to a time already clamped leaves it clamped.
         c.Advance(1h);
         c.Advance(std::chrono::nanoseconds::max());
       },
       kLastMs},
  };
  // Each case gets a fresh clock.
  for (const auto& tc : cases) {
    FakeClock clock(tc.start);
    tc.move(clock);
    EXPECT_EQ(clock.WallMs(), tc.wallMs) << tc.name;
  }

  // The monotonic clock stops at its end too, rather than wrapping back.
  FakeClock clock;
  // The largest step carries Mono() past MonoTime::max(), and it stops there. A further second
  // keeps it there rather than wrapping.
  clock.Advance(std::chrono::nanoseconds::max());
  EXPECT_EQ(clock.Mono(), MonoTime::max());
  clock.Advance(1s);
  EXPECT_EQ(clock.Mono(), MonoTime::max());
}

// On the real clock: a 20ms timer is stopped at once, then the test waits for a 60ms timer to
// fire.
TEST(RuntimeSystemClock, TimersFireInOrderOnTheTimerThread) {
  Clock& clock = SystemClock();
  Signal fired;
  std::atomic<bool> stoppedRan{false};
  std::thread::id where;
  const TimerId early = clock.StartTimer(clock.Mono() + 20ms, [&] { stoppedRan = true; });
  clock.StopTimer(early);
  // Timers fire earliest first, so once the later one has fired the stopped
  // one would have too.
  clock.StartTimer(clock.Mono() + 60ms, [&] {
    where = std::this_thread::get_id();
    fired.Notify();
  });
  ASSERT_TRUE(fired.Wait(Bounded()));
  EXPECT_FALSE(stoppedRan);
  // The callback ran on another thread, the clock's timer thread, not on the test thread.
  EXPECT_NE(where, std::this_thread::get_id());

  // WallMs() must agree with std::chrono::system_clock to within a second.
  const int64_t system = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  EXPECT_LE(std::abs(clock.WallMs() - system), 1000);
}

// ---------------------------------------------------------------- scopes

TEST(RuntimeContext, BackgroundNeverEnds) {
  // Cancel on the background scope is ignored, so its OnDone callback never runs and Err() stays
  // Ok.
  Context bg = Background();
  bg.Cancel();
  bool ran = false;
  DoneCallback cb = bg.OnDone([&] { ran = true; });
  EXPECT_FALSE(bg.Done());
  // Err() is Ok, and so tests true, while a scope runs.
  EXPECT_TRUE(bg.Err());
  EXPECT_EQ(bg.Reason(), EndReason::None);
  EXPECT_FALSE(ran);
  // A scope whose only parent is the background one ends only when cancelled.
  Context c = NewContext(bg);
  EXPECT_FALSE(c.Done());
}

// Each case builds a small tree of scopes, ends one of them, and returns the scope to check. The
// loop checks Done, Reason, and that Err is CANCELLED exactly when the scope is done.
TEST(RuntimeContext, EndsWithAnyParentAndNeverWithAChild) {
  struct Case {
    std::string name;
    // Builds the scopes, ends one, and returns {watched scope, expected done, reason}.
    std::function<std::tuple<Context, bool, EndReason>(FakeClock&)> run;
  } cases[] = {
      {"cancel parent",
       [](FakeClock&) {
         Context p = NewContext(Background());
         Context c = NewContext(p);
         p.Cancel();
         return std::tuple{c, true, EndReason::Cancelled};
       }},
      {"cancel child leaves parent",
       [](FakeClock&) {
         Context p = NewContext(Background());
         Context c = NewContext(p);
         c.Cancel();
         return std::tuple{p, false, EndReason::None};
       }},
      {"second of two parents",
       [](FakeClock&) {
         Context a = NewContext(Background());
         Context b = NewContext(Background());
         Context c = NewContext({a, b});
         b.Cancel();
         EXPECT_FALSE(a.Done());
         return std::tuple{c, true, EndReason::Cancelled};
       }},
      {"grandparent through a chain",
       [](FakeClock&) {
         Context g = NewContext(Background());
         // The middle scopes are temporaries. Each one keeps its parent alive, so the end of the
         // grandparent still reaches c through the chain.
         Context c = NewContext(NewContext(NewContext(g)));
         g.Cancel();
         return std::tuple{c, true, EndReason::Cancelled};
       }},
      {"parent already ended",
       [](FakeClock&) { return std::tuple{NewContext({Background(), Ended()}), true, EndReason::Cancelled}; }},
      {"temporary deadline parent still bounds the child",
       [](FakeClock& clock) {
         // The deadline scope is a temporary dropped at once. The child holds it, so its timer
         // stays armed and fires at 1s.
         Context c = NewContext(WithTimeout(Background(), clock, 1s));
         clock.Advance(1s);
         return std::tuple{c, true, EndReason::DeadlineExceeded};
       }},
      {"deadline of one parent among two",
       [](FakeClock& clock) {
         Context live = NewContext(Background());
         Context c = NewContext({live, WithTimeout(Background(), clock, 2s)});
         clock.Advance(2s);
         return std::tuple{c, true, EndReason::DeadlineExceeded};
       }},
      {"cancel after the deadline keeps the first reason",
       [](FakeClock& clock) {
         // The deadline ends the scope first. The later Cancel changes nothing, since a scope ends
         // only once.
         Context c = WithTimeout(Background(), clock, 1s);
         clock.Advance(1s);
         c.Cancel();
         return std::tuple{c, true, EndReason::DeadlineExceeded};
       }},
      {"deadline after a cancel keeps the first reason",
       [](FakeClock& clock) {
         // The cancel ends the child through its parent first, so the later deadline leaves the
         // reason as Cancelled.
         Context p = NewContext(Background());
         Context c = WithTimeout(p, clock, 1s);
         p.Cancel();
         clock.Advance(5s);
         return std::tuple{c, true, EndReason::Cancelled};
       }},
  };
  for (const auto& tc : cases) {
    FakeClock clock;
    // A fresh clock per case, declared before the scopes it drives so that it outlives them.
    auto [ctx, done, reason] = tc.run(clock);
    EXPECT_EQ(ctx.Done(), done) << tc.name;
    EXPECT_EQ(ctx.Reason(), reason) << tc.name;
    // Err has a value (is Ok) exactly when the scope is still running.
    EXPECT_EQ(ctx.Err().has_value(), !done) << tc.name;
    if (done) {
      EXPECT_EQ(CodeOf(ctx.Err()), "CANCELLED") << tc.name;
    }
  }
}

// One millisecond short of 5s both scopes run. The last millisecond ends the parent at its
// deadline, and the child takes the same reason.
TEST(RuntimeContext, DeadlineOnTheFakeClock) {
  FakeClock clock;
  Context ctx = WithTimeout(Background(), clock, 5s);
  Context child = NewContext(ctx);
  clock.Advance(4999ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(child.Done());
  clock.Advance(1ms);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Reason(), EndReason::DeadlineExceeded);
  EXPECT_EQ(child.Reason(), EndReason::DeadlineExceeded);
  EXPECT_EQ(CodeOf(child.Err()), "CANCELLED");

  // A deadline that has already passed ends the scope at once, arming nothing.
  for (std::chrono::nanoseconds timeout : {0ns, std::chrono::nanoseconds(-1s)}) {
    Context late = WithTimeout(Background(), clock, timeout);
    EXPECT_EQ(late.Reason(), EndReason::DeadlineExceeded);
  }
  // Those past deadlines armed nothing, and the 5s timer has already fired.
  EXPECT_EQ(clock.Timers(), 0u);
}

// Destroying the last handle of a deadline scope disarms its timer, so an hour-long timeout leaves
// no timer on the clock.
TEST(RuntimeContext, DroppedScopeDisarmsItsDeadline) {
  FakeClock clock;
  {
    Context ctx = WithTimeout(Background(), clock, 1h);
    EXPECT_EQ(clock.Timers(), 1u);
  }
  EXPECT_EQ(clock.Timers(), 0u);
}

// ctx is cancelled twice, but its callback must run once. The callback calls back into the
// runtime, deriving a scope and cancelling another one. A DoneCallback reset before the end must
// never run.
TEST(RuntimeContext, OnDoneRunsOnceAndOutsideAnyLock) {
  Context ctx = NewContext(Background());
  Context other = NewContext(Background());
  int runs = 0;
  bool reentered = false;
  DoneCallback cb = ctx.OnDone([&] {
    ++runs;
    // Calls back into the runtime: would deadlock if run under its lock.
    Context derived = NewContext(ctx);
    // Cancelling another scope from inside the callback runs that scope's OnDone nested on this
    // thread, so otherRuns is already 1 when the outer Cancel returns.
    other.Cancel();
    // derived is made from a parent that has already ended, so it is ended as soon as it exists.
    reentered = derived.Done() && CodeOf(ctx.Err()) == "CANCELLED";
  });
  int otherRuns = 0;
  DoneCallback cbOther = other.OnDone([&] { ++otherRuns; });
  int droppedRuns = 0;
  DoneCallback dropped = ctx.OnDone([&] { ++droppedRuns; });
  // Reset deregisters the callback before the end, so droppedRuns stays 0.
  dropped.Reset();

  ctx.Cancel();
  // A second Cancel on an ended scope does nothing.
  ctx.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(reentered);
  EXPECT_EQ(otherRuns, 1);
  EXPECT_EQ(droppedRuns, 0);

  // Registered after the end: runs at once, on this thread.
  std::thread::id where;
  DoneCallback late = ctx.OnDone([&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, std::this_thread::get_id());
}

// With the system clock the deadline's OnDone runs on the timer thread, so the test waits on a
// Signal rather than checking at once.
TEST(RuntimeContext, OnDoneRunsOnTheTimerThreadAtADeadline) {
  Signal ran;
  Context ctx = WithTimeout(Background(), SystemClock(), 30ms);
  DoneCallback cb = ctx.OnDone([&] { ran.Notify(); });
  ASSERT_TRUE(ran.Wait(Bounded()));
  EXPECT_EQ(ctx.Reason(), EndReason::DeadlineExceeded);
}

// Six threads each sleep, wait on the CondVar, and wait on the Signal, all on one scope. The
// cancel may come before some waits begin; those find the scope ended at once, so every result is
// CANCELLED in any order.
TEST(RuntimeContext, CancelFromAnotherThreadEndsEveryKindOfWait) {
  FakeClock clock;
  Context ctx = NewContext(Background());
  std::mutex mu;
  CondVar cv;
  Signal sig;
  constexpr int kEach = 6;
  std::vector<Status> results(3 * kEach);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kEach; ++i) {
      // No one advances this fake clock, so only the cancel can end the hour's sleep.
      threads.emplace_back([&, i] { results[i] = Sleep(ctx, clock, 1h); });
      threads.emplace_back([&, i] {
        std::unique_lock lk(mu);
        // The predicate never holds, so only the end of the scope returns, and lk must be held
        // again on return.
        results[kEach + i] = cv.Wait(ctx, lk, [] { return false; });
        EXPECT_TRUE(lk.owns_lock());
      });
      threads.emplace_back([&, i] { results[2 * kEach + i] = sig.Wait(ctx); });
    }
    // Declared after the vector, so at the end of the block it is joined first, then the waiters.
    std::jthread canceller([&] { ctx.Cancel(); });
  }
  for (const Status& st : results) EXPECT_EQ(CodeOf(st), "CANCELLED");
  // Each Sleep armed an hour's timer, and ending by cancel must disarm it.
  EXPECT_EQ(clock.Timers(), 0u);  // the sleepers disarmed their timers
}

// Four threads derive children of parent while another thread cancels it. Each child must end as
// Cancelled, whether it was derived before or after the cancel. Twenty rounds vary the
// interleaving.
TEST(RuntimeContext, ChildrenDerivedWhileTheParentIsCancelledAllEnd) {
  for (int round = 0; round < 20; ++round) {
    Context parent = NewContext(Background());
    std::vector<std::vector<Context>> children(4);
    {
      std::vector<std::jthread> threads;
      for (auto& list : children) {
        threads.emplace_back([&parent, &list] {
          // Background, the first parent, never ends, so any end of these children comes from
          // parent.
          for (int i = 0; i < 50; ++i) list.push_back(NewContext({Background(), parent}));
        });
      }
      threads.emplace_back([&parent] { parent.Cancel(); });
    }
    for (const auto& list : children) {
      for (const Context& c : list) {
        ASSERT_TRUE(c.Done());
        ASSERT_EQ(c.Reason(), EndReason::Cancelled);
      }
    }
  }
}

// The parent's 1ms deadline and a Cancel race. The child must report the same reason as whichever
// ended the parent first.
TEST(RuntimeContext, AChildAlwaysReportsItsParentsReason) {
  // A cancel and a deadline race; whichever wins, the child agrees.
  FakeClock clock;
  std::set<EndReason> seen;
  for (int i = 0; i < 100; ++i) {
    Context parent = WithTimeout(Background(), clock, 1ms);
    Context child = NewContext(parent);
    {
      std::jthread canceller([&parent] { parent.Cancel(); });
      // Runs the deadline callback on this thread while the canceller runs on its own.
      clock.Advance(1ms);
    }
    ASSERT_TRUE(child.Done());
    ASSERT_EQ(child.Reason(), parent.Reason());
    seen.insert(parent.Reason());
  }
  // Every round ended the parent one way or the other, so None never appears.
  EXPECT_FALSE(seen.contains(EndReason::None));
}

TEST(RuntimeContext, OnDoneMayDropTheLastHandleOfItsScope) {
  // An owner of a scope and of callbacks on it, destroyed by one of them: the
  // end of the scope must not touch what that callback freed.
  struct Owner {
    Context ctx;
    DoneCallback other;  // still registered when the first callback runs
    DoneCallback cb;
  };
  struct Case {
    std::string name;
    // Derives the owned scope from `root`; ends it through `end`.
    std::function<Context(const Context& root, FakeClock&)> derive;
    std::function<void(Owner&, Context& root, FakeClock&)> end;
  } cases[] = {
      {"cancelled itself", [](const Context& root, FakeClock&) { return NewContext(root); },
       [](Owner& o, Context&, FakeClock&) { o.ctx.Cancel(); }},
      {"a parent cancelled", [](const Context& root, FakeClock&) { return NewContext(root); },
       [](Owner&, Context& root, FakeClock&) { root.Cancel(); }},
      {"an ancestor through dropped scopes",
       [](const Context& root, FakeClock&) { return NewContext(NewContext(NewContext(root))); },
       [](Owner&, Context& root, FakeClock&) { root.Cancel(); }},
      {"its deadline", [](const Context& root, FakeClock& clock) { return WithTimeout(root, clock, 1s); },
       [](Owner&, Context&, FakeClock& clock) { clock.Advance(1s); }},
  };
  for (const auto& tc : cases) {
    FakeClock clock;
    Context root = NewContext(Background());
    // On the heap, so the callback can destroy it, freeing the scope handle and both DoneCallbacks
    // while the scope is being ended.
    auto owner = std::make_unique<Owner>();
    owner->ctx = tc.derive(root, clock);
    int runs = 0;
    // Registered first and left in place: the end must still handle it after the second callback
    // has freed its owner.
    owner->other = owner->ctx.OnDone([] {});
    owner->cb = owner->ctx.OnDone([&] {
      ++runs;
      // Drops what may be the last handle of the scope, and this callback's own DoneCallback, from
      // inside the callback.
      owner.reset();
    });
    // end is handed a reference into owner, and the callback frees owner during the call.
    tc.end(*owner, root, clock);
    EXPECT_EQ(runs, 1) << tc.name;
    EXPECT_EQ(owner, nullptr) << tc.name;
  }
}

TEST(RuntimeContext, CancelReturnsOnlyOnceEveryDerivedScopeHasEnded) {
  // Another thread is ending a scope on the way and is held up in a slow
  // OnDone; a Cancel on this thread must still end everything below.
  struct Case {
    std::string name;
    int slow;     // the scope whose OnDone is slow: 0 root, 1 child
    int elsewhere;  // the scope the other thread cancels
  } cases[] = {
      {"both cancel the same scope", 0, 0},
      {"the other ends a scope in between", 1, 1},
  };
  for (const auto& tc : cases) {
    Context root = NewContext(Background());
    Context child = NewContext(root);
    Context grandchild = NewContext(child);
    Context chain[] = {root, child};
    Signal entered;
    Signal release;
    // Signals that it has entered, then blocks until released, which holds the other thread inside
    // its Cancel.
    DoneCallback slow = chain[tc.slow].OnDone([&] {
      entered.Notify();
      (void)release.Wait(Bounded());
    });
    // In the first case both threads cancel root. In the second, the other thread cancels child
    // and stalls in child's callback, while root.Cancel on this thread must still reach
    // grandchild.
    std::jthread other([&] { chain[tc.elsewhere].Cancel(); });
    ASSERT_TRUE(entered.Wait(Bounded())) << tc.name;
    // Must return with child and grandchild ended, even though another thread is still busy ending
    // them.
    root.Cancel();
    EXPECT_TRUE(child.Done()) << tc.name;
    EXPECT_TRUE(grandchild.Done()) << tc.name;
    // Released after the checks, so the other thread can finish and be joined as the iteration's
    // locals are destroyed.
    release.Notify();
  }
}

TEST(RuntimeContext, ConcurrentCancelsEachSeeTheWholeTreeEnded) {
  // A root, three children, nine grandchildren; three threads end the root or
  // a child at the same moment, each then finds its whole subtree ended.
  for (int round = 0; round < 100; ++round) {
    Context root = NewContext(Background());
    std::vector<Context> children;
    std::vector<std::vector<Context>> grandchildren(3);
    for (int i = 0; i < 3; ++i) {
      children.push_back(NewContext(root));
      for (int j = 0; j < 3; ++j) grandchildren[i].push_back(NewContext(children[i]));
    }
    std::atomic<int> ready{0};
    std::atomic<int> missed{0};
    // Each thread counts itself in and spins until all three have, so the three Cancels start as
    // close together as possible.
    auto cancel = [&](Context& which, const std::vector<Context>& below) {
      ++ready;
      while (ready.load() < 3) std::this_thread::yield();
      which.Cancel();
      for (const Context& c : below) {
        // Any scope in the subtree still running after Cancel has returned counts as missed.
        if (!c.Done()) ++missed;
      }
    };
    std::vector<Context> all = children;
    for (const auto& g : grandchildren) all.insert(all.end(), g.begin(), g.end());
    {
      std::jthread a([&] { cancel(root, all); });
      std::jthread b([&] { cancel(root, all); });
      // round % 3 rotates which child the third thread cancels.
      std::jthread c([&] { cancel(children[round % 3], grandchildren[round % 3]); });
    }
    ASSERT_EQ(missed, 0) << "round " << round;
  }
}

// ---------------------------------------------------------------- waits

TEST(RuntimeSleep, EndsAtTheTimeOrWithTheScope) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds sleep;
    std::chrono::nanoseconds scopeTimeout;  // 0: no deadline
    bool cancel;                            // cancel instead of advancing
    const char* code;                       // expected error code, or null for Ok
    EndReason reason;
  } cases[] = {
      {"sleeps its time", 5s, 0s, false, nullptr, EndReason::None},
      {"cancelled while asleep", 5s, 0s, true, "CANCELLED", EndReason::Cancelled},
      {"scope deadline comes first", 10s, 2s, false, "CANCELLED", EndReason::DeadlineExceeded},
      {"own time comes before the deadline", 2s, 10s, false, nullptr, EndReason::None},
  };
  for (const auto& tc : cases) {
    FakeClock clock;
    Context scope = NewContext(Background());
    // With a timeout, the sleeper watches a deadline scope derived from scope, so cancelling scope
    // still reaches it.
    Context ctx = tc.scopeTimeout > 0s ? WithTimeout(scope, clock, tc.scopeTimeout) : scope;
    Status result;
    Signal returned;
    std::jthread sleeper([&] {
      result = Sleep(ctx, clock, tc.sleep);
      returned.Notify();
    });
    // The sleeper's own timer, plus the deadline timer when there is one, must be armed before
    // time moves. This shows the sleeper is already waiting on the clock.
    ASSERT_TRUE(clock.AwaitTimers(tc.scopeTimeout > 0s ? 2 : 1)) << tc.name;
    if (tc.cancel) {
      scope.Cancel();
    } else {
      // One step short of the earliest end: the sleeper must still be asleep.
      const auto end = tc.scopeTimeout > 0s ? std::min(tc.sleep, tc.scopeTimeout) : tc.sleep;
      // For example, a 10s sleep with a 2s deadline ends at 2s, so the clock goes to 1.999s and
      // the sleeper must not have returned yet.
      clock.Advance(end - 1ms);
      // Ended() makes this a poll: false means no notification has arrived yet.
      EXPECT_FALSE(returned.Wait(Ended())) << tc.name;
      clock.Advance(1ms);
    }
    ASSERT_TRUE(returned.Wait(Bounded())) << tc.name;
    if (tc.code == nullptr) {
      EXPECT_TRUE(result) << tc.name;
    } else {
      EXPECT_EQ(CodeOf(result), tc.code) << tc.name;
      // The scope's reason tells whether the deadline or the cancel ended the sleep.
      EXPECT_EQ(ctx.Reason(), tc.reason) << tc.name;
    }
  }
}

// A zero sleep, a time in the past, and an ended scope all return without arming a timer. An ended
// scope gives CANCELLED even when no time is left to sleep.
TEST(RuntimeSleep, ReturnsAtOnceWhenNothingIsLeftToWaitFor) {
  FakeClock clock;
  EXPECT_TRUE(Sleep(Background(), clock, 0s));
  EXPECT_TRUE(SleepUntil(Background(), clock, clock.Mono() - 1s));
  EXPECT_EQ(CodeOf(Sleep(Ended(), clock, 0s)), "CANCELLED");
  EXPECT_EQ(CodeOf(Sleep(Ended(), clock, 1h)), "CANCELLED");
  EXPECT_EQ(clock.Timers(), 0u);

  // On the system clock, a 20ms sleep must take at least 20ms of steady time.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(Sleep(Background(), SystemClock(), 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
}

// Both the largest nanosecond count and the most whole hours in it pass the end of the clock's
// range when added to now. The deadline must clamp to never, so after 100,000 hours neither scope
// has ended.
TEST(RuntimeContext, HugeTimeoutsSaturateInsteadOfWrapping) {
  constexpr auto kMax = std::chrono::nanoseconds::max();
  constexpr auto kMaxHours = std::chrono::hours(2'562'047);  // the most whole hours in 2^63 ns
  for (std::chrono::nanoseconds timeout : {kMax, std::chrono::nanoseconds(kMaxHours)}) {
    FakeClock clock;
    Context fake = WithTimeout(Background(), clock, timeout);
    Context system = WithTimeout(Background(), SystemClock(), timeout);
    clock.Advance(100'000h);
    EXPECT_FALSE(fake.Done()) << timeout.count();
    EXPECT_FALSE(system.Done()) << timeout.count();
    // The fake scope's deadline timer stays armed, at the clamped time.
    EXPECT_EQ(clock.Timers(), 1u) << timeout.count();
  }
  // The far negative end has long passed.
  FakeClock clock;
  // The most negative timeout clamps to a time long past: the scope ends at once, and a sleep of
  // that length returns Ok.
  EXPECT_EQ(WithTimeout(Background(), clock, std::chrono::nanoseconds::min()).Reason(),
            EndReason::DeadlineExceeded);
  EXPECT_TRUE(Sleep(Background(), clock, std::chrono::nanoseconds::min()));
}

// A sleep of the largest duration never ends by time. After 100,000 hours it is still asleep, and
// only the cancel wakes it.
TEST(RuntimeSleep, TheLargestDurationSleepsUntilTheScopeEnds) {
  FakeClock clock;
  Context scope = NewContext(Background());
  Status result;
  Signal returned;
  std::jthread sleeper([&] {
    result = Sleep(scope, clock, std::chrono::nanoseconds::max());
    returned.Notify();
  });
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(100'000h);
  EXPECT_FALSE(returned.Wait(Ended()));
  scope.Cancel();
  ASSERT_TRUE(returned.Wait(Bounded()));
  EXPECT_EQ(CodeOf(result), "CANCELLED");
}

// Four producers add 500 items each and notify outside the lock, and once more under it as each
// finishes. Three consumers take items until none is queued and no producer is left. All 2000 must
// be taken, and no consumer may end by its 30s scope.
TEST(RuntimeCondVar, ProducersAndConsumersLoseNoWakeup) {
  std::mutex mu;
  CondVar cv;
  int queued = 0;
  int producing = 4;
  std::atomic<int> consumed{0};
  std::vector<Status> results(3);
  Context ctx = Bounded();
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < 3; ++c) {
      threads.emplace_back([&, c] {
        std::unique_lock lk(mu);
        for (;;) {
          // Checked under mu after each wake. The wait returns holding mu, so the changes to
          // queued below are guarded.
          Status st = cv.Wait(ctx, lk, [&] { return queued > 0 || producing == 0; });
          if (!st) {
            results[c] = st;
            return;
          }
          // Woken with an empty queue and no producer left: nothing more will come.
          if (queued == 0) return;
          --queued;
          ++consumed;
        }
      });
    }
    for (int p = 0; p < 4; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          {
            std::lock_guard g(mu);
            ++queued;
          }
          cv.NotifyAll();
        }
        std::lock_guard g(mu);
        --producing;
        cv.NotifyAll();  // under the lock is allowed too
      });
    }
  }
  EXPECT_EQ(consumed, 2000);
  for (const Status& st : results) EXPECT_TRUE(st);
}

// The predicate is checked before the scope, so a true one returns Ok even with an ended scope. A
// false one returns CANCELLED, with lk still held.
TEST(RuntimeCondVar, TruePredicateWinsOverAnEndedScope) {
  std::mutex mu;
  CondVar cv;
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.Wait(Ended(), lk, [] { return true; }));
  EXPECT_EQ(CodeOf(cv.Wait(Ended(), lk, [] { return false; })), "CANCELLED");
  EXPECT_TRUE(lk.owns_lock());
}

TEST(RuntimeSignal, NotificationsBeforeAWaitCollapseIntoOne) {
  Signal sig;
  EXPECT_EQ(CodeOf(sig.Wait(Ended())), "CANCELLED");  // nothing pending
  for (int i = 0; i < 5; ++i) sig.Notify();
  EXPECT_TRUE(sig.Wait(Ended()));  // a pending one wins over the ended scope
  EXPECT_EQ(CodeOf(sig.Wait(Ended())), "CANCELLED");
}

TEST(RuntimeSignal, TheLastChangeIsAlwaysSeen) {
  // Many notifiers, one waiter that reads the state after each wake: it must
  // reach the final state, and never wakes more often than it was notified.
  Signal sig;
  std::atomic<int> state{0};
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  int wakes = 0;
  Status last;
  std::jthread waiter([&] {
    Context ctx = Bounded();
    do {
      // Loops until the waiter has seen the final count, which needs a wake after the last
      // increment. Each wait takes one pending notification, so wakes never exceed the 4000
      // notifies.
      last = sig.Wait(ctx);
      if (!last) return;
      ++wakes;
    } while (state.load() < kThreads * kEach);
  });
  {
    std::vector<std::jthread> notifiers;
    for (int t = 0; t < kThreads; ++t) {
      notifiers.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          ++state;
          sig.Notify();
        }
      });
    }
  }
  // Joined here, after the notifiers' block has joined them, so wakes and last are final when
  // checked.
  waiter.join();
  EXPECT_TRUE(last);
  EXPECT_GE(wakes, 1);
  EXPECT_LE(wakes, kThreads * kEach);
}

// Ticks fall at 1s, 2s, 3s and so on after construction. Each Wait on an ended scope polls for
// one.
TEST(RuntimeTicker, TicksOnTheInjectedClockAndCollapsesMissedTicks) {
  FakeClock clock;
  Ticker ticker(clock, 1s);
  auto ticked = [&] { return ticker.Wait(Ended()).has_value(); };
  EXPECT_FALSE(ticked());
  clock.Advance(999ms);
  EXPECT_FALSE(ticked());
  clock.Advance(1ms);
  EXPECT_TRUE(ticked());
  EXPECT_FALSE(ticked());
  // From 1s to 4.5s the ticks at 2s, 3s and 4s pass unheard, and only one of them stays pending.
  clock.Advance(3500ms);  // three ticks pass unheard: one is kept
  EXPECT_TRUE(ticked());
  EXPECT_FALSE(ticked());
  // The next tick comes at 5s: the ticker keeps to whole seconds, though the last step ended at
  // 4.5s.
  clock.Advance(500ms);  // keeps its phase: ticks at whole seconds
  EXPECT_TRUE(ticked());
  ticker.Stop();
  clock.Advance(5s);
  EXPECT_FALSE(ticked());
  // Stop also disarmed the ticker's timer.
  EXPECT_EQ(clock.Timers(), 0u);
}

// Each round waits for the worker's ticker to have a timer armed, advances one period, then waits
// for the worker's notify. Stop ends the scope, so the ticker's Wait fails and the loop ends, and
// the ticker's timer is gone.
TEST(RuntimeTicker, AWorkerWakesOncePerTickUntilItsScopeEnds) {
  FakeClock clock;
  Signal tick;
  std::atomic<int> ticks{0};
  TaskGroup group;
  group.Go([&](const Context& ctx) {
    // Made inside the worker, so its first tick comes one period after the worker started;
    // AwaitTimers confirms the timer exists before the first step.
    Ticker ticker(clock, 750ms);
    while (ticker.Wait(ctx)) {
      ++ticks;
      tick.Notify();
    }
  });
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock.AwaitTimers(1));
    clock.Advance(750ms);
    ASSERT_TRUE(tick.Wait(Bounded()));
    EXPECT_EQ(ticks, i);
  }
  group.Stop();
  EXPECT_EQ(clock.Timers(), 0u);
}

// Holds every timer callback of a fake clock at its start until released, the
// moment at which StopTimer can no longer disarm it.
class GatedClock final : public Clock {
 public:
  // Forwards everything to a FakeClock, but wraps each callback so it announces firing and then
  // blocks on proceed before running fn.
  explicit GatedClock(FakeClock& inner) : inner_(inner) {}
  int64_t WallMs() const override { return inner_.WallMs(); }
  MonoTime Mono() const override { return inner_.Mono(); }
  TimerId StartTimer(MonoTime at, std::function<void()> fn) override {
    // Captures this, so the GatedClock must outlive every timer it arms.
    return inner_.StartTimer(at, [this, fn = std::move(fn)] {
      firing.Notify();
      (void)proceed.Wait(Bounded());
      fn();
    });
  }
  void StopTimer(TimerId id) override { inner_.StopTimer(id); }

  Signal firing;
  Signal proceed;

 private:
  FakeClock& inner_;
};

TEST(RuntimeTicker, NoTickArrivesAfterStopReturns) {
  {
    // The tick's timer has begun firing when Stop runs.
    FakeClock fake;
    GatedClock clock(fake);
    Ticker ticker(clock, 1s);
    // Advanced on another thread, because the Advance blocks inside the gated callback until
    // proceed is notified.
    std::jthread advancer([&] { fake.Advance(1s); });
    ASSERT_TRUE(clock.firing.Wait(Bounded()));
    // Runs while the tick's callback has begun but has not yet delivered the tick.
    ticker.Stop();
    clock.proceed.Notify();
    advancer.join();
    // The gated callback ran on after Stop returned, so it must deliver nothing.
    EXPECT_FALSE(ticker.Wait(Ended()).has_value()) << "a tick after Stop";
  }

  // The same race left to chance, at many offsets: once Stop has returned, at
  // most the tick already pending may be taken, none after it.
  FakeClock* clock = nullptr;
  // Phase 2r+1 lets the advancer step round r's clock; phase 2r+2 reports that its Advance has
  // returned.
  std::atomic<int> phase{0};
  constexpr int kRounds = 2000;
  std::jthread advancer([&] {
    for (int round = 0; round < kRounds; ++round) {
      while (phase.load() != 2 * round + 1) std::this_thread::yield();
      clock->Advance(1ms);
      phase = 2 * round + 2;
    }
  });
  int late = 0;
  for (int round = 0; round < kRounds; ++round) {
    FakeClock fake;
    Ticker ticker(fake, 1ms);
    // Stored before phase is raised, and the advancer reads phase before it touches clock.
    clock = &fake;
    phase = 2 * round + 1;
    // Spins 0 to 63 fences to shift when Stop runs relative to the Advance, so the rounds cover
    // many offsets.
    for (int spin = round % 64; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    ticker.Stop();
    (void)ticker.Wait(Ended());  // the tick delivered before Stop returned, if any
    while (phase.load() != 2 * round + 2) std::this_thread::yield();
    // Any tick taken now came after Stop returned.
    if (ticker.Wait(Ended())) ++late;
  }
  EXPECT_EQ(late, 0);
}

// A period of the largest duration clamps the first tick to never. After 100,000 hours there is
// still no tick, and the ticker's timer stays armed.
TEST(RuntimeTicker, AHugePeriodNeverTicks) {
  auto clock = std::make_shared<FakeClock>();
  auto ticker = std::make_shared<Ticker>(*clock, std::chrono::nanoseconds::max());
  // The clock and ticker are shared_ptrs, so they stay alive if the Advance hangs and the thread
  // is left behind.
  ASSERT_TRUE(ReturnsWithin([clock] { clock->Advance(100'000h); }));
  EXPECT_EQ(CodeOf(ticker->Wait(Ended())), "CANCELLED");
  EXPECT_EQ(clock->Timers(), 1u);
}

// ---------------------------------------------------------------- workers

TEST(RuntimeTaskGroup, WaitJoinsEveryWorkerAlsoThoseStartedMeanwhile) {
  std::atomic<int> done{0};
  TaskGroup group;
  for (int i = 0; i < 16; ++i) {
    group.Go([&](const Context&) {
      // Starts more workers while the test thread is already joining.
      for (int j = 0; j < 3; ++j) group.Go([&](const Context&) { ++done; });
      ++done;
    });
  }
  // Must also join the workers started while it waits: 16 outer workers plus 48 inner ones.
  group.Wait();
  EXPECT_EQ(done, 16 * 4);
  group.Go([&](const Context&) { ++done; });  // usable after a Wait
  group.Wait();
  EXPECT_EQ(done, 16 * 4 + 1);
}

TEST(RuntimeTaskGroup, ManyShortWorkersOneAfterAnother) {
  // Each start joins the workers that have finished; none is lost or joined twice.
  std::atomic<int> done{0};
  TaskGroup group;
  for (int i = 0; i < 200; ++i) group.Go([&](const Context&) { ++done; });
  group.Wait();
  EXPECT_EQ(done, 200);
}

// Eight workers block on a Signal that nobody notifies. Either Stop, or the parent's cancel
// followed by Wait, must end all eight with CANCELLED.
TEST(RuntimeTaskGroup, StopEndsTheScopeOfBlockedWorkers) {
  struct Case {
    std::string name;
    std::function<void(TaskGroup&, Context& parent)> stop;
  } cases[] = {
      {"stop", [](TaskGroup& g, Context&) { g.Stop(); }},
      {"parent ends", [](TaskGroup& g, Context& parent) {
         parent.Cancel();
         g.Wait();
       }},
  };
  for (const auto& tc : cases) {
    Context parent = NewContext(Background());
    Signal never;
    std::atomic<int> cancelled{0};
    std::atomic<int> started{0};
    Signal allStarted;
    {
      TaskGroup group(parent);
      for (int i = 0; i < 8; ++i) {
        group.Go([&](const Context& ctx) {
          // The eighth worker to start signals, so the stop comes once every worker has started.
          if (++started == 8) allStarted.Notify();
          if (CodeOf(never.Wait(ctx)) == "CANCELLED") ++cancelled;
        });
      }
      ASSERT_TRUE(allStarted.Wait(Bounded())) << tc.name;
      tc.stop(group, parent);
      EXPECT_EQ(cancelled, 8) << tc.name;
      EXPECT_TRUE(group.Scope().Done()) << tc.name;
    }
  }
}

TEST(RuntimeTaskGroup, StoppingTheGroupLeavesItsParentRunning) {
  Context parent = NewContext(Background());
  std::atomic<bool> sawEnd{false};
  {
    TaskGroup group(parent);
    group.Go([&](const Context& ctx) {
      Signal never;
      sawEnd = !never.Wait(ctx);
    });
  }  // the destructor stops and joins
  EXPECT_TRUE(sawEnd);
  // Stopping ended only the group's own derived scope.
  EXPECT_FALSE(parent.Done());
}

// ---------------------------------------------------------------- single flight

TEST(RuntimeSingleFlight, CallersArrivingWhileItRunsShareOneRun) {
  // The leader's work blocks until all eight joiners are counted as waiting. The joiners then
  // share its one run, and all nine get its value, or its error with the retry time.
  struct Case {
    std::string name;
    Result<int> outcome;
  } cases[] = {
      {"value", 42},
      {"error", Fail(kRateLimited, 1500)},
  };
  for (const auto& tc : cases) {
    SingleFlight<int> flight;
    std::atomic<int> runs{0};
    Signal release;
    constexpr int kJoiners = 8;
    // Filled with placeholders that each Do overwrites.
    std::vector<Result<int>> results(kJoiners + 1, 0);
    {
      std::vector<std::jthread> threads;
      threads.emplace_back([&] {
        results[0] = flight.Do(Bounded(), [&]() -> Result<int> {
          ++runs;
          // If release never comes within the bound, the run fails with kCancelled rather than
          // hanging.
          if (!release.Wait(Bounded())) return Fail(kCancelled);
          return tc.outcome;
        });
      });
      ASSERT_TRUE(Eventually([&] { return flight.Running(); })) << tc.name;
      for (int i = 1; i <= kJoiners; ++i) {
        threads.emplace_back([&, i] {
          results[i] = flight.Do(Bounded(), [&]() -> Result<int> {
            // A joiner's own work would count a run, so runs staying at 1 shows that none of them
            // ran.
            ++runs;
            return -1;
          });
        });
      }
      // Every joiner is parked in the CondVar before release, so all of them join the running
      // flight rather than start a new one.
      ASSERT_TRUE(Eventually([&] { return flight.Waiting() == kJoiners; })) << tc.name;
      release.Notify();
    }
    EXPECT_EQ(runs, 1) << tc.name;
    EXPECT_FALSE(flight.Running()) << tc.name;
    for (const auto& r : results) {
      ASSERT_EQ(r.has_value(), tc.outcome.has_value()) << tc.name;
      if (r) {
        EXPECT_EQ(*r, *tc.outcome) << tc.name;
      } else {
        EXPECT_EQ(CodeOf(r), "RATE_LIMITED") << tc.name;
        EXPECT_EQ(r.error().FindApp()->RetryAfterMs, 1500) << tc.name;
      }
    }
  }
}

TEST(RuntimeSingleFlight, AWaiterWhoseScopeEndsLeavesWhileTheRunGoesOn) {
  SingleFlight<void> flight;
  Signal release;
  // Starts as an error, so the later true check shows that the leader's Do wrote its result.
  Status leader = Fail(kInvalidInput);
  std::jthread running([&] { leader = flight.Do(Background(), [&] { return release.Wait(Bounded()); }); });
  ASSERT_TRUE(Eventually([&] { return flight.Running(); }));

  Context scope = NewContext(Background());
  Status joiner;
  std::jthread waiting([&] { joiner = flight.Do(scope, [] { return Ok(); }); });
  ASSERT_TRUE(Eventually([&] { return flight.Waiting() == 1; }));
  scope.Cancel();
  waiting.join();
  EXPECT_EQ(CodeOf(joiner), "CANCELLED");
  EXPECT_EQ(flight.Waiting(), 0u);
  // The run goes on after its only waiter has left.
  EXPECT_TRUE(flight.Running());

  release.Notify();
  running.join();
  EXPECT_TRUE(leader);
}

TEST(RuntimeSingleFlight, TryDoReturnsAtOnceWhileOneRuns) {
  SingleFlight<std::string> flight;
  Signal release;
  std::jthread running([&] {
    (void)flight.Do(Background(), [&]() -> Result<std::string> {
      (void)release.Wait(Bounded());
      return "first";
    });
  });
  ASSERT_TRUE(Eventually([&] { return flight.Running(); }));
  bool ran = false;
  auto skipped = flight.TryDo([&]() -> Result<std::string> {
    ran = true;
    return "second";
  });
  // nullopt at once while the first run holds the flight; its work never ran.
  EXPECT_FALSE(skipped.has_value());
  EXPECT_FALSE(ran);
  release.Notify();
  running.join();

  // Nothing in flight: it runs, and the result is fresh, not the last one.
  auto now = flight.TryDo([]() -> Result<std::string> { return "third"; });
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->value(), "third");
  EXPECT_EQ(flight.Do(Background(), []() -> Result<std::string> { return "fourth"; }).value(), "fourth");
}

TEST(RuntimeSingleFlight, WorkThatUnwindsStillReleasesItsWaiters) {
  SingleFlight<int> flight;
  Signal release;
  Result<int> joined = 0;
  std::jthread leader([&] {
    EXPECT_THROW((void)flight.Do(Background(),
                                 [&]() -> Result<int> {
                                   (void)release.Wait(Bounded());
                                   // Thrown out of the work. The Finisher's destructor ends the
                                   // flight with an Internal error, which the joiner receives,
                                   // while the exception still reaches the leader.
                                   throw std::runtime_error("boom");
                                 }),
                 std::runtime_error);
  });
  ASSERT_TRUE(Eventually([&] { return flight.Running(); }));
  std::jthread joiner([&] { joined = flight.Do(Bounded(), [] { return Result<int>(1); }); });
  ASSERT_TRUE(Eventually([&] { return flight.Waiting() == 1; }));
  release.Notify();
  joiner.join();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().Kind(), ErrorKind::Internal);
  // The flight was cleared, so a later Do would start a fresh run.
  EXPECT_FALSE(flight.Running());
}

// Twelve threads call Do 1200 times in all. Each run returns a fresh number from runs, and each
// caller records the number it got.
TEST(RuntimeSingleFlight, ConcurrentCallersEachGetTheResultOfARealRun) {
  SingleFlight<int> flight;
  std::atomic<int> runs{0};
  std::mutex mu;
  std::set<int> seen;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 12; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          Result<int> r = flight.Do(Bounded(), [&]() -> Result<int> { return ++runs; });
          ASSERT_TRUE(r);
          std::lock_guard g(mu);
          seen.insert(*r);
        }
      });
    }
  }
  // Every run's number reached its own caller at least; nothing was invented.
  EXPECT_EQ(static_cast<int>(seen.size()), runs.load());
  // Together with the set size equal to runs, a largest value of runs and a smallest of 1 mean
  // that every number from 1 to runs reached some caller.
  EXPECT_EQ(*seen.rbegin(), runs.load());
  EXPECT_EQ(*seen.begin(), 1);
}

}  // namespace
}  // namespace kestrune
