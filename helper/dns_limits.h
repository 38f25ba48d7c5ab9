// How fast one user of this machine, or one guest interface, may send DNS
// datagrams to the splitter. Past the rate the kernel drops them on their way
// in, before the splitter's queue: one source's flood then costs the others
// nothing, however fast it sends. A guest is counted by the interface it
// comes in on, which it cannot multiply as it can its addresses.
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// Far above what a browser or a resolver of this machine asks in a burst.
inline constexpr int kDnsDatagramsPerSecond = 2000;

// `nft -f -` input that adds the limit's sets and chains to the table the
// connection's ruleset has just made; given in the same transaction after it.
std::string DnsLimitRuleset(std::string_view table, int perSecond = kDnsDatagramsPerSecond);

}  // namespace kestrune
