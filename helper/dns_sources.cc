/*
 * Works out which source a DNS query belongs to and which held slot must make room for a new one.
 * For a query from this machine, SocketOwners asks the kernel's socket diagnostics over netlink
 * for the uid of the sending socket, and folds subordinate uids into their owner. A forwarded host
 * is keyed by the interface it came in on, or else by its v4-mapped address. SocketOwners also
 * asks the route netlink socket which interface leads to a peer. Both netlink lookups share one
 * sequence counter, drain stale replies, send one request and read one reply without blocking.
 * SlotToFree then counts holders per source to choose whose slot goes.
 */
#include "helper/dns_sources.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

namespace kestrune {

namespace {

// The address as IPv6 (IPv4 mapped) and the port in network order.
std::array<uint8_t, 16> mapped(const sockaddr_storage& a) {
  std::array<uint8_t, 16> out{};
  if (a.ss_family == AF_INET) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, 4);
  } else {
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, 16);
  }
  return out;
}

// The port stays in network order, as inet_diag_sockid expects it.
uint16_t portOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
}

// The four words are zeroed first, so an IPv4 address fills only the first word and the rest stay
// zero.
void putAddress(__be32 (&to)[4], const sockaddr_storage& a) {
  std::memset(to, 0, sizeof to);
  if (a.ss_family == AF_INET) {
    std::memcpy(to, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, 4);
  } else {
    std::memcpy(to, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, 16);
  }
}

}  // namespace

DnsSource ForwardedSource(const sockaddr_storage& peer, unsigned arrivedOn) {
  // With the interface known, the address stays zero, so every address a guest sends from on that
  // link compares equal under the defaulted operator<=>.
  if (arrivedOn != 0) return {.local = false, .uid = 0, .address = {}, .interface = arrivedOn};
  return {.local = false, .uid = 0, .address = mapped(peer), .interface = 0};
}

// Either netlink socket may fail to open and stay -1; Uid and InterfaceTowards then return nothing
// or 0.
SocketOwners::SocketOwners(std::vector<SubordinateRange> subordinates)
    : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)),
      routes_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE)),
      subordinates_(std::move(subordinates)) {}

uint32_t SocketOwners::UserOf(uint32_t uid) const { return kestrune::UserOf(subordinates_, uid); }

SocketOwners::~SocketOwners() {
  if (fd_ >= 0) ::close(fd_);
  if (routes_ >= 0) ::close(routes_);
}

