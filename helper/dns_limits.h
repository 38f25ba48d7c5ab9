// How fast one user of this machine, or one guest interface, may send DNS
// datagrams to the splitter. Past the rate the kernel drops them on their way
// in, before the splitter's queue: one source's flood then costs the others
// nothing, however fast it sends. A guest is counted by the interface it
// comes in on, which it cannot multiply as it can its addresses; a user's
// subordinate uids count as the user. A stub resolver of the machine
// (systemd-resolved, dnsmasq) asks for every user at once, so its user gets
// a rate that serves them all, and each user's queries to a resolver on the
// loopback are counted against the user on their way in to it.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "helper/machine_users.h"

namespace kestrune {

// Far above what a browser or a resolver of this machine asks in a burst.
inline constexpr int kDnsDatagramsPerSecond = 2000;
// What a stub resolver forwards for the machine's users together: the cache
// misses of several users asking at their fastest.
inline constexpr int kDnsStubDatagramsPerSecond = 8 * kDnsDatagramsPerSecond;

// The users Debian's resolvers and forwarders run as: systemd-resolved,
// dnsmasq (also libvirt's), unbound, pdns-recursor, bind9, knot-resolver,
// dnscrypt-proxy and stubby.
inline constexpr std::string_view kStubResolverUsers[] = {
    "systemd-resolve", "dnsmasq", "libvirt-dnsmasq", "unbound", "pdns", "bind", "knot-resolver",
    "_dnscrypt-proxy", "stubby"};

struct DnsLimits {
  int perSecond = kDnsDatagramsPerSecond;  // a user's or an interface's
  std::span<const SubordinateRange> subordinates{};
  std::span<const uid_t> stubs{};  // stub resolvers' users
  int stubPerSecond = kDnsStubDatagramsPerSecond;
  // How many users are counted at once; more are dropped.
  int users = 65536;
};

// `nft -f -` input that adds the limit's sets and chains to the table the
// connection's ruleset has just made; given in the same transaction after it.
std::string DnsLimitRuleset(std::string_view table, const DnsLimits& limits = {});

}  // namespace kestrune
