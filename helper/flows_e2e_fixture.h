// The flow network of testing/flow_network.h with a connection applied in
// its client namespace, as root, for the flow and DNS end-to-end tests: what
// they send and how they read the answers, and a program run as `nobody`.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/connection.h"
#include "helper/socket_address.h"
#include "testing/flow_clients.h"
#include "testing/flow_network.h"

namespace kestrune::flows {

using testing::InNamespace;
using testing::NetworkNamespace;

using Net = testing::FlowNetwork;
constexpr const char* kClient4 = Net::kClient4;
constexpr const char* kServer4 = Net::kServer4;
constexpr const char* kClient6 = Net::kClient6;
constexpr const char* kServer6 = Net::kServer6;
constexpr const char* kLanClient = Net::kLanClient;
constexpr const char* kLanResolver = Net::kLanResolver;
constexpr int kTcpPort = Net::kTcpPort;
constexpr int kUdpPort = Net::kUdpPort;
constexpr int kSizePort = Net::kSizePort;
// A resolver on the client's link, as routers and cloud hosts announce them,
// and the client's address there.
constexpr const char* kLinkResolver4 = "169.254.78.1";
constexpr const char* kLinkClient4 = "169.254.78.2";
constexpr const char* kLinkResolver6 = "fe80::53";
constexpr const char* kLinkClient6 = "fe80::2";

inline bool await(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) > 0 && (p.revents & events) != 0;
}

// What the peer-echo target said over TCP; "" when nothing came.
inline std::string tcpPeer(const std::string& host) { return testing::TcpPeer(host, kTcpPort); }

struct Datagram {
  std::string body;  // "" when nothing came
  std::string from;  // "address port" the answer came from
};

// One datagram to host:port and its answer, from an unconnected socket so
// the source of the answer is seen as it is.
inline Datagram udpExchange(const std::string& host, int port, const std::string& payload, int ms = 1500) {
  auto to = NumericAddress(host, port);
  const int fd = ::socket(to->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Datagram d;
  if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&*to), AddressLength(*to)) > 0 &&
      await(fd, POLLIN, ms)) {
    char buf[1500];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) {
      d.body.assign(buf, size_t(n));
      d.from = testing::AddressText(from) + " " + std::to_string(AddressPort(from));
    }
  }
  ::close(fd);
  return d;
}

// The DNS answer's source for name asked of host:port, "" when unanswered.
inline std::string askName(const std::string& host, int port, const std::string& name, int ms = 1500) {
  const Datagram d = udpExchange(host, port, testing::DnsQueryFor(name, 0x4242), ms);
  const bool answer = d.body.size() >= 12 && uint8_t(d.body[0]) == 0x42 && uint8_t(d.body[1]) == 0x42 &&
                      (uint8_t(d.body[2]) & 0x80) != 0;
  return answer ? d.from : "";
}

// Runs fn as the unprivileged user nobody, in a child of the calling thread
// (so in its network namespace); what fn returned.
inline std::string asNobody(const std::function<std::string()>& fn) { return testing::RunAsUser(65534, fn); }

class ConnectionFlowsE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(net.Start()) << net.Error(); }
  void TearDown() override { std::remove(resolvConf.c_str()); }

  HelperCandidate candidate(std::string mode) const {
    return {.Node = {.Protocol = "shadowsocks", .Host = kServer4, .Port = net.node.Port(), .Credential = Net::kNodePassword,
                     .Method = Net::kNodeMethod, .Transport = "tcp", .Security = "none"},
            .Mode = std::move(mode),
            // Nothing here matches a target: the node takes what no rule does.
            .Rules = Rules{.SchemaVersion = 2, .Sections = {{.Target = "direct", .Domains = {"domain:elsewhere.test"}, .IPs = {"203.0.113.0/24"}}}},
            .AuthorizedUntil = 1900000000000};
  }

  ConnectionOptions options() {
    std::ofstream(resolvConf) << "nameserver " << kLanResolver << "\nsearch corp.example\n";
    return {.productId = table, .launcher = KESTRUNE_XRAY, .resolver = kServer4, .resolver6 = kServer6,
            .resolvConf = resolvConf};
  }

  Net net;
  NetworkNamespace& client = net.client;
  std::string table = "kestrune-flows-" + std::to_string(::getpid());
  std::string resolvConf = "/tmp/kestrune-flows-resolv-" + std::to_string(::getpid()) + ".conf";
};

// A TCP connection to host:port, established within 2 s; -1 when not.
inline int tcpConnected(const std::string& host, int port) {
  auto to = NumericAddress(host, port);
  const int fd = ::socket(to->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int c = ::connect(fd, reinterpret_cast<sockaddr*>(&*to), AddressLength(*to));
  int err = 0;
  socklen_t len = sizeof err;
  if ((c == 0 || (errno == EINPROGRESS && await(fd, POLLOUT, 2000))) &&
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
    return fd;
  }
  ::close(fd);
  return -1;
}

// Whether name, asked over the DNS connection fd, was answered; closes fd.
inline bool answeredOver(int fd, const std::string& name) {
  const std::string query = testing::DnsQueryFor(name, 0x4343);
  const std::string framed = std::string{char(query.size() >> 8), char(query.size() & 0xff)} + query;
  std::string reply;
  if (fd >= 0 && ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) == ssize_t(framed.size())) {
    while (await(fd, POLLIN, 3000)) {
      char buf[1024];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, size_t(n));
      if (reply.size() >= 2 && reply.size() >= 2 + size_t((uint8_t(reply[0]) << 8) | uint8_t(reply[1]))) break;
    }
  }
  if (fd >= 0) ::close(fd);
  return reply.size() >= 14 && uint8_t(reply[2]) == 0x43 && uint8_t(reply[3]) == 0x43 && (uint8_t(reply[4]) & 0x80) != 0;
}

