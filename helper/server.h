// The helper's socket: accepts only root and the installing user (peer
// credentials, before anything is read), serves each connection on its own
// thread under a bound, and reads lines under the protocol's cap with an idle
// deadline, so a slow or silent peer cannot hold a slot for long.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/foundation/errors.h"
#include "core/foundation/runtime.h"
#include "helper/daemon.h"

namespace kestrune {

struct ServerOptions {
  std::string socketPath{};
  std::optional<uid_t> installer{};  // may connect besides root; the socket's group becomes theirs
  size_t maxConnections = 32;
  std::chrono::milliseconds idle{5000};  // the longest wait for a peer's next bytes
  std::chrono::milliseconds watchEvery{250};
  // A socket already listening at socketPath (the supervisor's): adopted,
  // never bound anew, and left in place for the next daemon.
  int socketFd = -1;
};

// Binds and listens on the helper's socket at path (replacing a stale one),
// owner root, mode 0660 with the installer's group, or 0600 when root alone
// may connect.
Result<int> ListenHelperSocket(const std::string& path, std::optional<uid_t> installer);

// A line of at most max bytes before its line feed, read from fd with the
// idle bound between reads; buffer keeps what came after it. INVALID_INPUT
// when the line is longer, an IO error when the peer ends or stays silent.
Result<std::string> ReadLine(int fd, std::string& buffer, size_t max, std::chrono::milliseconds idle);

class HelperServer {
 public:
  HelperServer(HelperDaemon& daemon, ServerOptions options);
  ~HelperServer();
  HelperServer(const HelperServer&) = delete;
  HelperServer& operator=(const HelperServer&) = delete;

  // ListenHelperSocket, or adopts the one given, once checked.
  Status Listen();
  // Accepts until Shutdown; joins every connection before it returns.
  void Serve();
  // From any thread.
  void Shutdown();

  size_t Open() const { return open_.load(); }

 private:
  // The descriptor is closed only here, after the join, so Shutdown never
  // reaches a number that was closed and handed out again.
  struct Conn {
    int fd = -1;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
      if (thread.joinable()) thread.join();
      if (fd >= 0) ::close(fd);
    }
  };
  void serveOne(int fd, pid_t peer);
  void reap(bool all);

  HelperDaemon& daemon_;
  const ServerOptions options_;
  int listen_ = -1;
  int wake_ = -1;  // eventfd: Shutdown
  std::atomic<size_t> open_{0};
  Context scope_ = NewContext(Background());  // ends with Shutdown
  std::mutex mu_;
  std::list<Conn> conns_;
};

}  // namespace kestrune
