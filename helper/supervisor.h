// Keeps the helper's daemon running where no service manager does (the
// detached start): starts it, and whenever it ends, cleans up after it (the
// connection's rules and core) before it starts it again, so a killed daemon
// never leaves the machine redirected into nothing.
//
// The listening socket is the supervisor's and is handed to every daemon it
// starts: requests made while a daemon restarts wait in its backlog instead
// of being refused.
//
// Run on one thread; Stop from any other.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrune {

// The descriptor a supervised daemon finds its listening socket on; a
// service manager passes its socket there too.
inline constexpr int kSupervisedSocketFd = 3;

// The one socket a service manager passed to this process (LISTEN_PID is pid,
// LISTEN_FDS is 1, the socket at kSupervisedSocketFd), made close-on-exec;
// none when it passed none, passed it to another process or passed several.
// getenv reads the environment; the two variables are removed either way,
// so that nothing started later takes them for its own.
std::optional<int> SocketFromServiceManager(const std::function<const char*(const char*)>& getenv, pid_t pid);

struct SupervisorOptions {
  std::vector<std::string> argv{};  // the daemon; argv[0] a full path
  std::vector<std::string> env{};
  int socketFd = -1;                // handed over as kSupervisedSocketFd when set
  // After every end of a daemon, before anything else: idempotent.
  std::function<void()> cleanUp{};
  // A daemon that ended within `steady` of its start is started again after a
  // delay that doubles from `backoff` up to `maxBackoff`; the first end after
  // a steady run restarts it at once.
  std::chrono::milliseconds backoff{250};
  std::chrono::milliseconds maxBackoff{30000};
  std::chrono::milliseconds steady{10000};
  // How long a stopped daemon has after SIGTERM before SIGKILL.
  std::chrono::milliseconds grace{4000};
  std::function<void(pid_t)> started{};  // each daemon's process id, as it starts
};

class Supervisor {
 public:
  explicit Supervisor(SupervisorOptions options);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Until Stop: the daemon then gets SIGTERM, and is waited for and cleaned
  // up after. Returns at once when Stop came first.
  void Run();
  void Stop();

 private:
  // The daemon's process id and pidfd, or -1 when it could not be started.
  pid_t spawn(int* pidfd) const;
  // Until the daemon has ended, or Stop came and it was ended; whether Stop came.
  bool await(pid_t pid, int pidfd);
  // Whether Stop came within the wait.
  bool stopWithin(std::chrono::milliseconds wait);

  const SupervisorOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int wake_ = -1;  // eventfd: Stop, for the wait on a running daemon
};

}  // namespace kestrune
