// Every kind of flow while a connection stands, as root, in the namespaces of
// testing/flow_network.h: through the node (the target sees the node's
// address, the direct counter stays), or refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "helper/connection.h"
#include "helper/launcher.h"
#include "helper/socket_address.h"
#include "testing/flow_network.h"

namespace kestrune {
namespace {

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

bool await(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) > 0 && (p.revents & events) != 0;
}

// What the peer-echo target said over TCP; "" when nothing came.
std::string tcpPeer(const std::string& host) {
  auto to = NumericAddress(host, kTcpPort);
  const int fd = ::socket(to->ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  std::string reply;
  const int c = ::connect(fd, reinterpret_cast<sockaddr*>(&*to), AddressLength(*to));
  int err = 0;
  socklen_t len = sizeof err;
  if ((c == 0 || (errno == EINPROGRESS && await(fd, POLLOUT, 2000))) &&
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    // Half-closed at once, so the core ends the relay when the target does.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()) && ::shutdown(fd, SHUT_WR) == 0) {
      while (await(fd, POLLIN, 2000)) {
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, size_t(n));
      }
    }
  }
  ::close(fd);
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

struct Datagram {
  std::string body;  // "" when nothing came
  std::string from;  // "address port" the answer came from
};

// One datagram to host:port and its answer, from an unconnected socket so
// the source of the answer is seen as it is.
Datagram udpExchange(const std::string& host, int port, const std::string& payload, int ms = 1500) {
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
std::string askName(const std::string& host, int port, const std::string& name) {
  const Datagram d = udpExchange(host, port, testing::DnsQueryFor(name, 0x4242));
  const bool answer = d.body.size() >= 12 && uint8_t(d.body[0]) == 0x42 && uint8_t(d.body[1]) == 0x42 &&
                      (uint8_t(d.body[2]) & 0x80) != 0;
  return answer ? d.from : "";
}

bool ping(const std::string& host) {
  return testing::RunCommand({"ping", "-n", "-q", "-c", "1", "-W", "1", host});
}

// One datagram of size bytes from a connected socket (bound to sourcePort
// when given), so a refusal comes back as an error: the size target's answer
// ("<peer> <length>"), "refused" when the send failed or an error came back
// within 500 ms, else "".
std::string sendSized(const std::string& host, int port, size_t size, int sourcePort = 0) {
  auto to = NumericAddress(host, port);
  const int fd = ::socket(to->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sourcePort > 0) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto from = NumericAddress(to->ss_family == AF_INET6 ? "::" : "0.0.0.0", sourcePort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&*from), AddressLength(*from)) != 0) {
      ::close(fd);
      return "cannot bind " + std::to_string(sourcePort);
    }
  }
  std::string out;
  std::string payload(size, 'k');
  const auto start = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*to), AddressLength(*to)) != 0) {
    out = "cannot connect";
  } else if (::send(fd, payload.data(), payload.size(), 0) != ssize_t(size)) {
    // Refused on its way out of this machine, the sender learns at once.
    out = "refused";
  } else if (::poll(&p, 1, 2000) > 0) {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const bool fast = std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500);
    if (n > 0) {
      out.assign(buf, size_t(n));
    } else if (n < 0 && errno != EAGAIN && fast) {
      out = "refused";
    }
  }
  ::close(fd);
  return out;
}

// Runs fn as the unprivileged user nobody, in a child of the calling thread
// (so in its network namespace); what fn returned.
std::string asNobody(const std::function<std::string()>& fn) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 || ::getuid() != 65534) {
      ::_exit(2);
    }
    const std::string result = fn();
    const bool written = ::write(out[1], result.data(), result.size()) == ssize_t(result.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(out[1]);
  std::string result;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) result.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + std::to_string(status);
  return result;
}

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

// Through the node a target sees the node's own address; straight from the
// client it would see the client's.
struct Flow {
  const char* name;
  std::string target;  // the server's address the flow is sent to
  std::string kind;    // "tcp", "udp", "dns53", "dns5353", "ping" or "sized"
  int port = 0;        // "sized": the port sent to, and the source port when from is set
  int from = 0;
};

