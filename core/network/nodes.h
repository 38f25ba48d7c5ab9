// Three node rules between the subscription and the connection: a node's
// region from the flag at the start of its name, the usable nodes of a parsed
// subscription, and the failover pool handed to the helper with the chosen node.
//
// Pure functions without state.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/persisted.h"
#include "core/foundation/schema.h"
#include "core/network/subscription.h"

namespace kestrune {

inline constexpr size_t kPoolLimit = 63;

// The two letters of a flag (two regional indicator symbols) that opens the
// name; the empty text otherwise.
std::string NodeRegion(std::string_view name);

// Drops the panel's information lines and nodes flagged CN, and sets the
// region of the others that have a flag; the quarantined lines and the
// authoritative-empty flag pass unchanged.
ParsedNodes UsableNodes(const ParsedNodes& parsed);

// The other nodes the helper may fail over to, in input order, at most 63:
// nodes eligible for automatic choice; after a manual choice none when the
// chosen node's region is open, else only nodes of open regions.
std::vector<ProxyNode> ConnectionPool(std::span<const ProxyNode> nodes, const ProxyNode& chosen, bool automatic,
                                      const Policy* policy);

}  // namespace kestrune
