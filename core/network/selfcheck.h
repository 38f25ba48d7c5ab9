// The connectivity self-check: from this machine and outside any proxy, can
// the hosts the client depends on be reached? One row per host, with each
// step's outcome and time and a short class word for the first failure. The
// rows only go into problem reports; nothing in the client decides on them.
//
//   std::vector<GeneralObject> rows = SelfCheck(ctx, build, nodes);
//
// Stateless: any number of checks may run at once from any threads.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/general_json.h"
#include "core/foundation/persisted.h"
#include "core/foundation/runtime.h"
#include "core/foundation/schema.h"

namespace kestrune {

// Reachable over HTTPS on 443 from anywhere; the first row of every check.
inline constexpr std::string_view kSelfCheckReferenceHost = "www.cloudflare.com";
// A public resolver with the JSON query interface (/resolve?type=1&name=).
inline constexpr std::string_view kSelfCheckDoHResolver = "dns.google";
inline constexpr std::string_view kSelfCheckUserAgent = "R2EdiduDurazer-selfcheck";
inline constexpr size_t kSelfCheckMaxNodes = 20;
inline constexpr size_t kSelfCheckParallel = 8;

// One host to check.
struct job {
  std::string name;
  std::string kind;  // "baseline", "api", "endpoint" or "node"
  std::string host;  // name or IP literal, without brackets
  std::string port;  // decimal
  bool https = false;
  bool operator==(const job&) const = default;
};

// Why a network step failed, as far as classifyNetError needs to know.
struct NetError {
  enum class Kind : uint8_t {
    Lookup,       // name resolution; notFound / timedOut say how
    Deadline,     // a scope's deadline or an I/O deadline passed
    System,       // a socket call failed with sysErrno
    Certificate,  // verification, unknown authority or another host's name
    EndOfStream,  // the peer ended the stream, expectedly or not
    Other,
  };
  Kind kind = Kind::Other;
  bool notFound = false;
  bool timedOut = false;  // reports itself as a time-out
  int sysErrno = 0;
  std::string text;
};

// "nxdomain", "dns-timeout", "dns-error", "timeout", "reset", "refused",
// "unreachable", "certificate", "eof" or "error".
std::string classifyNetError(const NetError& err);
// What failed: the class, or for "error" (no known class) the error's own
// text. A row's step says the class, or "error: <text>" for no known class;
// "doh" says "error: " and this.
std::string failureCause(const NetError& err);

// Resolves a host name to address texts, in the resolver's order.
using HostLookup = std::function<std::expected<std::vector<std::string>, NetError>(const Context&, const std::string&)>;
// The system resolver (getaddrinfo), bounded by the scope.
std::expected<std::vector<std::string>, NetError> SystemLookup(const Context& ctx, const std::string& host);

// What a check reaches and how long it may take. The defaults are the
// product's; tests point the lookups at loopback and shorten the limits.
struct SelfCheckOptions {
  std::string referenceHost = std::string(kSelfCheckReferenceHost);
  std::string dohResolver = std::string(kSelfCheckDoHResolver);  // host[:port]
  std::string trustBundle{};  // a PEM file of roots in place of the system store
  HostLookup lookup{};        // empty: SystemLookup
  std::chrono::milliseconds checkLimit{15000};
  std::chrono::milliseconds lookupLimit{3000};
  std::chrono::milliseconds dohLimit{3000};
  std::chrono::milliseconds connectLimit{4000};
  std::chrono::milliseconds exchangeLimit{4000};  // TLS handshake and HTTP together
};

// The jobs of a check, in order: the reference host, the API endpoints, the
// update feeds, then up to 20 compatible nodes; a host part seen before is skipped.
std::vector<job> selfCheckJobs(const BuildConfig& build, const std::vector<ProxyNode>& nodes,
                               std::string_view referenceHost = kSelfCheckReferenceHost);

// One row per job, in job order; never fails.
std::vector<GeneralObject> SelfCheck(const Context& ctx, const BuildConfig& build,
                                     const std::vector<ProxyNode>& nodes, const SelfCheckOptions& options = {});

GeneralObject checkHost(const Context& ctx, const job& j, const SelfCheckOptions& options = {});

// The resolver's IPv4 addresses for the host (at most 4, joined by spaces),
// "error: " and failureCause when the exchange failed, or "" when the answer
// is unreadable.
std::string dohLookup(const Context& ctx, const std::string& host, const SelfCheckOptions& options = {});

}  // namespace kestrune
