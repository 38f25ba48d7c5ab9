// Processor time of the calling thread alone, so other threads (a fake
// helper's, other matchers') do not count.
#pragma once

#include <chrono>

#include "core/foundation/thread_time.h"

namespace kestrune::bench {

inline double ThreadCpuSeconds() { return std::chrono::duration<double>(ThreadCpuTime()).count(); }

}  // namespace kestrune::bench
