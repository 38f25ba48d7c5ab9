// DNS while a connection stands, asked as an unprivileged program would, in
// the namespaces of testing/flow_network.h: only a LAN or link-local
// resolver ever sees a query straight from the client, and only for a local
// name (or, in "rule" mode, a name the rules send direct). Node server names
// are public names like any other.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "helper/applied_connection_fixture.h"
#include "helper/connection.h"
#include "helper/socket_address.h"
#include "testing/flow_clients.h"
#include "testing/flow_network.h"
#include "testing/test_ca.h"

namespace kestrune {
namespace {

using testing::InNamespace;
using Net = testing::FlowNetwork;

// The node's host as a subscription gives it; only the hosts file that the
// test shows the helper knows it.
constexpr const char* kNodeName = "Node.Flows.Test";
constexpr const char* kHosts = "2001:db8:1::2 node.flows.test\n198.18.0.2 node.flows.test\n";
// A resolver on the client's link, as routers and cloud hosts announce them.
constexpr const char* kLinkResolver4 = "169.254.78.1";
constexpr const char* kLinkClient4 = "169.254.78.2";
constexpr const char* kLinkResolver6 = "fe80::53";
constexpr const char* kLinkClient6 = "fe80::2";

enum class Way { Udp, UdpEdns, Tcp };

const char* wayName(Way w) { return w == Way::Udp ? "UDP" : w == Way::UdpEdns ? "UDP with EDNS" : "TCP"; }

// A query for name; with edns, an EDNS record carrying 128 bytes of options
// (the most a plain query may carry); pad bytes after it all.
std::string query(const std::string& name, Way way, size_t pad = 0) {
  std::string q = testing::DnsQueryFor(name, 0x5151);
  if (way == Way::UdpEdns) {
    q[11] = 1;
    q += std::string{0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, char(128)};
    q += std::string{char(0xfd), char(0xe9), 0, char(124)} + std::string(124, 'e');
  }
  return q + std::string(pad, 'p');
}

// Whether host:53 answered name, asked one way from the calling thread's
// namespace; a link-local host is the one on the client's link unless it
// names another ("fe80::1%eth1").
bool answered(const std::string& host, const std::string& name, Way way, size_t pad = 0) {
  const size_t percent = host.find('%');
  std::optional<sockaddr_storage> to = NumericAddress(host.substr(0, percent), 53);
  if (!to) return false;
  auto& six = reinterpret_cast<sockaddr_in6&>(*to);
  if (to->ss_family == AF_INET6 && IN6_IS_ADDR_LINKLOCAL(&six.sin6_addr)) {
    six.sin6_scope_id = ::if_nametoindex(percent == std::string::npos ? "vc" : host.c_str() + percent + 1);
  }
  const bool tcp = way == Way::Tcp;
  const int fd = ::socket(to->ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  std::string q = query(name, way, pad);
  if (tcp) q.insert(0, std::string{char(q.size() >> 8), char(q.size() & 0xff)});
  std::string reply;
  // A SYN that is dropped would be sent again for minutes.
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  const int c = ::connect(fd, reinterpret_cast<sockaddr*>(&*to), AddressLength(*to));
  if ((c == 0 || (errno == EINPROGRESS && ::poll(&p, 1, 3000) > 0)) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
      err == 0 && ::send(fd, q.data(), q.size(), MSG_NOSIGNAL) == ssize_t(q.size())) {
    p.events = POLLIN;
    while (::poll(&p, 1, 3000) > 0) {
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      reply.append(buf, size_t(n));
      if (!tcp || (reply.size() >= 2 && reply.size() >= 2 + size_t((uint8_t(reply[0]) << 8) | uint8_t(reply[1])))) break;
    }
  }
  ::close(fd);
  if (tcp && reply.size() >= 2) reply.erase(0, 2);
  return reply.size() >= 12 && uint8_t(reply[0]) == 0x51 && uint8_t(reply[1]) == 0x51 && (uint8_t(reply[2]) & 0x80) != 0;
}

struct Ask {
  std::string host;
  std::string name;
  Way way;
  size_t pad = 0;
};

// Each ask as the user nobody: a line "answered" or "silent" each.
std::string askAsNobody(const std::vector<Ask>& asks) {
  return testing::RunAsUser(65534, [&] {
    std::string out;
    for (const Ask& a : asks) out += answered(a.host, a.name, a.way, a.pad) ? "answered\n" : "silent\n";
    return out;
  });
}

std::string expectAll(size_t n, const char* line) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += std::string(line) + "\n";
  return out;
}

std::vector<std::string> lower(std::vector<std::string> names) {
  for (std::string& n : names) std::ranges::transform(n, n.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return names;
}

// Asked of the public resolvers every way a program can, in any letter case.
std::vector<Ask> publicAsks(const std::vector<std::string>& names) {
  std::vector<Ask> out;
  for (const std::string& name : names) {
    for (const auto& [host, way] : {std::pair{Net::kServer4, Way::Udp}, {Net::kServer6, Way::UdpEdns}, {Net::kServer4, Way::UdpEdns},
                                    {Net::kServer4, Way::Tcp}, {Net::kServer6, Way::Tcp}}) {
      out.push_back({host, name, way});
    }
  }
  return out;
}

class ConnectionDnsE2E : public AppliedConnectionTest {
 protected:
  ConnectionDnsE2E() : AppliedConnectionTest("dns") {}

  HelperCandidate candidate(std::string mode) const {
    return {.Node = {.Protocol = "shadowsocks", .Host = kNodeName, .Port = net.node.Port(), .Credential = Net::kNodePassword,
                     .Method = Net::kNodeMethod, .Transport = "tcp", .Security = "none"},
            .Mode = std::move(mode),
            .Rules = Rules{.SchemaVersion = 2, .Sections = {{.Target = "direct", .Domains = {"domain:direct.example"}, .IPs = {}}}},
            .AuthorizedUntil = 1900000000000};
  }

  void makeApplier(std::vector<std::string> environment = {}) {
    std::ofstream(resolvConf) << "nameserver " << Net::kLanResolver << "\nsearch corp.example\n";
    InNamespace in(net.client);
    applier.emplace(ConnectionOptions{.productId = table, .launcher = KESTRUNE_XRAY, .resolver = Net::kServer4,
                                      .resolver6 = Net::kServer6, .resolvConf = resolvConf,
                                      .coreEnvironment = std::move(environment)});
  }

  // Protects c in the client namespace, where the node's name resolves only
  // by hosts; with resolver, every other lookup goes to it in place of the
  // machine's.
  Status protect(const HelperCandidate& c, const std::string& hosts, const std::string& resolver) {
    InNamespace in(net.client);
    if (!in.Joined()) return Fail(Error::App(kInvalidInput));
    testing::PrivateHosts names(hosts);
    if (!names.Mounted()) return Fail(Error::App(kInvalidInput));
    const std::string file = resolvConf + ".helper";
    if (!resolver.empty()) {
      std::ofstream(file) << "nameserver " << resolver << "\noptions attempts:1 timeout:1\n";
      // The thread's own mount namespace, which PrivateHosts made.
      const bool mounted = ::mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
      std::remove(file.c_str());
      if (!mounted) return Fail(Error::IO(errno, "mount resolv.conf"));
    }
    return applier->Protect(c);
  }

  // Connects from the client namespace. The node's name resolves only while
  // the helper protects it: the core could never look it up.
  void connect(const HelperCandidate& c, std::vector<std::string> environment = {}, const std::string& hosts = kHosts,
               const std::string& resolver = "") {
    makeApplier(std::move(environment));
    Status st = protect(c, hosts, resolver);
    ASSERT_TRUE(st) << st.error().Text();
    InNamespace in(net.client);
    st = applier->Start(c);
    ASSERT_TRUE(st) << st.error().Text();
  }

  // The connection carries TCP, UDP, DNS and IPv6 through the node.
  void expectThroughTheNode() {
    InNamespace in(net.client);
    auto proof = applier->Probe(std::chrono::seconds(4));
    ASSERT_TRUE(proof) << proof.error().Text();
    EXPECT_EQ(*proof, (ConnectionProof{.TCP = true, .UDP = true, .DNS = true, .IPv6 = true})) << applier->CoreOutput();
  }

  // As nobody, asks the public resolvers for the names every way: each is
  // answered, and reached them through the node (from the node's own
  // addresses), none straight from the client.
  void askPublicResolversAsNobody(const std::vector<std::string>& names) {
    const int before = net.DirectPackets();
    const std::vector<Ask> asks = publicAsks(names);
    {
      InNamespace in(net.client);
      EXPECT_EQ(askAsNobody(asks), expectAll(asks.size(), "answered"));
    }
    std::vector<std::string> want, got = net.AskedBy(Net::kServer4);
    for (const std::string& n : net.AskedBy(Net::kServer6)) got.push_back(n);
    std::erase(got, "");  // the probe's
    for (const Ask& a : asks) want.push_back(a.name);
    got = lower(got);
    std::ranges::sort(got);
    want = lower(want);
    std::ranges::sort(want);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(net.AskedBy(Net::kClient4).empty());
    EXPECT_TRUE(net.AskedBy(Net::kClient6).empty());
    EXPECT_EQ(net.DirectPackets(), before);
  }

};

TEST_F(ConnectionDnsE2E, TheNodeNameIsNoRoadToAPublicResolver) {
  ASSERT_NO_FATAL_FAILURE(connect(candidate("global")));
  {
    InNamespace in(net.client);
    // Both of the name's addresses pass; the core dials the IPv4 one (the
    // node listens on IPv4 alone).
    EXPECT_EQ(applier->Protected(), (std::vector<ProtectedServer>{{Net::kServer6, net.node.Port()}, {Net::kServer4, net.node.Port()}}));
  }
  ASSERT_NO_FATAL_FAILURE(expectThroughTheNode());
  const int before = net.DirectPackets();
  askPublicResolversAsNobody({kNodeName, "node.flows.test", "NODE.FLOWS.TEST"});

  // A local name still goes straight to the LAN's resolver, and the node's
  // name asked of it goes through the node to the public one.
  InNamespace in(net.client);
  EXPECT_EQ(askAsNobody({{Net::kLanResolver, "nas.lan", Way::Udp}, {Net::kLanResolver, kNodeName, Way::UdpEdns},
                         {Net::kLanResolver, "Nas.Lan", Way::Tcp}}),
            expectAll(3, "answered"));
  EXPECT_EQ(lower(net.AskedBy(Net::kLanClient)), (std::vector<std::string>{"nas.lan", "nas.lan"}));
  EXPECT_EQ(std::ranges::count(lower(net.AskedBy(Net::kServer4)), "node.flows.test"), 10);
  EXPECT_EQ(net.DirectPackets(), before);
}

TEST_F(ConnectionDnsE2E, NamesTheRulesSendDirectReachOnlyTheLanResolverStraight) {
  ASSERT_NO_FATAL_FAILURE(connect(candidate("rule")));
  const int before = net.DirectPackets();
  // Long labels under a direct suffix would carry ~330 free bytes a query.
  const std::string label(63, 'x');
  askPublicResolversAsNobody({"CDN.Direct.Example", label + "." + label + "." + label + ".direct.example"});

  InNamespace in(net.client);
  EXPECT_EQ(askAsNobody({{Net::kLanResolver, "CDN.Direct.Example", Way::Udp}, {Net::kLanResolver, "www.example.com", Way::Udp}}),
            expectAll(2, "answered"));
  EXPECT_EQ(lower(net.AskedBy(Net::kLanClient)), std::vector<std::string>{"cdn.direct.example"});
  EXPECT_EQ(net.DirectPackets(), before);
}

// Dialled by address, a TLS node is still told its name: its certificate
// names nothing else, and the WebSocket goes to the name's Host.
TEST_F(ConnectionDnsE2E, ATlsNodeGivenByNameIsDialledByAddressUnderItsName) {
  testing::TestCA ca;
  testing::V2RayServer wss("vmess-ws-tls");
  {
    InNamespace in(net.server);
    ASSERT_TRUE(in.Joined());
    testing::CertOptions names;
    names.commonName = "node.flows.test";
    names.dnsNames = {"node.flows.test"};
    names.ipAddresses = {};
    ASSERT_TRUE(wss.Start({.protocol = "vmess", .settings = R"({"clients":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0}]})",
                           .streamSettings = testing::V2RayTLSStream(wss, "ws", ca.Issue(names), "/ray"), .listen = "0.0.0.0"}))
        << wss.Log();
  }
  HelperCandidate c = candidate("global");
  c.Node = {.Protocol = "vmess", .Host = kNodeName, .Port = wss.Port(), .Credential = "b831381d-6324-4d53-ad4f-8cda48b30811",
            .Transport = "ws", .Security = "tls", .WSPath = "/ray"};
  ASSERT_NO_FATAL_FAILURE(connect(c, {"SSL_CERT_FILE=" + ca.BundlePath()}));
  ASSERT_NO_FATAL_FAILURE(expectThroughTheNode());
}

// A node name whose first address is down: the core dials the next, for every
// flow, as a dial by name would (a shadowsocks node's UDP too).
TEST_F(ConnectionDnsE2E, ANameWhoseFirstAddressIsDownCarriesThroughTheNext) {
  constexpr const char* kDown = "198.18.0.129";
  constexpr const char* kUp = "198.18.0.130";
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";
  testing::V2RayServer vmess("vmess-tcp");
  {
    InNamespace in(net.server);
    ASSERT_TRUE(in.Joined());
    ASSERT_TRUE(vmess.Start({.protocol = "vmess", .settings = R"({"clients":[{"id":")" + id + R"(","alterId":0}]})",
                             .listen = "0.0.0.0"}))
        << vmess.Log();
  }
  // The down address refuses, as a host whose server stopped does.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ip", "addr", "add", std::string(kDown) + "/32", "dev", "vs"},
        {"ip", "addr", "add", std::string(kUp) + "/32", "dev", "vs"},
        {"nft", "add table inet down; add counter inet down tried; "
                "add chain inet down in { type filter hook input priority -20; }; "
                "add rule inet down in ip daddr " + std::string(kDown) + " meta l4proto tcp counter name tried reject with tcp reset; "
                "add rule inet down in ip daddr " + std::string(kDown) + " counter name tried reject"}}) {
    std::string out;
    ASSERT_TRUE(net.server.Run(args, &out)) << out;
  }
  struct Case {
    const char* name;
    HelperNode node;
  };
  const Case cases[] = {
      {"vmess", {.Protocol = "vmess", .Host = kNodeName, .Port = vmess.Port(), .Credential = id, .Transport = "tcp", .Security = "none"}},
      {"shadowsocks", candidate("global").Node},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (applier) {
      InNamespace in(net.client);
      ASSERT_TRUE(applier->Stop());
    }
    HelperCandidate c = candidate("global");
    c.Node = k.node;
    ASSERT_NO_FATAL_FAILURE(connect(c, {}, std::string(kDown) + " node.flows.test\n" + kUp + " node.flows.test\n"));
    {
      InNamespace in(net.client);
      EXPECT_EQ(applier->Protected(), (std::vector<ProtectedServer>{{kDown, int(k.node.Port)}, {kUp, int(k.node.Port)}}));
    }
    // From here on only the core dials the node.
    ASSERT_TRUE(net.server.Run({"nft", "reset", "counter", "inet", "down", "tried"}));
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(expectThroughTheNode()) << i;
    const int before = net.DirectPackets();
    InNamespace in(net.client);
    std::string peers = testing::RunAsUser(65534, [] {
      std::string out;
      for (int i = 0; i < 6; ++i) out += testing::TcpPeer(Net::kServer4, Net::kTcpPort) + "\n";
      return out;
    });
    EXPECT_EQ(peers, expectAll(6, Net::kServer4)) << "the node's server sees every flow";
    std::string tried;
    ASSERT_TRUE(net.server.Run({"nft", "list", "counter", "inet", "down", "tried"}, &tried));
    EXPECT_NE(tried.find("packets 0 "), std::string::npos) << "the core dialled the down address:\n" << tried;
    EXPECT_EQ(net.DirectPackets(), before);
  }
}

// A failover pool member whose name does not resolve is left out; the node
// connects as it would without it.
TEST_F(ConnectionDnsE2E, APoolMemberWhoseNameDoesNotResolveIsLeftOut) {
  HelperCandidate c = candidate("rule");
  HelperNode gone = c.Node;
  gone.Host = "gone.flows.test";
  gone.AI = true;
  HelperNode kept = c.Node;
  kept.AI = true;
  c.Pool = {gone, kept};
  c.Rules.Sections.push_back({.Target = "ai", .Domains = {"domain:ai.example"}, .IPs = {}});
  // Nothing answers on the client's loopback: the lookup fails at once.
  ASSERT_NO_FATAL_FAILURE(connect(c, {}, kHosts, "127.0.0.1"));
  ASSERT_NO_FATAL_FAILURE(expectThroughTheNode());
  {
    InNamespace in(net.client);
    EXPECT_EQ(applier->Protected(), (std::vector<ProtectedServer>{{Net::kServer6, net.node.Port()}, {Net::kServer4, net.node.Port()}}));
  }
  const int before = net.DirectPackets();
  askPublicResolversAsNobody({"www.ai.example"});
  EXPECT_EQ(net.DirectPackets(), before);
}

// The node's own name must resolve: without it nothing could carry.
TEST_F(ConnectionDnsE2E, ANodeWhoseNameDoesNotResolveIsRefused) {
  HelperCandidate c = candidate("global");
  c.Node.Host = "gone.flows.test";
  makeApplier();
  Status st = protect(c, kHosts, "127.0.0.1");
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), kConnectTimeout);
}

