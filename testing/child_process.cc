/*
 * Starts one program in a process group of its own, feeds its standard input from a writer thread,
 * and can capture its error output, and optionally standard output, in a temporary file. Start
 * spawns and launches the writer; Wait polls waitpid and joins the writer once the child is
 * reaped; Stop signals the whole group, escalating from SIGTERM to SIGKILL, and ends with the
 * child reaped. AwaitListening polls a loopback port while the child lives.
 */
#include "testing/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/foundation/quiet_sigpipe.h"
#include "core/network/native_exec.h"
#include "core/network/probe.h"

namespace kestrune::testing {

using namespace std::chrono_literals;

ChildProcess::~ChildProcess() {
  Stop();
  if (!stderrPath_.empty()) ::unlink(stderrPath_.c_str());
}

bool ChildProcess::Start(const ChildOptions& options) {
  // A second Start on the same object is refused, as is an empty argv.
  if (pid_ > 0 || options.argv.empty()) {
    error_ = "already started or no program";
    return false;
  }
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  int errFd = -1;
  if (options.keepStderr) {
    // TMPDIR decides, so a caller that keeps its files together finds these too.
    std::error_code ec;
    std::string path = (std::filesystem::temp_directory_path(ec) / "kestrune-child-XXXXXX").string();
    // If the temp directory can't be found or the file can't be made, errFd stays -1 and the
    // output is discarded.
    errFd = ec ? -1 : ::mkostemp(path.data(), O_CLOEXEC);
    if (errFd >= 0) stderrPath_ = path;
  }

  Result<pid_t> pid = spawnInGroup({.argv = options.argv,
                                     .env = options.env,
                                     .cwd = options.cwd,
                                     .stdinFd = in[0],
                                     .stdoutFd = options.keepStdout ? errFd : -1,
                                     .stderrFd = errFd});
  ::close(in[0]);
  if (errFd >= 0) ::close(errFd);
  if (!pid) {
    ::close(in[1]);
    error_ = "spawn " + options.argv[0] + ": " + pid.error().Text();
    return false;
  }
  pid_ = *pid;
  // The child may stop reading early (a refused input): its pipe then breaks,
  // which must end the writing, not the test process.
  writer_ = std::jthread([fd = in[1], input = options.input] {
    const QuietSigpipe quiet;
    std::string_view rest = input;
    // Writes until all input is sent, retrying on EINTR and giving up on any other error; closing
    // fd then gives the child end of input.
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(size_t(n));
    }
    ::close(fd);
  });
  return true;
}

void ChildProcess::FinishInput() {
  if (writer_.joinable()) writer_.join();
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds bound) {
  // A reaped status is cached and returned at once; a child never started gives nullopt.
  if (status_ || pid_ <= 0) return status_;
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int st = 0;
    // Polls every 5 ms; a bound of zero makes one poll, which is how Running asks.
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      FinishInput();
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool ChildProcess::Running() { return pid_ > 0 && !Wait(0ms).has_value(); }

bool ChildProcess::GroupAlive() const { return pid_ > 0 && ::kill(-pid_, 0) == 0; }

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  // Signals only while the child is unreaped or its group still has members; SIGKILL follows the
  // 300 ms grace whether or not SIGTERM worked, and a blocking waitpid reaps the child if the
  // grace ran out.
  if (!status_ || GroupAlive()) {
    ::kill(-pid_, SIGTERM);
    Wait(300ms);
    ::kill(-pid_, SIGKILL);
    if (!status_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      status_ = st;
    }
  }
  FinishInput();
}

std::string ChildProcess::Stderr() const {
  if (stderrPath_.empty()) return {};
  std::ifstream in(stderrPath_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The same free-port rule the probes use.
int FreeLoopbackPort() { return availableProbePort().value_or(-1); }

// Each attempt uses a fresh socket; a refused connect while the child has ended returns false at
// once rather than waiting out the bound.
bool AwaitListening(int port, ChildProcess& child, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    if (!child.Running()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace kestrune::testing
