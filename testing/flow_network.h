// Namespaces for tests of carried traffic, as root: a "client" joined by a
// veth pair to a "server" that holds a v2ray shadowsocks node (TCP and UDP)
// and targets that answer with their peer's address on IPv4 and IPv6: TCP
// (PeerEchoServer), UDP (UdpEchoServer) and DNS on 53 and 5353, and UDP that
// answers with the peer and the datagram's length on kSizePort and the DHCP
// ports. The veth also carries a LAN range whose server end is a private
// resolver. A "guest" behind the client is routed and NATed through it, as a
// container or a virtual machine is. An nft counter in the server counts what
// reaches a target straight from the client's public addresses, and another
// what arrives from or for the addresses a guest forges (kForged4, kForged6;
// the client's default route leads them to the server). Removed with the
// object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/net_servers.h"
#include "testing/netns.h"
#include "testing/v2ray_server.h"

namespace kestrune::testing {

class FlowNetwork {
 public:
  static constexpr const char* kClient4 = "198.18.0.1";
  static constexpr const char* kServer4 = "198.18.0.2";
  static constexpr const char* kClient6 = "2001:db8:1::1";
  static constexpr const char* kServer6 = "2001:db8:1::2";
  static constexpr const char* kLanClient = "192.168.77.2";
  static constexpr const char* kLanResolver = "192.168.77.1";
  static constexpr int kTcpPort = 8080;
  static constexpr int kUdpPort = 9000;
  static constexpr int kSizePort = 9001;
  static constexpr int kDhcpPorts[] = {67, 68, 546, 547};
  static constexpr const char* kGuest4 = "10.99.0.2";
  static constexpr const char* kGuestGateway4 = "10.99.0.1";
  static constexpr const char* kGuest6 = "fd99::2";
  static constexpr const char* kGuestGateway6 = "fd99::1";
  // Sources the guest forges: no one's on this network.
  static constexpr const char* kForged4 = "203.0.113.77";
  static constexpr const char* kForged6 = "2001:db8:77::77";
  static constexpr const char* kNodePassword = "node-password";
  static constexpr const char* kNodeMethod = "aes-256-gcm";

  FlowNetwork() = default;
  FlowNetwork(const FlowNetwork&) = delete;
  FlowNetwork& operator=(const FlowNetwork&) = delete;

  // Creates the namespaces and starts the node and the targets.
  bool Start();
  const std::string& Error() const { return error_; }

  // Packets that reached a target straight from the client; -1 unread.
  int DirectPackets() const;
  // Packets that reached the server from or for a forged address; -1 unread.
  int ForgedPackets() const;
  // The names the DNS targets were asked from peer, in order, in lower case
  // (through the node they come in the letter case the splitter drew).
  std::vector<std::string> AskedBy(const std::string& peer) const;

  NetworkNamespace client{"client"};
  NetworkNamespace server{"server"};
  NetworkNamespace guest{"guest"};
  V2RayServer node{"ss"};

 private:
  std::vector<std::unique_ptr<PeerEchoServer>> tcp_;
  std::vector<std::unique_ptr<UdpEchoServer>> udp_;
  std::vector<std::unique_ptr<UdpEchoServer>> sizes_;
  std::vector<std::unique_ptr<DnsResponder>> dns_;
  std::string error_;
};

}  // namespace kestrune::testing
