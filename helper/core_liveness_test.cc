/*
 * Tests the proxy core's liveness check in two ways. One set runs real child processes: a v2ray
 * that has only the check's inbound, or shell and sleep children silent on a deaf loopback
 * listener. The tests stop, resume, fill or spin these children and wait for the reports a
 * CoreLiveness makes through onHung. Reports gathers those calls under a mutex, because onHung
 * runs on the checker's thread while the test waits on its own. The table-driven HangRule test
 * replays scripted exchanges at millisecond offsets from a zero time point and records which step
 * gave the first verdict.
 */
#include "helper/core_liveness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/loopback_listener.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener on the loopback that nobody accepts from: the kernel alone
// completes the handshakes, as for a core that stopped.
struct DeafListener {
  // Set to -1 once Core::Start has handed the port over, so the destructor's close then only fails
  // with EBADF.
  int fd = -1;
  int port = 0;
  DeafListener() {
    // Nothing ever calls accept on this descriptor, so a connect to the port completes in the
    // kernel and a greeting written there is never read.
    const testing::LoopbackListener l = testing::ListenOnLoopback(16);
    EXPECT_GE(l.fd, 0);
    fd = l.fd;
    port = l.port;
  }
  ~DeafListener() { ::close(fd); }
};

// Debian's v2ray with the check's inbound alone, as the helper's core has it.
struct Core {
  // Holds a free loopback port until Start, so the port number is known before v2ray is given its
  // config.
  DeafListener reserve;  // a free port, handed over on start
  testing::ChildProcess v2ray;
  int port = 0;
  bool Start() {
    // Closing the reserve frees the port for v2ray to bind, and fd = -1 keeps the destructor from
    // closing it twice.
    port = reserve.port;
    ::close(reserve.fd);
    reserve.fd = -1;
    // A fresh account for each start; the config below routes every request from the "alive"
    // inbound to the blackhole outbound tagged "block", so the core answers greetings but sends
    // nothing anywhere.
    const LivenessInbound alive = NewLivenessInbound(port);
    const std::string config =
        R"({"log":{"loglevel":"warning"},"inbounds":[{"tag":"alive","listen":"127.0.0.1","port":)" + std::to_string(port) +
        R"(,"protocol":"socks","settings":{"auth":"password","accounts":[{"user":")" + alive.user + R"(","pass":")" +
        alive.pass + R"("}],"udp":false}}],"outbounds":[{"protocol":"blackhole","tag":"block"}],)"
        R"("routing":{"rules":[{"type":"field","inboundTag":["alive"],"outboundTag":"block"}]}})";
    // The config goes in on stdin ("stdin:"), and Start only succeeds once the port listens within
    // 10 s, so no test greets a core that has not yet bound.
    return v2ray.Start({.argv = {"/usr/bin/v2ray", "-config", "stdin:", "-format", "json"}, .env = {"LANG=C"},
                        .input = config, .keepStdout = true}) &&
           testing::AwaitListening(port, v2ray, 10s);
  }
};

// A signal takes effect a moment after kill returns.
bool stoppedWithin(pid_t pid, bool stopped) {
  // Polls ProcessStopped every millisecond for up to 2 s until it reports the wanted state;
  // returns false if the state never comes.
  const auto end = Clock::now() + 2s;
  while (ProcessStopped(pid) != stopped) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// What a CoreLiveness reported.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> why;
  // The lambda captures this, so Reports must outlive any CoreLiveness given this sink; each test
  // declares its Reports before the CoreLiveness, or destroys the CoreLiveness in an inner scope.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& w) {
      std::lock_guard lock(mu);
      why.push_back(w);
      cv.notify_all();
    };
  }
  // Returns true at once if any report already exists, even one from before the call; a check that
  // expects no report therefore waits out the whole bound.
  bool Await(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [this] { return !why.empty(); });
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    // Returns a copy taken under the lock, so the caller can read it while the checker thread may
    // still append.
    return why;
  }
};