class LinkLocalDnsE2E : public ConnectionDnsE2E {
 protected:
  void SetUp() override {
    ConnectionDnsE2E::SetUp();
    for (const auto& [ns, args] : {std::pair{&net.server, std::vector<std::string>{"ip", "addr", "add", std::string(kLinkResolver4) + "/16", "dev", "vs"}},
                                   {&net.server, {"ip", "addr", "add", std::string(kLinkResolver6) + "/64", "dev", "vs", "nodad"}},
                                   {&net.client, {"ip", "addr", "add", std::string(kLinkClient4) + "/16", "dev", "vc"}},
                                   {&net.client, {"ip", "addr", "add", std::string(kLinkClient6) + "/64", "dev", "vc", "nodad"}}}) {
      std::string out;
      ASSERT_TRUE(ns->Run(args, &out)) << out;
    }
  }
};

TEST_F(LinkLocalDnsE2E, ALinkLocalResolverSeesOnlyLocalNames) {
  for (const char* mode : {"global", "rule"}) {
    SCOPED_TRACE(mode);
    ASSERT_NO_FATAL_FAILURE(connect(candidate(mode)));
    const std::vector<std::string> before4 = net.AskedBy(kLinkClient4), before6 = net.AskedBy(kLinkClient6);
    const size_t beforeNode = net.AskedBy(Net::kServer4).size();
    std::vector<Ask> asks;
    for (const char* resolver : {kLinkResolver4, kLinkResolver6}) {
      for (Way way : {Way::Udp, Way::UdpEdns, Way::Tcp}) {
        asks.push_back({resolver, "www.example.com", way});
        asks.push_back({resolver, "nas.lan", way});
      }
      asks.push_back({resolver, "wpad", Way::Udp});
    }
    std::string results;
    {
      InNamespace in(net.client);
      results = askAsNobody(asks);
    }
    EXPECT_EQ(results, expectAll(asks.size(), "answered"));
    // Local names straight from the client's link address; public ones
    // through the node to the public resolver.
    std::vector<std::string> local4 = net.AskedBy(kLinkClient4), local6 = net.AskedBy(kLinkClient6);
    local4.erase(local4.begin(), local4.begin() + long(before4.size()));
    local6.erase(local6.begin(), local6.begin() + long(before6.size()));
    const std::vector<std::string> local{"nas.lan", "nas.lan", "nas.lan", "wpad"};
    EXPECT_EQ(local4, local);
    EXPECT_EQ(local6, local);
    const std::vector<std::string> node = net.AskedBy(Net::kServer4);
    EXPECT_EQ(std::count(node.begin() + long(beforeNode), node.end(), "www.example.com"), 6);

    // Too large for the node: refused, never sent to the link either.
    {
      InNamespace in(net.client);
      EXPECT_EQ(askAsNobody({{kLinkResolver4, "big.lan", Way::Udp, 3000}, {kLinkResolver6, "big.lan", Way::Udp, 3000},
                             {kLinkResolver4, "www.example.com", Way::Udp, 3000}}),
                expectAll(3, "silent"));
    }
    for (const std::string& peer : {std::string(kLinkClient4), std::string(kLinkClient6), std::string(Net::kServer4)}) {
      EXPECT_EQ(std::ranges::count(net.AskedBy(peer), "big.lan"), 0) << peer;
    }
    InNamespace in(net.client);
    ASSERT_TRUE(applier->Stop());
    applier.reset();
  }
}

