// The terminal the demo was started from: closing it ends the demo in order,
// however it is closed (a terminal window, an ssh session, `script`).
//
// The hang-up goes to the terminal's own program alone (make, say, which waits
// for its recipe and passes nothing on), but as a terminal hangs up the kernel
// takes it from every process of its session. So the demo notes, at start,
// itself and each ancestor that has a terminal, up to the first that has none
// (sudo's command runs on a terminal of sudo's own, one session below the
// user's), and the terminal is gone once any of them has lost its terminal or
// has ended.
//
//   TerminalWatch terminal = TerminalWatch::AtStart();   // before anything else
//   ... if (terminal.Gone()) end the demo in order ...
//
// A demo whose SIGHUP was ignored when it started (nohup) watches nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace kestrune::demo {

class TerminalWatch {
 public:
  static TerminalWatch AtStart();
  bool Watching() const { return !held_.empty(); }
  bool Gone() const;

 private:
  struct Held {
    pid_t pid = 0;
    uint64_t started = 0;
    int64_t terminal = 0;
  };
  std::vector<Held> held_;
};

}  // namespace kestrune::demo
