#include "helper/dns_upstream.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "helper/dns_split.h"
#include "helper/socket_address.h"

namespace kestrune {

namespace {

// The offset just past the first question's name, which starts after the
// header; nothing when it runs past the packet or holds a pointer.
std::optional<size_t> nameEnd(std::string_view p) {
  size_t at = 12;
  while (at < p.size()) {
    const uint8_t len = uint8_t(p[at]);
    if (len == 0) return at + 1;
    if (len > 63) return std::nullopt;
    at += 1 + len;
  }
  return std::nullopt;
}

bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool letter(char c) { return upper(c) || (c >= 'a' && c <= 'z'); }

bool sameEndpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family || AddressPort(a) != AddressPort(b)) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
  const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
  return x.sin6_scope_id == y.sin6_scope_id && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

}  // namespace

DnsUpstreams::DnsUpstreams(int mark, std::span<const sockaddr_storage> kept, size_t resolvers, size_t socketsEach)
    : mark_(mark),
      resolvers_(resolvers),
      socketsEach_(std::max<size_t>(1, socketsEach)),
      share_(std::max<size_t>(1, resolvers / kUpstreamShareOf)) {
  for (const sockaddr_storage& k : kept) {
    if (std::ranges::none_of(pool_, [&](const Resolver& r) { return sameEndpoint(r.target, k); })) {
      pool_.push_back({.target = k, .kept = true, .used = {}, .sockets = {}});
    }
  }
}

DnsUpstreams::~DnsUpstreams() {
  for (Resolver& r : pool_) {
    for (Socket& s : r.sockets) ::close(s.fd);
  }
}

DnsUpstreams::Resolver* DnsUpstreams::resolverFor(const sockaddr_storage& target, const DnsSource& source,
                                                  Clock::time_point now) {
  for (Resolver& r : pool_) {
    if (sameEndpoint(r.target, target)) return &r;
  }
  const size_t asked = size_t(std::ranges::count(pool_, false, &Resolver::kept));
  const size_t held = size_t(std::ranges::count_if(pool_, [&](const Resolver& r) { return !r.kept && r.owner == source; }));
  if (held >= share_ || asked >= resolvers_) {
    // Only one whose flows the core has let go, and with nothing pending: a
    // place let go sooner would leave its flows in the core beside the new
    // one's. A source at its share gives up only its own.
    auto stale = std::ranges::find_if(pool_, [&](const Resolver& r) {
      return !r.kept && (held < share_ || r.owner == source) && now - r.used >= kUpstreamForget &&
             std::ranges::all_of(r.sockets, [](const Socket& s) { return s.ids.empty(); });
    });
    if (stale == pool_.end()) return nullptr;
    for (Socket& s : stale->sockets) ::close(s.fd);
    pool_.erase(stale);
  }
  pool_.push_back({.target = target, .kept = false, .owner = source, .used = now, .sockets = {}});
  return &pool_.back();
}

int DnsUpstreams::open(const sockaddr_storage& target) {
  const int fd = ::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Many queries' answers share the socket's queue.
  const int buffer = 1 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target), AddressLength(target)) != 0) {
    ::close(fd);
    return -1;
  }
  ++opened_;
  return fd;
}

uint16_t DnsUpstreams::randomId() {
  if (random_.empty()) {
    random_.resize(256);
    const size_t bytes = random_.size() * sizeof(uint16_t);
    if (::getrandom(random_.data(), bytes, 0) != ssize_t(bytes)) {
      // Never short for so few bytes once the pool is up; mix the clock in
      // rather than hand out a known sequence.
      const uint64_t t = uint64_t(Clock::now().time_since_epoch().count());
      for (size_t i = 0; i < random_.size(); ++i) random_[i] ^= uint16_t((t >> (i % 48)) * 0x9e37u);
    }
  }
  const uint16_t id = random_.back();
  random_.pop_back();
  return id;
}

void DnsUpstreams::randomiseCase(std::string& query, size_t end) {
  uint16_t bits = 0;
  int left = 0;
  for (size_t i = 12; i < end; ++i) {
    if (!letter(query[i])) continue;
    if (left == 0) {
      bits = randomId();
      left = 16;
    }
    query[i] = char((query[i] & ~0x20) | ((bits & 1) ? 0x20 : 0));
    bits >>= 1;
    --left;
  }
}