const Flow kFlows[] = {
    {"TCP v4", kServer4, "tcp"},         {"TCP v6", kServer6, "tcp"},          {"UDP v4", kServer4, "udp"},
    {"UDP v6", kServer6, "udp"},         {"DNS 53 v4", kServer4, "dns53"},     {"DNS 53 v6", kServer6, "dns53"},
    {"DNS 5353 v4", kServer4, "dns5353"}, {"DNS 5353 v6", kServer6, "dns5353"}, {"ping v4", kServer4, "ping"},
    {"ping v6", kServer6, "ping"},
    // The DHCP ports of a public host are no DHCP server of this link, even
    // between DHCP's own ports.
    {"UDP 67 v4", kServer4, "sized", 67},  {"UDP 68 v4", kServer4, "sized", 68},  {"UDP 546 v6", kServer6, "sized", 546},
    {"UDP 547 v6", kServer6, "sized", 547}, {"UDP 546 v4", kServer4, "sized", 546}, {"UDP 67 v6", kServer6, "sized", 67},
    {"DHCP client to server v4", kServer4, "sized", 67, 68}, {"DHCP server to client v4", kServer4, "sized", 68, 67},
    {"DHCP client to server v6", kServer6, "sized", 547, 546}, {"DHCP server to client v6", kServer6, "sized", 546, 547},
};

// Whether the flow got its answer, and that answer is as it must be: seen
// from seenAs, and a UDP answer from the address and port sent to.
::testing::AssertionResult flowAnswered(const Flow& f, const std::string& seenAs) {
  if (f.kind == "tcp") {
    const std::string peer = tcpPeer(f.target);
    if (peer != seenAs) return ::testing::AssertionFailure() << "target saw \"" << peer << "\"";
  } else if (f.kind == "udp") {
    const Datagram d = udpExchange(f.target, kUdpPort, "hello");
    if (d.body != seenAs + " hello") return ::testing::AssertionFailure() << "answer \"" << d.body << "\"";
    if (d.from != f.target + " " + std::to_string(kUdpPort)) return ::testing::AssertionFailure() << "answer from " << d.from;
  } else if (f.kind == "ping") {
    if (!ping(f.target)) return ::testing::AssertionFailure() << "no answer";
  } else if (f.kind == "sized") {
    const std::string answer = sendSized(f.target, f.port, 5, f.from);
    if (answer != seenAs + " 5") return ::testing::AssertionFailure() << "answer \"" << answer << "\"";
  } else {
    const int port = f.kind == "dns53" ? 53 : 5353;
    const std::string from = askName(f.target, port, "flow.example");
    if (from != f.target + " " + std::to_string(port)) return ::testing::AssertionFailure() << "answer from \"" << from << "\"";
  }
  return ::testing::AssertionSuccess();
}

// Every flow through the node (the node reaches targets from its own
// address), or refused where the core cannot carry it.
void expectThroughTheNodeOrRefused(const Net& net, const ConnectionApplier& applier, int before) {
  for (const Flow& f : kFlows) {
    if (f.kind == "ping") {
      EXPECT_FALSE(ping(f.target)) << f.name << ": the core cannot carry it, so it is refused";
    } else {
      EXPECT_TRUE(flowAnswered(f, f.target)) << f.name << "\n" << applier.CoreOutput();
    }
    EXPECT_EQ(net.DirectPackets(), before) << f.name << " went past the node";
  }
}

// Every flow answered straight from the client's public addresses. A guest
// leaves out those from a fixed source port: the entry its earlier diverted
// flow left in the client's connection tracking is never NATed.
void expectStraight(const std::string& when, bool guest = false) {
  for (const Flow& f : kFlows) {
    if (guest && f.from != 0) continue;
    const bool six = f.target.find(':') != std::string::npos;
    EXPECT_TRUE(flowAnswered(f, six ? kClient6 : kClient4)) << f.name << " " << when;
  }
}

TEST_F(ConnectionFlowsE2E, EveryFlowGoesThroughTheNodeOrIsRefusedInBothModes) {
  for (const char* mode : {"global", "rule"}) {
    SCOPED_TRACE(mode);
    InNamespace in(client);
    ASSERT_TRUE(in.Joined());
    ConnectionApplier applier(options());
    Status st = applier.Start(candidate(mode));
    ASSERT_TRUE(st) << st.error().Text();
    const int before = net.DirectPackets();
    expectThroughTheNodeOrRefused(net, applier, before);
    // DHCP as DHCP still reaches a server on the LAN directly.
    EXPECT_EQ(sendSized(kLanResolver, 67, 5, 68), std::string(kLanClient) + " 5");

    // Removal lets every flow straight through at once.
    ASSERT_TRUE(applier.Stop());
    expectStraight("after stop");
    EXPECT_GT(net.DirectPackets(), before);
  }
}

