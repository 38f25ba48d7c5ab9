// Whether the running proxy core still serves. A core can stop answering
// without ending (stopped by a signal, hung): its listening sockets still
// complete TCP handshakes in the kernel, so only an answer from the core
// itself counts. It answers a SOCKS greeting on an inbound of its own that
// routes nothing anywhere, on the loopback, within a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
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

// Whether /proc says the process is stopped (state 'T').
bool ProcessStopped(pid_t pid);

// Whether a SOCKS5 greeting to 127.0.0.1:port is answered with the choice of
// password authentication within bound. abortFd, when readable, ends the wait.
bool SocksGreetingAnswered(int port, std::chrono::milliseconds bound, int abortFd = -1);

struct LivenessOptions {
  pid_t pid = -1;
  // The core's pidfd, when there is one: a check that fails because the core
  // is ending leaves the report to whoever watches for its end.
  int pidfd = -1;
  int port = 0;
  // A check begins this often; each exchange has bound to be answered. Both
  // together stay within the client's heartbeat period.
  std::chrono::milliseconds every{250};
  std::chrono::milliseconds bound{400};
  // Once, on this object's thread, when the core is found stopped or silent.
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
