// Every kind of flow while a connection stands, as root: a "client"
// namespace wired by a veth pair (IPv4 and IPv6) to a "server" namespace that
// holds a v2ray shadowsocks node and targets answering with their peer's
// address (TCP, UDP, DNS on 53 and 5353, ping). nft counters in the server
// namespace count what reaches a target straight from the client's public
// addresses; a private resolver on a LAN address answers local names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "helper/connection.h"
#include "helper/socket_address.h"
#include "testing/net_servers.h"
#include "testing/netns.h"
#include "testing/v2ray_server.h"

namespace kestrune {
namespace {

using testing::InNamespace;
using testing::NetworkNamespace;

constexpr const char* kClient4 = "198.18.0.1";
constexpr const char* kServer4 = "198.18.0.2";
constexpr const char* kClient6 = "2001:db8:1::1";
constexpr const char* kServer6 = "2001:db8:1::2";
constexpr const char* kLanClient = "192.168.77.2";
constexpr const char* kLanResolver = "192.168.77.1";
constexpr int kTcpPort = 8080;
constexpr int kUdpPort = 9000;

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

int directPackets(const NetworkNamespace& server) {
  std::string out;
  if (!server.Run({"nft", "list", "counter", "inet", "audit", "direct"}, &out)) return -1;
  const size_t at = out.find("packets ");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 8);
}

class ConnectionFlowsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RemoveStaleNamespaces();
    ASSERT_TRUE(client.Create()) << client.Error();
    ASSERT_TRUE(server.Create()) << server.Error();
    auto run = [](const NetworkNamespace& ns, std::vector<std::string> args) {
      std::string out;
      EXPECT_TRUE(ns.Run(args, &out)) << out << ns.Error();
    };
    run(client, {"ip", "link", "add", "vc", "type", "veth", "peer", "name", "vs", "netns", server.Name()});
    run(client, {"ip", "addr", "add", std::string(kClient4) + "/30", "dev", "vc"});
    run(client, {"ip", "addr", "add", std::string(kLanClient) + "/24", "dev", "vc"});
    run(client, {"ip", "addr", "add", std::string(kClient6) + "/64", "dev", "vc", "nodad"});
    run(client, {"ip", "link", "set", "vc", "up"});
    run(client, {"ip", "route", "add", "default", "via", kServer4});
    run(client, {"ip", "-6", "route", "add", "default", "via", kServer6});
    run(server, {"ip", "addr", "add", std::string(kServer4) + "/30", "dev", "vs"});
    run(server, {"ip", "addr", "add", std::string(kLanResolver) + "/24", "dev", "vs"});
    run(server, {"ip", "addr", "add", std::string(kServer6) + "/64", "dev", "vs", "nodad"});
    run(server, {"ip", "link", "set", "vs", "up"});
    // What reaches a target straight from the client's public addresses.
    run(server, {"nft", "add table inet audit; add counter inet audit direct; "
                        "add chain inet audit in { type filter hook input priority -10; }; "
                        "add rule inet audit in iifname \"vs\" ip saddr " + std::string(kClient4) +
                            " meta l4proto { tcp, udp } th dport { 53, 5353, 8080, 9000 } counter name direct; "
                        "add rule inet audit in iifname \"vs\" ip6 saddr " + std::string(kClient6) +
                            " meta l4proto { tcp, udp } th dport { 53, 5353, 8080, 9000 } counter name direct; "
                        "add rule inet audit in iifname \"vs\" icmp type echo-request counter name direct; "
                        "add rule inet audit in iifname \"vs\" icmpv6 type echo-request counter name direct"});
    ASSERT_FALSE(HasFailure());

