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
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "helper/connection.h"
#include "helper/flows_e2e_fixture.h"
#include "helper/launcher.h"
#include "helper/socket_address.h"
#include "testing/flow_network.h"

namespace kestrune {
namespace {

using namespace flows;  // NOLINT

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

// A datagram crosses three links (a large one as two fragments each), and
// a loaded machine may drop one of them; one too large for the node is lost
// or refused every time. So only silence is asked again: an answer, right
// or wrong, and a refusal stand.
constexpr int kDatagramTries = 3;

std::string sendCarried(const std::string& host, int port, size_t size, int sourcePort = 0) {
  std::string out;
  for (int attempt = 0; attempt < kDatagramTries && out.empty(); ++attempt) out = sendSized(host, port, size, sourcePort);
  return out;
}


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
    Datagram d;
    for (int i = 0; i < kDatagramTries && d.body.empty(); ++i) d = udpExchange(f.target, kUdpPort, "hello");
    if (d.body != seenAs + " hello") return ::testing::AssertionFailure() << "answer \"" << d.body << "\"";
    if (d.from != f.target + " " + std::to_string(kUdpPort)) return ::testing::AssertionFailure() << "answer from " << d.from;
  } else if (f.kind == "ping") {
    if (!ping(f.target)) return ::testing::AssertionFailure() << "no answer";
  } else if (f.kind == "sized") {
    const std::string answer = sendCarried(f.target, f.port, 5, f.from);
    if (answer != seenAs + " 5") return ::testing::AssertionFailure() << "answer \"" << answer << "\"";
  } else {
    const int port = f.kind == "dns53" ? 53 : 5353;
    std::string from;
    for (int i = 0; i < kDatagramTries && from.empty(); ++i) from = askName(f.target, port, "flow.example");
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

// Every flow answered straight from the client's public addresses, for a
// guest too: the entries its diverted flows left in the client's connection
// tracking, which hold no NAT, went with the connection.
void expectStraight(const std::string& when) {
  for (const Flow& f : kFlows) {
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
    for (const Send& s : sends) out += (s.carried ? sendCarried(s.host, s.port, s.size) : sendSized(s.host, s.port, s.size)) + "\n";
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

// ---------------------------------------------------------------------------

TEST_F(DnsSplitE2E, LocalNamesAskedOfAPublicResolverGoThroughTheNode) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const int before = net.DirectPackets();
  const std::string server = std::string(kServer4) + " 53";
  for (const char* local : {"wpad", "nas.lan"}) {
    EXPECT_EQ(askName(kServer4, 53, local), server) << local;
    EXPECT_EQ(askNameTcp(kServer4, local), server) << local << " over TCP";
  }
  // A local name with anything after its question is no plain query: it
  // goes through the node to the public resolver, never to the LAN.
  const std::string payload = testing::DnsQueryFor("x", 0x4242) + std::string(960, 'p');
  EXPECT_EQ(udpExchange(kLanResolver, 53, payload).from, lan);
  EXPECT_TRUE(net.AskedBy(kClient4).empty());
  EXPECT_TRUE(net.AskedBy(kLanClient).empty());
  EXPECT_EQ(net.AskedBy(kServer4), (std::vector<std::string>{"wpad", "wpad", "nas.lan", "nas.lan", "x"}));
  EXPECT_EQ(net.DirectPackets(), before);
}

TEST_F(DnsSplitE2E, TcpQueriesAreSplitLikeUdpOnes) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const int before = net.DirectPackets();
  // The node cannot reach the LAN and must not learn its names.
  EXPECT_EQ(askNameTcp(kLanResolver, "nas.lan"), lan);
  EXPECT_EQ(askNameTcp(kLanResolver, "www.example.com"), lan);
  EXPECT_EQ(net.AskedBy(kLanClient), std::vector<std::string>{"nas.lan"});
  EXPECT_EQ(net.AskedBy(kServer4), std::vector<std::string>{"www.example.com"});
  EXPECT_EQ(net.DirectPackets(), before);
  auto proof = applier->Probe(std::chrono::seconds(3));
  ASSERT_TRUE(proof) << proof.error().Text();
  EXPECT_EQ(*proof, (ConnectionProof{.TCP = true, .UDP = true, .DNS = true, .IPv6 = true})) << applier->CoreOutput();
}

TEST_F(DnsSplitE2E, SearchDomainsThatArePublicSuffixesAreNotLocal) {
  const std::string conf = "nameserver " + std::string(kLanResolver) + "\nsearch com co.uk corp.example github.io\n";
  ASSERT_NO_FATAL_FAILURE(connect(conf.c_str()));
  for (const char* name : {"www.example.com", "bbc.co.uk", "wiki.corp.example", "me.github.io"}) {
    EXPECT_EQ(askName(kLanResolver, 53, name), lan) << name;
  }
  EXPECT_EQ(net.AskedBy(kLanClient), std::vector<std::string>{"wiki.corp.example"});
  EXPECT_EQ(net.AskedBy(kServer4), (std::vector<std::string>{"www.example.com", "bbc.co.uk", "me.github.io"}));
}

TEST_F(DnsSplitE2E, TheSplittersOwnPortIsNoDestination) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const int port = splitterPort(client, table);
  ASSERT_GT(port, 0);
  // One query to the splitter itself once made it ask itself for ever, in
  // this very process: the CPU time it spends while idle shows it.
  const auto cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto cpuBefore = cpu();
  for (const char* self : {"127.0.0.1", "::1"}) {
    for (const char* name : {"x", "www.example.com"}) {
      EXPECT_EQ(udpExchange(self, port, testing::DnsQueryFor(name, 0x4242), 300).body, "") << self << " " << name;
    }
  }
  EXPECT_LT(cpu() - cpuBefore, std::chrono::milliseconds(300)) << "the splitter kept busy over 1.2 s of waiting";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(askName(kLanResolver, 53, "nas.lan"), lan) << "a real query after the loop, round " << i;
    EXPECT_EQ(askName(kLanResolver, 53, "www.example.com"), lan) << "round " << i;
  }
  for (const std::string& peer : {std::string(kLanClient), std::string(kServer4)}) {
    for (const std::string& name : net.AskedBy(peer)) EXPECT_NE(name, "x") << "asked of " << peer;
  }
}