// Only a core that runs answers: not one that is stopped, not a listener that never accepts, and
// not port 0.
TEST(CoreLiveness, OnlyARunningCoreAnswersItsGreeting) {
  Core core;
  ASSERT_TRUE(core.Start()) << core.v2ray.Stderr();
  EXPECT_TRUE(SocksGreetingAnswered(core.port, 2s));
  EXPECT_FALSE(ProcessStopped(core.v2ray.Pid()));

  ASSERT_EQ(::kill(core.v2ray.Pid(), SIGSTOP), 0);
  ASSERT_TRUE(stoppedWithin(core.v2ray.Pid(), true));
  const auto asked = Clock::now();
  // A stopped core's socket still completes the TCP handshake, so the greeting must fail on the
  // missing answer, and it must fail within the 300 ms bound.
  EXPECT_FALSE(SocksGreetingAnswered(core.port, 300ms)) << "the kernel's handshake is no answer";
  EXPECT_LT(Clock::now() - asked, 1s) << "bounded";

  ASSERT_EQ(::kill(core.v2ray.Pid(), SIGCONT), 0);
  ASSERT_TRUE(stoppedWithin(core.v2ray.Pid(), false));
  EXPECT_TRUE(SocksGreetingAnswered(core.port, 2s));

  DeafListener deaf;
  EXPECT_FALSE(SocksGreetingAnswered(deaf.port, 200ms)) << "accepted in the backlog, never served";
  // Port 0 means no inbound, which counts as no answer.
  EXPECT_FALSE(SocksGreetingAnswered(0, 200ms));
}

// With the defaults (every 250 ms, 3 misses spanning at least 1000 ms), a stop is reported once,
// after 0.9 to 2 s, and the reason given is the stop.
TEST(CoreLiveness, ReportsACoreStoppedForGoodOnceInAboutASecond) {
  Core core;
  ASSERT_TRUE(core.Start()) << core.v2ray.Stderr();
  Reports reports;
  std::chrono::nanoseconds took{};
  {
    CoreLiveness liveness({.pid = core.v2ray.Pid(), .port = core.port, .onHung = reports.Sink()});
    // About two checks run in these 600 ms, and each is answered.
    EXPECT_FALSE(reports.Await(600ms)) << "rounds pass while it serves";
    ASSERT_EQ(::kill(core.v2ray.Pid(), SIGSTOP), 0);
    const auto stopped = Clock::now();
    ASSERT_TRUE(reports.Await(5s));
    took = Clock::now() - stopped;
    // Gives a second onHung call time to show up before the destructor runs; the size check below
    // expects exactly one.
    std::this_thread::sleep_for(300ms);
  }
  ::kill(core.v2ray.Pid(), SIGCONT);
  EXPECT_GE(took, 900ms) << "misses in a row for about a second, not one";
  EXPECT_LT(took, 2s);
  ASSERT_EQ(reports.All().size(), 1u) << "once";
  EXPECT_TRUE(reports.All()[0].starts_with("the proxy core is stopped")) << reports.All()[0];
}

