// Applies a connection on Linux: the proxy core (through our launcher) with a
// configuration compiled from the candidate, a DNS splitter, and the nftables
// table and policy routes of ruleset.h that carry the machine's TCP and UDP,
// IPv4 and IPv6, to them and refuse the rest.
//
// Rules are applied only inside a network namespace other than the machine's
// first one, unless the owner says it was installed for real: a test or a
// developer run can never redirect the traffic of the machine itself.
//
// Not safe for concurrent use; the daemon serialises the calls.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json_object.h"
#include "helper/candidate.h"
#include "helper/core_guard.h"
#include "helper/core_liveness.h"
#include "helper/dns_limits.h"
#include "helper/dns_split.h"
#include "helper/ruleset.h"

namespace kestrune {

inline constexpr std::string_view kDefaultResolver = "1.1.1.1";
inline constexpr std::string_view kDefaultResolver6 = "2606:4700:4700::1111";
// How long the core keeps an idle connection, and with it a UDP reply socket.
inline constexpr int kCoreConnIdleSeconds = 60;

struct ConnectionOptions {
  std::string productId{};     // names the nftables table (family inet)
  std::string launcher{};      // native/linux-x64/xray
  bool hostNamespaceAllowed = false;  // only a real install sets it
  // Public names asked of a LAN resolver go to resolver, through the node; the
  // probe asks both resolvers.
  std::string resolver{kDefaultResolver};    // IPv4
  std::string resolver6{kDefaultResolver6};  // IPv6
  std::string resolvConf = "/etc/resolv.conf";  // its search domains are local names
  std::string nft = "/usr/sbin/nft";
  std::string ip = "/usr/sbin/ip";
  std::vector<std::string> coreEnvironment{};  // added to the core's (a test CA for TLS nodes)
  // Called on another thread, at once, when a started core ends without Stop
  // or, once started, stops answering; never after Stop or the destructor
  // returned.
  std::function<void()> coreEnded{};
  // The liveness check's pace and patience.
  std::chrono::milliseconds livenessEvery{250};
  std::chrono::milliseconds livenessBound{400};
  // The core's descriptor limit, and the flows one user or the guests behind
  // one interface may have diverted to it at once (core_guard.h).
  int coreOpenFiles = kCoreOpenFiles;
  int divertedPerSource = kDivertedPerSource;
  // The share of the machine's memory all diverted flows may cost the core.
  double coreMemoryShare = kCoreMemoryShare;
  // Users' subordinate uids, counted as their users wherever users are.
  std::string subordinateIds = "/etc/subuid";
  // The users (names or uids) stub resolvers run as: their DNS rate serves
  // every user's queries (dns_limits.h).
  std::vector<std::string> stubResolverUsers{std::begin(kStubResolverUsers), std::end(kStubResolverUsers)};
};

// What a probe saw pass through the node.
struct ConnectionProof {
  bool TCP = false;
  bool UDP = false;
  bool DNS = false;
  bool IPv6 = false;
  bool operator==(const ConnectionProof&) const = default;
};

// A node server's host name and the numeric addresses the core dials for it,
// in order; none for a failover pool member's name that did not resolve.
using NodeAddresses = std::map<std::string, std::vector<std::string>, std::less<>>;

// The core's whole configuration: outbounds "proxy" (the node), "pool-<i>",
// "direct" and "block", all marked, each dialling the addresses dial gives for
// its host (the host keeps naming the server to TLS and WebSocket) and
// leaving out a pool member dial gives none; the
// transparent inbounds on 127.0.0.1 and, when ipv6, on ::1; routing by mode,
// DNS always through the node; with alive, the SOCKS inbound the liveness
// check asks, routed to "block". INVALID_INPUT or the compiler's error.
Result<JSONObject> CompileConnection(const HelperCandidate& candidate, const ConnectionPorts& ports, bool ipv6 = true,
                                     const LivenessInbound& alive = {}, const NodeAddresses& dial = {});

// That configuration as the launcher gets it; INVALID_INPUT, with its size,
// for one the launcher would refuse as over kCoreConfigMaxBytes.
Result<std::string> CoreConfigText(const HelperCandidate& candidate, const ConnectionPorts& ports, bool ipv6,
                                   const LivenessInbound& alive = {}, const NodeAddresses& dial = {});

// The largest UDP payload every outbound of that configuration carries: the
// rules may send a datagram through the node or any of the pool.
DatagramLimit CandidateDatagramLimit(const HelperCandidate& candidate);

// The node, then the failover pool.
std::vector<const HelperNode*> CandidateNodes(const HelperCandidate& candidate);

// Whether the process holds the socket bound to the loopback (127.0.0.1, or
// ::1 for "tcp6" and "udp6") at port, listening for TCP, in the calling
// thread's namespace. Readiness asks it of the core: another user may have
// taken the port first, and must never receive the machine's traffic.
bool HoldsLoopbackSocket(pid_t pid, std::string_view table, int port);

// Whether the calling thread is in the machine's first network namespace
// (the one of process 1, or of the kernel's threads where process 1 is
// hidden); an error when neither can be read.
Result<bool> InInitialNetworkNamespace();

class ConnectionApplier {
 public:
  explicit ConnectionApplier(ConnectionOptions options);
  ~ConnectionApplier();
  ConnectionApplier(const ConnectionApplier&) = delete;
  ConnectionApplier& operator=(const ConnectionApplier&) = delete;

  // At the daemon's start: removes the table a crash may have left.
  Status Cleanup();
  // Resolves the node and pool servers, before anything is redirected: the
  // table lets their addresses pass, and the core dials them.
  Status Protect(const HelperCandidate& candidate);
  // Starts the core and applies the table; on any failure both are undone.
  Status Start(const HelperCandidate& candidate);
  // Measures through the redirect, within the bound.
  Result<ConnectionProof> Probe(std::chrono::milliseconds bound = std::chrono::seconds(4));
  // Removes the table and stops the core. Safe to repeat.
  Status Stop();

  // Whether the cap on all diverted flows has refused new ones of late (its
  // counter, read every second); the one call safe from any thread.
  bool Saturated() const;
  pid_t CorePid() const;
  const std::vector<ProtectedServer>& Protected() const { return servers_; }
  // What the core wrote, for failure messages.
  std::string CoreOutput() const;

 private:
  struct Core;
  Status allowed() const;
  Status nft(const std::string& input) const;
  Status ip(std::string_view family, bool add) const;
  Status removeAll() const;
  enum class Listening { Ready, Waiting, Taken };
  Listening coreListening(bool ipv6) const;

  ConnectionOptions options_;
  std::vector<ProtectedServer> servers_;
  NodeAddresses dial_;
  std::optional<HelperCandidate> protected_;
  ConnectionPorts ports_{};
  LivenessInbound alive_{};
  std::atomic<bool> saturated_{false};  // by the core's saturation watch: before it
  std::unique_ptr<Core> core_;
  std::unique_ptr<DnsSplitter> splitter_;
  // The last rules' name matcher, kept across connections for the same rules.
  std::shared_ptr<const RuleNameMatcher> names_;
  Rules namesRules_;
};

}  // namespace kestrune
