// Who asks the DNS splitter, and how its slots are shared among them. A
// query diverted from this machine belongs to the user whose socket sent it
// (found by its addresses with the kernel's socket diagnostics); one
// forwarded from a guest belongs to the interface it came in on, where that
// is known (a guest may send from any address of its subnets), else to the
// guest's address. A user's subordinate uids (its containers) are the user.
// No source can take the slots of another that holds fewer than it does.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "helper/machine_users.h"

namespace kestrune {

struct DnsSource {
  bool local = false;              // a user of this machine, else a forwarded host
  uint32_t uid = 0;                // local
  std::array<uint8_t, 16> address{};  // forwarded: the IPv6 or v4-mapped address
  unsigned interface = 0;             // forwarded: the interface it came in on, where known (address then unset)
  auto operator<=>(const DnsSource&) const = default;
};

// The source of a host by the interface it came in on, or by its address
// when arrivedOn is 0 (not known).
DnsSource ForwardedSource(const sockaddr_storage& peer, unsigned arrivedOn = 0);

// Finds the owners of this machine's sockets. Opened in the calling thread's
// network namespace; used by one thread at a time.
class SocketOwners {
 public:
  // subordinates: uids that SourceOf counts as the user that owns them.
  explicit SocketOwners(std::vector<SubordinateRange> subordinates = {});
  ~SocketOwners();
  SocketOwners(const SocketOwners&) = delete;
  SocketOwners& operator=(const SocketOwners&) = delete;

  // The uid of the local socket (protocol IPPROTO_TCP or IPPROTO_UDP) bound
  // to local that sends to remote: a TCP connection, or the UDP socket that
  // would take remote's answer; nothing when there is none.
  std::optional<uint32_t> Uid(int protocol, const sockaddr_storage& local, const sockaddr_storage& remote) const;

  // The interface the routes lead to peer by (the main table's choice); 0
  // when none does. For a forwarded host the table let in (its source must
  // route back where it came in), the interface it came in on.
  unsigned InterfaceTowards(const sockaddr_storage& peer) const;

  // The user uid counts as.
  uint32_t UserOf(uint32_t uid) const;

 private:
  int fd_ = -1;
  int routes_ = -1;
  mutable uint32_t sequence_ = 0;
  std::vector<SubordinateRange> subordinates_;
};

// The source of what peer sent to asked: its user when it came from this
// machine and its socket is found (the owner of a subordinate uid), else as
// ForwardedSource.
DnsSource SourceOf(const SocketOwners& owners, int protocol, const sockaddr_storage& peer, const sockaddr_storage& asked,
                   bool fromThisMachine, unsigned arrivedOn = 0);

struct SlotHolder {
  DnsSource source;
  std::chrono::steady_clock::time_point since;
  bool idle = true;  // waiting for its program, not for an answer
};

// Which of held must give up its slot for source to take one; nothing when a
// slot is free. A source at perSource gives up its own; in a full pool, the
// source holding the most gives one up, or source itself when it holds as
// many; the oldest idle holder goes first, else the oldest.
std::optional<size_t> SlotToFree(std::span<const SlotHolder> held, const DnsSource& source, size_t capacity, size_t perSource);

}  // namespace kestrune
