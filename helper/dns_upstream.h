// The DNS splitter's road to the resolvers it asks through the core: a few
// long-lived UDP sockets per resolver, each carrying many queries told apart
// by a fresh random id. The core keeps every UDP flow for a while after its
// last datagram, so a socket a query would hold each of them for long after
// the query; here the splitter holds at most resolvers x socketsEach flows in
// the core, whatever the rate of queries.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kestrune {

// Resolvers asked at once, besides the kept ones, and sockets for each.
inline constexpr size_t kUpstreamResolvers = 16;
inline constexpr size_t kSocketsPerResolver = 4;
// Longer than the core keeps an idle UDP flow: a resolver let go after this
// has no flow left in the core when its place is taken.
inline constexpr std::chrono::seconds kUpstreamForget{120};

class DnsUpstreams {
 public:
  using Clock = std::chrono::steady_clock;

  // A query on its way: the socket it went out on and the id it carries.
  struct Asked {
    int fd = -1;
    uint16_t id = 0;
    bool operator==(const Asked&) const = default;
  };

  // Sockets carry mark (SO_MARK); the kept resolvers are never let go and
  // count outside resolvers.
  DnsUpstreams(int mark, std::span<const sockaddr_storage> kept, size_t resolvers = kUpstreamResolvers,
               size_t socketsEach = kSocketsPerResolver);
  ~DnsUpstreams();
  DnsUpstreams(const DnsUpstreams&) = delete;
  DnsUpstreams& operator=(const DnsUpstreams&) = delete;

  // Sends query to target's port with its id replaced by a fresh random one
  // that no other query on that socket holds; sent takes the datagram as
  // sent. Nothing when target would be one resolver too many (every place is
  // taken by one asked within kUpstreamForget) or the send failed.
  std::optional<Asked> Ask(const sockaddr_storage& target, std::string_view query, std::string* sent,
                           Clock::time_point now = Clock::now());

  // The id is free again: its query was answered or given up.
  void Release(const Asked& asked);

  // The sockets to wait on for answers; only from its target does a
  // connected socket take a datagram.
  std::vector<int> Sockets() const;

  // Sockets opened since construction: each was one flow in the core.
  size_t Opened() const { return opened_; }

 private:
  struct Socket {
    int fd = -1;
    std::unordered_set<uint16_t> ids;
  };
  struct Resolver {
    sockaddr_storage target{};
    bool kept = false;
    Clock::time_point used{};
    std::vector<Socket> sockets;
  };

  Resolver* resolverFor(const sockaddr_storage& target, Clock::time_point now);
  int open(const sockaddr_storage& target);
  uint16_t randomId();

  int mark_;
  size_t resolvers_, socketsEach_;
  std::vector<Resolver> pool_;
  size_t opened_ = 0;
  std::vector<uint16_t> random_;
};

}  // namespace kestrune
