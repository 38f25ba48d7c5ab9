// The machine's addresses as the kernel lists them over rtnetlink. Each
// address carries its interface's index, so one with a label ("d0:1") counts
// for its interface like any other.
#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/network/netevents.h"

namespace kestrune {
namespace {

// An interface from the link dump: its kernel index, its name and whether IFF_LOOPBACK is set.
// Links without a name are never stored.
struct Link {
  unsigned index = 0;
  std::string name;
  bool loopback = false;
};

// One RTM_NEWADDR message, kept unparsed. A vector stays empty when its attribute was absent, and
// sizes are checked only in toAddress.
struct RawAddress {
  unsigned index = 0;
  int family = AF_UNSPEC;
  unsigned prefix = 0;
  std::vector<unsigned char> local;    // IFA_LOCAL: this end of a point-to-point link
  std::vector<unsigned char> address;  // IFA_ADDRESS
};

// Owns one NETLINK_ROUTE socket for its whole life. If socket() fails, fd_ stays negative and
// every Dump fails at once. seq_ tells the answers to the current dump apart from leftovers.
class NetlinkSocket {
 public:
  // CLOEXEC keeps the descriptor out of any program started by exec.
  NetlinkSocket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~NetlinkSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;

  // Asks for a dump of type and hands each answer message to each; fails on
  // an error answer or a dump the kernel says was interrupted by a change.
  Status Dump(uint16_t type, const std::function<void(const nlmsghdr&)>& each) {
    if (fd_ < 0) return Fail(Error::IO(errno, "netlink socket"));
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    // The length covers the header and the rtgenmsg together. AF_UNSPEC asks for every address
    // family.
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Pre-incremented so each dump has a new number; answers carrying another number are skipped
    // below.
    request.header.nlmsg_seq = ++seq_;
    request.body.rtgen_family = AF_UNSPEC;
    // A zeroed sockaddr_nl has nl_pid 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
      return Fail(Error::IO(errno, "netlink send"));
    }
    // A dump arrives as several datagrams. Each is read into this buffer in turn until NLMSG_DONE,
    // an error or an interrupted flag ends the loop.
    std::vector<char> buf(32768);
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // A zero-length read is treated as a protocol error, since no answer ended the dump.
      if (n <= 0) return Fail(Error::IO(n < 0 ? errno : EPROTO, "netlink receive"));
      auto len = static_cast<unsigned>(n);
      // NLMSG_OK and NLMSG_NEXT walk the messages packed into one datagram, shrinking len, and
      // stop at a truncated tail.
      for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq_) continue;
        // The kernel sets this flag when the tables changed during the dump. It is reported as
        // EAGAIN so the caller may dump again.
        if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) return Fail(Error::IO(EAGAIN, "netlink dump interrupted"));
        if (h->nlmsg_type == NLMSG_DONE) return Ok();
        if (h->nlmsg_type == NLMSG_ERROR) {
          const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
          // The kernel sends a negative errno, which is flipped positive. A zero or positive value
          // becomes EPROTO.
          return Fail(Error::IO(e->error < 0 ? -e->error : EPROTO, "netlink dump"));
        }
        each(*h);
      }
    }
  }

 private:
  int fd_;
  uint32_t seq_ = 0;
};

std::vector<unsigned char> bytesOf(const rtattr* a) {
  const auto* p = static_cast<const unsigned char*>(RTA_DATA(a));
  return {p, p + RTA_PAYLOAD(a)};
}

// Returns empty when inet_ntop fails, and toAddress then drops the address.
std::string text(int family, const unsigned char* bytes) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (::inet_ntop(family, bytes, buf.data(), buf.size()) == nullptr) return {};
  return buf.data();
}

// The mask of a prefix length, as an address of the family.
std::string netmask(int family, unsigned prefix) {
  std::array<unsigned char, 16> mask{};
  const unsigned bytes = family == AF_INET ? 4 : 16;
  for (unsigned i = 0; i < bytes && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    // Worked example, IPv4 /20: bytes 0 and 1 take 8 bits, so 0xFF00 >> 8 = 0xFF. Byte 2 takes 4
    // bits, so 0xFF00 >> 4 = 0x0FF0, which truncates to 0xF0. That gives 255.255.240.0. The loop
    // stops at the family's byte count.
    mask[i] = static_cast<unsigned char>(0xFF00 >> bits);
    prefix -= bits;
  }
  return text(family, mask.data());
}

