/*
 * Tests ConservativeClock on a FakeClock and on plain variables read through lambdas. It covers
 * initial trust as set by the restored bound, following the wall without stepping back, the exact
 * tolerance edge for revalidation and RestoreUpper, monotonic sources that go back or jump between
 * the two reads, many concurrent readers, and the real system clock. It then checks
 * JitterWithRandom's exact results and saturation, and that Jitter spreads its draws across the
 * range.
 */
#include "core/foundation/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// kW0 is the fake clock's starting wall time, so cases state times as offsets from it.
constexpr int64_t kW0 = FakeClock::kStartWallMs;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ClockConservative, StartsTrustedUnlessTheSystemTimeIsMoreThanTwoMinutesBehind) {
  struct Case {
    std::string name;
    int64_t restored;
    bool trusted;
    int64_t firstNow;
  } cases[] = {
      {"exactly two minutes ahead", kW0 + 120000, true, kW0 + 120000},
      {"two minutes and 1 ms ahead", kW0 + 120001, false, kW0 + 120001},
      {"behind the system time", kW0 - 5000, true, kW0},
      {"nothing restored", 0, true, kW0},
      {"largest bound", kMax, false, kMax},
      {"smallest bound", kMin, true, kW0},
  };
  for (const auto& tc : cases) {
    FakeClock fake;
    auto clock = NewConservativeClock(tc.restored, fake);
    EXPECT_EQ(clock->Trusted(), tc.trusted) << tc.name;
    EXPECT_EQ(clock->Now(), tc.firstNow) << tc.name;
    // A first read on an unchanged wall does not alter the trust decided at creation.
    EXPECT_EQ(clock->Trusted(), tc.trusted) << tc.name;
  }
}

