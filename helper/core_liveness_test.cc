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
#include <mutex>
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
  int fd = -1;
  int port = 0;
  DeafListener() {
    const testing::LoopbackListener l = testing::ListenOnLoopback(16);
    EXPECT_GE(l.fd, 0);
    fd = l.fd;
    port = l.port;
  }
  ~DeafListener() { ::close(fd); }
};

// Debian's v2ray with the check's inbound alone, as the helper's core has it.
struct Core {
  DeafListener reserve;  // a free port, handed over on start
  testing::ChildProcess v2ray;
  int port = 0;
  bool Start() {
    port = reserve.port;
    ::close(reserve.fd);
    reserve.fd = -1;
    const LivenessInbound alive = NewLivenessInbound(port);
    const std::string config =
        R"({"log":{"loglevel":"warning"},"inbounds":[{"tag":"alive","listen":"127.0.0.1","port":)" + std::to_string(port) +
        R"(,"protocol":"socks","settings":{"auth":"password","accounts":[{"user":")" + alive.user + R"(","pass":")" +
        alive.pass + R"("}],"udp":false}}],"outbounds":[{"protocol":"blackhole","tag":"block"}],)"
        R"("routing":{"rules":[{"type":"field","inboundTag":["alive"],"outboundTag":"block"}]}})";
    return v2ray.Start({.argv = {"/usr/bin/v2ray", "-config", "stdin:", "-format", "json"}, .env = {"LANG=C"},
                        .input = config, .keepStdout = true}) &&
           testing::AwaitListening(port, v2ray, 10s);
  }
};

// A signal takes effect a moment after kill returns.
bool stoppedWithin(pid_t pid, bool stopped) {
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
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& w) {
      std::lock_guard lock(mu);
      why.push_back(w);
      cv.notify_all();
    };
  }
  bool Await(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [this] { return !why.empty(); });
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu);
    return why;
  }
};

TEST(CoreLiveness, OnlyARunningCoreAnswersItsGreeting) {
  Core core;
  ASSERT_TRUE(core.Start()) << core.v2ray.Stderr();
  EXPECT_TRUE(SocksGreetingAnswered(core.port, 2s));
  EXPECT_FALSE(ProcessStopped(core.v2ray.Pid()));

  ASSERT_EQ(::kill(core.v2ray.Pid(), SIGSTOP), 0);
  ASSERT_TRUE(stoppedWithin(core.v2ray.Pid(), true));
  const auto asked = Clock::now();
  EXPECT_FALSE(SocksGreetingAnswered(core.port, 300ms)) << "the kernel's handshake is no answer";
  EXPECT_LT(Clock::now() - asked, 1s) << "bounded";

  ASSERT_EQ(::kill(core.v2ray.Pid(), SIGCONT), 0);
  ASSERT_TRUE(stoppedWithin(core.v2ray.Pid(), false));
  EXPECT_TRUE(SocksGreetingAnswered(core.port, 2s));

  DeafListener deaf;
  EXPECT_FALSE(SocksGreetingAnswered(deaf.port, 200ms)) << "accepted in the backlog, never served";
  EXPECT_FALSE(SocksGreetingAnswered(0, 200ms));
}

TEST(CoreLiveness, ReportsAStoppedCoreOnceWithinItsPace) {
  Core core;
  ASSERT_TRUE(core.Start()) << core.v2ray.Stderr();
  Reports reports;
  {
    CoreLiveness liveness({.pid = core.v2ray.Pid(), .port = core.port, .every = 100ms, .bound = 500ms,
                           .onHung = reports.Sink()});
    EXPECT_FALSE(reports.Await(600ms)) << "rounds pass while it serves";
    ASSERT_EQ(::kill(core.v2ray.Pid(), SIGSTOP), 0);
    const auto stopped = Clock::now();
    ASSERT_TRUE(reports.Await(2s));
    EXPECT_LT(Clock::now() - stopped, 400ms) << "seen stopped at the next round, without waiting for the bound";
    std::this_thread::sleep_for(300ms);
  }
  ::kill(core.v2ray.Pid(), SIGCONT);
  ASSERT_EQ(reports.All().size(), 1u) << "once";
  EXPECT_EQ(reports.All()[0], "the proxy core is stopped");
}

TEST(CoreLiveness, ReportsACoreThatRunsButNeverAnswers) {
  DeafListener deaf;
  testing::ChildProcess running;  // a live process: only the exchange can tell
  ASSERT_TRUE(running.Start({.argv = {"/bin/sleep", "30"}, .env = {}}));
  Reports reports;
  const auto begun = Clock::now();
  CoreLiveness liveness({.pid = running.Pid(), .port = deaf.port, .every = 250ms, .bound = 500ms,
                         .onHung = reports.Sink()});
  ASSERT_TRUE(reports.Await(3s));
  const auto took = Clock::now() - begun;
  EXPECT_GE(took, 450ms) << "it had its bound";
  EXPECT_LT(took, 1500ms);
  EXPECT_NE(reports.All()[0].find("did not answer"), std::string::npos) << reports.All()[0];
}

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
