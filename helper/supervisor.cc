#include "helper/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "helper/process.h"

namespace kestrune {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Whether the process has ended, without reaping it.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits for the end of the process, at most bound (forever when negative).
bool awaitEnd(pid_t pid, int pidfd, milliseconds bound) {
  const auto end = SteadyClock::now() + bound;
  for (;;) {
    if (ended(pid)) return true;
    int timeout = 50;  // without a pidfd the end is looked for every 50 ms
    if (bound.count() >= 0) {
      const auto left = std::chrono::ceil<milliseconds>(end - SteadyClock::now()).count();
      if (left <= 0) return false;
      timeout = pidfd >= 0 ? int(left) : std::min(int(left), timeout);
    } else if (pidfd >= 0) {
      timeout = -1;
    }
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, timeout);
  }
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// A whole decimal number, nothing else.
std::optional<long> decimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view t(text);
  long v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int> SocketFromServiceManager(const std::function<const char*(const char*)>& getenv, pid_t pid) {
  const std::optional<long> listenPid = decimal(getenv("LISTEN_PID"));
  const std::optional<long> count = decimal(getenv("LISTEN_FDS"));
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (!listenPid || *listenPid != long(pid) || count != 1) return std::nullopt;
  if (::fcntl(kSupervisedSocketFd, F_SETFD, FD_CLOEXEC) != 0) return std::nullopt;
  return kSupervisedSocketFd;
}

Supervisor::Supervisor(SupervisorOptions options)
    : options_(std::move(options)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Supervisor::~Supervisor() {
  if (wake_ >= 0) ::close(wake_);
}

void Supervisor::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  const uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

bool Supervisor::stopWithin(milliseconds wait) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, wait, [this] { return stop_; });
}

pid_t Supervisor::spawn(int* pidfd) const {
  *pidfd = -1;
  if (options_.argv.empty()) return -1;
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> args, envs;
  for (const std::string& a : options_.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : options_.env) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);
  const int socketFd = options_.socketFd;
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A daemon that outlived its supervisor would run on with nobody to
    // clean up after its end: it gets SIGTERM, its ordinary stop, which
    // takes the connection down first. A supervisor gone before the prctl
    // sent nothing, so nothing is started then.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != self) ::_exit(125);
    // The supervisor blocks the signals its waiter takes; the daemon must
    // get them as a daemon started by a service manager does.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    if (socketFd >= 0) {
      if (socketFd == kSupervisedSocketFd) {
        ::fcntl(socketFd, F_SETFD, 0);
      } else if (::dup2(socketFd, kSupervisedSocketFd) != kSupervisedSocketFd) {
        ::_exit(126);
      }
    }
    ::close_range(socketFd >= 0 ? kSupervisedSocketFd + 1 : kSupervisedSocketFd, ~0U, 0);
    ::execve(args[0], args.data(), envs.data());
    ::_exit(127);
  }
  if (pid < 0) return -1;
  *pidfd = OpenPidfd(pid);
  return pid;
}

bool Supervisor::await(pid_t pid, int pidfd) {
  for (;;) {
    pollfd p[2] = {{pidfd, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = ::poll(p, 2, pidfd >= 0 ? -1 : 50);
    if (r < 0 && errno != EINTR) break;
    if (ended(pid)) return false;
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      stopping = stop_;
    }
    if (!stopping) continue;
    ::kill(pid, SIGTERM);
    if (!awaitEnd(pid, pidfd, options_.grace)) ::kill(pid, SIGKILL);
    return true;
  }
  // poll itself failed: wait for the end without it.
  (void)awaitEnd(pid, -1, milliseconds(-1));
  return false;
}

void Supervisor::Run() {
  milliseconds delay{0};
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    const auto began = SteadyClock::now();
    int pidfd = -1;
    const pid_t pid = spawn(&pidfd);
    bool stopped = false;
    if (pid > 0) {
      if (options_.started) options_.started(pid);
      stopped = await(pid, pidfd);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (pidfd >= 0) ::close(pidfd);
      if (!stopped) std::fprintf(stderr, "helper: the daemon ended (%s); cleaning up and starting it again\n",
                                 describe(status).c_str());
    } else {
      std::fputs("helper: cannot start the daemon\n", stderr);
    }
    if (options_.cleanUp) options_.cleanUp();
    if (stopped) return;
    const bool steady = SteadyClock::now() - began >= options_.steady;
    delay = steady ? milliseconds(0)
                   : delay.count() == 0 ? options_.backoff : std::min(delay * 2, options_.maxBackoff);
    if (stopWithin(delay)) return;
  }
}

}  // namespace kestrune
