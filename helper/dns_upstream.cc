#include "helper/dns_upstream.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "helper/socket_address.h"

namespace kestrune {

namespace {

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
    : mark_(mark), resolvers_(resolvers), socketsEach_(std::max<size_t>(1, socketsEach)) {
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

DnsUpstreams::Resolver* DnsUpstreams::resolverFor(const sockaddr_storage& target, Clock::time_point now) {
  for (Resolver& r : pool_) {
    if (sameEndpoint(r.target, target)) return &r;
  }
  const size_t asked = size_t(std::ranges::count(pool_, false, &Resolver::kept));
  if (asked >= resolvers_) {
    // Only one whose flows the core has let go, and with nothing pending.
    auto stale = std::ranges::find_if(pool_, [&](const Resolver& r) {
      return !r.kept && now - r.used >= kUpstreamForget &&
             std::ranges::all_of(r.sockets, [](const Socket& s) { return s.ids.empty(); });
    });
    if (stale == pool_.end()) return nullptr;
    for (Socket& s : stale->sockets) ::close(s.fd);
    pool_.erase(stale);
  }
  pool_.push_back({.target = target, .kept = false, .used = now, .sockets = {}});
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

std::optional<DnsUpstreams::Asked> DnsUpstreams::Ask(const sockaddr_storage& target, std::string_view query,
                                                     std::string* sent, Clock::time_point now) {
  if (query.size() < 2) return std::nullopt;
  Resolver* r = resolverFor(target, now);
  if (r == nullptr) return std::nullopt;
  r->used = now;
  // A socket of its own for each of the first queries, then a random one.
  Socket* s = nullptr;
  if (r->sockets.size() < socketsEach_) {
    const int fd = open(target);
    if (fd < 0) return std::nullopt;
    r->sockets.push_back({.fd = fd, .ids = {}});
    s = &r->sockets.back();
  } else {
    s = &r->sockets[randomId() % r->sockets.size()];
  }
  if (s->ids.size() >= 0x8000) return std::nullopt;  // fresh ids would grow scarce and guessable
  uint16_t id = randomId();
  while (s->ids.contains(id)) id = randomId();
  std::string out(query);
  out[0] = char(id >> 8);
  out[1] = char(id & 0xff);
  // A connected socket reports an earlier ICMP error at the next send.
  ssize_t put = ::send(s->fd, out.data(), out.size(), 0);
  if (put < 0 && errno == ECONNREFUSED) put = ::send(s->fd, out.data(), out.size(), 0);
  if (put != ssize_t(out.size())) return std::nullopt;
  s->ids.insert(id);
  if (sent) *sent = std::move(out);
  return Asked{s->fd, id};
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
