/*
 * Puts the relay in front of a loopback echo server and uses send-and-echo round trips to check
 * four things: bytes pass, SetDown cuts an open connection and refuses a new one, bytes pass again
 * once the relay is up, and Accepted counts every connection.
 */
#include "testing/tcp_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "testing/loopback_listener.h"

namespace kestrune::testing {
namespace {

// Echoes every byte of every connection back until the peer closes.
class EchoServer {
 public:
  EchoServer() {
    const LoopbackListener l = ListenOnLoopback(16);
    EXPECT_GE(l.fd, 0);
    fd_ = l.fd;
    port_ = static_cast<uint16_t>(l.port);
    thread_ = std::jthread([this] {
      for (;;) {
        // Fails once the destructor shuts the listener down, which ends this loop.
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Each connection gets its own thread, kept in conns_ and joined when the server is
        // destroyed; it echoes until the peer closes.
        conns_.emplace_back([c] {
          char buf[4096];
          for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::jthread> conns_;
  std::jthread thread_;
};

int dial(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connect succeeds even while the relay is down, since the kernel completes the handshake before
  // accept; the refusal comes as a reset after accept.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// What comes back for the text, or "" when the connection ends first (10 s bound).
std::string roundTrip(int fd, const std::string& text) {
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return "";
  std::string got;
  char buf[256];
  // Waits until as many bytes as were sent have come back, across short reads; 10 s of silence, a
  // close or a reset yields "".
  while (got.size() < text.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return "";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(TestKitTcpRelay, PassesBytesUntilTakenDownThenAgainWhenUp) {
  // Declared first so it outlives the relay, which is stopped before the echo server goes.
  EchoServer echo;
  TcpRelay relay(echo.Port());
  ASSERT_TRUE(relay.Start());
  EXPECT_EQ(relay.BaseURL(), "https://127.0.0.1:" + std::to_string(relay.Port()) + "/");

  const int first = dial(relay.Port());
  EXPECT_EQ(roundTrip(first, "hello"), "hello");

  relay.SetDown(true);
  // The open connection is cut, and a new one is reset before a byte passes.
  EXPECT_EQ(roundTrip(first, "again"), "");
  const int refused = dial(relay.Port());
  EXPECT_EQ(roundTrip(refused, "knock"), "");
  // The first connection plus the refused one.
  EXPECT_EQ(relay.Accepted(), 2u);

  relay.SetDown(false);
  const int later = dial(relay.Port());
  EXPECT_EQ(roundTrip(later, "back"), "back");
  // The connection made after the relay came back up is the third accepted.
  EXPECT_EQ(relay.Accepted(), 3u);

  for (int fd : {first, refused, later}) ::close(fd);
  relay.Stop();
}

}  // namespace
}  // namespace kestrune::testing
