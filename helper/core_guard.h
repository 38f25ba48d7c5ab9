// Who may reach the core, and how much of it one user may take. The core's
// loopback listeners (its transparent inbounds, the liveness check's inbound)
// and the DNS splitter's serve only what the table diverts to them and the
// helper's own checks: any other local program that connects or sends to them
// straight is refused, or one user's flood of connects would use up the
// core's descriptors and stall the check that keeps the connection. What the
// table diverts is capped per user (per source address for forwarded
// guests), far above what real use opens, so that no one user can use up the
// core's descriptor limit either.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

namespace kestrune {

// The core's descriptor limit: far above what the cap lets all users open.
inline constexpr int kCoreOpenFiles = 524288;
// Flows diverted to the core that one user (or forwarded source) may hold at
// once; each costs the core two or three descriptors.
inline constexpr int kDivertedPerSource = 8192;

struct CoreGuard {
  std::span<const int> ports{};  // on 127.0.0.1 and ::1, TCP and UDP
  uid_t owner = 0;               // the helper's and the core's user: never capped or refused
  int perSource = kDivertedPerSource;
};

// `nft -f -` input that adds the guard's sets and chains to the table the
// connection's ruleset has just made; given in the same transaction after it.
std::string CoreGuardRuleset(std::string_view table, const CoreGuard& guard);

// The descriptor limit to give the core: want, within what the kernel allows
// (/proc/sys/fs/nr_open) and, where this process may not raise its own hard
// limit (no CAP_SYS_RESOURCE, as under the service), within that.
int CoreOpenFilesLimit(int want);

// The cap per source for a core with openFiles descriptors: want, or less, so
// that no one source at its cap holds more than a few tenths of them.
int DivertedCap(int openFiles, int want);

}  // namespace kestrune
