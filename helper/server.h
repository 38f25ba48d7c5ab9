// The helper's socket: accepts only root and the installing user (peer
// credentials, before anything is read), serves each connection on its own
// thread under a bound, and reads each line under its action's cap within one
// deadline for the whole request, so a slow or silent peer cannot hold a slot
// for long. Beyond the bound a few slots stay for root, and for heartbeats
// and status queries, so that peers filling every other slot never cost the
// client its connection: another peer waits, without a slot or a thread,
// until its request is read, and gets a spare slot only for one of those.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/foundation/errors.h"
#include "core/foundation/runtime.h"
#include "helper/daemon.h"

namespace kestrune {

struct ServerOptions {
  std::string socketPath{};
  std::optional<uid_t> installer{};  // may connect besides root; the socket's group becomes theirs
  size_t maxConnections = 32;
  // Beyond maxConnections: one for root alone, the others for root or for a
  // heartbeat or status of anyone, read within reservedBound.
  size_t reservedConnections = 4;
  std::chrono::milliseconds requestBound{5000};  // from accepting to the whole request read
  std::chrono::milliseconds reservedBound{1000};
  // Peers besides root read beyond maxConnections, before their action is
  // known; when they are all taken the one waiting longest goes.
  size_t waitingConnections = 64;
  std::chrono::milliseconds watchEvery{250};
  // A socket already listening at socketPath (the supervisor's): adopted,
  // never bound anew, and left in place for the next daemon.
  int socketFd = -1;
};

// Who may connect to the helper's socket: owner root, mode 0660 with the
// installer's group, or 0600 when root alone may connect.
struct HelperSocketAccess {
  gid_t group = 0;
  mode_t mode = 0600;
};
HelperSocketAccess HelperSocketAccessFor(std::optional<uid_t> installer);

// Binds and listens on the helper's socket at path (replacing a stale one),
// with HelperSocketAccessFor(installer).
Result<int> ListenHelperSocket(const std::string& path, std::optional<uid_t> installer);

using SteadyTime = std::chrono::steady_clock::time_point;

// A line read from fd by the deadline, of at most capOf(bytes so far) bytes
// before its line feed; buffer keeps what came after it. INVALID_INPUT when
// the line is longer, an IO error when the peer ends or the deadline passes,
// however the bytes trickle in.
Result<std::string> ReadLine(int fd, std::string& buffer, const std::function<size_t(std::string_view)>& capOf,
                             SteadyTime deadline);
Result<std::string> ReadLine(int fd, std::string& buffer, size_t max, SteadyTime deadline);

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

  size_t Open() const { return general_.load() + reserved_.load(); }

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
  // A peer besides root beyond the bound, read on the accepting thread.
  struct Waiting {
    int fd = -1;
    pid_t peer = 0;
    SteadyTime deadline{};
    std::string buffer{};
    bool greeted = false;
    std::optional<std::string> request{};  // read, and waiting for a spare slot
  };
  void serveOne(int fd, pid_t peer);
  void reap(bool all);
  // Starts fd's thread in slot: body serves it.
  void admit(int fd, std::atomic<size_t>* slot, std::function<void()> body);
  void wait(int fd, pid_t peer);
  // Reads the waiting peers that poll found ready and admits those whose
  // request allows it; false for one that is done with (and closed).
  bool progress(Waiting& w, short revents);
  int waitingTimeout() const;

  HelperDaemon& daemon_;
  const ServerOptions options_;
  int listen_ = -1;
  int wake_ = -1;  // eventfd: Shutdown
  std::atomic<size_t> general_{0};
  std::atomic<size_t> reserved_{0};
  // Taken by the one connection whose line has grown large, until it is served.
  std::mutex largeMu_;
  std::condition_variable largeFree_;
  bool largeTaken_ = false;
  Context scope_ = NewContext(Background());  // ends with Shutdown
  std::mutex mu_;
  std::list<Conn> conns_;
  std::list<Waiting> waiting_;  // the accepting thread's alone
};

}  // namespace kestrune
