#include "helper/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// What the supervisor did, in order: "start" and "clean-up".
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<pid_t> pids;

  void Add(std::string event, pid_t pid = 0) {
    {
      std::lock_guard lock(mu);
      events.push_back(std::move(event));
      if (pid > 0) pids.push_back(pid);
    }
    cv.notify_all();
  }
  // The n-th daemon's process id (from 1), waited for.
  pid_t Started(size_t n) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 10s, [&] { return pids.size() >= n; })) return -1;
    return pids[n - 1];
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

SupervisorOptions optionsFor(std::vector<std::string> argv, Journal& journal) {
  return SupervisorOptions{.argv = std::move(argv),
                           .env = {"LANG=C", "PATH=/usr/bin:/bin"},
                           .cleanUp = [&journal] { journal.Add("clean-up"); },
                           .backoff = 50ms,
                           .maxBackoff = 400ms,
                           .grace = 300ms,
                           .started = [&journal](pid_t pid) { journal.Add("start", pid); }};
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Supervisor, CleansUpAfterADaemonThatDiesAndStartsItAgainAtOnce) {
  Journal journal;
  SupervisorOptions options = optionsFor({"/bin/sleep", "60"}, journal);
  // Every later step far past the bound below: only the first one meets it.
  options.maxBackoff = 60s;
  Supervisor supervisor(std::move(options));
  std::jthread runner([&] { supervisor.Run(); });
  const pid_t first = journal.Started(1);
  ASSERT_GT(first, 0);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const pid_t second = journal.Started(2);
  ASSERT_GT(second, 0);
  // The first daemon lived far less than `steady` (10 s): the first back-off
  // step, 50 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 8s);
  EXPECT_NE(second, first);
  EXPECT_TRUE(gone(first)) << "reaped, not left a zombie";
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"start", "clean-up", "start"}));

  supervisor.Stop();
  runner.join();
  EXPECT_TRUE(gone(second)) << "stopped with the supervisor";
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"start", "clean-up", "start", "clean-up"}));
}

// A socket pair whose first end the daemon gets as descriptor 3; the test
// reads what it writes there from the second.
struct Channel {
  int fds[2] = {-1, -1};
  Channel() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    timeval bound{.tv_sec = 10, .tv_usec = 0};
    EXPECT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  }
  ~Channel() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::string Read() {
    char got[64] = {};
    const ssize_t n = ::recv(fds[1], got, sizeof got - 1, 0);
    return n > 0 ? std::string(got, size_t(n)) : std::string();
  }
};

TEST(Supervisor, StopKillsADaemonThatIgnoresTheRequestAfterTheGrace) {
  Journal journal;
  Channel channel;
  SupervisorOptions options =
      optionsFor({"/bin/sh", "-c", "trap '' TERM; echo ready >&3; while :; do sleep 0.05; done"}, journal);
  options.socketFd = channel.fds[0];
  Supervisor supervisor(std::move(options));
  std::jthread runner([&] { supervisor.Run(); });
  const pid_t daemon = journal.Started(1);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(channel.Read(), "ready\n");
  const auto asked = std::chrono::steady_clock::now();
  supervisor.Stop();
  runner.join();
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(took, 300ms) << "it had its grace";
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(gone(daemon));
  EXPECT_EQ(journal.Events(), (std::vector<std::string>{"start", "clean-up"}));
}

TEST(Supervisor, TheDaemonGetsTheSignalsItsSupervisorBlocksForItsWaiter) {
  Journal journal;
  SupervisorOptions options = optionsFor({"/bin/sleep", "60"}, journal);
  options.grace = 60s;  // a daemon deaf to SIGTERM would take all of it
  Supervisor supervisor(std::move(options));
  std::jthread runner([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    supervisor.Run();
  });
  ASSERT_GT(journal.Started(1), 0);
  const auto asked = std::chrono::steady_clock::now();
  supervisor.Stop();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s);
}

