/*
 * Fuzz entry point: runs the helper candidate check on each input and traps, after printing the
 * property, when one breaks.
 */
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz/helper_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const char* broken =
          kestrune::fuzz::CheckHelperCandidate(std::string_view(reinterpret_cast<const char*>(data), size))) {
    std::fprintf(stderr, "broken: %s\n", broken);
    __builtin_trap();
  }
  return 0;
}