// An interface that came after the connection has no link-local route in the
// policy table: DNS to a resolver on it is dropped, never sent straight.
TEST_F(LinkLocalDnsE2E, DnsToAResolverOnALaterInterfaceIsDroppedNotSentStraight) {
  ASSERT_NO_FATAL_FAILURE(connect(candidate("global")));
  for (const auto& [ns, args] : {std::pair{&net.client, std::vector<std::string>{"ip", "link", "add", "vn", "type", "veth", "peer", "name", "vr", "netns", net.server.Name()}},
                                 {&net.client, {"ip", "addr", "add", "fe80::3/64", "dev", "vn", "nodad"}},
                                 {&net.client, {"ip", "link", "set", "vn", "up"}},
                                 {&net.server, {"ip", "addr", "add", "fe80::54/64", "dev", "vr", "nodad"}},
                                 {&net.server, {"ip", "link", "set", "vr", "up"}}}) {
    std::string out;
    ASSERT_TRUE(ns->Run(args, &out)) << out;
  }
  InNamespace in(net.client);
  const std::string results = askAsNobody({{"fe80::54%vn", "www.example.com", Way::Udp}, {"fe80::54%vn", "nas.lan", Way::Udp},
                                           {"fe80::54%vn", "www.example.com", Way::Tcp}, {"fe80::54%vn", "nas.lan", Way::Tcp}});
  EXPECT_EQ(results, expectAll(4, "silent"));
  EXPECT_TRUE(net.AskedBy("fe80::3").empty());
}

// A guest routed through the client asks the link's resolver as well.
TEST_F(LinkLocalDnsE2E, AGuestsQueriesToALinkLocalResolverAreSplitToo) {
  ASSERT_NO_FATAL_FAILURE(connect(candidate("global")));
  const int before = net.DirectPackets();
  {
    InNamespace in(net.guest);
    ASSERT_TRUE(in.Joined());
    for (Way way : {Way::Udp, Way::Tcp}) {
      EXPECT_TRUE(answered(kLinkResolver4, "www.example.com", way)) << wayName(way);
      EXPECT_TRUE(answered(kLinkResolver4, "nas.lan", way)) << wayName(way);
    }
    EXPECT_FALSE(answered(kLinkResolver4, "big.lan", Way::Udp, 3000));
  }
  EXPECT_EQ(net.AskedBy(kLinkClient4), (std::vector<std::string>{"nas.lan", "nas.lan"}));
  EXPECT_EQ(std::ranges::count(net.AskedBy(Net::kServer4), "www.example.com"), 2);
  EXPECT_EQ(std::ranges::count(net.AskedBy(kLinkClient4), "big.lan"), 0);
  EXPECT_EQ(net.DirectPackets(), before);
}

}  // namespace
}  // namespace kestrune