// Turns one raw address and its link into the exported form. Returns nullopt when the family, byte
// length or prefix does not fit, or when text conversion fails.
std::optional<NetworkAddress> toAddress(const Link& link, const RawAddress& raw) {
  // Over IPv4 the local end is the interface's own address; IFA_ADDRESS may be the peer's.
  const std::vector<unsigned char>& bytes = raw.family == AF_INET && !raw.local.empty() ? raw.local : raw.address;
  NetworkAddress a;
  a.Name = link.name;
  if (raw.family == AF_INET && bytes.size() == 4 && raw.prefix <= 32) {
    a.Family = "IPv4";
    a.Address = text(AF_INET, bytes.data());
    a.Netmask = netmask(AF_INET, raw.prefix);
    // Internal when the link is loopback or the address lies in 127/8.
    a.Internal = link.loopback || bytes[0] == 127;
  } else if (raw.family == AF_INET6 && bytes.size() == 16 && raw.prefix <= 128) {
    in6_addr addr{};
    std::memcpy(&addr, bytes.data(), 16);
    if (IN6_IS_ADDR_V4MAPPED(&addr)) {
      a.Family = "IPv4";
      a.Address = text(AF_INET, bytes.data() + 12);
      a.Netmask = netmask(AF_INET, raw.prefix >= 96 ? raw.prefix - 96 : 0);
      a.Internal = link.loopback || bytes[12] == 127;
    } else {
      a.Family = "IPv6";
      a.Address = text(AF_INET6, bytes.data());
      a.Netmask = netmask(AF_INET6, raw.prefix);
      // A link-local address is only meaningful together with its interface, so the interface
      // index becomes the scope.
      if (IN6_IS_ADDR_LINKLOCAL(&addr)) a.ScopeID = raw.index;
      a.Internal = link.loopback || IN6_IS_ADDR_LOOPBACK(&addr);
    }
  } else {
    return std::nullopt;
  }
  if (a.Address.empty() || a.Netmask.empty()) return std::nullopt;
  return a;
}

}  // namespace

// Runs two dumps on one socket, links first and then addresses, and joins them on the interface
// index. Output follows the link dump's order, then each link's address order. Addresses whose
// index has no named link are dropped, and a failure of either dump fails the whole call.
Result<std::vector<NetworkAddress>> readNetworkAddresses() {
  NetlinkSocket nl;
  std::vector<Link> links;
  Status st = nl.Dump(RTM_GETLINK, [&](const nlmsghdr& h) {
    // Other message types and messages too short for an ifinfomsg are ignored.
    if (h.nlmsg_type != RTM_NEWLINK || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
    Link link;
    link.index = static_cast<unsigned>(info->ifi_index);
    link.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
    int len = static_cast<int>(IFLA_PAYLOAD(&h));
    for (const rtattr* a = IFLA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type != IFLA_IFNAME) continue;
      const auto* name = static_cast<const char*>(RTA_DATA(a));
      // strnlen is bounded by the payload, so a name without a terminating NUL is not over-read.
      link.name.assign(name, ::strnlen(name, RTA_PAYLOAD(a)));
    }
    if (!link.name.empty()) links.push_back(std::move(link));
  });
  if (!st) return std::unexpected(st.error());
  // Several addresses can share one index, including labelled aliases, so each lands under its
  // interface.
  std::map<unsigned, std::vector<RawAddress>> byIndex;
  st = nl.Dump(RTM_GETADDR, [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWADDR || h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return;
    const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
    RawAddress raw;
    raw.index = info->ifa_index;
    raw.family = info->ifa_family;
    raw.prefix = info->ifa_prefixlen;
    int len = static_cast<int>(IFA_PAYLOAD(&h));
    for (const rtattr* a = IFA_RTA(info); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      // Both attributes are kept; toAddress chooses between them by family.
      if (a->rta_type == IFA_LOCAL) raw.local = bytesOf(a);
      if (a->rta_type == IFA_ADDRESS) raw.address = bytesOf(a);
    }
    byIndex[raw.index].push_back(std::move(raw));
  });
  if (!st) return std::unexpected(st.error());
  std::vector<NetworkAddress> out;
  for (const Link& link : links) {
    const auto it = byIndex.find(link.index);
    if (it == byIndex.end()) continue;
    for (const RawAddress& raw : it->second) {
      if (std::optional<NetworkAddress> a = toAddress(link, raw)) out.push_back(std::move(*a));
    }
  }
  return out;
}

}  // namespace kestrune
