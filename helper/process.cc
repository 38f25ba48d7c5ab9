/*
 * Runs helper programs without a shell. RunProgram builds argv and a two-variable environment
 * before forking, and points the child's standard input at /dev/null. When output is wanted, it
 * sends both standard output and standard error into one pipe, reads that pipe to its end and only
 * then reaps the child. OpenPidfd wraps the pidfd_open system call.
 */
#include "helper/process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune {

int OpenPidfd(pid_t pid) {
  if (pid <= 0) return -1;
  return int(::syscall(SYS_pidfd_open, pid, 0));
}

Result<int> RunProgram(const std::vector<std::string>& argv, std::string* output, size_t maxOutput) {
  if (argv.empty()) return std::unexpected(Error::IO(EINVAL, "no program"));
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls, as other threads may hold locks.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* env[] = {const_cast<char*>("LANG=C"), const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  int pipeFds[2] = {-1, -1};
  if (output != nullptr && ::pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected(Error::IO(errno, "pipe"));
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    if (output != nullptr) {
      ::dup2(pipeFds[1], STDOUT_FILENO);
      ::dup2(pipeFds[1], STDERR_FILENO);
    } else {
      ::dup2(null, STDOUT_FILENO);
    }
    ::execve(args[0], args.data(), env);
    ::_exit(127);
  }
  // Saved at once, because close and read below can overwrite errno; a failed fork then still
  // reports its own error.
  const int forkErr = errno;
  if (output != nullptr) {
    ::close(pipeFds[1]);
    if (pid > 0) {
      output->clear();
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Bytes past maxOutput are still read, so the child never stalls on a full pipe. The inner
        // min keeps the subtraction from wrapping: with 65536 bytes already held, 0 more are
        // appended.
        output->append(buf, std::min(size_t(n), maxOutput - std::min(maxOutput, output->size())));
      }
    }
    ::close(pipeFds[0]);
  }
  if (pid < 0) return std::unexpected(Error::IO(forkErr, "fork"));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error::IO(errno, "waitpid"));
  }
  if (!WIFEXITED(status)) return std::unexpected(Error::IO(EINTR, argv[0] + " ended by a signal"));
  return WEXITSTATUS(status);
}

}  // namespace kestrune