TEST_F(ConnectionFlowsE2E, PublicNamesStayInsideTheNodeAndLanNamesReachTheLanResolver) {
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  ConnectionApplier applier(options());
  Status st = applier.Start(candidate("global"));
  ASSERT_TRUE(st) << st.error().Text();
  const int before = net.DirectPackets();

  // Asked of the LAN's resolver: local names go to it from the client, the
  // rest through the node to the public resolver, answered as from the LAN's.
  const std::string lan = std::string(kLanResolver) + " 53";
  for (const char* local : {"nas.lan", "printer.home.arpa", "db.internal", "wiki.corp.example", "router",
                            "1.77.168.192.in-addr.arpa"}) {
    EXPECT_EQ(askName(kLanResolver, 53, local), lan) << local;
  }
  for (const char* publicName : {"www.example.com", "nas.lan.example.com", "8.8.8.8.in-addr.arpa"}) {
    EXPECT_EQ(askName(kLanResolver, 53, publicName), lan) << publicName;
  }
  const std::vector<std::string> fromClient = net.AskedBy(kLanClient);
  EXPECT_EQ(fromClient, (std::vector<std::string>{"nas.lan", "printer.home.arpa", "db.internal", "wiki.corp.example",
                                                  "router", "1.77.168.192.in-addr.arpa"}));
  std::vector<std::string> fromNode = net.AskedBy(kServer4);
  EXPECT_EQ(fromNode, (std::vector<std::string>{"www.example.com", "nas.lan.example.com", "8.8.8.8.in-addr.arpa"}));
  EXPECT_EQ(net.DirectPackets(), before);

  auto proof = applier.Probe(std::chrono::seconds(3));
  ASSERT_TRUE(proof) << proof.error().Text();
  EXPECT_EQ(*proof, (ConnectionProof{.TCP = true, .UDP = true, .DNS = true, .IPv6 = true})) << applier.CoreOutput();
  EXPECT_EQ(net.DirectPackets(), before);
  ASSERT_TRUE(applier.Stop());
}

TEST_F(ConnectionFlowsE2E, RuleModeAsksTheLanResolverForNamesTheRulesSendDirect) {
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  HelperCandidate c = candidate("rule");
  c.Rules.Sections = {{.Target = "proxy", .Domains = {"full:www.direct.example"}, .IPs = {}},
                      {.Target = "direct", .Domains = {"domain:direct.example"}, .IPs = {}}};
  ConnectionApplier applier(options());
  Status st = applier.Start(c);
  ASSERT_TRUE(st) << st.error().Text();
  const std::string lan = std::string(kLanResolver) + " 53";
  for (const char* name : {"cdn.direct.example", "www.direct.example", "www.example.com"}) {
    EXPECT_EQ(askName(kLanResolver, 53, name), lan) << name;
  }
  EXPECT_EQ(net.AskedBy(kLanClient), std::vector<std::string>{"cdn.direct.example"});
  EXPECT_EQ(net.AskedBy(kServer4), (std::vector<std::string>{"www.direct.example", "www.example.com"}));
  ASSERT_TRUE(applier.Stop());
}

TEST_F(ConnectionFlowsE2E, ListenersOfAnotherProcessOnTheCorePortAreNotTakenForTheCore) {
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  const std::string pidFile = "/tmp/kestrune-foreign-" + std::to_string(::getpid());
  ConnectionOptions foreign = options();
  foreign.launcher = KESTRUNE_FOREIGN_CORE;
  foreign.coreEnvironment = {"FOREIGN_PID_FILE=" + pidFile};
  ConnectionApplier applier(foreign);
  const Status st = applier.Start(candidate("global"));
  std::ifstream pidIn(pidFile);
  pid_t holder = 0;
  pidIn >> holder;
  if (holder > 0) ::kill(holder, SIGKILL);
  std::remove(pidFile.c_str());
  ASSERT_GT(holder, 0) << "the other process never held the port";
  ASSERT_FALSE(st) << "listeners of another process were taken for the core's";
  std::string out;
  ASSERT_TRUE(client.Run({"nft", "list", "tables"}, &out));
  EXPECT_EQ(out.find(table), std::string::npos) << "nothing was redirected to them";
  EXPECT_LT(applier.CorePid(), 0);
}

TEST_F(ConnectionFlowsE2E, AFailedStepLeavesNothingBehind) {
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  // The last step, the table, fails after the policy routes stand: they go,
  // and so does the core.
  ConnectionOptions broken = options();
  broken.nft = "/bin/false";
  ConnectionApplier applier(broken);
  ASSERT_FALSE(applier.Start(candidate("global")));
  EXPECT_LT(applier.CorePid(), 0);
  std::string out;
  for (const char* family : {"-4", "-6"}) {
    ASSERT_TRUE(client.Run({"ip", family, "rule", "show"}, &out));
    EXPECT_EQ(out.find(std::to_string(kRouteTable)), std::string::npos) << family << " " << out;
  }
  // Routes that fail leave no table behind.
  broken = options();
  broken.ip = "/bin/false";
  ConnectionApplier noRoutes(broken);
  ASSERT_FALSE(noRoutes.Start(candidate("global")));
  ASSERT_TRUE(client.Run({"nft", "list", "tables"}, &out));
  EXPECT_EQ(out.find(table), std::string::npos) << out;
  expectStraight("goes straight again");
}

