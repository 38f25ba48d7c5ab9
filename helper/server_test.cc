#include "helper/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/json.h"
#include "core/network/native.h"
#include "helper/daemon.h"
#include "helper/identity_key.h"
#include "helper/request.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProduct = "kestrune-unit";
const std::string kBuild(64, 'b');
constexpr uid_t kInstaller = 4242;

// Holds whoever enters until the test opens it.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool AwaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

struct SlowSteps final : ConnectionSteps {
  Gate* gate;
  explicit SlowSteps(Gate* g) : gate(g) {}
  Status Cleanup() override { return Ok(); }
  Status Protect(const HelperCandidate&) override {
    gate->Pass();
    return Ok();
  }
  Status Start(const HelperCandidate&) override { return Ok(); }
  Result<ConnectionProof> Probe() override { return ConnectionProof{}; }
  Status Stop() override { return Ok(); }
};

struct SlowTransport final : Transport {
  Gate* gate;
  explicit SlowTransport(Gate* g) : gate(g) {}
  Result<HTTPResponse> Request(const Context&, const HTTPRequest& req) override {
    gate->Pass();
    return HTTPResponse{.Status = 200, .Headers = {}, .Body = req.Body};
  }
};

std::string line(std::string_view action, std::string members = "", std::string_view id = "r1") {
  std::string s = R"({"protocol":1,"productId":")" + std::string(kProduct) + R"(","id":")" + std::string(id) +
                  R"(","action":")" + std::string(action) + "\"";
  if (!members.empty()) s += "," + members;
  return s + "}\n";
}

std::string hello() { return line("hello", R"("challenge":")" + std::string(48, 'c') + "\""); }

const std::string kCandidate =
    R"("candidate":{"node":{"protocol":"shadowsocks","host":"198.18.0.2","port":8388,"credential":"pw","method":"aes-256-gcm",)"
    R"("transport":"tcp","security":"none","ai":false},"pool":[],"mode":"global","rules":{"schemaVersion":2,"sections":[]},)"
    R"("authorizedUntil":4102444800000})";