// Each 600 ms stop fits about three misses into roughly 500 ms, short of the 1000 ms window, so
// neither round is reported.
TEST(CoreLiveness, KeepsACoreStoppedForAMoment) {
  Core core;
  ASSERT_TRUE(core.Start()) << core.v2ray.Stderr();
  Reports reports;
  CoreLiveness liveness({.pid = core.v2ray.Pid(), .port = core.port, .onHung = reports.Sink()});
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(::kill(core.v2ray.Pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(600ms);  // what a loaded machine may do to it
    ASSERT_EQ(::kill(core.v2ray.Pid(), SIGCONT), 0);
    // gtest builds this message only when the expectation fails, that is, only when a report
    // exists, so All()[0] is never read from an empty vector.
    EXPECT_FALSE(reports.Await(1500ms)) << "round " << round << ": " << reports.All()[0];
  }
}

// A sleeping process behind a deaf port: it never answers and uses no CPU. Each exchange runs out
// its 500 ms bound, so three misses in a row take at least a second.
TEST(CoreLiveness, ReportsACoreThatNeverAnswersAndMakesNoProgress) {
  DeafListener deaf;
  testing::ChildProcess idle;  // alive, but only the exchange and its CPU time can tell
  ASSERT_TRUE(idle.Start({.argv = {"/bin/sleep", "30"}, .env = {}}));
  Reports reports;
  const auto begun = Clock::now();
  CoreLiveness liveness({.pid = idle.Pid(), .port = deaf.port, .every = 250ms, .bound = 500ms, .onHung = reports.Sink()});
  ASSERT_TRUE(reports.Await(5s));
  const auto took = Clock::now() - begun;
  EXPECT_GE(took, 1000ms) << "three misses of 500 ms";
  EXPECT_LT(took, 3s);
  EXPECT_NE(reports.All()[0].find("did not answer 3 checks in a row"), std::string::npos) << reports.All()[0];
}

// A process out of descriptors that sits idle is full, not hung, so it stands until it is stopped.
TEST(CoreLiveness, KeepsACoreThatIsOutOfDescriptorsAndIdle) {
  DeafListener deaf;
  testing::ChildProcess full;  // silent, idle, and all but a few of its descriptors open
  // With exec and no command, bash opens descriptors 3 to 35 as copies of stdin for itself; sleep
  // inherits them, leaving 36 of the 40 the limit allows in use.
  ASSERT_TRUE(full.Start({.argv = {"/bin/bash", "-c", "ulimit -n 40; for i in $(seq 3 35); do eval \"exec $i<&0\"; done; exec sleep 30"},
                          .env = {"PATH=/usr/bin:/bin"}}));
  const auto end = Clock::now() + 10s;
  while (!OutOfDescriptors(full.Pid()) && Clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(OutOfDescriptors(full.Pid()));
  Reports reports;
  {
    CoreLiveness liveness({.pid = full.Pid(), .port = deaf.port, .every = 250ms, .bound = 500ms, .onHung = reports.Sink()});
    // 3 s is shorter than the default 5 s fullWindow, so this child stays unreported even though
    // it writes nothing.
    EXPECT_FALSE(reports.Await(3s)) << reports.All()[0];
    // Stopped, it is reported all the same.
    ASSERT_EQ(::kill(full.Pid(), SIGSTOP), 0);
    // Once the child is stopped, the stop rule applies whether or not the child is full, as the
    // reason checked below confirms.
    EXPECT_TRUE(reports.Await(5s));
  }
  ::kill(full.Pid(), SIGCONT);
  ASSERT_FALSE(reports.All().empty());
  EXPECT_TRUE(reports.All()[0].starts_with("the proxy core is stopped")) << reports.All()[0];
}

// Full, both: one writes now and then as an idle v2ray logs its failing
// accepts; the other does nothing at all, as a frozen or stuck one.
TEST(CoreLiveness, ReportsAFullCoreThatDoesNothingForTheFullWindowAndKeepsOneThatWrites) {
  // The full window is shortened so the silent case is reported well within the 10 s wait.
  constexpr auto kFullWindow = 1500ms;
  // Unlike the earlier fill from stdin, these descriptors are opened for writing, so the writing
  // case's echo to descriptor 3 succeeds every 0.3 s.
  const std::string fill = "ulimit -n 40; for i in $(seq 3 35); do eval \"exec $i>/dev/null\"; done; ";
  struct {
    const char* name;
    std::string script;
    bool hung;
  } const cases[] = {
      {"writing", fill + "while :; do echo accept failed >&3; sleep 0.3; done", false},
      {"doing nothing", fill + "exec sleep 30", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeafListener deaf;
    testing::ChildProcess full;
    ASSERT_TRUE(full.Start({.argv = {"/bin/bash", "-c", c.script}, .env = {"PATH=/usr/bin:/bin"}}));
    const auto end = Clock::now() + 10s;
    while (!OutOfDescriptors(full.Pid()) && Clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(OutOfDescriptors(full.Pid()));
    Reports reports;
    const auto begun = Clock::now();
    CoreLiveness liveness({.pid = full.Pid(), .port = deaf.port, .every = 250ms, .bound = 300ms,
                           .hang = {.fullWindow = kFullWindow}, .onHung = reports.Sink()});
    if (!c.hung) {
      // The writing child goes three full windows unreported; continue then ends the loop body,
      // which destroys the liveness check before the child.
      EXPECT_FALSE(reports.Await(3 * kFullWindow)) << reports.All()[0];
      continue;
    }
    ASSERT_TRUE(reports.Await(10s));
    // A full core is reported only after it has gone a whole fullWindow with no progress, counted
    // from when the checks began.
    EXPECT_GE(Clock::now() - begun, kFullWindow) << "not before the window";
    EXPECT_NE(reports.All()[0].find("out of descriptors and made no progress"), std::string::npos) << reports.All()[0];
  }
}

TEST(CoreLiveness, KeepsACoreThatAnswersLateButWorks) {
  DeafListener deaf;
  testing::ChildProcess busy;  // silent on the port, but its CPU time grows
  // A process that spins: its CPU time grows while it never answers on the port, so it counts as
  // starved and is never reported.
  ASSERT_TRUE(busy.Start({.argv = {"/bin/sh", "-c", "while :; do :; done"}, .env = {}}));
  Reports reports;
  CoreLiveness liveness({.pid = busy.Pid(), .port = deaf.port, .every = 100ms, .bound = 200ms, .onHung = reports.Sink()});
  EXPECT_FALSE(reports.Await(2500ms)) << reports.All()[0];
}

// The hang rule alone, fed what /proc would show.
struct Step {
  int at;     // ms from the start, when the exchange began
  int took;   // ms it lasted
  bool answered;
  char state;  // at its end
  // The CPU ticks read at the exchange's beginning and at its end; the same state goes into both
  // readings.
  uint64_t cpuBefore, cpuAfter;
  bool full = false;  // out of descriptors at its end
  // Bytes written by its beginning and its end; the same unless told.
  std::optional<uint64_t> writtenBefore = 100, writtenAfter = 100;
};

struct HangCase {
  const char* name;
  std::vector<Step> steps;
  // Only the first verdict counts; Observe may still return reasons for later steps.
  int verdictAt;  // index of the step after which it is hung; -1: never
  // A substring of the first verdict's reason; "" matches any reason, including the empty one left
  // when there is no verdict.
  const char* why = "";
};

// Worked example, "three misses over a second": the steps begin at 0, 400 and 800 and the last
// ends at 1200, so the misses span 1200 ms; CPU goes from 7 to 8, one tick, under progressTicks 2,
// so the verdict comes at step 2. In "quick refusals", step 3 ends at 751, short of 1000, and step
// 4 ends at 1001, giving the verdict there. In "full and doing nothing", step 5 ends at 5000, the
// first to complete the 5000 ms fullWindow.
const HangCase kHangCases[] = {
    {"one late answer among good ones", {{0, 5, true, 'S', 0, 0}, {250, 400, false, 'S', 0, 0}, {650, 5, true, 'S', 0, 0},
                                         {900, 400, false, 'S', 0, 0}, {1300, 5, true, 'S', 0, 0}}, -1},
    {"three misses over a second, no progress", {{0, 400, false, 'S', 7, 7}, {400, 400, false, 'S', 7, 7}, {800, 400, false, 'S', 7, 8}},
     2, "made no progress in 1200 ms"},
    {"two misses are not several", {{0, 400, false, 'S', 7, 7}, {1000, 400, false, 'S', 7, 7}, {1400, 400, false, 'S', 7, 7}}, 2},
    {"quick refusals must still span a second",
     {{0, 1, false, 'S', 3, 3}, {250, 1, false, 'S', 3, 3}, {500, 1, false, 'S', 3, 3}, {750, 1, false, 'S', 3, 3},
      {1000, 1, false, 'S', 3, 3}}, 4},
    {"silent but working: starved, not hung",
     {{0, 400, false, 'R', 0, 5}, {400, 400, false, 'S', 5, 10}, {800, 400, false, 'R', 10, 15}, {1200, 400, false, 'S', 15, 20},
      {1600, 400, false, 'R', 20, 25}, {2000, 400, false, 'S', 25, 30}}, -1},
    {"stopped, whatever it did before", {{0, 0, false, 'T', 0, 9}, {250, 0, false, 'T', 9, 9}, {500, 0, false, 'T', 9, 9},
                                        {750, 0, false, 'T', 9, 9}, {1000, 0, false, 'T', 9, 9}}, 4, "the proxy core is stopped"},
    {"traced and stopped", {{0, 400, false, 't', 1, 1}, {400, 400, false, 't', 1, 1}, {800, 400, false, 't', 1, 1}}, 2,
     "the proxy core is stopped"},
    {"a stop shorter than the window",
     {{0, 0, false, 'T', 4, 4}, {250, 0, false, 'T', 4, 4}, {500, 0, false, 'T', 4, 4}, {750, 5, true, 'S', 4, 5}}, -1},
    {"an answer starts the count again",
     {{0, 400, false, 'S', 0, 0}, {400, 400, false, 'S', 0, 0}, {800, 5, true, 'S', 0, 0}, {1000, 400, false, 'S', 0, 0},
      {1400, 400, false, 'S', 0, 0}, {1800, 400, false, 'S', 0, 0}}, 5},
    {"progress counts over the last second only",
     {{0, 400, false, 'S', 0, 5}, {400, 400, false, 'S', 5, 10}, {800, 400, false, 'S', 10, 10}, {1200, 400, false, 'S', 10, 10},
      {1600, 400, false, 'S', 10, 11}, {2000, 400, false, 'S', 11, 11}}, 4},
    {"out of descriptors and idle: full, not hung",
     {{0, 400, false, 'S', 7, 7, true}, {400, 400, false, 'S', 7, 7, true}, {800, 400, false, 'S', 7, 7, true},
      {1200, 400, false, 'S', 7, 7, true}, {1600, 400, false, 'S', 7, 7, true}, {2000, 400, false, 'S', 7, 7, true}}, -1},
    {"full, then stopped",
     {{0, 400, false, 'S', 7, 7, true}, {400, 400, false, 'S', 7, 7, true}, {800, 0, false, 'T', 7, 7}, {1050, 0, false, 'T', 7, 7},
      {1300, 0, false, 'T', 7, 7}, {1550, 0, false, 'T', 7, 7}, {1800, 0, false, 'T', 7, 7}}, 6, "the proxy core is stopped"},
    {"no longer full but silent: counted from then on",
     {{0, 400, false, 'S', 7, 7, true}, {400, 400, false, 'S', 7, 7, true}, {800, 400, false, 'S', 7, 7},
      {1200, 400, false, 'S', 7, 7}, {1600, 400, false, 'S', 7, 7}}, 4, "did not answer 3 checks in a row"},
    // Frozen, or stuck in the runtime: nothing written, no CPU, for the
    // whole of the full window.
    {"full and doing nothing for five seconds",
     {{0, 400, false, 'D', 7, 7, true}, {1000, 400, false, 'D', 7, 7, true}, {2000, 400, false, 'D', 7, 7, true},
      {3000, 400, false, 'D', 7, 7, true}, {4000, 400, false, 'D', 7, 8, true}, {4600, 400, false, 'D', 8, 8, true},
      {5200, 400, false, 'D', 8, 8, true}}, 5, "out of descriptors and made no progress in 5000 ms"},
    {"full and idle, logging its failed accepts",
     {{0, 400, false, 'S', 7, 7, true, 100, 200}, {1000, 400, false, 'S', 7, 7, true, 200, 200},
      {2000, 400, false, 'S', 7, 7, true, 200, 200}, {3000, 400, false, 'S', 7, 7, true, 200, 300},
      {4000, 400, false, 'S', 7, 7, true, 300, 300}, {5000, 400, false, 'S', 7, 7, true, 300, 300},
      {6000, 400, false, 'S', 7, 7, true, 300, 300}, {7000, 400, false, 'S', 7, 7, true, 300, 400}}, -1},
    {"full, then silent for the window after its last line",
     {{0, 400, false, 'S', 7, 7, true, 100, 200}, {1000, 400, false, 'S', 7, 7, true, 200, 200},
      {3000, 400, false, 'S', 7, 7, true, 200, 200}, {5000, 400, false, 'S', 7, 7, true, 200, 200},
      {6000, 400, false, 'S', 7, 7, true, 200, 200}, {6600, 400, false, 'S', 7, 7, true, 200, 200}}, 4,
     "made no progress in 5400 ms"},
    {"full and using CPU, writing nothing",
     {{0, 400, false, 'R', 0, 2, true}, {1000, 400, false, 'R', 2, 4, true}, {2000, 400, false, 'R', 4, 6, true},
      {3000, 400, false, 'R', 6, 8, true}, {4000, 400, false, 'R', 8, 10, true}, {5000, 400, false, 'R', 10, 12, true},
      {6000, 400, false, 'R', 12, 14, true}}, -1},
    {"full, what it wrote unreadable: it stands",
     {{0, 400, false, 'S', 7, 7, true, std::nullopt, std::nullopt}, {2000, 400, false, 'S', 7, 7, true, std::nullopt, std::nullopt},
      {4000, 400, false, 'S', 7, 7, true, std::nullopt, std::nullopt}, {6000, 400, false, 'S', 7, 7, true, std::nullopt, std::nullopt}},
     -1},
    {"an answer while full starts the window again",
     {{0, 400, false, 'S', 7, 7, true}, {2000, 400, false, 'S', 7, 7, true}, {4000, 5, true, 'S', 7, 7},
      {4500, 400, false, 'S', 7, 7, true}, {8000, 400, false, 'S', 7, 7, true}, {9600, 400, false, 'S', 7, 7, true}}, 5},
};

// Each case gets a fresh HangRule, since the rule keeps the run of misses across calls.
TEST(HangRule, SeveralMissesInARowConfirmedByTheProcess) {
  for (const HangCase& c : kHangCases) {
    SCOPED_TRACE(c.name);
    HangRule rule;
    // The steady_clock epoch is used as time zero; the rule only uses differences between times.
    const Clock::time_point start{};
    int verdict = -1;
    std::string why;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const auto began = start + std::chrono::milliseconds(s.at);
      const std::optional<std::string> hung = rule.Observe(
          {.began = began, .ended = began + std::chrono::milliseconds(s.took), .answered = s.answered,
           .before = {.state = s.state, .cpuTicks = s.cpuBefore, .written = s.writtenBefore},
           .after = {.state = s.state, .cpuTicks = s.cpuAfter, .written = s.writtenAfter},
           .full = s.full});
      if (hung && verdict < 0) {
        verdict = int(i);
        why = *hung;
      }
    }
    EXPECT_EQ(verdict, c.verdictAt) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST(HangRule, ReadsTheStateAndCpuTimeOfARealProcess) {
  testing::ChildProcess busy;
  ASSERT_TRUE(busy.Start({.argv = {"/bin/sh", "-c", "while :; do :; done"}, .env = {}}));
  const CoreProgress first = ReadCoreProgress(busy.Pid());
  EXPECT_NE(first.state, 0);
  const auto end = Clock::now() + 10s;
  while (ReadCoreProgress(busy.Pid()).cpuTicks < first.cpuTicks + 5 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  EXPECT_GE(ReadCoreProgress(busy.Pid()).cpuTicks, first.cpuTicks + 5) << "a spinning process shows its CPU time";
  ASSERT_EQ(::kill(busy.Pid(), SIGSTOP), 0);
  ASSERT_TRUE(stoppedWithin(busy.Pid(), true));
  EXPECT_EQ(ReadCoreProgress(busy.Pid()).state, 'T');
  ::kill(busy.Pid(), SIGCONT);
  // Pid -1 has no /proc entry, so the reading comes back with state 0.
  EXPECT_EQ(ReadCoreProgress(-1).state, 0) << "none";
}

// Being full depends on the limit, not on the count: 31 descriptors open is full under a limit of
// 40 and not full under 1024.
TEST(HangRule, TellsAProcessOutOfDescriptorsByItsLimit) {
  struct {
    const char* name;
    const char* script;
    bool full;
  } const cases[] = {
      {"few open, low limit", "ulimit -n 40; exec sleep 30", false},
      {"all but a few of a low limit", "ulimit -n 40; for i in $(seq 3 30); do eval \"exec $i<&0\"; done; exec sleep 30", true},
      {"as many under a higher limit", "ulimit -n 1024; for i in $(seq 3 30); do eval \"exec $i<&0\"; done; exec sleep 30", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChildProcess child;
    ASSERT_TRUE(child.Start({.argv = {"/bin/bash", "-c", c.script}, .env = {"PATH=/usr/bin:/bin"}}));
    // Until the shell has become sleep, with what it opened.
    const auto end = Clock::now() + 10s;
    std::string comm;
    // Checks only once comm reads "sleep": bash has finished its opening loop before it execs
    // sleep, so the count is then final.
    while (comm != "sleep" && Clock::now() < end) {
      std::ifstream in("/proc/" + std::to_string(child.Pid()) + "/comm");
      std::getline(in, comm);
      if (comm != "sleep") std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(comm, "sleep");
    EXPECT_EQ(OutOfDescriptors(child.Pid()), c.full);
  }
  EXPECT_FALSE(OutOfDescriptors(-1)) << "none";
}

// Destroying the check during an exchange with a 5 s bound must wake its wait, return within 500
// ms, and report nothing.
TEST(CoreLiveness, EndsPromptlyInTheMiddleOfAnExchange) {
  DeafListener deaf;
  Reports reports;
  auto liveness = std::make_unique<CoreLiveness>(
      LivenessOptions{.pid = ::getpid(), .port = deaf.port, .every = 250ms, .bound = 5s, .onHung = reports.Sink()});
  std::this_thread::sleep_for(100ms);  // inside its first exchange
  const auto asked = Clock::now();
  liveness.reset();
  EXPECT_LT(Clock::now() - asked, 500ms);
  EXPECT_TRUE(reports.All().empty()) << "an exchange cut short is no verdict";
}

}  // namespace
}  // namespace kestrune