// Any local user could end the core, and with it the connection, with one
// datagram larger than the node's protocol carries.
TEST_F(ConnectionFlowsE2E, DatagramsTheNodeCannotCarryAreRefusedAndTheConnectionStands) {
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  std::atomic<bool> ended{false};
  ConnectionOptions o = options();
  o.coreEnded = [&] { ended = true; };
  ConnectionApplier applier(o);
  Status st = applier.Start(candidate("global"));
  ASSERT_TRUE(st) << st.error().Text();
  const std::optional<DatagramLimit> limit = CoreDatagramLimit("shadowsocks", Net::kNodeMethod);
  ASSERT_TRUE(limit);
  const int before = net.DirectPackets();

  struct Send {
    std::string host;
    int port;
    size_t size;
    bool carried;
  };
  const Send sends[] = {
      {kServer4, kSizePort, size_t(limit->ipv4), true},  {kServer6, kSizePort, size_t(limit->ipv6), true},
      {kServer4, kSizePort, size_t(limit->ipv4) + 1, false}, {kServer6, kSizePort, size_t(limit->ipv6) + 1, false},
      {kServer4, kSizePort, 2000, false},                {kServer6, kSizePort, 2000, false},
      {kServer4, kSizePort, 8000, false},                {kServer6, kSizePort, 8000, false},
      {kServer4, 53, 2000, false},                       {kServer6, 53, 8000, false},
      {kServer4, kSizePort, 100, true},
  };
  const std::string results = asNobody([&] {
    std::string out;
    for (const Send& s : sends) out += sendSized(s.host, s.port, s.size) + "\n";
    return out;
  });
  std::istringstream lines(results);
  for (const Send& s : sends) {
    SCOPED_TRACE(s.host + " port " + std::to_string(s.port) + ", " + std::to_string(s.size) + " bytes");
    std::string got;
    ASSERT_TRUE(std::getline(lines, got)) << results;
    // Through the node, the target sees the node's own address.
    EXPECT_EQ(got, s.carried ? s.host + " " + std::to_string(s.size) : "refused") << applier.CoreOutput();
  }
  EXPECT_FALSE(ended) << applier.CoreOutput();
  EXPECT_EQ(::kill(applier.CorePid(), 0), 0);
  std::string out;
  EXPECT_TRUE(client.Run({"nft", "list", "table", "inet", table}, &out)) << out;
  EXPECT_EQ(tcpPeer(kServer4), kServer4);
  EXPECT_EQ(net.DirectPackets(), before);
  ASSERT_TRUE(applier.Stop());
}

// A guest routed and NATed through the client, as a container or a virtual
// machine is: its flows are the machine's flows.
TEST_F(ConnectionFlowsE2E, WhatTheMachineForwardsGoesThroughTheNodeOrIsRefused) {
  for (const char* mode : {"global", "rule"}) {
    SCOPED_TRACE(mode);
    std::atomic<bool> ended{false};
    ConnectionOptions o = options();
    o.coreEnded = [&] { ended = true; };
    ConnectionApplier applier(o);
    {
      InNamespace in(client);
      ASSERT_TRUE(in.Joined());
      Status st = applier.Start(candidate(mode));
      ASSERT_TRUE(st) << st.error().Text();
    }
    const int before = net.DirectPackets();
    {
      InNamespace in(net.guest);
      ASSERT_TRUE(in.Joined());
      expectThroughTheNodeOrRefused(net, applier, before);
      const std::optional<DatagramLimit> limit = CoreDatagramLimit("shadowsocks", Net::kNodeMethod);
      ASSERT_TRUE(limit);
      EXPECT_EQ(sendSized(kServer4, kSizePort, size_t(limit->ipv4)), std::string(kServer4) + " " + std::to_string(limit->ipv4));
      EXPECT_EQ(sendSized(kServer6, kSizePort, size_t(limit->ipv6)), std::string(kServer6) + " " + std::to_string(limit->ipv6));
      for (const std::string host : {kServer4, kServer6}) {
        EXPECT_EQ(sendSized(host, kSizePort, 2000), "refused") << host;
        EXPECT_EQ(sendSized(host, 53, 8000), "refused") << host;
      }
      EXPECT_EQ(net.DirectPackets(), before);
      EXPECT_FALSE(ended) << applier.CoreOutput();
    }
    {
      InNamespace in(client);
      ASSERT_TRUE(in.Joined());
      ASSERT_TRUE(applier.Stop());
    }
    // Without the connection the guest's flows leave NATed to the client's
    // addresses, which the target counts.
    InNamespace in(net.guest);
    ASSERT_TRUE(in.Joined());
    expectStraight("after stop", true);
    EXPECT_GT(net.DirectPackets(), before);
  }
}

}  // namespace
}  // namespace kestrune
