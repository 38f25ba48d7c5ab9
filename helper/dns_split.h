// Answers the machine's DNS, UDP and TCP, while a connection stands. A query
// diverted here is judged by its name and by the resolver asked: a local name
// (".lan", ".home.arpa", ".internal", a search domain, a single label, a
// reverse name of a private range) or, in "rule" mode, a name the rules send
// direct goes straight to the resolver asked only when that resolver is the
// LAN's (a private or link-local address, or one in the resolver file), and
// only in a plain query (one question, nothing after it but an EDNS record).
// The node servers' names take no such road: the core is given their
// addresses. Every other query goes through the core, to the resolver asked
// when it is a public one, or else to the configured public resolver, on
// the few sockets of helper/dns_upstream.h; a query to a resolver that can
// get none of those is answered SERVFAIL at once, never asked of another.
// The answer comes back from the address the program sent to. Queries to a
// loopback address (the splitter's own among them) are dropped: the machine's
// own resolvers see the program's query first and ask upstream themselves,
// diverted then.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"
#include "helper/machine_users.h"
#include "helper/rule_names.h"

namespace kestrune {

struct DnsQuestionName {
  std::string name{};  // lower case, dotted, no final dot; "" for the root
  uint16_t type = 0;
  uint16_t klass = 0;
};

// The first question of a DNS query; nullopt when the packet is not one.
std::optional<DnsQuestionName> ParseDnsQuestion(std::string_view packet);

// Whether the query is plain: exactly one question and nothing after it but
// at most one small EDNS record, as resolvers send them.
bool PlainDnsQuery(std::string_view packet);

// Whether answer answers query: same id, an answer, the same first question.
bool DnsAnswerMatches(std::string_view answer, std::string_view query);

// The SERVFAIL answer to query: its id, opcode and first question, no
// records; "" when it is not a query.
std::string DnsServerFailure(std::string_view query);

// Whether the name is local: answered by the LAN's resolver, never by a
// public one.
bool LocalDnsName(std::string_view name, std::span<const std::string> searchDomains);

// The "search" and "domain" entries of a resolv.conf text, lower case, but
// for public suffixes ("com", "co.uk"): a network must not make every name
// under them local.
std::vector<std::string> SearchDomains(std::string_view resolvConf);

// The numeric "nameserver" entries of a resolv.conf text.
std::vector<std::string> Nameservers(std::string_view resolvConf);

// Whether a numeric address (IPv4 or IPv6) is loopback, private, shared or
// link-local: a resolver there is the LAN's.
bool PrivateAddress(std::string_view address);

// Whether the address is loopback or unspecified (IPv4, IPv6 or mapped).
bool LoopbackOrUnspecified(const sockaddr_storage& a);

// Largest query the splitter takes; a larger one is refused whole.
inline constexpr size_t kMaxDnsQuery = 4096;

struct DnsSplitOptions {
  std::vector<std::string> searchDomains{};
  // In "rule" mode: names that the rules send direct are local names too.
  std::shared_ptr<const RuleNameMatcher> rules{};
  std::vector<std::string> localResolvers{};  // the resolver file's, numeric: LAN resolvers too
  std::string resolver{};  // IPv4 or IPv6: public names asked of a LAN resolver
  int directMark = 0;      // set on what goes straight to the asked resolver
  uint32_t coreMark = 0;   // set on what goes to the core
  int port = 0;            // to listen on; 0: a free one
  std::vector<SubordinateRange> subordinates{};  // uids whose queries are their owner's
};

struct DnsRoute {
  bool direct = false;         // straight, else through the core
  sockaddr_storage target{};   // the resolver to ask
};

// Where a query that was sent to asked goes; nullopt when nowhere: not a
// query, asked of a loopback address, or a public name asked of a LAN
// resolver and no usable resolver to ask instead.
std::optional<DnsRoute> RouteDnsQuery(std::string_view query, const sockaddr_storage& asked, const DnsSplitOptions& options);

class DnsSplitter {
 public:
  // Binds 127.0.0.1 and ::1 on one free port, UDP and TCP, transparent, and
  // serves from threads of its own until destroyed.
  static Result<std::unique_ptr<DnsSplitter>> Start(DnsSplitOptions options);
  ~DnsSplitter();
  DnsSplitter(const DnsSplitter&) = delete;
  DnsSplitter& operator=(const DnsSplitter&) = delete;

  int Port() const;

 private:
  struct State;
  explicit DnsSplitter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kestrune
