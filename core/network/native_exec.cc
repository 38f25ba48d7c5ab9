/*
 * Checks a helper executable on disk and then starts programs, each in a process group of its own,
 * tracking one such child. verifyNativeExecutable compares the lstat of the path with the fstat of
 * a no-follow open. This way the bytes it hashes come from the same file whose type, size and mode
 * were checked. spawnInGroup uses posix_spawn unless the child must die with the parent; in that
 * case it forks by hand to set the parent-death signal. NativeChild holds the resulting id, and
 * its reap and its group signal take the same mutex, so no signal goes to an id after its reap.
 */
#include "core/network/native_exec.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace kestrune {

namespace {

// Owns one descriptor and closes it when the scope ends; a negative value, as from a failed open,
// is held but never closed.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Every refusal in this file returns this same code, so a caller cannot tell which check failed.
std::unexpected<Error> unavailable() { return Fail(kComponentsUnavailable); }

}  // namespace

Status verifyNativeExecutable(const std::string& path, std::string_view expectedSHA256, int64_t sizeLimit) {
  // Only the length is checked here; a 64-character digest in upper case or with non-hex
  // characters fails only at the final comparison.
  if (expectedSHA256.size() != 64) return unavailable();
  struct stat link {};
  // lstat does not follow a final symbolic link, so a link to a regular file is refused as not
  // regular.
  if (::lstat(path.c_str(), &link) != 0 || !S_ISREG(link.st_mode)) return unavailable();
  // 022 masks the group-write and other-write bits; the size test is strict, so with a limit of
  // 1000 a 1000-byte file is refused and a 999-byte file passes.
  if (link.st_size >= sizeLimit || (link.st_mode & 022) != 0) return unavailable();

  // O_NOFOLLOW makes the open fail if the path became a link after the lstat.
  FD fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return unavailable();
  struct stat opened {};
  // The same device and inode as the lstat result mean the descriptor names the file that was
  // checked, not one renamed into place between the two calls.
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != link.st_dev || opened.st_ino != link.st_ino) {
    return unavailable();
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return unavailable();
  // The file may grow after the checks: reading as much as the limit refuses.
  int64_t total = 0;
  char buf[65536];
  for (;;) {
    const int64_t room = sizeLimit - total;
    if (room <= 0) return unavailable();
    const ssize_t n = ::read(fd.get(), buf, size_t(std::min<int64_t>(room, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unavailable();
    if (n == 0) break;
    total += n;
    if (total >= sizeLimit) return unavailable();
    if (EVP_DigestUpdate(md.get(), buf, size_t(n)) != 1) return unavailable();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 always yields 32 bytes, which become 64 hex characters to compare with the 64 required
  // above.
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1 || len != 32) return unavailable();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each byte becomes two lower-case digits, high nibble first; for example 0xa5 gives "a5".
  for (unsigned int i = 0; i < len; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  if (hex != expectedSHA256) return unavailable();
  return Ok();
}

std::string probeParentID() { return std::to_string(::getpid()); }

namespace {

// fork and exec, for what posix_spawn cannot set: the parent-death signal.
// Only async-signal-safe calls between the two; an exec failure comes back
// through a pipe closed on exec.
Result<pid_t> forkEndingWithParent(const NativeSpawn& spec, char* const* argv, char* const* env) {
  // A successful execve closes the write end, so the parent reads end of file; a failure arrives
  // as the child's errno bytes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return unavailable();
  // Taken before fork so the child can compare it with getppid once the death signal is armed.
  const pid_t parent = ::getpid();
  // Prepared before fork because the child may make only async-signal-safe calls.
  const int fds[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
  const char* cwd = spec.cwd.empty() ? nullptr : spec.cwd.c_str();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    int err = 0;
    // Sends errno to the parent and exits with 127; the parent only checks that some bytes
    // arrived.
    auto failed = [&] {
      err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    };
    if (::setpgid(0, 0) != 0) failed();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failed();
    // PR_SET_PDEATHSIG fires only for a later death, so a parent already gone is caught here; this
    // exit writes nothing, so the parent sees end of file and returns the pid.
    if (::getppid() != parent) ::_exit(127);  // the client is already gone
    for (int target = 0; target < 3; ++target) {
      // An unset descriptor is replaced by /dev/null, read-only for input and write-only for
      // output and error, and that temporary descriptor is closed once duplicated.
      const int from = fds[target] >= 0 ? fds[target] : ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (from < 0 || ::dup2(from, target) != target) failed();
      if (fds[target] < 0) ::close(from);
    }
    if (cwd != nullptr && ::chdir(cwd) != 0) failed();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Signals ignored in the client would stay ignored across execve; errors for signals that
    // cannot be changed, such as SIGKILL, are dropped.
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, env);
    // Reached only when execve returned, that is, failed.
    failed();
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return unavailable();
  }
  (void)::setpgid(pid, pid);  // both sides set it, so the group stands before either goes on
  int err = 0;
  ssize_t n;
  // A read of 0 bytes means the child either exec'd or exited before reporting; only a positive
  // count counts as failure.
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    // The failed child is reaped here, since no NativeChild will own it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return unavailable();
  }
  return pid;
}

}  // namespace

Result<pid_t> spawnInGroup(const NativeSpawn& spec) {
  if (spec.argv.empty()) return unavailable();
  // Copies give the mutable char* that the exec calls take; the pointer lists stay valid because
  // the copies are not resized afterwards, and each list ends with a null entry.
  std::vector<std::string> argv = spec.argv, env = spec.env;
  std::vector<char*> cargv, cenv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // The fork path sets the group, descriptors, directory and signals itself, so none of the spawn
  // attributes below are built for it.
  if (spec.endWithParent) return forkEndingWithParent(spec, cargv.data(), cenv.data());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child's own id its group id; the full default set and the empty mask match
  // what the fork path does by hand.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  // posix_spawn returns an error number rather than -1 with errno; a program path that does not
  // exist fails here.
  const int rc = ::posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return unavailable();
  return pid;
}

// The pid is adopted only after spawning succeeded; a failure passes its error through unchanged.
Result<std::unique_ptr<NativeChild>> NativeChild::Start(const NativeSpawn& spec) {
  Result<pid_t> pid = spawnInGroup(spec);
  if (!pid) return std::unexpected(pid.error());
  return std::unique_ptr<NativeChild>(new NativeChild(*pid));
}

// A child never reaped is waited for here, which blocks until it ends, so destruction leaves no
// zombie.
NativeChild::~NativeChild() {
  if (!Status()) Wait();
}

int NativeChild::Wait() {
  // Wait without reaping, so the id keeps naming this group until the reap,
  // which happens under the lock that SignalGroup takes.
  siginfo_t info{};
  while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard g(mu_);
  // A second Wait returns the stored status without another waitpid.
  if (status_) return *status_;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  // -1 is stored when waitpid did not return this child, so status_ is set either way and later
  // signals are refused.
  status_ = r == pid_ ? st : -1;
  return *status_;
}

std::optional<int> NativeChild::Status() const {
  std::lock_guard g(mu_);
  return status_;
}

bool NativeChild::SignalGroup(int sig) {
  std::lock_guard g(mu_);
  if (status_) return false;
  // A negative pid addresses the process group whose id is pid_; signal 0 sends nothing and only
  // tests that a member can be signalled.
  return ::kill(-pid_, sig) == 0;
}

// SignalGroup's result is dropped, so a call after the reap does nothing.
void terminateNativeChild(NativeChild& child, bool force) { child.SignalGroup(force ? SIGKILL : SIGTERM); }

}  // namespace kestrune
