// DNS over TCP for the splitter: each length-prefixed query of a connection
// diverted to it is routed by the same rules as a datagram (RouteDnsQuery)
// and asked over a connection of its own, straight or through the core; the
// answer that matches it goes back. Anything malformed, too large or too
// slow ends the connection.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>

#include "helper/dns_split.h"

namespace kestrune {

struct DnsStreamLimits {
  std::chrono::milliseconds idle{10000};    // waiting for the next query
  std::chrono::milliseconds answer{5000};   // connecting, asking and answering one query
  int queries = 64;                         // per connection
};

// Serves the accepted connection client, diverted from a program that asked
// asked, until it ends or stopFd becomes readable; closes client. Blocking;
// run from a thread of its own. options are only read. idle, when given, is
// true while the connection waits for its program's next query.
void ServeDnsStream(int client, const sockaddr_storage& asked, const DnsSplitOptions& options, int stopFd,
                    const DnsStreamLimits& limits = {}, std::atomic<bool>* idle = nullptr);

}  // namespace kestrune
