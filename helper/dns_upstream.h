// A road of the DNS splitter to the resolvers it asks, through the core or
// straight to the LAN (by the sockets' mark): a few long-lived UDP sockets per
// resolver, each carrying many queries told apart by a fresh random id. The
// core, and the kernel's connection tracking, keep every UDP flow for a while
// after its last datagram, so a socket a query would hold each of them for
// long after the query; here the splitter holds at most resolvers x
// socketsEach flows, whatever the rate of queries. Those places are shared: a resolver
// in one serves everyone, but each source (helper/dns_sources.h) may take new
// ones only up to its share, so no one user or guest can hold them all and
// leave another's resolver unaskable. The sockets' ports are long-lived and
// anyone may read them, so besides the id each query's name carries random
// letter case that the answer must bring back, where the resolver keeps it.
// Used by one thread at a time.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "helper/dns_sources.h"

namespace kestrune {

// Resolvers asked at once, besides the kept ones, and sockets for each.
inline constexpr size_t kUpstreamResolvers = 16;
inline constexpr size_t kSocketsPerResolver = 4;
// Longer than the core keeps an idle UDP flow: a resolver let go after this
// has no flow left in the core when its place is taken.
inline constexpr std::chrono::seconds kUpstreamForget{120};
// Of the places, a source takes new ones only while it holds fewer than
// this part.
inline constexpr size_t kUpstreamShareOf = 4;
// Answers in a row that came back in other letter case, with none that kept
// it, before a resolver is taken for one that does not keep it.
inline constexpr int kCaseFoldsToLearn = 3;

// Why a query was not asked.
enum class AskRefused {
  kNoPlace,  // a new resolver, and the source holds its share or every place is busy
  kFailed,   // no socket, no free id or the send failed
};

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
  // count outside resolvers, of which a source may take a quarter (at least
  // one).
  DnsUpstreams(int mark, std::span<const sockaddr_storage> kept, size_t resolvers = kUpstreamResolvers,
               size_t socketsEach = kSocketsPerResolver);
  ~DnsUpstreams();
  DnsUpstreams(const DnsUpstreams&) = delete;
  DnsUpstreams& operator=(const DnsUpstreams&) = delete;

  // Sends source's query to target's port with its id replaced by a fresh
  // random one that no other query on that socket holds and, unless target
  // is known to fold it, the letters of its name in random case; sent takes
  // the datagram as sent. A target in no place takes a new one only while
  // source holds fewer than its share, in place of one unused for
  // kUpstreamForget with nothing waiting when the places are full (the
  // source's own when it holds its share); else kNoPlace. Never another
  // resolver in target's stead.
  std::expected<Asked, AskRefused> Ask(const sockaddr_storage& target, const DnsSource& source, std::string_view query,
                                       std::string* sent, Clock::time_point now = Clock::now());

  // Whether reply, received on asked's socket, answers the query sent there
  // (as Ask gave it): its id, its question and, once the resolver has been
  // seen keeping letter case, the name spelled exactly as sent. Learns from
  // it whether the resolver keeps case. When it answers, reply takes the id
  // and the spelling of the name of program (the query as the program sent
  // it, or its start up to the end of the question's name).
  bool Answer(const Asked& asked, std::string_view sent, std::string_view program, std::span<char> reply);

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
  enum class Case { kUnknown, kKept, kFolded };
  struct Resolver {
    sockaddr_storage target{};
    bool kept = false;
    DnsSource owner{};  // who took the place
    Clock::time_point used{};
    std::vector<Socket> sockets;
    Case letterCase = Case::kUnknown;
    int folds = 0;  // answers in a row in other case
  };

  Resolver* resolverFor(const sockaddr_storage& target, const DnsSource& source, Clock::time_point now);
  int open(const sockaddr_storage& target);
  uint16_t randomId();
  void randomiseCase(std::string& query, size_t nameEnd);

  int mark_;
  size_t resolvers_, socketsEach_, share_;
  std::vector<Resolver> pool_;
  size_t opened_ = 0;
  std::vector<uint16_t> random_;
};

}  // namespace kestrune
