/*
 * Parses numeric IPv4 or IPv6 text into a zeroed sockaddr_storage with a network-order port, then
 * reads back length and port by switching on ss_family. Any family other than AF_INET6 is treated
 * as IPv4.
 */
#include "helper/socket_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

namespace kestrune {

std::optional<sockaddr_storage> NumericAddress(std::string_view host, int port) {
  sockaddr_storage a{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
  const std::string text(host);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    // uint16_t(port) keeps only the low 16 bits, so port 65536 becomes 0.
    v4->sin_port = htons(uint16_t(port));
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(port));
    return a;
  }
  return std::nullopt;
}

sockaddr_storage LoopbackAddress(int family, int port) {
  // Both literals always parse, so the dereference holds; any family other than AF_INET6 yields
  // 127.0.0.1.
  return *NumericAddress(family == AF_INET6 ? "::1" : "127.0.0.1", port);
}

socklen_t AddressLength(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

int AddressPort(const sockaddr_storage& a) {
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                       : reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

int LocalPort(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return AddressPort(a);
}

}  // namespace kestrune