    InNamespace in(server);
    ASSERT_TRUE(in.Joined());
    for (const char* any : {"0.0.0.0", "::"}) {
      tcp.emplace_back(std::make_unique<testing::PeerEchoServer>());
      udp.emplace_back(std::make_unique<testing::UdpEchoServer>());
      ASSERT_TRUE(tcp.back()->Start(any, kTcpPort)) << any;
      ASSERT_TRUE(udp.back()->Start(any, kUdpPort)) << any;
      for (int port : {53, 5353}) {
        dns.emplace_back(std::make_unique<testing::DnsResponder>());
        ASSERT_TRUE(dns.back()->Start(any, port)) << any << " " << port;
      }
    }
    ASSERT_TRUE(node.Start({.protocol = "shadowsocks",
                            .settings = R"({"method":"aes-256-gcm","password":"node-password","network":"tcp,udp"})",
                            .listen = "0.0.0.0"}))
        << node.Log();
  }

  void TearDown() override { std::remove(resolvConf.c_str()); }

  HelperCandidate candidate(std::string mode) const {
    return {.Node = {.Protocol = "shadowsocks", .Host = kServer4, .Port = node.Port(), .Credential = "node-password",
                     .Method = "aes-256-gcm", .Transport = "tcp", .Security = "none"},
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

  // Names the DNS targets were asked from peer.
  std::vector<std::string> askedBy(const std::string& peer) const {
    std::vector<std::string> out;
    for (const auto& d : dns) {
      for (const auto& q : d->Questions()) {
        if (q.peer == peer) out.push_back(q.name);
      }
    }
    return out;
  }

  NetworkNamespace client{"client"};
  NetworkNamespace server{"server"};
  std::string table = "kestrune-flows-" + std::to_string(::getpid());
  std::string resolvConf = "/tmp/kestrune-flows-resolv-" + std::to_string(::getpid()) + ".conf";
  std::vector<std::unique_ptr<testing::PeerEchoServer>> tcp;
  std::vector<std::unique_ptr<testing::UdpEchoServer>> udp;
  std::vector<std::unique_ptr<testing::DnsResponder>> dns;
  testing::V2RayServer node{"ss"};
};

// Through the node a target sees the node's own address; straight from the
// client it would see the client's.
struct Flow {
  const char* name;
  std::string target;  // the server's address the flow is sent to
  std::string kind;    // "tcp", "udp", "dns53", "dns5353" or "ping"
};

const Flow kFlows[] = {
    {"TCP v4", kServer4, "tcp"},         {"TCP v6", kServer6, "tcp"},          {"UDP v4", kServer4, "udp"},
    {"UDP v6", kServer6, "udp"},         {"DNS 53 v4", kServer4, "dns53"},     {"DNS 53 v6", kServer6, "dns53"},
    {"DNS 5353 v4", kServer4, "dns5353"}, {"DNS 5353 v6", kServer6, "dns5353"}, {"ping v4", kServer4, "ping"},
    {"ping v6", kServer6, "ping"},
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
  } else {
    const int port = f.kind == "dns53" ? 53 : 5353;
    const std::string from = askName(f.target, port, "flow.example");
    if (from != f.target + " " + std::to_string(port)) return ::testing::AssertionFailure() << "answer from \"" << from << "\"";
  }
  return ::testing::AssertionSuccess();
}

TEST_F(ConnectionFlowsE2E, EveryFlowGoesThroughTheNodeOrIsRefusedInBothModes) {
  for (const char* mode : {"global", "rule"}) {
    SCOPED_TRACE(mode);
    InNamespace in(client);
    ASSERT_TRUE(in.Joined());
    ConnectionApplier applier(options());
    Status st = applier.Start(candidate(mode));
    ASSERT_TRUE(st) << st.error().Text();
    const int before = directPackets(server);
    for (const Flow& f : kFlows) {
      if (f.kind == "ping") {
        EXPECT_FALSE(ping(f.target)) << f.name << ": the core cannot carry it, so it is refused";
      } else {
        const std::string node = f.target;  // the node reaches targets from its own address
        EXPECT_TRUE(flowAnswered(f, node)) << f.name << "\n" << applier.CoreOutput();
      }
      EXPECT_EQ(directPackets(server), before) << f.name << " went past the node";
    }

    // Removal lets every flow straight through at once.
    ASSERT_TRUE(applier.Stop());
    for (const Flow& f : kFlows) {
      const bool six = f.target.find(':') != std::string::npos;
      EXPECT_TRUE(flowAnswered(f, six ? kClient6 : kClient4)) << f.name << " after stop";
    }
    EXPECT_GT(directPackets(server), before);
  }
}

TEST_F(ConnectionFlowsE2E, PublicNamesStayInsideTheNodeAndLanNamesReachTheLanResolver) {
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  ConnectionApplier applier(options());
  Status st = applier.Start(candidate("global"));
  ASSERT_TRUE(st) << st.error().Text();
  const int before = directPackets(server);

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
  const std::vector<std::string> fromClient = askedBy(kLanClient);
  EXPECT_EQ(fromClient, (std::vector<std::string>{"nas.lan", "printer.home.arpa", "db.internal", "wiki.corp.example",
                                                  "router", "1.77.168.192.in-addr.arpa"}));
  std::vector<std::string> fromNode = askedBy(kServer4);
  EXPECT_EQ(fromNode, (std::vector<std::string>{"www.example.com", "nas.lan.example.com", "8.8.8.8.in-addr.arpa"}));
  EXPECT_EQ(directPackets(server), before);

  auto proof = applier.Probe(std::chrono::seconds(3));
  ASSERT_TRUE(proof) << proof.error().Text();
  EXPECT_EQ(*proof, (ConnectionProof{.TCP = true, .UDP = true, .DNS = true, .IPv6 = true})) << applier.CoreOutput();
  EXPECT_EQ(directPackets(server), before);
  ASSERT_TRUE(applier.Stop());
}

TEST_F(ConnectionFlowsE2E, AFailedStepLeavesNothingBehind) {
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  // The last step, the policy routes, fails: the table and the core go too.
  ConnectionOptions broken = options();
  broken.ip = "/bin/false";
  ConnectionApplier applier(broken);
  ASSERT_FALSE(applier.Start(candidate("global")));
  EXPECT_LT(applier.CorePid(), 0);
  std::string out;
  ASSERT_TRUE(client.Run({"nft", "list", "tables"}, &out));
  EXPECT_EQ(out.find(table), std::string::npos) << out;
  for (const Flow& f : kFlows) {
    const bool six = f.target.find(':') != std::string::npos;
    EXPECT_TRUE(flowAnswered(f, six ? kClient6 : kClient4)) << f.name << " goes straight again";
  }
}

}  // namespace
}  // namespace kestrune
