/*
 * Builds and answers for a time budget. NewBudget fixes a deadline on the clock's monotonic time
 * and wraps the parent in a WithDeadline scope ending then. Remaining checks that scope first, so
 * disposal or a parent's end reads as zero whatever the clock says.
 */
#include "core/foundation/budget.h"

#include <algorithm>

namespace kestrune {

Budget NewBudget(const Context& parent, std::chrono::nanoseconds d, Clock& clock) {
  // The add saturates, so a huge d leaves the deadline at the end of the clock's range instead of
  // wrapping into the past.
  const MonoTime deadline = SaturatingAdd(clock.Mono(), d);
  return Budget(WithDeadline(parent, clock, deadline), clock, deadline);
}

std::chrono::nanoseconds Budget::Remaining() const {
  if (ctx.Done()) return std::chrono::nanoseconds(0);
  const int64_t left =
      SaturatingSub(deadline_.time_since_epoch().count(), clock_->Mono().time_since_epoch().count());
  return std::chrono::nanoseconds(std::max<int64_t>(left, 0));
}

Status Budget::Check() const {
  if (Remaining() <= std::chrono::nanoseconds(0)) return Fail(kCancelled);
  return Ok();
}

void Budget::Dispose() { ctx.Cancel(); }

}  // namespace kestrune
