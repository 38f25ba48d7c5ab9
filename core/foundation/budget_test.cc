/*
 * Tests Budget against a FakeClock that moves only when advanced. It covers exact remaining times
 * up to and past the deadline, each way a budget can end early and the end reason its context
 * reports, a sleep on the budget's context being woken, durations beyond the clock's range, and
 * readers on other threads while Dispose runs.
 */
#include "core/foundation/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

TEST(Budget, RunsOutOnTheClock) {
  FakeClock clock;
  Budget b = NewBudget(Background(), 6s, clock);
  EXPECT_EQ(b.Remaining(), 6s);
  EXPECT_TRUE(b.Check());
  clock.Advance(2500ms);
  // 6s minus 2500ms leaves 3500ms; another 3499ms leaves 1ms, which still passes Check, and the
  // final 1ms reaches zero exactly at the deadline.
  EXPECT_EQ(b.Remaining(), 3500ms);
  clock.Advance(3499ms);
  EXPECT_EQ(b.Remaining(), 1ms);
  EXPECT_TRUE(b.Check());
  clock.Advance(1ms);
  EXPECT_EQ(b.Remaining(), 0s);
  EXPECT_EQ(CodeOf(b.Check()), "CANCELLED");
  // The scope itself ended on the deadline, so its reason is DeadlineExceeded rather than
  // Cancelled.
  EXPECT_EQ(b.Context().Reason(), EndReason::DeadlineExceeded);
  clock.Advance(1h);
  EXPECT_EQ(b.Remaining(), 0s);  // never negative
  b.Dispose();
}

TEST(Budget, EndsEarlyWithDisposeOrItsParent) {
  struct Case {
    std::string name;
    // Each make returns the budget already in its ended state, built on the clock that the loop
    // owns for that case.
    std::function<Budget(FakeClock&)> make;
    EndReason reason;
  } cases[] = {
      {"disposed",
       [](FakeClock& clock) {
         Budget b = NewBudget(Background(), 6s, clock);
         b.Dispose();
         return b;
       },
       EndReason::Cancelled},
      {"parent cancelled",
       [](FakeClock& clock) {
         Context parent = NewContext(Background());
         Budget b = NewBudget(parent, 6s, clock);
         parent.Cancel();
         return b;
       },
       EndReason::Cancelled},
      {"parent ended before",
       [](FakeClock& clock) {
         Context parent = NewContext(Background());
         parent.Cancel();
         return NewBudget(parent, 6s, clock);
       },
       EndReason::Cancelled},
      {"parent deadline comes first",
       [](FakeClock& clock) {
         // The parent's 2s timeout comes before the budget's own 6s, so the budget takes the
         // parent's end and reason.
         Budget b = NewBudget(WithTimeout(Background(), clock, 2s), 6s, clock);
         clock.Advance(2s);
         return b;
       },
       EndReason::DeadlineExceeded},
      {"zero duration", [](FakeClock& clock) { return NewBudget(Background(), 0s, clock); },
       EndReason::DeadlineExceeded},
  };
  for (const auto& tc : cases) {
    FakeClock clock;
    Budget b = tc.make(clock);
    EXPECT_EQ(b.Remaining(), 0s) << tc.name;
    EXPECT_EQ(CodeOf(b.Check()), "CANCELLED") << tc.name;
    EXPECT_EQ(b.Context().Reason(), tc.reason) << tc.name;
    b.Dispose();
  }
}

TEST(Budget, ItsContextStopsWaitsWhenItRunsOut) {
  FakeClock clock;
  Budget b = NewBudget(Background(), 6s, clock);
  Status slept;
  // The sleep asks for an hour, but the budget's 6s deadline ends its context and wakes it with
  // CANCELLED.
  std::jthread prober([&] { slept = Sleep(b.Context(), clock, 1h); });
  ASSERT_TRUE(clock.AwaitTimers(2));  // the budget's deadline and the sleep
  clock.Advance(6s);
  prober.join();
  EXPECT_EQ(CodeOf(slept), "CANCELLED");
  b.Dispose();
}

TEST(Budget, AHugeBudgetReportsTheTimeItHasLeft) {
  // Millions of hours: the deadline is past the end of the clock's range and
  // stays there, it does not wrap into the past.
  for (std::chrono::nanoseconds d : {std::chrono::nanoseconds(std::chrono::hours(2'562'047)),
                                     std::chrono::nanoseconds::max()}) {
    FakeClock clock;
    Budget b = NewBudget(Background(), d, clock);
    const auto left = b.Remaining();
    // Remaining is the distance from the fake start to the saturated deadline: more than 2,562,000
    // hours, and no more than what was asked.
    EXPECT_GT(left, std::chrono::hours(2'562'000)) << d.count();
    EXPECT_LE(left, d) << d.count();
    EXPECT_TRUE(b.Check()) << d.count();
    clock.Advance(1000h);
    // An hour count that shrinks by exactly 1000h shows the deadline stayed far in the future.
    EXPECT_EQ(b.Remaining(), left - 1000h) << d.count();
    EXPECT_FALSE(b.Context().Done()) << d.count();
    b.Dispose();
    // The deadline never arrives, so only Dispose brings the budget to zero.
    EXPECT_EQ(b.Remaining(), 0s) << d.count();
  }
}

TEST(Budget, ReadersSeeZeroOnceAnotherThreadDisposes) {
  FakeClock clock;
  Budget b = NewBudget(Background(), 6s, clock);
  std::atomic<int> zeros{0};
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 8; ++t) {
      readers.emplace_back([&] {
        auto last = b.Remaining();
        while (last > 0s) {
          const auto now = b.Remaining();
          // The fake clock never advances, so before Dispose a reader can see only 6s and
          // afterwards only 0s.
          ASSERT_TRUE(now == 6s || now == 0s);
          last = now;
        }
        // Once a reader has seen zero, Check must fail for it too, so each of the 8 readers counts
        // one.
        if (!b.Check()) ++zeros;
      });
    }
    b.Dispose();
  }
  EXPECT_EQ(zeros, 8);
}

}  // namespace
}  // namespace kestrune
