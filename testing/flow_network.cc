/*
 * Builds the three namespaces and the services in them. Start clears stale namespaces, creates
 * client, server and guest, and runs a fixed list of ip, sysctl and nft commands, each in its
 * namespace. It then joins the server namespace to start the TCP, UDP, size and DNS targets on
 * both address families, and the shadowsocks node. A failure stops at that step and leaves a
 * message in error_. The packet counts and DNS questions read later come from the server's nft
 * table and its DNS responders.
 */
#include "testing/flow_network.h"

#include <cstdlib>

namespace kestrune::testing {

bool FlowNetwork::Start() {
  RemoveStaleNamespaces();
  // The error texts of all three are joined, so whichever creation failed shows up.
  if (!client.Create() || !server.Create() || !guest.Create()) {
    error_ = client.Error() + server.Error() + guest.Error();
    return false;
  }
  // The nft set of destination ports the direct counter watches; from the constants it is "{ 53,
  // 5353, 8080, 9000, 9001, 67, 68, 546, 547 }".
  std::string ports = "{ 53, 5353, " + std::to_string(kTcpPort) + ", " + std::to_string(kUdpPort) + ", " +
                      std::to_string(kSizePort);
  for (int p : kDhcpPorts) ports += ", " + std::to_string(p);
  ports += " }";
  // The order matters: each veth pair is created in the client with its peer moved into the other
  // namespace before either end gets addresses, and each link is raised before a default route
  // through it is added.
  const std::pair<const NetworkNamespace*, std::vector<std::string>> steps[] = {
      {&client, {"ip", "link", "add", "vc", "type", "veth", "peer", "name", "vs", "netns", server.Name()}},
      {&client, {"ip", "addr", "add", std::string(kClient4) + "/30", "dev", "vc"}},
      {&client, {"ip", "addr", "add", std::string(kLanClient) + "/24", "dev", "vc"}},
      {&client, {"ip", "addr", "add", std::string(kClient6) + "/64", "dev", "vc", "nodad"}},
      {&client, {"ip", "link", "set", "vc", "up"}},
      {&client, {"ip", "route", "add", "default", "via", kServer4}},
      {&client, {"ip", "-6", "route", "add", "default", "via", kServer6}},
      // The guest: routed through the client and NATed to its addresses.
      {&client, {"ip", "link", "add", "gc", "type", "veth", "peer", "name", "gg", "netns", guest.Name()}},
      {&client, {"ip", "addr", "add", std::string(kGuestGateway4) + "/24", "dev", "gc"}},
      {&client, {"ip", "addr", "add", std::string(kGuestGateway6) + "/64", "dev", "gc", "nodad"}},
      {&client, {"ip", "link", "set", "gc", "up"}},
      {&client, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"}},
      {&client,
       {"nft", "add table inet guestnat; "
               "add chain inet guestnat out { type nat hook postrouting priority srcnat; }; "
               "add rule inet guestnat out oifname \"vc\" masquerade"}},
      {&guest, {"ip", "addr", "add", std::string(kGuest4) + "/24", "dev", "gg"}},
      {&guest, {"ip", "addr", "add", std::string(kGuest6) + "/64", "dev", "gg", "nodad"}},
      {&guest, {"ip", "link", "set", "gg", "up"}},
      {&guest, {"ip", "route", "add", "default", "via", kGuestGateway4}},
      {&guest, {"ip", "-6", "route", "add", "default", "via", kGuestGateway6}},
      {&server, {"ip", "addr", "add", std::string(kServer4) + "/30", "dev", "vs"}},
      {&server, {"ip", "addr", "add", std::string(kLanResolver) + "/24", "dev", "vs"}},
      {&server, {"ip", "addr", "add", std::string(kServer6) + "/64", "dev", "vs", "nodad"}},
      {&server, {"ip", "link", "set", "vs", "up"}},
      {&server,
       {"nft", "add table inet audit; add counter inet audit direct; "
               "add chain inet audit in { type filter hook input priority -10; }; "
               "add rule inet audit in iifname \"vs\" ip saddr " + std::string(kClient4) +
                   " meta l4proto { tcp, udp } th dport " + ports + " counter name direct; "
               "add rule inet audit in iifname \"vs\" ip6 saddr " + std::string(kClient6) +
                   " meta l4proto { tcp, udp } th dport " + ports + " counter name direct; "
               "add rule inet audit in iifname \"vs\" icmp type echo-request counter name direct; "
               "add rule inet audit in iifname \"vs\" icmpv6 type echo-request counter name direct; "
               // Before the server's own routing, which would drop a packet
               // for an address it does not have.
               "add counter inet audit forged; "
               "add chain inet audit early { type filter hook prerouting priority -300; }; "
               "add rule inet audit early iifname \"vs\" ip saddr " + std::string(kForged4) + " counter name forged; "
               "add rule inet audit early iifname \"vs\" ip daddr " + std::string(kForged4) + " counter name forged; "
               "add rule inet audit early iifname \"vs\" ip6 saddr " + std::string(kForged6) + " counter name forged; "
               "add rule inet audit early iifname \"vs\" ip6 daddr " + std::string(kForged6) + " counter name forged"}},
  };
  // The first failing command stops the rest; the message holds its first two arguments, its
  // output and the namespace's error.
  for (const auto& [ns, args] : steps) {
    std::string out;
    if (!ns->Run(args, &out)) {
      error_ = args[0] + " " + args[1] + ": " + out + ns->Error();
      return false;
    }
  }
  // The targets and the node are started while this object keeps the server namespace joined, so
  // their sockets are bound there.
  InNamespace in(server);
  if (!in.Joined()) {
    error_ = "cannot join the server namespace";
    return false;
  }
  // Every target is started twice, once on the IPv4 and once on the IPv6 wildcard address.
  for (const char* any : {"0.0.0.0", "::"}) {
    tcp_.emplace_back(std::make_unique<PeerEchoServer>());
    udp_.emplace_back(std::make_unique<UdpEchoServer>());
    if (!tcp_.back()->Start(any, kTcpPort) || !udp_.back()->Start(any, kUdpPort)) {
      error_ = std::string("targets on ") + any;
      return false;
    }
    // The size port and the DHCP ports use the same kind of responder, which answers with the
    // datagram's length.
    std::vector<int> sized{kSizePort};
    sized.insert(sized.end(), std::begin(kDhcpPorts), std::end(kDhcpPorts));
    for (int port : sized) {
      sizes_.emplace_back(std::make_unique<UdpEchoServer>(UdpEchoServer::Answer::Length));
      if (!sizes_.back()->Start(any, port)) {
        error_ = std::string("UDP sizes on ") + any + " " + std::to_string(port);
        return false;
      }
    }
    for (int port : {53, 5353}) {
      dns_.emplace_back(std::make_unique<DnsResponder>());
      if (!dns_.back()->Start(any, port)) {
        error_ = std::string("DNS on ") + any + " " + std::to_string(port);
        return false;
      }
    }
  }
  // The node's settings JSON is built from kNodeMethod and kNodePassword and carries both TCP and
  // UDP.
  if (!node.Start({.protocol = "shadowsocks",
                   .settings = std::string(R"({"method":")") + kNodeMethod + R"(","password":")" + kNodePassword +
                               R"(","network":"tcp,udp"})",
                   .listen = "0.0.0.0"})) {
    error_ = "node: " + node.Log();
    return false;
  }
  return true;
}

namespace {

// Reads the packet count of the named counter from the nft listing; atoi starts just past the 8
// characters of "packets ", and a failed command or a missing field gives -1.
int counted(const NetworkNamespace& ns, const char* counter) {
  std::string out;
  if (!ns.Run({"nft", "list", "counter", "inet", "audit", counter}, &out)) return -1;
  const size_t at = out.find("packets ");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 8);
}

}  // namespace

int FlowNetwork::DirectPackets() const { return counted(server, "direct"); }

int FlowNetwork::ForgedPackets() const { return counted(server, "forged"); }

// Collects questions from every DNS responder, each port and address family, keeping only those
// from peer; they come responder by responder, each in its own order.
std::vector<std::string> FlowNetwork::AskedBy(const std::string& peer) const {
  std::vector<std::string> out;
  for (const auto& d : dns_) {
    for (const auto& q : d->Questions()) {
      if (q.peer != peer) continue;
      out.push_back(q.name);
    }
  }
  return out;
}

}  // namespace kestrune::testing