TEST(ClockConservative, FollowsTheSystemTimeButNeverStepsBack) {
  struct Case {
    std::string name;
    std::function<void(FakeClock&, ConservativeClock&)> run;
  } cases[] = {
      {"set back ten minutes: counts on from the anchor, untrusted",
       [](FakeClock& fake, ConservativeClock& c) {
         fake.Advance(5s);
         EXPECT_EQ(c.Now(), kW0 + 5000);
         // The wall falls 600000 ms behind the expected W+5000, more than the 120000 ms tolerance,
         // so Now holds at the expected time and trust is lost.
         fake.SetWall(kW0 + 5000 - 600000);
         EXPECT_EQ(c.Now(), kW0 + 5000);
         EXPECT_FALSE(c.Trusted());
         fake.Advance(1s);
         // Time now comes from the anchor plus 6s of monotonic time, so the clock moves on even
         // though the wall is behind.
         EXPECT_EQ(c.Now(), kW0 + 6000);
         EXPECT_FALSE(c.Trusted());
       }},
      {"set back 90 seconds: stays trusted, no step back",
       [](FakeClock& fake, ConservativeClock& c) {
         fake.Advance(5s);
         EXPECT_EQ(c.Now(), kW0 + 5000);
         // 90000 ms back is within the tolerance, so only the value is held at W+5000 and trust
         // stays.
         fake.SetWall(kW0 + 5000 - 90000);
         EXPECT_EQ(c.Now(), kW0 + 5000);
         fake.Advance(1s);
         EXPECT_EQ(c.Now(), kW0 + 6000);
         EXPECT_TRUE(c.Trusted());
       }},
      {"forward an hour, then back: keeps the later time until revalidated",
       [](FakeClock& fake, ConservativeClock& c) {
         const int64_t later = kW0 + 3'600'000;
         fake.SetWall(later);
         EXPECT_EQ(c.Now(), later);
         EXPECT_TRUE(c.Trusted());
         fake.SetWall(kW0 + 1000);
         fake.Advance(1s);
         EXPECT_EQ(c.Now(), later);
         // The bound remains an hour ahead and the wall is far more than the tolerance behind it,
         // so trust is lost.
         EXPECT_FALSE(c.Trusted());
         c.RevalidateAfterOnlineSync();  // wall still an hour behind
         EXPECT_FALSE(c.Trusted());
         fake.SetWall(later - 60000);
         // 60000 ms behind the bound is within the tolerance, so revalidation re-anchors at the
         // bound itself.
         c.RevalidateAfterOnlineSync();
         EXPECT_TRUE(c.Trusted());
         EXPECT_EQ(c.Now(), later);  // anchored at the upper bound
         fake.Advance(10s);
         EXPECT_EQ(c.Now(), later + 10000);
         EXPECT_TRUE(c.Trusted());
       }},
      {"set years ahead, corrected: an agreeing server time brings the bound back",
       [](FakeClock& fake, ConservativeClock& c) {
         // Five years in milliseconds, enough for the bound to stay far ahead of the corrected
         // wall.
         const int64_t ahead = kW0 + int64_t{5} * 365 * 86'400'000;
         fake.SetWall(ahead);
         EXPECT_EQ(c.Now(), ahead);
         fake.SetWall(kW0 + 1000);
         EXPECT_EQ(c.Now(), ahead);
         EXPECT_FALSE(c.Trusted());
         c.RevalidateAfterOnlineSync();  // without evidence: years to wait
         EXPECT_FALSE(c.Trusted());
         // An hour of disagreement exceeds the tolerance, so the bound is left where it is and the
         // wall stays too far behind it to revalidate.
         c.RevalidateWithServerTime(kW0 + 1000 + 3'600'000);  // disagrees by an hour
         EXPECT_FALSE(c.Trusted());
         EXPECT_EQ(c.Now(), ahead);
         c.RevalidateWithServerTime(kW0 + 1000 + 120'000);  // within two minutes, ahead of the wall
         EXPECT_TRUE(c.Trusted());
         // The bound drops to max(W+1000, W+121000); the wall then sits exactly 120000 ms behind
         // the expected time, the edge that still counts as trusted.
         EXPECT_EQ(c.Now(), kW0 + 121'000);  // the later of the two
         fake.Advance(10s);
         EXPECT_EQ(c.Now(), kW0 + 131'000);
         EXPECT_TRUE(c.Trusted());
         // This server time is hours off, so the bound is kept; the wall is still within the
         // tolerance of it, so revalidating only re-anchors and trust holds.
         c.RevalidateWithServerTime(kW0 - 10'000'000);  // a later disagreeing answer keeps the Part's rule
         EXPECT_TRUE(c.Trusted());
         EXPECT_EQ(c.Now(), kW0 + 131'000);
       }},
      {"trust once lost is not regained by the wall catching up",
       [](FakeClock& fake, ConservativeClock& c) {
         fake.SetWall(kW0 - 600000);
         // The first read already finds the wall 10 minutes behind the expected kW0.
         EXPECT_EQ(c.Now(), kW0);
         EXPECT_FALSE(c.Trusted());
         fake.SetWall(kW0 + 1000);
         EXPECT_EQ(c.Now(), kW0 + 1000);
         // The wall passing the anchor again raises the value but not the trust.
         EXPECT_FALSE(c.Trusted());
       }},
      {"high water has the same value and effect as now",
       [](FakeClock& fake, ConservativeClock& c) {
         fake.SetWall(kW0 + 50000);
         EXPECT_EQ(c.HighWater(), kW0 + 50000);
         fake.SetWall(kW0 - 600000);
         // HighWater runs the same read as Now, so a wall set back 10 minutes holds the bound and
         // loses trust just as Now would.
         EXPECT_EQ(c.HighWater(), kW0 + 50000);
         EXPECT_FALSE(c.Trusted());
         EXPECT_EQ(c.Now(), kW0 + 50000);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock fake;
    // Restoring 0 makes every case start trusted, with its bound at the fake wall.
    auto clock = NewConservativeClock(0, fake);
    tc.run(fake, *clock);
  }
}

TEST(ClockConservative, RevalidationNeedsTheWallWithinTwoMinutesOfTheBound) {
  struct Case {
    std::string name;
    int64_t wallBehind;  // how far the wall is behind the restored bound at revalidation
    bool trusted;
  } cases[] = {
      {"three minutes behind", 180000, false},
      {"two minutes and 1 ms behind", 120001, false},
      {"exactly two minutes behind", 120000, true},
      {"one minute behind", 60000, true},
  };
  for (const auto& tc : cases) {
    FakeClock fake;
    // The bound is 10 minutes ahead, so each case starts untrusted; the wall is then placed
    // wallBehind milliseconds under it.
    const int64_t bound = kW0 + 600000;
    auto clock = NewConservativeClock(bound, fake);
    ASSERT_FALSE(clock->Trusted()) << tc.name;
    fake.SetWall(bound - tc.wallBehind);
    clock->RevalidateAfterOnlineSync();
    EXPECT_EQ(clock->Trusted(), tc.trusted) << tc.name;
    // Right after revalidation the answer is the bound either way: anchored there when trusted, or
    // held there as the maximum when not.
    EXPECT_EQ(clock->Now(), bound) << tc.name;
    fake.Advance(30s);
    // Anchored at the bound when trusted again; counting from creation otherwise.
    EXPECT_EQ(clock->Now(), tc.trusted ? bound + 30000 : bound) << tc.name;
    EXPECT_EQ(clock->Trusted(), tc.trusted) << tc.name;
  }
}

TEST(ClockConservative, RestoreUpperOnlyRaisesTheBound) {
  struct Case {
    std::string name;
    int64_t restore;
    int64_t now;
    bool trusted;
  } cases[] = {
      {"smaller changes nothing", kW0 - 1000, kW0 + 20000, true},
      {"larger within the tolerance", kW0 + 20000 + 120000, kW0 + 140000, true},
      {"larger beyond the tolerance", kW0 + 20000 + 120001, kW0 + 140001, false},
  };
  for (const auto& tc : cases) {
    FakeClock fake;
    auto clock = NewConservativeClock(0, fake);
    fake.Advance(20s);
    EXPECT_EQ(clock->Now(), kW0 + 20000) << tc.name;
    clock->RestoreUpper(tc.restore);
    EXPECT_EQ(clock->Trusted(), tc.trusted) << tc.name;
    EXPECT_EQ(clock->Now(), tc.now) << tc.name;
  }
}

TEST(ClockConservative, AMonotonicSourceGoingBackCountsAsNoTime) {
  int64_t wall = 5'000'000;
  int64_t mono = 1000;
  // Both sources read locals that the test sets by hand, so each read sees exactly the values
  // written.
  auto clock = NewConservativeClockWithSources(0, [&] { return wall; }, [&] { return mono; });
  mono = 400;  // behind the anchor
  wall = 5'000'000 - 600000;
  // The expected time is 5,000,000 + max(400 - 1000, 0) = 5,000,000, and the wall lies 600000 ms
  // below it, so trust is lost.
  EXPECT_EQ(clock->Now(), 5'000'000);
  EXPECT_FALSE(clock->Trusted());
  mono = 3000;
  // 3000 - 1000 = 2000 ms elapsed gives 5,002,000, above the lowered wall.
  EXPECT_EQ(clock->Now(), 5'002'000);
}

// Both clocks move on together (a fake clock advanced by an hour on another
// thread) between the two reads of one Now: that is time passing, not the
// system time being set back.
TEST(ClockConservative, ATimeStepBetweenItsTwoReadsIsNoSettingBack) {
  int64_t wall = 5'000'000;
  int64_t mono = 1000;
  bool armed = false;
  // step fires once, inside whichever source is read first after arming, and moves both values on
  // by an hour.
  auto step = [&] {
    if (!armed) return;
    armed = false;
    wall += 3'600'000;
    mono += 3'600'000;
  };
  auto clock = NewConservativeClockWithSources(
      0, [&] { const int64_t w = wall; step(); return w; }, [&] { const int64_t m = mono; step(); return m; });
  ASSERT_TRUE(clock->Trusted());
  armed = true;
  (void)clock->Now();
  EXPECT_TRUE(clock->Trusted());
  // On the next read both sources include the hour, so the answer is 5,000,000 + 3,600,000.
  EXPECT_EQ(clock->Now(), 5'000'000 + 3'600'000);
  EXPECT_TRUE(clock->Trusted());
}

TEST(ClockConservative, NeverStepsBackWhileManyThreadsRead) {
  FakeClock fake;
  auto clock = NewConservativeClock(0, fake);
  std::vector<int64_t> lastSeen(8);
  {
    std::vector<std::jthread> readers;
    for (size_t t = 0; t < lastSeen.size(); ++t) {
      readers.emplace_back([&, t] {
        // Starting at kMin lets the first read pass the ordering check.
        int64_t last = kMin;
        for (int i = 0; i < 2000; ++i) {
          // Reads alternate between Now and HighWater, which share one locked path, so ordering
          // holds across both.
          const int64_t now = i % 2 ? clock->Now() : clock->HighWater();
          ASSERT_GE(now, last);
          last = now;
        }
        lastSeen[t] = last;
      });
    }
    std::jthread mover([&] {
      for (int i = 0; i < 500; ++i) {
        fake.Advance(10ms);
        // The wall swings between 10 minutes behind and an hour ahead while the monotonic time
        // advances 10ms each step, 5s over the 500 steps.
        fake.SetWall(i % 2 ? kW0 - 600000 : kW0 + 3'600'000 + i);
      }
    });
  }
  const int64_t final = clock->Now();
  // The final read comes after every thread has joined, so it must be at least every reader's last
  // answer.
  for (int64_t v : lastSeen) EXPECT_LE(v, final);
  // Whatever the wall said last, at least the monotonic time has passed.
  EXPECT_GE(final, kW0 + 5000);
}

TEST(ClockConservative, OnTheSystemClock) {
  // This uses the default system clock, and restoring 0 leaves it trusted from the start.
  auto clock = NewConservativeClock(0);
  const int64_t system = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  EXPECT_TRUE(clock->Trusted());
  // The conservative clock and a direct system_clock read are expected to agree within a second.
  EXPECT_LE(std::abs(clock->Now() - system), 1000);
}

TEST(ClockJitter, ScalesByNineTenthsToElevenTenths) {
  // Expected values from double arithmetic in python3.
  struct Case {
    std::chrono::nanoseconds d;
    double u;
    std::chrono::nanoseconds want;
  } cases[] = {
      {100s, 0.0, 90s},
      {100s, 0.25, 95s},
      {100s, 0.5, 100s},
      {100s, 0.9999, 109998ms},
      {100s, 1 - 0x1p-20, 109999980926ns},
      {30s, 0.9999, 32999400000ns},
      {-100s, 0.0, -90s},  // toward zero
      {1ns, 0.0, 0ns},
      {7ns, 0.999, 7ns},
      {0s, 0.7, 0s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JitterWithRandom(c.d, c.u), c.want) << c.d.count() << " " << c.u;
  }
  // Beyond the range of durations it saturates instead of overflowing.
  EXPECT_EQ(JitterWithRandom(std::chrono::nanoseconds(kMax), 0.99), std::chrono::nanoseconds(kMax));
  EXPECT_EQ(JitterWithRandom(std::chrono::nanoseconds(kMin), 0.99), std::chrono::nanoseconds(kMin));
}

TEST(ClockJitter, DrawsSpreadAcrossTheRange) {
  int low = 0;
  int high = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto j = Jitter(100s);
    // The bounds here are inclusive, a little wider than the half-open range of the factor.
    ASSERT_GE(j, 90s);
    ASSERT_LE(j, 110s);
    if (j < 95s) ++low;
    if (j > 105s) ++high;
  }
  // A quarter of the range each: about 250 draws; a stuck or biased source fails.
  EXPECT_GT(low, 150);
  EXPECT_GT(high, 150);
}

}  // namespace
}  // namespace kestrune