// The DNS answer's source for name asked of host:53 over TCP, "" when
// unanswered.
inline std::string askNameTcp(const std::string& host, const std::string& name) {
  return answeredOver(tcpConnected(host, 53), name) ? host + " 53" : "";
}

// The splitter's port, as the table diverts DNS to it.
inline int splitterPort(const NetworkNamespace& ns, const std::string& table) {
  std::string out;
  if (!ns.Run({"nft", "list", "table", "inet", table}, &out)) return -1;
  const std::string divert = "meta mark 0x00004b05";
  const size_t rule = out.find(divert);
  const size_t at = rule == std::string::npos ? rule : out.find("127.0.0.1:", rule);
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 10);
}

// Programs of a user (`nobody` unless told) running in the background, in
// children of the calling thread (so in its network namespace); killed with
// the object.
class Programs {
 public:
  explicit Programs(uid_t uid = 65534) : uid_(uid) {}
  // fn runs until killed and writes a byte to its ready descriptor once it
  // is at work.
  void Start(const std::function<void(int ready)>& fn) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      if (!testing::BecomeUser(uid_)) ::_exit(2);
      fn(ready[1]);
      ::_exit(0);
    }
    ::close(ready[1]);
    pids_.push_back(pid);
    readers_.push_back(ready[0]);
  }
  // Starts copies of fn in the namespace ns.
  void StartIn(const NetworkNamespace& ns, int copies, const std::function<void(int ready)>& fn) {
    std::thread([&] {
      InNamespace in(ns);
      ASSERT_TRUE(in.Joined());
      for (int i = 0; i < copies; ++i) ASSERT_NO_FATAL_FAILURE(Start(fn));
    }).join();
  }
  // Whether every program is at work.
  bool AwaitReady() const {
    for (int fd : readers_) {
      char b = 0;
      if (!await(fd, POLLIN, 20000) || ::read(fd, &b, 1) != 1) return false;
    }
    return true;
  }
  ~Programs() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    for (int fd : readers_) ::close(fd);
  }

 private:
  uid_t uid_;
  std::vector<pid_t> pids_;
  std::vector<int> readers_;
};

// Connected inside the client namespace for the whole test, in "global" mode
// unless the test changes the candidate.
class DnsSplitE2E : public ConnectionFlowsE2E {
 protected:
  // resolvConf replaces the usual resolver file when given; coreOpenFiles,
  // when given, lowers the core's descriptor limit.
  void connect(const char* resolvConfText = nullptr, int coreOpenFiles = 0) {
    ConnectionOptions o = options();
    if (resolvConfText) std::ofstream(resolvConf) << resolvConfText;
    if (coreOpenFiles > 0) o.coreOpenFiles = coreOpenFiles;
    if (adjust) adjust(o);
    o.coreEnded = [this] { coreEnded = true; };
    joined.emplace(client);
    ASSERT_TRUE(joined->Joined());
    applier.emplace(o);
    HelperCandidate c = candidate("global");
    if (adjustCandidate) adjustCandidate(c);
    Status st = applier->Start(c);
    ASSERT_TRUE(st) << st.error().Text();
  }
  void TearDown() override {
    if (applier) {
      EXPECT_TRUE(applier->Stop());
    }
    applier.reset();
    joined.reset();
    ConnectionFlowsE2E::TearDown();
  }

  std::function<void(ConnectionOptions&)> adjust{};  // what a test changes of the options
  std::function<void(HelperCandidate&)> adjustCandidate{};  // and of the candidate
  std::optional<InNamespace> joined;
  std::optional<ConnectionApplier> applier;
  std::atomic<bool> coreEnded{false};  // reported ended or hung
  const std::string lan = std::string(kLanResolver) + " 53";
};

// A UDP resolver of the test's own: answers every query with the datagrams
// that answer gives, in order, from address:port of the calling thread's
// namespace.
class ScriptedResolver {
 public:
  using Answer = std::function<std::vector<std::string>(const std::string& query)>;
  bool Start(const std::string& address, int port, Answer answer) {
    const auto at = NumericAddress(address, port);
    fd_ = ::socket(at->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&*at), AddressLength(*at)) != 0) return false;
    thread_ = std::jthread([this, answer = std::move(answer)](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (!await(fd_, POLLIN, 100)) continue;
        char buf[1500];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        for (const std::string& d : answer(std::string(buf, size_t(n)))) {
          ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    });
    return true;
  }
  ~ScriptedResolver() {
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::jthread thread_;
};

}  // namespace kestrune::flows
