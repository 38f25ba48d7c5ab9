// Running a program from the helper: no shell, a plain environment, nothing
// from the helper's own standard input.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/foundation/errors.h"

namespace kestrune {

// Runs argv (argv[0] a full path) to its end with LANG=C and a fixed PATH.
// With output, what the program writes on standard output and standard error
// goes there (at most maxOutput bytes, the rest read and dropped); without,
// standard output is discarded and standard error is the helper's. The exit
// status, or an IO error when the program could not run or ended by a signal.
[[nodiscard]] Result<int> RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
                                     size_t maxOutput = 65536);

// Opens a pidfd of the process; -1 when it is gone or cannot be watched.
int OpenPidfd(pid_t pid);

}  // namespace kestrune
