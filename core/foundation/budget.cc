#include "core/foundation/budget.h"

#include <algorithm>

namespace kestrune {

Budget NewBudget(const Context& parent, std::chrono::nanoseconds d, Clock& clock) {
  const MonoTime deadline = clock.Mono() + d;
  return Budget(WithDeadline(parent, clock, deadline), clock, deadline);
}

std::chrono::nanoseconds Budget::Remaining() const {
  if (ctx.Done()) return std::chrono::nanoseconds(0);
  return std::max(std::chrono::nanoseconds(deadline_ - clock_->Mono()), std::chrono::nanoseconds(0));
}

Status Budget::Check() const {
  if (Remaining() <= std::chrono::nanoseconds(0)) return Fail(kCancelled);
  return Ok();
}

void Budget::Dispose() { ctx.Cancel(); }

}  // namespace kestrune
