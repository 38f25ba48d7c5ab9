// A time budget: a deadline scope that bounds node probing and selection.
#pragma once

#include <chrono>

#include "core/foundation/errors.h"
#include "core/foundation/runtime.h"

namespace kestrune {

// Safe to read from several threads at once, also while one of them disposes it.
class Budget {
 public:
  Budget(kestrune::Context scope, Clock& clock, MonoTime deadline)
      : ctx(std::move(scope)), clock_(&clock), deadline_(deadline) {}

  // Zero once the budget has run out, been disposed of or its parent has
  // ended; otherwise the time left, never negative. A budget longer than the
  // clock's range ends at its last instant, which it never reaches.
  std::chrono::nanoseconds Remaining() const;
  // CANCELLED once nothing remains.
  [[nodiscard]] Status Check() const;
  // The scope to hand to operations that must stop with the budget.
  const kestrune::Context& Context() const { return ctx; }
  // Ends the budget early; its creator calls it once the budget is no longer needed.
  void Dispose();

 private:
  kestrune::Context ctx;  // its Cancel is how the budget ends early
  Clock* clock_;
  MonoTime deadline_;
};

// A budget of `d` on `clock`, ending with `parent` too (pass Background() for none).
Budget NewBudget(const kestrune::Context& parent, std::chrono::nanoseconds d, Clock& clock);

}  // namespace kestrune