// A raw client of the socket: lines out, lines in.
class Peer {
 public:
  explicit Peer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
  }
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(size_t(n));
    }
    return true;
  }
  // The next line, or "" when the server closed (or stayed silent) first.
  std::string Line(std::chrono::milliseconds bound = 5s) {
    const auto end = Clock::now() + bound;
    for (;;) {
      if (size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buffer_.append(chunk, size_t(n));
    }
  }
  // Whether the server ended the connection within the bound, with nothing
  // more to read (a reset counts: it closed on bytes it never read).
  bool Closed(std::chrono::milliseconds bound = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(bound.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0 && buffer_.empty();
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

nativeReply decodeReply(const std::string& text) {
  nativeReply r;
  EXPECT_TRUE(DecodeStrict(text, &r, text.size())) << text;
  return r;
}

class HelperServerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = std::filesystem::path(::testing::TempDir()) / ("helper-server-" + std::to_string(::getpid())); }

  void start(ServerOptions opts) {
    std::filesystem::create_directories(dir_);
    Result<HelperKey> key = HelperKey::Generate();
    ASSERT_TRUE(key);
    daemon_ = std::make_unique<HelperDaemon>(
        DaemonOptions{.productId = std::string(kProduct), .buildId = kBuild, .version = "1", .installer = kInstaller,
                      .stagingDir = (dir_ / "staging").string()},
        std::move(*key), std::make_unique<SlowSteps>(&gate_), std::make_shared<SlowTransport>(&gate_));
    ASSERT_TRUE(daemon_->Start());
    opts.socketPath = socket();
    opts.installer = kInstaller;
    server_ = std::make_unique<HelperServer>(*daemon_, opts);
    ASSERT_TRUE(server_->Listen());
    serving_ = std::jthread([this] { server_->Serve(); });
  }

  void TearDown() override {
    gate_.Open();
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    daemon_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string socket() const { return (dir_ / "helper.sock").string(); }

  // Waits (bounded) until the server counts n open connections.
  bool awaitOpen(size_t n) {
    const auto end = Clock::now() + 5s;
    while (server_->Open() != n) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // hello and one request on a fresh connection.
  nativeReply exchange(const std::string& request) {
    Peer p(socket());
    EXPECT_TRUE(p.Connected());
    EXPECT_TRUE(p.Send(hello() + request));
    EXPECT_TRUE(decodeReply(p.Line()).OK);
    return decodeReply(p.Line());
  }

  std::filesystem::path dir_;
  Gate gate_;
  std::unique_ptr<HelperDaemon> daemon_;
  std::unique_ptr<HelperServer> server_;
  std::jthread serving_;
};

TEST_F(HelperServerTest, AnswersHelloThenOneRequestAndCloses) {
  start({});
  struct stat st {};
  ASSERT_EQ(::stat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u) << "the installer's group may connect, nobody else";
  EXPECT_EQ(st.st_uid, 0u);

  Peer p(socket());
  ASSERT_TRUE(p.Connected());
  // Three lines at once: the third is never read as a request.
  ASSERT_TRUE(p.Send(hello() + line("status", "", "s1") + line("status", "", "s2")));
  nativeReply h = decodeReply(p.Line());
  EXPECT_TRUE(h.OK);
  EXPECT_TRUE(h.Signature.has_value());
  nativeReply s = decodeReply(p.Line());
  EXPECT_TRUE(s.OK);
  EXPECT_EQ(s.ID, "s1");
  EXPECT_TRUE(p.Closed()) << "one request per connection";
  EXPECT_TRUE(awaitOpen(0));
}

TEST_F(HelperServerTest, AHandedOverSocketIsAdoptedWithTheRequestsThatWaitedOnIt) {
  std::filesystem::create_directories(dir_);
  Result<int> fd = ListenHelperSocket(socket(), kInstaller);
  ASSERT_TRUE(fd) << fd.error().Text();
  // Sent while no daemon runs, as during a restart: it waits in the backlog.
  Peer early(socket());
  ASSERT_TRUE(early.Connected());
  ASSERT_TRUE(early.Send(hello() + line("status")));
  start({.socketFd = *fd});
  EXPECT_TRUE(decodeReply(early.Line()).OK);
  nativeReply status = decodeReply(early.Line());
  EXPECT_TRUE(status.OK);
  EXPECT_EQ(status.State, "Disconnected");
}

TEST_F(HelperServerTest, ASocketHandedOverForAnotherPathIsRefused) {
  std::filesystem::create_directories(dir_);
  const std::string other = (dir_ / "other.sock").string();
  Result<int> fd = ListenHelperSocket(other, kInstaller);
  ASSERT_TRUE(fd) << fd.error().Text();
  Result<HelperKey> key = HelperKey::Generate();
  ASSERT_TRUE(key);
  HelperDaemon daemon(DaemonOptions{.productId = std::string(kProduct), .buildId = kBuild, .version = "1"},
                      std::move(*key), std::make_unique<SlowSteps>(&gate_), std::make_shared<SlowTransport>(&gate_));
  HelperServer server(daemon, ServerOptions{.socketPath = socket(), .socketFd = *fd});
  EXPECT_FALSE(server.Listen());
  ::close(*fd);
  const int plain = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  HelperServer unbound(daemon, ServerOptions{.socketPath = socket(), .socketFd = plain});
  EXPECT_FALSE(unbound.Listen()) << "not listening";
  ::close(plain);
}

TEST_F(HelperServerTest, TheFirstLineMustBeAHello) {
  start({});
  struct Case {
    std::string name;
    std::string first;
  };
  const Case cases[] = {
      {"a request before the hello", line("status")},
      {"a hello with a short challenge", line("hello", R"("challenge":"abc")")},
      {"no JSON at all", "hello\n"},
      {"an empty line", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p(socket());
    ASSERT_TRUE(p.Connected());
    // A request after the refused hello must not be served either.
    ASSERT_TRUE(p.Send(c.first + line("status", "", "after")));
    nativeReply r = decodeReply(p.Line());
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error.value_or(""), "INVALID_INPUT");
    EXPECT_FALSE(r.Signature.has_value());
    EXPECT_TRUE(p.Closed());
  }
}

TEST_F(HelperServerTest, RefusesAnOversizedLineWithoutReadingItAll) {
  start({});
  for (bool afterHello : {false, true}) {
    SCOPED_TRACE(afterHello ? "the request" : "the hello");
    Peer p(socket());
    ASSERT_TRUE(p.Connected());
    if (afterHello) {
      ASSERT_TRUE(p.Send(hello()));
      ASSERT_TRUE(decodeReply(p.Line()).OK);
    }
    // Twice the cap, never a line feed: the server must stop reading well
    // before the end and say why.
    const size_t total = 2 * kNativeRequestMaxBytes;
    std::atomic<size_t> sent{0};
    std::jthread writer([&] {
      const std::string chunk(1 << 20, 'x');
      while (sent.load() < total) {
        const ssize_t n = ::send(p.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
    });
    writer.join();
    EXPECT_LT(sent.load(), kNativeRequestMaxBytes + (size_t(4) << 20));
    nativeReply r = decodeReply(p.Line());
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error.value_or(""), "INVALID_INPUT");
    EXPECT_TRUE(p.Closed());
  }
  EXPECT_TRUE(awaitOpen(0));
}

TEST_F(HelperServerTest, DropsAnIdlePeerAtItsDeadlineAndFreesTheSlot) {
  start({.maxConnections = 1, .reservedConnections = 0, .requestBound = 150ms});
  struct Case {
    std::string name;
    std::string sent;  // then silence
  };
  const Case cases[] = {
      {"silent from the start", ""},
      {"silent after the hello", hello()},
      {"silent in the middle of a line", hello() + R"({"protocol":1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(awaitOpen(0));  // the last case's exchange may still hold the slot a moment
    Peer p(socket());
    ASSERT_TRUE(p.Connected());
    const auto begun = Clock::now();
    ASSERT_TRUE(p.Send(c.sent));
    if (!c.sent.empty()) {
      EXPECT_TRUE(decodeReply(p.Line()).OK);
    }
    EXPECT_TRUE(p.Closed(3s));
    EXPECT_GE(Clock::now() - begun, 150ms);
    // The one slot is free again: the next peer is served.
    ASSERT_TRUE(awaitOpen(0));
    EXPECT_TRUE(exchange(line("status")).OK);
  }
}

TEST_F(HelperServerTest, BoundsOpenConnectionsAndServesOnceASlotFrees) {
  start({.maxConnections = 2, .reservedConnections = 0, .requestBound = 5s});
  Peer a(socket()), b(socket());
  ASSERT_TRUE(a.Connected() && b.Connected());
  ASSERT_TRUE(awaitOpen(2));
  // Over the bound: closed at once, before the idle deadline, and without
  // a byte of answer.
  Peer over(socket());
  ASSERT_TRUE(over.Connected());
  EXPECT_TRUE(over.Closed(2s));
  EXPECT_EQ(server_->Open(), 2u);

  a.Close();
  ASSERT_TRUE(awaitOpen(1));
  EXPECT_TRUE(exchange(line("status")).OK);
  ASSERT_TRUE(b.Send(hello() + line("status")));
  EXPECT_TRUE(decodeReply(b.Line()).OK);
  EXPECT_TRUE(decodeReply(b.Line()).OK);
}

TEST_F(HelperServerTest, ConcurrentSlowControlAndStepNeverDelayAHeartbeat) {
  start({});
  nativeReply prepared = exchange(line("prepare", kCandidate));
  ASSERT_TRUE(prepared.OK) << prepared.Error.value_or("");
  const std::string ticket = prepared.Ticket.value_or("");

  // Two connections held inside the helper: the applier's step and a control call.
  Peer step(socket()), control(socket());
  ASSERT_TRUE(step.Send(hello() + line("protect", R"("ticket":")" + ticket + "\"")));
  ASSERT_TRUE(control.Send(
      hello() + line("control", R"("http":{"URL":"https://panel.test/x","Method":"POST","Headers":{},"Body":"held","MaxBytes":0})")));
  ASSERT_TRUE(gate_.AwaitWaiting(2));

  for (int i = 0; i < 5; ++i) {
    const auto begun = Clock::now();
    nativeReply beat = exchange(line("heartbeat", R"("ticket":")" + ticket + R"(","authorizedUntil":4102444800000)"));
    EXPECT_TRUE(beat.OK) << beat.Error.value_or("");
    EXPECT_TRUE(beat.Owned);
    EXPECT_EQ(beat.State, "Preparing");
    EXPECT_LT(Clock::now() - begun, 1s);
    EXPECT_TRUE(exchange(line("status")).OK);
  }

  gate_.Open();
  EXPECT_TRUE(decodeReply(step.Line()).OK);
  nativeReply stepped = decodeReply(step.Line());
  EXPECT_TRUE(stepped.OK);
  EXPECT_EQ(stepped.State, "Connecting");
  EXPECT_TRUE(decodeReply(control.Line()).OK);
  nativeReply carried = decodeReply(control.Line());
  ASSERT_TRUE(carried.OK) << carried.Error.value_or("");
  ASSERT_TRUE(carried.HTTP.has_value());
  EXPECT_EQ(carried.HTTP->Body, "held");
}

TEST_F(HelperServerTest, RefusesOtherUsersBeforeReadingAByte) {
  start({.requestBound = 5s});
  // Open the file to everyone, so that only the server's own check stands
  // between another user and the helper.
  ASSERT_EQ(::chmod(socket().c_str(), 0666), 0);
  // In a child of that user: exit 0 when the hello was answered, 1 when the
  // connection was closed first, 2 when it hung on.
  auto as = [&](uid_t uid) {
    const std::string path = socket();
    const std::string h = hello();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
      // Nothing sent yet: a server that waited to read would hold us for the
      // whole idle time.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 300) == 1) {
        char c;
        ::_exit(::recv(fd, &c, 1, 0) == 0 ? 1 : 5);
      }
      (void)!::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
      char buf[8];
      ::_exit(::poll(&p, 1, 3000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0 ? 0 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(as(0), 0) << "root";
  EXPECT_EQ(as(kInstaller), 0) << "the installing user";
  EXPECT_EQ(as(kInstaller + 1), 1) << "anyone else is closed on at once";
  EXPECT_EQ(as(65534), 1) << "nobody";
  EXPECT_TRUE(awaitOpen(0));
}

// Runs body in a forked child as that user; its exit status.
pid_t childAs(uid_t uid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
    ::_exit(body());
  }
  return pid;
}
int exitOf(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// As the installing user, from a forked child, the way the client writes it
// (canonically, the action first): 0 when answered ok, 1 when closed
// unanswered, 2 when refused, 3 when the hello went unanswered.
int requestAsInstaller(const std::string& path, std::string_view action) {
  const std::string tail = R"("id":"b1","productId":")" + std::string(kProduct) + R"(","protocol":1)";
  const std::string request =
      hello() + (action == "heartbeat"
                     ? R"({"action":"heartbeat","authorizedUntil":1,)" + tail + R"(,"ticket":"t"})" + "\n"
                     : R"({"action":"prepare",)" + kCandidate + "," + tail + "}\n");
  return exitOf(childAs(kInstaller, [&] {
    Peer p(path);
    if (!p.Connected() || !p.Send(request) || p.Line(1500ms).empty()) return 3;
    const std::string answer = p.Line(1500ms);
    if (answer.empty()) return 1;  // closed unanswered
    return answer.find(R"("ok":true)") != std::string::npos ? 0 : 2;
  }));
}

TEST_F(HelperServerTest, SlowPeersNeverShutOutRootOrTheClientsHeartbeat) {
  start({});  // the real bounds: 32 slots, 5 s for a whole request
  const std::string path = socket();
  // The installing user's 32 peers, each sending a byte every 4 s: no read
  // ever waits long, but none of them ever finishes a request.
  const pid_t slow = childAs(kInstaller, [&] {
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 32; ++i) peers.push_back(std::make_unique<Peer>(path));
    for (int round = 0; round < 3; ++round) {
      for (auto& p : peers) (void)p->Send("{");
      std::this_thread::sleep_for(4s);
    }
    return 0;
  });
  const auto begun = Clock::now();
  ASSERT_TRUE(awaitOpen(32));

  auto heartbeatAsInstaller = [&](std::string_view action) { return requestAsInstaller(path, action); };
  // Until the slow peers are dropped at their deadline, root and the
  // client's heartbeat are answered at once.
  int rounds = 0;
  while (server_->Open() >= 32 && Clock::now() - begun < 4500ms) {
    const auto asked = Clock::now();
    nativeReply s = exchange(line("status"));
    EXPECT_TRUE(s.OK) << "root's status at " << (asked - begun) / 1ms << " ms";
    EXPECT_LT(Clock::now() - asked, 1s);
    EXPECT_EQ(heartbeatAsInstaller("heartbeat"), 0) << "the installer's heartbeat";
    ++rounds;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(rounds, 5);
  // A spare slot serves nothing else of the installing user's.
  if (server_->Open() >= 32) {
    EXPECT_EQ(heartbeatAsInstaller("prepare"), 1);
  }
  // The whole request's bound ends them, however the bytes trickle in.
  EXPECT_TRUE(awaitOpen(0));
  EXPECT_LT(Clock::now() - begun, 7s);
  ::kill(slow, SIGKILL);
  exitOf(slow);
}

TEST_F(HelperServerTest, ReconnectingSlowPeersOfTheInstallerNeverShutOutItsHeartbeats) {
  start({});  // the real bounds
  const std::string path = socket();
  // Forty of the installing user's peers, each sending one byte and then
  // nothing; whichever the server drops is back at once.
  const pid_t slow = childAs(kInstaller, [&] {
    std::vector<std::unique_ptr<Peer>> peers(40);
    for (;;) {
      std::vector<pollfd> p;
      for (auto& peer : peers) {
        if (!peer || !peer->Connected()) {
          peer = std::make_unique<Peer>(path);
          (void)peer->Send("{");
        }
        p.push_back({peer->fd(), POLLIN, 0});
      }
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      for (size_t i = 0; i < peers.size(); ++i) {
        if (p[i].revents != 0) peers[i].reset();
      }
    }
    return 0;
  });
  struct Ender {
    pid_t pid;
    ~Ender() {
      ::kill(pid, SIGKILL);
      exitOf(pid);
    }
  } ender{slow};
  const auto filled = Clock::now() + 5s;
  while (server_->Open() < 32 && Clock::now() < filled) std::this_thread::sleep_for(2ms);
  ASSERT_GE(server_->Open(), 32u);
  std::this_thread::sleep_for(1500ms);  // past the first drops: they are reconnecting now

  int answered = 0;
  for (int i = 0; i < 40; ++i) {
    const int got = requestAsInstaller(path, "heartbeat");
    EXPECT_EQ(got, 0) << "heartbeat " << i;
    if (got == 0) ++answered;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answered, 40);
  EXPECT_GE(server_->Open(), 32u) << "the slow peers were there all along";
}

TEST_F(HelperServerTest, ALineIsReadOnlyAsFarAsItsActionCanNeed) {
  start({});
  struct Case {
    std::string name;
    std::string head;
    size_t total;       // bytes offered, the line feed last
    bool readThrough;   // all of it read and answered
  };
  const Case cases[] = {
      {"a status line", R"({"action":"status","id":")", size_t(8) << 20, false},
      {"a line in another order", R"({"id":"r1","action":"prepare","x":")", size_t(8) << 20, false},
      {"a control line past its cap", R"({"action":"control","http":")", size_t(12) << 20, false},
      {"a large prepare line", R"({"action":"prepare","candidate":")", size_t(12) << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p(socket());
    ASSERT_TRUE(p.Connected());
    ASSERT_TRUE(p.Send(hello()));
    ASSERT_TRUE(decodeReply(p.Line()).OK);
    std::atomic<size_t> sent{0};
    std::jthread writer([&] {
      std::string chunk = c.head + std::string((1 << 20) - c.head.size(), 'x');
      while (sent.load() < c.total) {
        if (c.total - sent.load() <= chunk.size()) chunk = std::string(c.total - sent.load() - 1, 'x') + "\n";
        const ssize_t n = ::send(p.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
        chunk = std::string(1 << 20, 'x');
      }
    });
    writer.join();
    nativeReply r = decodeReply(p.Line());
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error.value_or(""), "INVALID_INPUT");
    if (c.readThrough) {
      EXPECT_EQ(sent.load(), c.total);
    } else {
      EXPECT_LT(sent.load(), LineCap(c.head) + (size_t(2) << 20)) << "read on past the action's cap";
    }
  }
}

TEST_F(HelperServerTest, OneLargeLineAtATime) {
  // Long enough that a small request held behind the second line stands
  // out from a busy machine's scheduling.
  start({.requestBound = 5s});
  // A service request past the large size, held inside the helper by the gate.
  auto control = [&](std::string_view id) {
    return R"({"action":"control","http":{"Body":")" + std::string(kLargeRequestBytes + 4096, 'b') +
           R"(","Headers":{},"MaxBytes":0,"Method":"POST","URL":"https://panel.test/x"},"id":")" + std::string(id) +
           R"(","productId":")" + std::string(kProduct) + R"(","protocol":1})" + "\n";
  };
  auto send = [](Peer& p, std::string bytes) { return std::jthread([&p, bytes] { (void)p.Send(bytes); }); };
  Peer held(socket());
  ASSERT_TRUE(held.Connected());
  std::jthread a = send(held, hello() + control("a"));
  ASSERT_TRUE(gate_.AwaitWaiting(1));

  // A second large line waits for the first and, past its own deadline,
  // is refused; small requests meanwhile are not held up.
  Peer second(socket());
  ASSERT_TRUE(second.Connected());
  const auto begun = Clock::now();
  std::jthread b = send(second, hello() + control("b"));
  EXPECT_TRUE(exchange(line("status")).OK);
  EXPECT_LT(Clock::now() - begun, 2500ms);
  EXPECT_TRUE(decodeReply(second.Line()).OK);
  nativeReply refused = decodeReply(second.Line(30s));
  EXPECT_FALSE(refused.OK);
  EXPECT_EQ(refused.Error.value_or(""), "INVALID_INPUT");
  EXPECT_GE(Clock::now() - begun, 4500ms);

  // Once the first is answered, the next large line is read and served.
  gate_.Open();
  EXPECT_TRUE(decodeReply(held.Line()).OK);
  EXPECT_TRUE(decodeReply(held.Line()).OK);
  nativeReply next = exchange(control("c"));
  EXPECT_TRUE(next.OK) << next.Error.value_or("");
  EXPECT_EQ(next.ID, "c");
}

TEST_F(HelperServerTest, APeerThatNeverReadsItsReplyLosesTheSlot) {
  start({.maxConnections = 1, .reservedConnections = 0, .requestBound = 300ms});
  gate_.Open();
  // A reply far larger than the socket's buffers, to a peer that never reads.
  const std::string body(size_t(4) << 20, 'r');
  Peer p(socket());
  ASSERT_TRUE(p.Connected());
  ASSERT_TRUE(p.Send(hello() + R"({"action":"control","http":{"Body":")" + body +
                     R"(","Headers":{},"MaxBytes":0,"Method":"POST","URL":"https://panel.test/x"},"id":"w1","productId":")" +
                     std::string(kProduct) + R"(","protocol":1})" + "\n"));
  ASSERT_TRUE(awaitOpen(1));
  const auto begun = Clock::now();
  EXPECT_TRUE(awaitOpen(0)) << "the write must end with the bound";
  EXPECT_LT(Clock::now() - begun, 3s);
  EXPECT_TRUE(exchange(line("status")).OK);
}

// ReadLine on its own, over a socket pair.
class ReadLineTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  void write(std::string_view bytes) { ASSERT_EQ(::send(fds_[1], bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
  void closeWriter() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  int reader() const { return fds_[0]; }
  int fds_[2] = {-1, -1};
};

TEST_F(ReadLineTest, ReadsLinesUpToTheCapAndKeepsWhatFollows) {
  std::string buffer;
  write("0123456789\n01234567890\nab");
  Result<std::string> first = ReadLine(reader(), buffer, 10, Clock::now() + 100ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "0123456789") << "exactly at the cap";
  Result<std::string> second = ReadLine(reader(), buffer, 10, Clock::now() + 100ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(CodeOf(second.error()), "INVALID_INPUT") << "one byte over";

  buffer.clear();
  write("c\nd");
  write("e\n");
  Result<std::string> split = ReadLine(reader(), buffer, 10, Clock::now() + 100ms);
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, "c");
  Result<std::string> joined = ReadLine(reader(), buffer, 10, Clock::now() + 100ms);
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, "de");
  EXPECT_TRUE(buffer.empty());
}

TEST_F(ReadLineTest, StopsReadingPastTheCap) {
  // Far more than the cap without a line feed: refused after at most one
  // read beyond it, the rest left unread.
  const std::string big(512 * 1024, 'x');
  std::jthread writer([&] { (void)!::send(fds_[1], big.data(), big.size(), MSG_NOSIGNAL); });
  std::string buffer;
  Result<std::string> r = ReadLine(reader(), buffer, 1000, Clock::now() + 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "INVALID_INPUT");
  EXPECT_LE(buffer.size(), 1000u + 65536u);
  ::shutdown(reader(), SHUT_RDWR);
}

TEST_F(ReadLineTest, ATricklingPeerEndsAtTheWholeDeadline) {
  // A byte every 20 ms: no single wait is long, the whole line is (two
  // seconds at the least, however slow the machine).
  constexpr int kBytes = 100;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::jthread writer([&] {
    for (int i = 0; i < kBytes && !stop.load(); ++i) {
      (void)!::send(fds_[1], "x", 1, MSG_NOSIGNAL);
      ++sent;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string buffer;
  const auto begun = Clock::now();
  Result<std::string> r = ReadLine(reader(), buffer, 1000, begun + 200ms);
  const auto took = Clock::now() - begun;
  const int sentBy = sent.load();
  stop = true;
  ASSERT_FALSE(r);
  EXPECT_NE(CodeOf(r.error()), "INVALID_INPUT");
  EXPECT_GE(took, 200ms);
  // Ended while the peer was still trickling, not when it stopped.
  EXPECT_LT(sentBy, kBytes) << "the read waited for the peer rather than its deadline";
}

TEST_F(ReadLineTest, EndsOnSilenceAndOnAPeerThatLeaves) {
  struct Case {
    std::string name;
    std::string sent;
    bool close;
  };
  // A peer that left is given a deadline it would take a hang to reach.
  const Case cases[] = {
      {"silent", "", false},
      {"silent mid-line", "partial", false},
      {"gone", "", true},
      {"gone mid-line", "partial", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (!c.sent.empty()) write(c.sent);
    if (c.close) closeWriter();
    std::string buffer;
    const auto begun = Clock::now();
    const auto deadline = c.close ? 60s : 120ms;
    Result<std::string> r = ReadLine(reader(), buffer, 100, Clock::now() + deadline);
    const auto took = Clock::now() - begun;
    ASSERT_FALSE(r);
    EXPECT_NE(CodeOf(r.error()), "INVALID_INPUT");
    if (c.close) {
      EXPECT_LT(took, 30s) << "a peer that left is not waited for";
    } else {
      EXPECT_GE(took, 120ms);
      EXPECT_LT(took, 30s);
    }
  }
}

}  // namespace
}  // namespace kestrune
