#include "demo/demo_terminal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kestrune::demo {
namespace {

using namespace std::chrono_literals;

// A terminal as a terminal window holds one: the master side is the window.
struct Terminal {
  int master = -1;
  std::string slave;
  Terminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) slave = ::ptsname(master);
  }
  ~Terminal() { Close(); }
  void Close() {
    if (master >= 0) ::close(master);
    master = -1;
  }
};

// In a forked process: lead a new session whose terminal is the one given.
void leadSessionOn(const Terminal& t) {
  ::setsid();
  const int fd = ::open(t.slave.c_str(), O_RDWR);
  if (fd < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) ::_exit(3);
}

// Like make waiting for its recipe: a hang-up is taken and nothing passed on.
void takeHangUp(int) {}

// Forks `body`; the child ends when it returns, after waiting for its own children.
pid_t fork_(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    while (::wait(nullptr) > 0 || errno == EINTR) {
    }
    ::_exit(0);
  }
  return pid;
}

// The demo's part: says 'w' when it watches a terminal ('n' when not), then
// 'g' once the terminal is gone, or 't' when 20 s pass without.
void demo(int report) {
  const TerminalWatch watch = TerminalWatch::AtStart();
  const char state = watch.Watching() ? 'w' : 'n';
  (void)!::write(report, &state, 1);
  if (!watch.Watching()) return;
  for (int i = 0; i < 2000; ++i) {
    if (watch.Gone()) {
      (void)!::write(report, "g", 1);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  (void)!::write(report, "t", 1);
}

// The next byte the demo says within the bound, or 0 for none.
char said(int fd, std::chrono::milliseconds bound) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, int(bound.count())) != 1) return 0;
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) r = p[0], w = p[1];
  }
  ~Pipe() {
    ::close(r);
    ::close(w);
  }
};

void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The terminal's own program leads its session (make run as the terminal's
// program) and takes the hang-up; the demo below it must see its terminal go
// however it goes: closed (the window, ssh, script), or its program killed.
TEST(TerminalWatchTest, TheDemoSeesItsTerminalGo) {
  const struct {
    const char* name;
    bool sudoTerminal;  // the demo on a terminal of its parent's own, as sudo gives one
    bool killProgram;   // the terminal's program killed, the terminal left open
  } cases[] = {
      {"the terminal closed", false, false},
      {"the terminal closed, the demo on sudo's terminal", true, false},
      {"the terminal's program killed", false, true},
      {"the terminal's program killed, the demo on sudo's terminal", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal user, own;
    ASSERT_FALSE(user.slave.empty());
    ASSERT_FALSE(own.slave.empty());
    Pipe report;
    const pid_t program = fork_([&] {
      // The windows' sides stay with the test alone.
      ::close(user.master);
      ::close(own.master);
      leadSessionOn(user);
      ::signal(SIGHUP, takeHangUp);
      if (!c.sudoTerminal) {
        fork_([&] { demo(report.w); });
        return;
      }
      fork_([&] {
        leadSessionOn(own);
        fork_([&] { demo(report.w); });
      });
    });
    ASSERT_GT(program, 0);
    ASSERT_EQ(said(report.r, 10s), 'w');
    EXPECT_EQ(said(report.r, 300ms), 0) << "gone while the terminal is there";
    if (c.killProgram) {
      ::kill(program, SIGKILL);
    } else {
      user.Close();
    }
    EXPECT_EQ(said(report.r, 10s), 'g');
    reap(program);
  }
}

TEST(TerminalWatchTest, NothingIsWatchedWithoutATerminalOrUnderNohup) {
  const struct {
    const char* name;
    bool terminal;
    bool hangUpIgnored;
  } cases[] = {
      {"no terminal", false, false},
      {"a terminal, its hang-up ignored", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal user;
    Pipe report;
    const pid_t child = fork_([&] {
      ::close(user.master);
      if (c.terminal) {
        leadSessionOn(user);
      } else {
        ::setsid();
      }
      if (c.hangUpIgnored) ::signal(SIGHUP, SIG_IGN);
      demo(report.w);
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(said(report.r, 10s), 'n');
    reap(child);
  }
}

}  // namespace
}  // namespace kestrune::demo
