// The nftables table and the policy routes that carry the machine's TCP and
// UDP, IPv4 and IPv6, to the core by TPROXY while a connection stands, and
// refuse what the core cannot carry.
//
// Output marked kToCoreMark (or kToDnsMark for DNS) is routed to the
// loopback by a policy route and diverted there to the core's transparent
// inbounds (or the DNS splitter); the core's own sockets carry kCoreMark and
// leave untouched. What the machine forwards (containers, virtual machines)
// is diverted the same way as it comes in, from sources whose way back leads
// out where they came in; any other source is dropped. Loopback, link-local, multicast,
// DHCP between its own ports on the link or LAN, and the node servers always
// pass (DNS to a link-local resolver is split all the same); in "global"
// mode so do the private ranges. A datagram larger than
// the node's protocol carries is refused before it reaches the core.
// The answers of a diverted flow come from this machine alone: one that
// comes in by an interface is dropped, and so is any ICMP error of such a
// flow on its way out (it would quote what the flow carried).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helper/launcher.h"

namespace kestrune {

inline constexpr int kCoreMark = 255;
// Two marks that differ in the lowest bit only, so one policy rule per family
// (fwmark kToCoreMark/kRedirectMask) routes both to the loopback.
inline constexpr uint32_t kToCoreMark = 0x4b04;
inline constexpr uint32_t kToDnsMark = 0x4b05;
inline constexpr uint32_t kRedirectMask = 0xfffffffe;
// Set by the DNS splitter on what it sends to the core: routed out as usual
// first (so it leaves from the machine's own address), then marked
// kToCoreMark and brought back.
inline constexpr uint32_t kViaCoreMark = 0x4b06;
// Set as it comes in on a forwarded datagram the core cannot carry: it is
// left to the forward hook, which refuses it. Outside kRedirectMask's pair.
inline constexpr uint32_t kRefuseMark = 0x4b08;
// The connection mark of a forwarded flow diverted to the core or the
// splitter. Its tracked entry holds no NAT, so it must go with the
// connection: a later packet of the flow would leave from the guest's own
// address. Outside kRedirectMask's pair, so restoring it routes nothing.
// Only the bits of kFlowMarkMask are this table's: other programs keep
// theirs in the same connection mark.
inline constexpr uint32_t kDivertedFlowMark = 0x4b0c;
inline constexpr uint32_t kFlowMarkMask = 0x0000ffff;
// The connection mark, likewise, of a flow this machine sent diverted to the
// core or the splitter (the splitter's own queries through the core too).
// Both its directions travel the loopback alone, so the table drops any of
// its packets that comes in by an interface: a forged answer.
inline constexpr uint32_t kLocalFlowMark = 0x4b0d;
inline constexpr int kRouteTable = 19204;

struct ConnectionPorts {
  int transparent = 0;  // the core's TCP and UDP inbounds, on 127.0.0.1 and ::1
  int dns = 0;          // the DNS splitter, on 127.0.0.1 and ::1
};

// A node server the redirect must leave alone.
struct ProtectedServer {
  std::string address{};  // numeric, IPv4 or IPv6
  int port = 0;
  bool operator==(const ProtectedServer&) const = default;
};

// Ranges that never go through the node in "global" mode.
inline constexpr std::string_view kPrivate4 =
    "0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 172.16.0.0/12, 192.168.0.0/16";
inline constexpr std::string_view kPrivate6 = "fc00::/7";
// Ranges that never leave the link, in every mode; DNS to them is split as
// any other but for loopback and multicast.
inline constexpr std::string_view kLink4 = "127.0.0.0/8, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255";
inline constexpr std::string_view kLink6 = "::1, fe80::/10, ff00::/8";
inline constexpr std::string_view kLoopbackMulticast4 = "127.0.0.0/8, 224.0.0.0/4, 255.255.255.255";
inline constexpr std::string_view kLoopbackMulticast6 = "::1, ff00::/8";

// Whether the name can stand as an nftables table name as it is.
bool ValidTableName(std::string_view name);

// `nft -f -` input that replaces the table in one transaction, and the one
// that removes it (also when it is not there). UDP payloads above limit, in
// the family of their destination, never reach the core.
std::string ConnectionRuleset(std::string_view table, std::string_view mode, const ConnectionPorts& ports,
                              std::span<const ProtectedServer> servers, const DatagramLimit& limit);
std::string RemovalRuleset(std::string_view table);

// `ip -batch -` input for one family ("-4" or "-6"): the policy rule and the
// local route of kRouteTable, added or removed. Removal runs before every
// addition, so repeating a start leaves one rule.
std::string PolicyRoutes(std::string_view family, bool add);

// `ip -6 -batch -` input that makes each interface's link-local range local
// in kRouteTable too. A route lookup for a link-local destination takes only
// a route on the interface named, so DNS to a link-local resolver would pass
// the loopback route by; the loopback itself is left out.
std::string LinkLocalRoutes(std::span<const std::string> interfaces);

}  // namespace kestrune
