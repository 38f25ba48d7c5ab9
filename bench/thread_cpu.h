// Processor time of the calling thread alone, so other threads (a fake
// helper's, other matchers') do not count.
#pragma once

#include <time.h>

namespace kestrune::bench {

inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace kestrune::bench
