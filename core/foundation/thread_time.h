// The calling thread's own processor time: unlike the wall clock it does not
// run on while a loaded machine runs other threads.
#pragma once

#include <time.h>

#include <chrono>

namespace kestrune {

inline std::chrono::nanoseconds ThreadCpuTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace kestrune