std::expected<DnsUpstreams::Asked, AskRefused> DnsUpstreams::Ask(const sockaddr_storage& target, const DnsSource& source,
                                                                 std::string_view query, std::string* sent,
                                                                 Clock::time_point now) {
  const std::optional<size_t> end = nameEnd(query);
  if (!end) return std::unexpected(AskRefused::kFailed);
  Resolver* r = resolverFor(target, source, now);
  if (r == nullptr) return std::unexpected(AskRefused::kNoPlace);
  r->used = now;
  // A socket of its own for each of the first queries, then a random one.
  Socket* s = nullptr;
  if (r->sockets.size() < socketsEach_) {
    const int fd = open(target);
    if (fd < 0) return std::unexpected(AskRefused::kFailed);
    r->sockets.push_back({.fd = fd, .ids = {}});
    s = &r->sockets.back();
  } else {
    s = &r->sockets[randomId() % r->sockets.size()];
  }
  // Fresh ids would grow scarce and guessable.
  if (s->ids.size() >= 0x8000) return std::unexpected(AskRefused::kFailed);
  uint16_t id = randomId();
  while (s->ids.contains(id)) id = randomId();
  std::string out(query);
  out[0] = char(id >> 8);
  out[1] = char(id & 0xff);
  if (r->letterCase != Case::kFolded) randomiseCase(out, *end);
  // A connected socket reports an earlier ICMP error at the next send.
  ssize_t put = ::send(s->fd, out.data(), out.size(), 0);
  if (put < 0 && errno == ECONNREFUSED) put = ::send(s->fd, out.data(), out.size(), 0);
  if (put != ssize_t(out.size())) return std::unexpected(AskRefused::kFailed);
  s->ids.insert(id);
  if (sent) *sent = std::move(out);
  return Asked{s->fd, id};
}

bool DnsUpstreams::Answer(const Asked& asked, std::string_view sent, std::string_view program, std::span<char> reply) {
  const std::string_view got(reply.data(), reply.size());
  if (got.size() < 2 || got[0] != char(asked.id >> 8) || got[1] != char(asked.id & 0xff)) return false;
  if (!DnsAnswerMatches(got, sent)) return false;
  // Label by label, as sent: "a.b" in one label reads as two in dotted form.
  const std::optional<size_t> end = nameEnd(sent), back = nameEnd(got), mine = nameEnd(program);
  if (!end || back != end || mine != end) return false;
  auto r = std::ranges::find_if(pool_, [&](const Resolver& x) {
    return std::ranges::any_of(x.sockets, [&](const Socket& s) { return s.fd == asked.fd; });
  });
  if (r == pool_.end()) return false;
  const std::string_view name = sent.substr(12, *end - 12), came = got.substr(12, *end - 12);
  // Byte by byte but for the letters' case: a length byte read as a dot
  // reads the same when dotted.
  if (!std::ranges::equal(name, came, [](char a, char b) { return a == b || (letter(a) && (a ^ 0x20) == b); })) return false;
  const bool same = came == name;
  if (!same && r->letterCase == Case::kKept) return false;  // a forger's guess, or nothing to go by
  if (same && std::ranges::any_of(name, upper)) {
    // Only an answer to a query that asked it would bring the case back.
    r->letterCase = Case::kKept;
    r->folds = 0;
  } else if (!same && r->letterCase == Case::kUnknown && ++r->folds >= kCaseFoldsToLearn) {
    r->letterCase = Case::kFolded;
  }
  reply[0] = program[0];
  reply[1] = program[1];
  std::ranges::copy(program.substr(12, *end - 12), reply.begin() + 12);
  return true;
}

void DnsUpstreams::Release(const Asked& asked) {
  for (Resolver& r : pool_) {
    for (Socket& s : r.sockets) {
      if (s.fd == asked.fd) {
        s.ids.erase(asked.id);
        return;
      }
    }
  }
}

std::vector<int> DnsUpstreams::Sockets() const {
  std::vector<int> out;
  for (const Resolver& r : pool_) {
    for (const Socket& s : r.sockets) out.push_back(s.fd);
  }
  return out;
}

}  // namespace kestrune
