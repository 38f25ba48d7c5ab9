#include "helper/core_liveness.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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

bool stoppedState(char state) { return state == 'T' || state == 't'; }

// Whether the process ends within a moment: its sockets close before it
// becomes a zombie, so a refused check may only mean it is ending.
// A readable abortFd ends the wait with no verdict either.
bool ending(pid_t pid, int pidfd, int abortFd) {
  constexpr int kMomentMs = 100;
  pollfd p[2] = {{pidfd, POLLIN, 0}, {abortFd, POLLIN, 0}};
  if (::poll(p, 2, kMomentMs) > 0) return true;
  if (pidfd >= 0) return false;
  const char state = ReadCoreProgress(pid).state;
  return state == 0 || state == 'Z' || state == 'X';
}

}  // namespace

CoreProgress ReadCoreProgress(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return {};
  // The state follows the command name, which may itself hold ") "; then
  // ten fields up to utime and stime.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return {};
  CoreProgress p{.state = stat[close + 2]};
  std::istringstream fields(stat.substr(close + 3));
  std::string skipped;
  for (int i = 0; i < 10 && fields >> skipped; ++i) {
  }
  uint64_t user = 0, system = 0;
  if (fields >> user >> system) p.cpuTicks = user + system;
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    uint64_t bytes = 0;
    if (line.starts_with("wchar: ") && std::from_chars(line.data() + 7, line.data() + line.size(), bytes).ec == std::errc()) {
      p.written = bytes;
    }
  }
  return p;
}

bool ProcessStopped(pid_t pid) { return stoppedState(ReadCoreProgress(pid).state); }

bool OutOfDescriptors(pid_t pid) {
  // An accepted connection and its way on take two; a few more for what the
  // core opens besides.
  constexpr long kSpare = 16;
  const std::string proc = "/proc/" + std::to_string(pid);
  long limit = -1;
  std::ifstream limits(proc + "/limits");
  for (std::string line; std::getline(limits, line);) {
    static constexpr std::string_view kName = "Max open files";
    if (!line.starts_with(kName)) continue;
    std::istringstream fields(line.substr(kName.size()));
    std::string soft;
    if (fields >> soft && soft != "unlimited") limit = std::atol(soft.c_str());
  }
  if (limit <= 0) return false;
  long open = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++open;
  }
  return !ec && open + kSpare >= limit;
}

namespace {

// Keeps the run's exchanges from the latest that began window or more before
// the last one ended.
void trim(std::deque<LivenessExchange>& run, std::chrono::milliseconds window) {
  while (run.size() > 1 && run[1].began <= run.back().ended - window) run.pop_front();
}

}  // namespace

std::optional<std::string> HangRule::Observe(const LivenessExchange& e) {
  if (e.answered) {
    missed_ = 0;
    run_.clear();
    fullRun_.clear();
    return std::nullopt;
  }
  // A full core answers nothing, yet serves what it holds: its misses start
  // no count, unless it shows nothing done for a long while.
  if (e.full && !stoppedState(e.after.state)) {
    missed_ = 0;
    run_.clear();
    fullRun_.push_back(e);
    trim(fullRun_, options_.fullWindow);
    const LivenessExchange& first = fullRun_.front();
    if (e.ended - first.began < options_.fullWindow) return std::nullopt;
    // Without its writes, idle cannot be told from stuck: it stands.
    if (!first.before.written || !e.after.written || *e.after.written > *first.before.written ||
        e.after.cpuTicks >= first.before.cpuTicks + options_.progressTicks) {
      return std::nullopt;
    }
    const auto silent = std::chrono::duration_cast<milliseconds>(e.ended - first.began).count();
    return "the proxy core is out of descriptors and made no progress in " + std::to_string(silent) + " ms";
  }
  fullRun_.clear();
  ++missed_;
  run_.push_back(e);
  trim(run_, options_.window);
  if (missed_ < options_.misses || e.ended - run_.front().began < options_.window) return std::nullopt;
  const auto silent = std::chrono::duration_cast<milliseconds>(e.ended - run_.front().began).count();
  if (stoppedState(e.after.state)) {
    return "the proxy core is stopped (" + std::to_string(missed_) + " checks unanswered)";
  }
  const uint64_t used = e.after.cpuTicks >= run_.front().before.cpuTicks ? e.after.cpuTicks - run_.front().before.cpuTicks : 0;
  if (used >= options_.progressTicks) return std::nullopt;  // working, if slowly
  return "the proxy core did not answer " + std::to_string(missed_) + " checks in a row and made no progress in " +
         std::to_string(silent) + " ms";
}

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
  HangRule rule(options_.hang);
  bool full = false;  // told once, until it answers again
  for (;;) {
    LivenessExchange e{.began = SteadyClock::now(), .before = ReadCoreProgress(options_.pid)};
    // A stopped process answers nothing: not worth the bound.
    if (!stoppedState(e.before.state) && options_.port > 0) {
      e.answered = SocksGreetingAnswered(options_.port, options_.bound, wake_);
    } else {
      e.answered = options_.port <= 0 && e.before.state != 0 && !stoppedState(e.before.state);
    }
    pollfd p{wake_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return;  // ended while asking: no verdict
    e.ended = SteadyClock::now();
    e.after = ReadCoreProgress(options_.pid);
    e.full = !e.answered && e.after.state != 0 && !stoppedState(e.after.state) && OutOfDescriptors(options_.pid);
    if (e.full && !full) std::fprintf(stderr, "helper: the proxy core is out of descriptors: its new flows fail until some end\n");
    full = (full || e.full) && !e.answered;
    if (const std::optional<std::string> why = rule.Observe(e)) {
      if (!ending(options_.pid, options_.pidfd, wake_) && options_.onHung) options_.onHung(*why);
      return;
    }
    const auto next = e.began + options_.every;
    const auto wait = std::chrono::ceil<milliseconds>(next - SteadyClock::now()).count();
    if (::poll(&p, 1, wait > 0 ? int(wait) : 0) > 0) return;
  }
}

}  // namespace kestrune