// First a datagram of another id, then one of another question, and only
// then the real answer.
std::vector<std::string> strayFirst(const std::string& query) {
  std::string name;
  const std::string real = testing::DnsReply(query, &name);
  if (real.empty()) return {};
  std::string otherId = real;
  otherId[1] = char(otherId[1] ^ 1);
  const uint16_t id = uint16_t((uint8_t(query[0]) << 8) | uint8_t(query[1]));
  return {otherId, testing::DnsReply(testing::DnsQueryFor("other." + name, id)), real};
}

TEST_F(DnsSplitE2E, OnlyTheMatchingAnswerReachesTheProgram) {
  // Port 53 of the server namespace is the DNS targets': its nftables send
  // port 53 of these addresses to the stray resolvers' port. The LAN's is
  // asked straight, the public one through the core, on sockets that many
  // queries share.
  const std::string lanResolver = "192.168.77.3", publicResolver = "198.18.0.53";
  const std::string port = "5399";
  ScriptedResolver stray[2];
  for (int i = 0; i < 2; ++i) {
    const std::string& at = i == 0 ? lanResolver : publicResolver;
    ASSERT_TRUE(net.server.Run({"ip", "addr", "add", at + "/24", "dev", "vs"}));
    ASSERT_TRUE(net.server.Run({"nft", "add table ip stray; add chain ip stray pre { type nat hook prerouting priority -100; }; "
                                       "add rule ip stray pre ip daddr " + at + " udp dport 53 dnat to " + at + ":" + port}));
    InNamespace server(net.server);
    ASSERT_TRUE(server.Joined());
    ASSERT_TRUE(stray[i].Start(at, std::stoi(port), strayFirst));
  }
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::pair<std::string, const char*> asked[] = {
      {lanResolver, "nas.lan"}, {lanResolver, "printer.lan"}, {publicResolver, "www.example.com"}, {publicResolver, "mail.example.org"}};
  for (const auto& [resolver, name] : asked) {
    const Datagram d = udpExchange(resolver, 53, testing::DnsQueryFor(name, 0x4242));
    ASSERT_GE(d.body.size(), 12u) << name;
    EXPECT_EQ(d.body, testing::DnsReply(testing::DnsQueryFor(name, 0x4242))) << name;
  }
  // Programs that ask at once, all with the same id, each get their own
  // answer with their own id. The core may lose a datagram of a burst now and
  // then: a program met with silence asks again, as a resolver library does;
  // a stray datagram would still show as a wrong answer.
  std::vector<std::thread> programs;
  std::string bodies[8];
  for (int i = 0; i < 8; ++i) {
    programs.emplace_back([&, i] {
      for (int attempt = 0; attempt < 2 && bodies[i].empty(); ++attempt) {
        bodies[i] = udpExchange(publicResolver, 53, testing::DnsQueryFor("p" + std::to_string(i) + ".example.com", 0x4242), 3000).body;
      }
    });
  }
  for (std::thread& t : programs) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(bodies[i], testing::DnsReply(testing::DnsQueryFor("p" + std::to_string(i) + ".example.com", 0x4242))) << i;
  }
}

