/*
 * Runs the proxy core as a child and ties its life to the client. SIGTERM and SIGINT are blocked
 * before the fork and read through a signalfd. RunProbeCore then polls that signalfd, a pidfd of
 * the client and a pidfd of the core, and acts on whichever fires first. endChild and exitCode
 * turn each of these endings into the status this process exits with.
 */
#include "helper/probe_core.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "helper/process.h"

extern char** environ;

namespace kestrune {

namespace {

// Maps a wait status to a shell-style exit code: a normal exit keeps its code, and a killed
// process gives 128 plus the signal, so SIGKILL (9) gives 137.
int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// SIGTERM, then SIGKILL when it has not ended within the grace.
int endChild(pid_t child, int childFd) {
  ::kill(child, SIGTERM);
  pollfd p{childFd, POLLIN, 0};
  if (::poll(&p, 1, 3000) <= 0) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return exitCode(status);
}

}  // namespace

std::optional<pid_t> ParseProbeParent(std::string_view text) {
  // A leading zero or more than ten characters is refused before parsing; from_chars must then
  // consume every byte, and 1 and anything above 0x3fffffff are refused.
  if (text.empty() || text.size() > 10 || text.front() == '0') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 1 || v > 0x3fffffff) return std::nullopt;
  return pid_t(v);
}

int RunProbeCore(const std::string& launcher, pid_t parent) {
  const int parentFd = OpenPidfd(parent);
  if (parentFd < 0) {
    std::fputs("probe-core: the client is gone\n", stderr);
    return 1;
  }
  // Blocked before the fork, so a signal arriving at any point waits in the signalfd instead of
  // ending this process; the child restores the old mask before execve.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigset_t old;
  ::sigprocmask(SIG_BLOCK, &signals, &old);
  const int sigFd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  const pid_t child = ::fork();
  if (child == 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    char* argv[] = {const_cast<char*>(launcher.c_str()), const_cast<char*>("run"), const_cast<char*>("-format"),
                    const_cast<char*>("json"), const_cast<char*>("-config"), const_cast<char*>("stdin:"), nullptr};
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  if (child < 0 || sigFd < 0) {
    std::fputs("probe-core: cannot start the core\n", stderr);
    return 1;
  }
  const int childFd = OpenPidfd(child);
  for (;;) {
    pollfd p[3] = {{sigFd, POLLIN, 0}, {parentFd, POLLIN, 0}, {childFd, POLLIN, 0}};
    // Without the core's pidfd, poll returns after at most 200 ms, so the WNOHANG waitpid below
    // can notice that the core has ended.
    if (::poll(p, childFd >= 0 ? 3 : 2, childFd >= 0 ? -1 : 200) < 0 && errno != EINTR) break;
    int status = 0;
    if ((childFd >= 0 && (p[2].revents & POLLIN)) || (childFd < 0 && ::waitpid(child, &status, WNOHANG) == child)) {
      if (childFd >= 0) {
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
      }
      return exitCode(status);
    }
    if (p[0].revents & POLLIN) {
      signalfd_siginfo info{};
      (void)!::read(sigFd, &info, sizeof info);
      return endChild(child, childFd);
    }
    if (p[1].revents & POLLIN) return endChild(child, childFd);
  }
  return endChild(child, childFd);
}

}  // namespace kestrune
