// The helper's probe mode: the proxy core for the client's node probes,
// started as an ordinary child of the client. It runs the launcher beside it
// with what it was given (standard input, working directory, environment),
// passes SIGTERM on, and ends the core when the client is gone, so a crashed
// client never leaves a core behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The client's process id: plain decimal, above 1.
std::optional<pid_t> ParseProbeParent(std::string_view text);

// Runs the launcher until it ends, SIGTERM arrives or the parent is gone;
// returns the exit status to end with.
int RunProbeCore(const std::string& launcher, pid_t parent);

}  // namespace kestrune