TEST_F(DnsSplitE2E, AQueryAboveTheBufferIsRefusedNotCut) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string big = testing::DnsQueryFor("big.lan", 0x4242) + std::string(5000, 'p');
  EXPECT_EQ(udpExchange(kLanResolver, 53, big, 500).body, "");
  EXPECT_EQ(askName(kLanResolver, 53, "nas.lan"), lan);
  for (const std::string& peer : {std::string(kLanClient), std::string(kServer4)}) {
    for (const std::string& name : net.AskedBy(peer)) EXPECT_NE(name, "big.lan") << "asked of " << peer;
  }
}

TEST_F(DnsSplitE2E, AStubResolverOnTheLoopbackStillWorks) {
  // Programs ask a stub resolver on the loopback (as desktops run one), which
  // is never diverted; the stub's own queries upstream are, and are split.
  ASSERT_NO_FATAL_FAILURE(connect("nameserver 127.0.0.53\n"));
  ScriptedResolver stub;
  ASSERT_TRUE(stub.Start("127.0.0.53", 53, [](const std::string& query) {
    return std::vector<std::string>{udpExchange(kLanResolver, 53, query).body};
  }));
  const int before = net.DirectPackets();
  for (const char* name : {"nas.lan", "www.example.com"}) {
    EXPECT_EQ(askName("127.0.0.53", 53, name), "127.0.0.53 53") << name;
  }
  EXPECT_EQ(net.AskedBy(kLanClient), std::vector<std::string>{"nas.lan"});
  EXPECT_EQ(net.AskedBy(kServer4), std::vector<std::string>{"www.example.com"});
  EXPECT_EQ(net.DirectPackets(), before);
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
      EXPECT_EQ(sendCarried(kServer4, kSizePort, size_t(limit->ipv4)), std::string(kServer4) + " " + std::to_string(limit->ipv4));
      EXPECT_EQ(sendCarried(kServer6, kSizePort, size_t(limit->ipv6)), std::string(kServer6) + " " + std::to_string(limit->ipv6));
      // DNS over TCP reaches the splitter as UDP does.
      EXPECT_EQ(askNameTcp(kServer4, "guest.example"), std::string(kServer4) + " 53");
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
    expectStraight("after stop");
    EXPECT_GT(net.DirectPackets(), before);
  }
}

}  // namespace
}  // namespace kestrune
