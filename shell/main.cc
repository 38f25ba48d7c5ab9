#include <cstdio>
#include <string>
#include <vector>

#include "shell/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (!kestrune::run(args)) {
    std::fprintf(stderr, "%.*s\n", int(kestrune::kStartFailedLine.size()), kestrune::kStartFailedLine.data());
    return 1;
  }
  return 0;
}
