// Applies a connection on Linux: the proxy core (through our launcher) with a
// configuration compiled from the candidate, and an nftables table of its own
// that sends the machine's TCP and DNS traffic to the core's transparent
// inbounds. The core's own connections carry kCoreMark and pass untouched.
//
// Rules are applied only inside a network namespace other than the machine's
// first one, unless the owner says it was installed for real: a test or a
// developer run can never redirect the traffic of the machine itself.
//
// Not safe for concurrent use; the daemon serialises the calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json_object.h"
#include "helper/candidate.h"

namespace kestrune {

inline constexpr int kCoreMark = 255;
inline constexpr std::string_view kDefaultResolver = "1.1.1.1";

struct ConnectionOptions {
  std::string productId{};     // names the nftables table (family inet)
  std::string launcher{};      // native/linux-x64/xray
  bool hostNamespaceAllowed = false;  // only a real install sets it
  std::string resolver{kDefaultResolver};  // an IPv4 address: DNS goes there through the node
  std::string nft = "/usr/sbin/nft";
  std::vector<std::string> coreEnvironment{};  // added to the core's (a test CA for TLS nodes)
  // Called on another thread, at once, when a started core ends without Stop;
  // never after Stop or the destructor returned.
  std::function<void()> coreEnded{};
};

struct ConnectionPorts {
  int transparent = 0;  // TCP, redirected, on 127.0.0.1
  int dns = 0;          // UDP, relayed to the resolver
};

// A node server the redirect must leave alone.
struct ProtectedServer {
  std::string address{};  // numeric, IPv4 or IPv6
  int port = 0;
  bool operator==(const ProtectedServer&) const = default;
};

// What a probe saw pass through the node.
struct ConnectionProof {
  bool TCP = false;
  bool UDP = false;
  bool DNS = false;
  bool IPv6 = false;
  bool operator==(const ConnectionProof&) const = default;
};

// The core's whole configuration: outbounds "proxy" (the node), "pool-<i>",
// "direct" and "block", all marked; the transparent and DNS inbounds; routing
// by mode. INVALID_INPUT or the compiler's error.
Result<JSONObject> CompileConnection(const HelperCandidate& candidate, const ConnectionPorts& ports,
                                     std::string_view resolver);

// A rule set's address entry in the form v2ray 4.34 reads with the same
// meaning (it reads an IPv4-mapped IPv6 address as IPv4).
std::vector<std::string> CoreAddressEntries(std::string_view entry);

// Whether the name can stand as an nftables table name as it is.
bool ValidTableName(std::string_view name);

// `nft -f -` input that replaces the table in one transaction, and the one
// that removes it (also when it is not there).
std::string ConnectionRuleset(std::string_view table, std::string_view mode, const ConnectionPorts& ports,
                              std::span<const ProtectedServer> servers);
std::string RemovalRuleset(std::string_view table);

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
  // Resolves the node and pool servers, before anything is redirected.
  Status Protect(const HelperCandidate& candidate);
  // Starts the core and applies the table; on any failure both are undone.
  Status Start(const HelperCandidate& candidate);
  // Measures through the redirect, within the bound.
  Result<ConnectionProof> Probe(std::chrono::milliseconds bound = std::chrono::seconds(4));
  // Removes the table and stops the core. Safe to repeat.
  Status Stop();

  pid_t CorePid() const;
  const std::vector<ProtectedServer>& Protected() const { return servers_; }
  // What the core wrote, for failure messages.
  std::string CoreOutput() const;

 private:
  struct Core;
  Status allowed() const;
  Status nft(const std::string& input) const;

  ConnectionOptions options_;
  std::vector<ProtectedServer> servers_;
  std::optional<HelperCandidate> protected_;
  ConnectionPorts ports_{};
  std::unique_ptr<Core> core_;
};

}  // namespace kestrune
