/*
 * Sends one ctnetlink delete request over a NETLINK_NETFILTER socket. The request carries no
 * tuple, only a mark and a mask, so the kernel removes every tracked flow whose masked mark
 * matches. The code then waits, up to a time bound, for the acknowledgement with the same sequence
 * number. failed wraps an errno under "connection tracking", and putAttribute writes one 32-bit
 * attribute in network byte order.
 */
#include "helper/conntrack.h"

#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<Error> failed(int err, const std::string& what) {
  return std::unexpected(Error::Wrap("connection tracking", Error::IO(err, what)));
}

void putAttribute(unsigned char* at, uint16_t type, uint32_t value) {
  nlattr a{};
  // A 4-byte header plus a 4-byte value gives 8 bytes, already aligned, so the two attributes sit
  // back to back.
  a.nla_len = NLA_HDRLEN + sizeof value;
  a.nla_type = type;
  const uint32_t big = htonl(value);
  std::memcpy(at, &a, sizeof a);
  std::memcpy(at + NLA_HDRLEN, &big, sizeof big);
}

}  // namespace

Status ForgetMarkedFlows(uint32_t mark, uint32_t mask, std::chrono::milliseconds bound) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return failed(errno, "netlink socket");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // A delete without a tuple flushes, here only what carries the mark; with
  // version 0 and no family, IPv4 and IPv6 alike.
  constexpr size_t kAttribute = NLA_HDRLEN + sizeof(uint32_t);
  // With a 16-byte netlink header, a 4-byte nfgenmsg and two 8-byte attributes, the request is 36
  // bytes.
  constexpr size_t kLength = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)) + 2 * kAttribute;
  alignas(nlmsghdr) unsigned char message[kLength] = {};
  nlmsghdr header{};
  header.nlmsg_len = kLength;
  header.nlmsg_type = (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_DELETE;
  header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  // The sequence number is taken from the clock so that only the reply to this request is
  // accepted.
  header.nlmsg_seq = uint32_t(Clock::now().time_since_epoch().count());
  nfgenmsg family{};
  family.nfgen_family = AF_UNSPEC;
  family.version = NFNETLINK_V0;
  std::memcpy(message, &header, sizeof header);
  std::memcpy(message + NLMSG_HDRLEN, &family, sizeof family);
  unsigned char* attributes = message + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
  putAttribute(attributes, CTA_MARK, mark);
  putAttribute(attributes + kAttribute, CTA_MARK_MASK, mask);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, message, kLength, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != ssize_t(kLength)) {
    return failed(errno, "send");
  }

  const auto end = Clock::now() + bound;
  alignas(nlmsghdr) unsigned char reply[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // Each poll waits only for the time left. Once the bound has passed, it returns at once and
    // the call fails with ETIMEDOUT.
    const int ready = ::poll(&p, 1, left > 0 ? int(left) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return failed(ETIMEDOUT, "no answer");
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno, "receive");
    int len = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      // The acknowledgement arrives as an NLMSG_ERROR message whose error is 0 on success or a
      // negative errno.
      if (h->nlmsg_seq != header.nlmsg_seq || h->nlmsg_type != NLMSG_ERROR) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return failed(EPROTO, "short answer");
      nlmsgerr answer{};
      std::memcpy(&answer, NLMSG_DATA(h), sizeof answer);
      // Nothing carrying the mark is no failure.
      if (answer.error == 0 || answer.error == -ENOENT) return Ok();
      return failed(-answer.error, "delete");
    }
  }
}

}  // namespace kestrune
