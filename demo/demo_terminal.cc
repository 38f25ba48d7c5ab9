#include "demo/demo_terminal.h"

#include <signal.h>
#include <unistd.h>

#include <optional>

#include "demo/demo_record.h"

namespace kestrune::demo {
namespace {

// Far more than any chain of shells, make, sudo and sudo's monitor.
constexpr int kMostAncestors = 32;

bool hangUpIgnored() {
  struct sigaction now {};
  return ::sigaction(SIGHUP, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

}  // namespace

TerminalWatch TerminalWatch::AtStart() {
  TerminalWatch watch;
  if (hangUpIgnored()) return watch;  // asked to outlive its terminal
  pid_t pid = ::getpid();
  for (int i = 0; i < kMostAncestors && pid > 1; ++i) {
    const std::optional<ProcessTies> ties = ProcessTiesOf(pid);
    if (!ties || ties->terminal == 0) break;
    watch.held_.push_back({pid, ties->started, ties->terminal});
    pid = ties->parent;
  }
  return watch;
}

bool TerminalWatch::Gone() const {
  for (const Held& h : held_) {
    const std::optional<ProcessTies> ties = ProcessTiesOf(h.pid);
    if (!ties || ties->started != h.started || ties->terminal != h.terminal) return true;
  }
  return false;
}

}  // namespace kestrune::demo