unsigned SocketOwners::InterfaceTowards(const sockaddr_storage& peer) const {
  // Families other than IPv4 and IPv6, or no route socket, give 0.
  if (routes_ < 0 || (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)) return 0;
  const bool four = peer.ss_family == AF_INET;
  const size_t size = four ? 4 : 16;
  struct {
    nlmsghdr header;
    rtmsg route;
    // Sized for the larger, IPv6, destination.
    alignas(RTA_ALIGNTO) char attributes[RTA_SPACE(16)];
  } message{};
  message.header.nlmsg_type = RTM_GETROUTE;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.route.rtm_family = uint8_t(peer.ss_family);
  // A full-length prefix (32 or 128 bits) asks for the route to that one host.
  message.route.rtm_dst_len = uint8_t(size * 8);
  auto* dst = reinterpret_cast<rtattr*>(message.attributes);
  dst->rta_type = RTA_DST;
  dst->rta_len = uint16_t(RTA_LENGTH(size));
  if (four) {
    std::memcpy(RTA_DATA(dst), &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
  } else {
    std::memcpy(RTA_DATA(dst), &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr, 16);
  }
  // For IPv4 this is NLMSG_LENGTH(12) + RTA_SPACE(4) = 28 + 8 = 36 bytes; for IPv6 it is 28 + 20 =
  // 48.
  message.header.nlmsg_len = uint32_t(NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(size));
  alignas(nlmsghdr) char buf[4096];
  // Replies left unread by an earlier call are drained, so the recv below can only take this
  // request's answer.
  while (::recv(routes_, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
  // sequence_ is shared with Uid, and the reply must carry the same number.
  message.header.nlmsg_seq = ++sequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(routes_, &message, message.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      ssize_t(message.header.nlmsg_len)) {
    return 0;
  }
  // As for the socket diagnostics, the answer is there once the request is
  // taken.
  const ssize_t got = ::recv(routes_, buf, sizeof buf, MSG_DONTWAIT);
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  // An NLMSG_ERROR reply, such as one for an unreachable host, fails the type check and gives 0.
  if (got < ssize_t(sizeof(nlmsghdr)) || !NLMSG_OK(h, size_t(got)) || h->nlmsg_seq != sequence_ ||
      h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
    return 0;
  }
  const auto* r = reinterpret_cast<const rtmsg*>(NLMSG_DATA(h));
  // left counts the attribute bytes after the rtmsg header that RTA_OK and RTA_NEXT walk.
  int left = int(h->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
  for (auto* a = RTM_RTA(r); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    // The first output-interface attribute of at least four bytes is taken.
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
      uint32_t index = 0;
      std::memcpy(&index, RTA_DATA(a), sizeof index);
      return index;
    }
  }
  return 0;
}

std::optional<uint32_t> SocketOwners::Uid(int protocol, const sockaddr_storage& local, const sockaddr_storage& remote) const {
  // A local and a remote address of different families cannot belong to one socket.
  if (fd_ < 0 || local.ss_family != remote.ss_family) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& r = message.request;
  r.sdiag_family = uint8_t(local.ss_family);
  r.sdiag_protocol = uint8_t(protocol);
  // Every state is asked for, so a TCP listener can also come back and is filtered below.
  r.idiag_states = ~0u;
  // No cookie: the kernel matches by addresses and ports alone.
  r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // TCP looks a socket up by its own address first; UDP as a datagram from
  // remote to it would be.
  const bool udp = protocol == IPPROTO_UDP;
  const sockaddr_storage& first = udp ? remote : local;
  const sockaddr_storage& second = udp ? local : remote;
  r.id.idiag_sport = portOf(first);
  r.id.idiag_dport = portOf(second);
  putAddress(r.id.idiag_src, first);
  putAddress(r.id.idiag_dst, second);
  alignas(nlmsghdr) char buf[1024];
  // Nothing stale is left to be taken for this answer.
  while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
  message.header.nlmsg_seq = ++sequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      ssize_t(sizeof message)) {
    return std::nullopt;
  }
  // The kernel answers while it takes the request: the answer is there.
  const ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (got < ssize_t(sizeof(nlmsghdr))) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (h->nlmsg_seq != sequence_ || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) || size_t(got) < h->nlmsg_len) {
    return std::nullopt;
  }
  const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  // A listener on the port is anybody's: only the connection itself counts.
  if (!udp && m->idiag_state == TCP_LISTEN) return std::nullopt;
  // This is the raw socket uid; SourceOf folds it into its owner.
  return m->idiag_uid;
}

DnsSource SourceOf(const SocketOwners& owners, int protocol, const sockaddr_storage& peer, const sockaddr_storage& asked,
                   bool fromThisMachine, unsigned arrivedOn) {
  if (fromThisMachine) {
    if (const std::optional<uint32_t> uid = owners.Uid(protocol, peer, asked)) {
      // The address and interface stay default, so a user's sockets are one source whatever their
      // addresses.
      return {.local = true, .uid = owners.UserOf(*uid)};
    }
    // Not found on this machine: its address, never the loopback as a whole.
    return ForwardedSource(peer);
  }
  return ForwardedSource(peer, arrivedOn);
}

std::optional<size_t> SlotToFree(std::span<const SlotHolder> held, const DnsSource& source, size_t capacity, size_t perSource) {
  // Counts are keyed by the whole DnsSource through its defaulted ordering.
  std::map<DnsSource, size_t> counts;
  for (const SlotHolder& h : held) ++counts[h.source];
  // operator[] inserts a zero entry for a newcomer, so counts always holds source and max_element
  // has an element.
  const size_t own = counts[source];
  const DnsSource* loser = nullptr;
  // The per-source cap applies even while slots are free.
  if (own >= perSource) {
    loser = &source;
  } else if (held.size() >= capacity) {
    const auto most = std::ranges::max_element(counts, {}, [](const auto& c) { return c.second; });
    // A tie goes to the newcomer. With capacity 4, root holding 2 and nobody 2, a query from root
    // finds the first maximum is root, and 2 is not more than 2, so root gives up its own.
    loser = most->second > own ? &most->first : &source;
  }
  if (loser == nullptr) return std::nullopt;
  std::optional<size_t> oldest, oldestIdle;
  for (size_t i = 0; i < held.size(); ++i) {
    if (held[i].source != *loser) continue;
    if (!oldest || held[i].since < held[*oldest].since) oldest = i;
    if (held[i].idle && (!oldestIdle || held[i].since < held[*oldestIdle].since)) oldestIdle = i;
  }
  // When the chosen source holds no slot (for example with perSource 0 and nothing held), nothing
  // is returned.
  return oldestIdle ? oldestIdle : oldest;
}

}  // namespace kestrune