TEST(Supervisor, ADaemonThatFailsAtOnceIsStartedAgainWithGrowingDelays) {
  Journal journal;
  Supervisor supervisor(optionsFor({"/bin/false"}, journal));
  std::jthread runner([&] { supervisor.Run(); });
  ASSERT_GT(journal.Started(3), 0) << "it keeps trying";
  std::this_thread::sleep_for(1s);  // the rate is what is measured here
  supervisor.Stop();
  runner.join();
  const std::vector<std::string> events = journal.Events();
  // 0, 50, 100, 200, 400, 400 ms apart: about six starts in a second, not
  // the thousands of a loop without delay.
  const size_t starts = size_t(std::count(events.begin(), events.end(), "start"));
  EXPECT_GE(starts, 3u);
  EXPECT_LE(starts, 9u);
  EXPECT_EQ(size_t(std::count(events.begin(), events.end(), "clean-up")), starts);
}

TEST(Supervisor, HandsTheSocketOverAsDescriptorThreeAndNothingElse) {
  Channel channel;
  // A descriptor of the supervisor's without close-on-exec must not reach the daemon.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  Journal journal;
  SupervisorOptions options = optionsFor(
      {"/bin/sh", "-c",
       "if [ -e /proc/$$/fd/" + std::to_string(stray) + " ]; then echo leaked >&3; else echo clean >&3; fi; exec sleep 60"},
      journal);
  options.socketFd = channel.fds[0];
  Supervisor supervisor(std::move(options));
  std::jthread runner([&] { supervisor.Run(); });
  const std::string got = channel.Read();
  supervisor.Stop();
  runner.join();
  ::close(stray);
  EXPECT_EQ(got, "clean\n");
}

// Alive and not a zombie waiting for whoever adopted it.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(Supervisor, ADaemonIsToldToStopWhenItsSupervisorIsKilled) {
  Channel channel;
  // The supervisor in a process of its own, so that it can be killed.
  const pid_t supervisor = ::fork();
  if (supervisor == 0) {
    Supervisor s(SupervisorOptions{
        .argv = {"/bin/sh", "-c", "trap 'echo stopped >&3; exit 0' TERM; echo $$ >&3; while :; do sleep 0.05; done"},
        .env = {"LANG=C", "PATH=/usr/bin:/bin"},
        .socketFd = channel.fds[0]});
    s.Run();
    ::_exit(0);
  }
  ASSERT_GT(supervisor, 0);
  const std::string started = channel.Read();
  ASSERT_FALSE(started.empty());
  const pid_t daemon = std::stoi(started);
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(supervisor, &status, 0), supervisor);

  // Its ordinary stop, which takes the connection down; not left running
  // with nobody to clean up after it.
  EXPECT_EQ(channel.Read(), "stopped\n");
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (running(daemon) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(daemon));
  if (running(daemon)) ::kill(daemon, SIGKILL);
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// Under systemd the socket comes from the service manager: only the one
// socket meant for this very process is taken, and its variables never reach
// what the process starts.
TEST(SupervisorSocket, TakesTheServiceManagersSocketOnlyWhenItIsThisProcesssOne) {
  struct Case {
    const char* name;
    bool ownPid;
    const char* count;  // nullptr: unset
    bool taken;
  } cases[] = {
      {"one socket for this process", true, "1", true},
      {"meant for another process", false, "1", false},
      {"two sockets", true, "2", false},
      {"none passed", true, nullptr, false},
      {"not a number", true, "1x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In a child: descriptor 3 and the environment are the process's own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0 || ::dup2(pair[0], kSupervisedSocketFd) < 0) ::_exit(10);
      ::fcntl(kSupervisedSocketFd, F_SETFD, 0);
      const std::string pid = std::to_string(c.ownPid ? ::getpid() : ::getpid() + 1);
      ::setenv("LISTEN_PID", pid.c_str(), 1);
      if (c.count != nullptr) ::setenv("LISTEN_FDS", c.count, 1);
      ::setenv("LISTEN_FDNAMES", "helper.socket", 1);
      std::optional<int> fd = SocketFromServiceManager([](const char* n) { return std::getenv(n); }, ::getpid());
      if (std::getenv("LISTEN_PID") || std::getenv("LISTEN_FDS") || std::getenv("LISTEN_FDNAMES")) ::_exit(11);
      if (!fd) ::_exit(20);
      if (*fd != kSupervisedSocketFd || (::fcntl(*fd, F_GETFD) & FD_CLOEXEC) == 0) ::_exit(12);
      ::_exit(21);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.taken ? 21 : 20);
  }
}

}  // namespace
}  // namespace kestrune
