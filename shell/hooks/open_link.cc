/*
 * Starts a URL-opening program detached from the terminal and reports how it ended. runOpener
 * spawns argv through PATH in a new session, with its standard streams on /dev/null, and waits on
 * a pidfd for at most the limit. A child still running at the limit counts as success: its pid is
 * parked in stragglers, and each later call first reaps any parked pid that has exited. xdgOpen
 * binds a program and a limit into a BrowserOpener that passes the URL as a single argument.
 */
#include "shell/hooks/open_link.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

extern char** environ;

namespace kestrune {

namespace {

// Openers that outlived their wait; reaped by later calls so none stays a zombie for long.
std::mutex stragglersMu;
std::vector<pid_t> stragglers;

void reapStragglers() {
  std::lock_guard g(stragglersMu);
  std::erase_if(stragglers, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A pid is dropped once it is reaped, or once waitpid reports ECHILD because it is no longer a
    // child to wait for; a pid still running (r == 0) stays parked.
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status runOpener(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  reapStragglers();
  if (argv.empty()) return Fail(Error::Other(ErrorKind::IO, "no program to open the page"));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Its own session: a browser it starts outlives neither our terminal nor our signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself rather than setting errno, so a program missing
  // from PATH gives ENOENT here.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error::IO(rc, "start " + argv[0]));

  // If pidfd_open fails, the descriptor is negative and the code falls through to a waitpid with
  // no time limit.
  fdCloser pidfd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  if (pidfd.fd >= 0) {
    pollfd p{.fd = pidfd.fd, .events = POLLIN, .revents = 0};
    int n = 0;
    do {
      // The pidfd becomes readable when the child exits, so n == 0 means the limit passed first;
      // each EINTR retry waits the full limit again.
      n = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      std::lock_guard g(stragglersMu);
      stragglers.push_back(pid);
      return Ok();
    }
  }
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return Fail(Error::IO(errno, "wait for " + argv[0]));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  if (WIFEXITED(status)) {
    return Fail(Error::Other(ErrorKind::IO, argv[0] + " exited with status " + std::to_string(WEXITSTATUS(status))));
  }
  return Fail(Error::Other(ErrorKind::IO, argv[0] + " ended by a signal"));
}

BrowserOpener xdgOpen(std::string program, std::chrono::milliseconds limit) {
  // The URL becomes one argv entry with no shell in between, so spaces, quotes or $(...) reach the
  // program unchanged.
  return [program = std::move(program), limit](const std::string& url) { return runOpener({program, url}, limit); };
}

}  // namespace kestrune
