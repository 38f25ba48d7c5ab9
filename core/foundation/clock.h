// The conservative clock and jitter. The clock's "now" never goes back and
// notices when the system time is set back: authorization decisions read it,
// and it stays untrusted until an online synchronisation confirms the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/foundation/runtime.h"

namespace kestrune {

class ConservativeClock {
 public:
  // How far the wall clock may lag behind what the clock expects and stay trusted.
  static constexpr int64_t kToleranceMs = 120000;

  using Source = std::function<int64_t()>;

  ConservativeClock(int64_t restoredUpperMs, Source wallSource, Source monoSource);
  ConservativeClock(const ConservativeClock&) = delete;
  ConservativeClock& operator=(const ConservativeClock&) = delete;

  // Milliseconds since the Unix epoch; never less than any earlier answer.
  int64_t Now();
  // Now() under the name used where the value is stored for the next start.
  int64_t HighWater();
  // Raises the high-water mark to a value kept from an earlier run.
  void RestoreUpper(int64_t upperMs);
  bool Trusted();
  // Trusts the clock again once a committed online sync vouches for the time,
  // unless the wall clock is still more than the tolerance behind.
  void RevalidateAfterOnlineSync();
  // The same, with the server's own time (an HTTPS "Date") as evidence: when
  // the wall clock agrees with it within the tolerance, the clock is trusted
  // again and a bound once set far ahead comes back to the later of the two.
  // Evidence that disagrees changes nothing beyond RevalidateAfterOnlineSync.
  void RevalidateWithServerTime(int64_t serverMs);

 private:
  int64_t nowLocked();
  void revalidateLocked(int64_t wallMs);

  std::mutex mu;
  Source wall;
  Source mono;
  int64_t anchorWall = 0;
  int64_t anchorMono = 0;
  int64_t upper = 0;  // the largest time ever returned or told
  bool trusted = false;
};

// On the wall time of `clock` (the system's by default), with a monotonic
// source that counts milliseconds from this call. The clock must outlive it.
std::shared_ptr<ConservativeClock> NewConservativeClock(int64_t restoredUpperMs,
                                                        Clock& clock = SystemClock());
// wall: ms since the Unix epoch; mono: ms from any fixed start, never going back.
std::shared_ptr<ConservativeClock> NewConservativeClockWithSources(int64_t restoredUpperMs,
                                                                   ConservativeClock::Source wall,
                                                                   ConservativeClock::Source mono);

// d × a factor drawn uniformly from [0.9, 1.1), from a fast non-cryptographic source.
std::chrono::nanoseconds Jitter(std::chrono::nanoseconds d);
// d × (0.9 + 0.2 × u) for u in [0, 1), truncated toward zero to whole nanoseconds.
std::chrono::nanoseconds JitterWithRandom(std::chrono::nanoseconds d, double u);

}  // namespace kestrune
