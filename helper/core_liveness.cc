#include "helper/core_liveness.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "core/network/native.h"
#include "helper/socket_address.h"

namespace kestrune {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Until fd is ready for events, the deadline passes or abortFd is readable.
bool await(int fd, short events, SteadyClock::time_point end, int abortFd) {
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(end - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p[2] = {{fd, events, 0}, {abortFd, POLLIN, 0}};
    const int r = ::poll(p, 2, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || p[1].revents != 0) return false;
    if (p[0].revents != 0) return (p[0].revents & events) != 0;
  }
}

}  // namespace

LivenessInbound NewLivenessInbound(int port) {
  return LivenessInbound{.port = port, .user = "alive", .pass = randomNativeID()};
}

namespace {

// The process's state letter from /proc, 0 when it is gone.
char processState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The state follows the command name, which may itself hold ") ".
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Whether the process ends within a moment: its sockets close before it
// becomes a zombie, so a refused check may only mean it is ending.
// A readable abortFd ends the wait with no verdict either.
bool ending(pid_t pid, int pidfd, int abortFd) {
  constexpr int kMomentMs = 100;
  pollfd p[2] = {{pidfd, POLLIN, 0}, {abortFd, POLLIN, 0}};
  if (::poll(p, 2, kMomentMs) > 0) return true;
  if (pidfd >= 0) return false;
  const char state = processState(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

}  // namespace

bool ProcessStopped(pid_t pid) { return processState(pid) == 'T'; }

bool SocksGreetingAnswered(int port, milliseconds bound, int abortFd) {
  const auto end = SteadyClock::now() + bound;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const sockaddr_storage to = LoopbackAddress(AF_INET, port);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), AddressLength(to)) == 0 ||
            (errno == EINPROGRESS && await(fd, POLLOUT, end, abortFd));
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
  // Version 5, one method: username and password.
  static constexpr char kGreeting[] = {5, 1, 2};
  ok = ok && ::send(fd, kGreeting, sizeof kGreeting, MSG_NOSIGNAL) == ssize_t(sizeof kGreeting);
  char reply[2] = {};
  size_t got = 0;
  while (ok && got < sizeof reply && await(fd, POLLIN, end, abortFd)) {
    const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  return ok && got == sizeof reply && reply[0] == 5 && reply[1] == 2;
}

CoreLiveness::CoreLiveness(LivenessOptions options)
    : options_(std::move(options)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { run(); });
}

CoreLiveness::~CoreLiveness() {
  const uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) ::close(wake_);
}

void CoreLiveness::run() {
  if (wake_ < 0) return;
  for (;;) {
    const auto began = SteadyClock::now();
    std::string why;
    if (ProcessStopped(options_.pid)) {
      why = "the proxy core is stopped";
    } else if (options_.port > 0 && !SocksGreetingAnswered(options_.port, options_.bound, wake_)) {
      pollfd p{wake_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return;  // ended while asking: no verdict
      why = "the proxy core did not answer within " + std::to_string(options_.bound.count()) + " ms";
    }
    if (!why.empty()) {
      if (!ending(options_.pid, options_.pidfd, wake_) && options_.onHung) options_.onHung(why);
      return;
    }
    const auto next = began + options_.every;
    const auto wait = std::chrono::ceil<milliseconds>(next - SteadyClock::now()).count();
    pollfd p{wake_, POLLIN, 0};
    if (wait > 0 ? ::poll(&p, 1, int(wait)) > 0 : ::poll(&p, 1, 0) > 0) return;
  }
}

}  // namespace kestrune
