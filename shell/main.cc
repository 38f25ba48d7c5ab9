/*
 * Runs the application with its arguments; on failure, prints one fixed line to standard error and
 * exits with 1.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "shell/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (kestrune::Status st = kestrune::run(args); !st) {
    // A no-display error gets its own line; every other failure shares one.
    const std::string_view line = kestrune::startFailureLine(st.error());
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
    return 1;
  }
  return 0;
}
