// A TCP listener on 127.0.0.1 at a port the kernel picks, for tests that
// need a peer on the loopback. Not thread-safe; the caller closes fd.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune::testing {

struct LoopbackListener {
  int fd = -1;  // -1 when the socket could not listen
  int port = 0;
};

inline LoopbackListener ListenOnLoopback(int backlog) {
  LoopbackListener l;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return l;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return l;
  }
  l.fd = fd;
  l.port = ntohs(a.sin_port);
  return l;
}

}  // namespace kestrune::testing
