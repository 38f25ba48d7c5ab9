/*
 * Keeps a wall-clock time in milliseconds that never goes back. Each read compares the wall source
 * with the time expected from an anchor plus the monotonic time elapsed since it, and returns the
 * highest of these and of every earlier answer. A wall more than the tolerance behind either drops
 * trust, and only the two revalidate calls restore it, by re-anchoring. One mutex guards the
 * anchors, the bound and the trust flag, and all arithmetic on bounds saturates. Jitter scales
 * durations by a random factor near one.
 */
#include "core/foundation/clock.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace kestrune {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

}  // namespace

// A restored bound comes from a stored file; extreme values must not overflow,
// so the arithmetic on bounds saturates.
ConservativeClock::ConservativeClock(int64_t restoredUpperMs, Source wallSource, Source monoSource)
    : wall(std::move(wallSource)), mono(std::move(monoSource)) {
  const int64_t w = wall();
  const int64_t m = mono();
  anchorWall = w;
  anchorMono = m;
  // The bound starts at the later of the restored value and the wall. The clock is trusted only if
  // the restored value is no more than 120000 ms ahead: with wall W, a restored W+120000 is
  // trusted and W+120001 is not.
  upper = std::max(restoredUpperMs, w);
  trusted = SaturatingSub(restoredUpperMs, kToleranceMs) <= w;
}

int64_t ConservativeClock::nowLocked() {
  // The monotonic time first: time that passes between the two reads then
  // only puts the wall ahead, never behind what the monotonic time expects.
  const int64_t m = mono();
  const int64_t w = wall();
  // Elapsed monotonic time is clamped at zero, so a monotonic source that goes back adds no time
  // instead of pulling the expected time down.
  const int64_t expected = SaturatingAdd(anchorWall, std::max<int64_t>(SaturatingSub(m, anchorMono), 0));
  // Trust can only be lost here; revalidateLocked is the one place that sets it again.
  if (w < SaturatingSub(upper, kToleranceMs) || w < SaturatingSub(expected, kToleranceMs)) trusted = false;
  upper = std::max({upper, w, expected});
  // The bound is both the stored high-water mark and the answer, so no answer can be lower than an
  // earlier one.
  return upper;
}

int64_t ConservativeClock::Now() {
  std::lock_guard g(mu);
  return nowLocked();
}

int64_t ConservativeClock::HighWater() {
  std::lock_guard g(mu);
  return nowLocked();
}

void ConservativeClock::RestoreUpper(int64_t upperMs) {
  std::lock_guard g(mu);
  upper = std::max(upper, upperMs);
  if (wall() < SaturatingSub(upper, kToleranceMs)) trusted = false;
}

bool ConservativeClock::Trusted() {
  std::lock_guard g(mu);
  return trusted;
}

void ConservativeClock::revalidateLocked(int64_t w) {
  // A wall still more than the tolerance behind the bound leaves the anchors and the trust flag
  // unchanged.
  if (w < SaturatingSub(upper, kToleranceMs)) return;
  // Anchoring at the bound rather than at a lower wall makes later expected times continue from
  // the bound.
  anchorWall = std::max(w, upper);
  anchorMono = mono();
  trusted = true;
}

void ConservativeClock::RevalidateAfterOnlineSync() {
  std::lock_guard g(mu);
  revalidateLocked(wall());
}

void ConservativeClock::RevalidateWithServerTime(int64_t serverMs) {
  std::lock_guard g(mu);
  const int64_t w = wall();
  // The absolute difference is taken by branching so that each subtraction is of the smaller value
  // from the larger.
  const int64_t apart = w >= serverMs ? SaturatingSub(w, serverMs) : SaturatingSub(serverMs, w);
  // Two independent clocks that agree show that a far-ahead bound was the mistake.
  if (apart <= kToleranceMs) upper = std::max(w, serverMs);
  revalidateLocked(w);
}

std::shared_ptr<ConservativeClock> NewConservativeClockWithSources(int64_t restoredUpperMs,
                                                                   ConservativeClock::Source wall,
                                                                   ConservativeClock::Source mono) {
  return std::make_shared<ConservativeClock>(restoredUpperMs, std::move(wall), std::move(mono));
}

std::shared_ptr<ConservativeClock> NewConservativeClock(int64_t restoredUpperMs, Clock& clock) {
  // The monotonic source counts milliseconds from this instant, and it keeps a reference to clock
  // for as long as the returned object lives.
  const MonoTime start = clock.Mono();
  return NewConservativeClockWithSources(
      restoredUpperMs, [&clock] { return clock.WallMs(); },
      [&clock, start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Mono() - start).count();
      });
}

std::chrono::nanoseconds JitterWithRandom(std::chrono::nanoseconds d, double u) {
  // For d = 100s and u = 0.25 the factor is 0.95, giving 95s; a negative d scales the same way
  // toward zero.
  const double r = static_cast<double>(d.count()) * (0.9 + 0.2 * u);
  // Out-of-range conversions are undefined; saturate instead.
  if (std::isnan(r)) return std::chrono::nanoseconds(0);
  // 0x1p63 is 2^63, one past the largest int64, so products at or above it saturate at the
  // maximum.
  if (r >= 0x1p63) return std::chrono::nanoseconds(kMax);
  if (r < -0x1p63) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<int64_t>(r));
}

std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d) {
  // Each thread has its own generator, so draws need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // The top 53 bits scaled by 2^-53 give a double in [0, 1) that can be exactly 0 but never 1.
  const double u = static_cast<double>(gen() >> 11) * 0x1p-53;
  return JitterWithRandom(d, u);
}

}  // namespace kestrune
