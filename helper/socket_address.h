// IPv4 and IPv6 socket addresses held in one sockaddr_storage.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string_view>

namespace kestrune {

// A numeric IPv4 or IPv6 address with port; nullopt for anything else.
std::optional<sockaddr_storage> NumericAddress(std::string_view host, int port);
// 127.0.0.1 or ::1 at port.
sockaddr_storage LoopbackAddress(int family, int port);
socklen_t AddressLength(const sockaddr_storage& a);
int AddressPort(const sockaddr_storage& a);
// The port a socket is bound to, or -1.
int LocalPort(int fd);

}  // namespace kestrune
