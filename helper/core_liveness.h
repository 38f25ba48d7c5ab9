// Whether the running proxy core still serves. A core can stop answering
// without ending (stopped by a signal, hung): its listening sockets still
// complete TCP handshakes in the kernel, so only an answer from the core
// itself counts. It answers a SOCKS greeting on an inbound of its own that
// routes nothing anywhere, on the loopback, within a bound. One late answer
// is no hang: a core starved of CPU for a moment, or flooded, answers late
// and goes on serving. Only misses in a row for about a second, while /proc
// shows the process stopped or making no progress, end the connection. A
// core out of descriptors cannot accept the check either, and sits idle: it
// is full, not hung, and the connection stands (its new flows fail, none
// goes past it) until its flows end. Idle and full, it still logs each
// accept that fails; one full that writes nothing and uses no CPU for
// several seconds is stuck, and ends the connection too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace kestrune {

// The core's inbound that the check talks to: SOCKS on 127.0.0.1, an account
// nobody else knows, and every request it would take routed to "block".
struct LivenessInbound {
  int port = 0;  // 0: none
  std::string user{};
  std::string pass{};
};

// A fresh account for the inbound at port; the process ends when the random
// source fails, as for every id the helper draws.
LivenessInbound NewLivenessInbound(int port);

// What /proc/<pid>/stat shows of a process at one moment.
struct CoreProgress {
  char state = 0;         // 0 when it is gone
  uint64_t cpuTicks = 0;  // user and system time of all its threads
  // Bytes it wrote, its log among them (/proc/<pid>/io); nothing when unread.
  std::optional<uint64_t> written{};
};
CoreProgress ReadCoreProgress(pid_t pid);

// Whether /proc says the process is stopped (state 'T', or 't' when traced).
bool ProcessStopped(pid_t pid);

// Whether the process holds all but a few of the descriptors its limit
// allows, as /proc shows them: it cannot accept a connection and serve it.
bool OutOfDescriptors(pid_t pid);

// One liveness exchange as the hang rule sees it.
struct LivenessExchange {
  std::chrono::steady_clock::time_point began{};
  std::chrono::steady_clock::time_point ended{};
  bool answered = false;
  CoreProgress before{};  // at its beginning
  CoreProgress after{};   // at its end
  bool full = false;      // out of descriptors at its end
};

struct HangRuleOptions {
  int misses = 3;                          // in a row, at least
  std::chrono::milliseconds window{1000};  // that the misses span, at least
  // CPU time below this over the window is no progress (a tick is 10 ms).
  uint64_t progressTicks = 2;
  // How long a core out of descriptors may go with no progress, neither CPU
  // time nor a byte written: v2ray, full and idle, logs twice a second.
  std::chrono::milliseconds fullWindow{5000};
};

// Decides from exchanges in order whether the core hangs: at least `misses`
// missed in a row spanning at least `window`, and the process stopped, or
// using under `progressTicks` of CPU over the last window of them while it
// has descriptors to spare. A core that works but answers late is starved,
// and one out of descriptors full, not hung, unless it made no progress
// over `fullWindow` of misses while full. Not thread-safe.
class HangRule {
 public:
  explicit HangRule(HangRuleOptions options = {}) : options_(options) {}
  // Why the core counts as hung after this exchange, or nothing.
  std::optional<std::string> Observe(const LivenessExchange& exchange);

 private:
  const HangRuleOptions options_;
  int missed_ = 0;
  // The run's misses from the latest that began a window or more ago.
  std::deque<LivenessExchange> run_;
  // The same for misses while full, over fullWindow.
  std::deque<LivenessExchange> fullRun_;
};

// Whether a SOCKS5 greeting to 127.0.0.1:port is answered with the choice of
// password authentication within bound. abortFd, when readable, ends the wait.
bool SocksGreetingAnswered(int port, std::chrono::milliseconds bound, int abortFd = -1);

struct LivenessOptions {
  pid_t pid = -1;
  // The core's pidfd, when there is one: a check that fails because the core
  // is ending leaves the report to whoever watches for its end.
  int pidfd = -1;
  int port = 0;
  // A check begins this often; each exchange has bound to be answered. A
  // stopped core is not asked: it counts as a miss at once.
  std::chrono::milliseconds every{250};
  std::chrono::milliseconds bound{400};
  HangRuleOptions hang{};
  // Once, on this object's thread, when the core is found hung.
  std::function<void(const std::string& why)> onHung{};
};

// Checks the core until it is found hung (then onHung, and no more checks)
// or this object is destroyed; the destructor returns promptly.
class CoreLiveness {
 public:
  explicit CoreLiveness(LivenessOptions options);
  ~CoreLiveness();
  CoreLiveness(const CoreLiveness&) = delete;
  CoreLiveness& operator=(const CoreLiveness&) = delete;

 private:
  void run();
  const LivenessOptions options_;
  int wake_ = -1;  // eventfd: the destructor
  std::thread thread_;
};

}  // namespace kestrune
