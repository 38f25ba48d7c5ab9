/*
 * Relays loopback TCP connections to a target loopback port. Start binds an ephemeral listener and
 * runs an accept thread, which dials the target for each client and hands the pair to its own pump
 * thread. The descriptors of live pairs sit in open_ under mu_, so SetDown and Stop can shut them
 * down from other threads while each pump closes its own. down_ makes the acceptor reset new
 * clients; stopping_ ends both loops.
 */
#include "testing/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace kestrune::testing {

namespace {

void resetAndClose(int fd) {
  // A zero linger turns the close into a reset: the client sees no answer at all.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Returns -1 and leaves nothing open when the socket or connect fails.
int dialLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(uint16_t targetPort) : target_(targetPort) {}

TcpRelay::~TcpRelay() { Stop(); }

bool TcpRelay::Start() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed port asks the kernel for a free one, which getsockname then reads back into port_.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  // Started after port_ is set, so Port and BaseURL are valid once Start returns true.
  acceptor_ = std::jthread([this] { acceptLoop(); });
  return true;
}

void TcpRelay::Stop() {
  // The exchange makes a second call, such as the destructor's after an explicit Stop, return at
  // once.
  if (stopping_.exchange(true)) return;
  // Shutting the listener down makes the blocked accept4 fail, so the acceptor sees stopping_ and
  // returns.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  cutAll();
  // Joined before the swap below, so no pump thread can be appended after threads_ is emptied.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::jthread> threads;
  {
    std::lock_guard g(mu_);
    threads.swap(threads_);
  }
  // Joined outside the lock because each pump takes mu_ as it finishes; joining while holding the
  // lock would block forever.
  threads.clear();  // joins
  // Closed only after the acceptor is joined, so accept4 never runs on a closed descriptor.
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

std::string TcpRelay::BaseURL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

// Setting it back to false only admits new connections; connections already cut stay closed.
void TcpRelay::SetDown(bool down) {
  down_.store(down);
  if (down) cutAll();
}

void TcpRelay::cutAll() {
  std::lock_guard g(mu_);
  // shutdown wakes the pumps; each pump closes its own descriptors.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void TcpRelay::acceptLoop() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Counted before the down check, so refused connections are included.
    ++accepted_;
    if (stopping_.load() || down_.load()) {
      resetAndClose(client);
      continue;
    }
    const int upstream = dialLoopback(target_);
    if (upstream < 0) {
      resetAndClose(client);
      continue;
    }
    // The pair goes into open_ under mu_ so cutAll can shut it down, and its thread is kept for
    // Stop to join.
    std::lock_guard g(mu_);
    open_.push_back(client);
    open_.push_back(upstream);
    threads_.emplace_back([this, client, upstream] { pump(client, upstream); });
  }
}

void TcpRelay::pump(int client, int upstream) {
  pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[16384];
  bool open = true;
  while (open && !stopping_.load()) {
    // The 200 ms timeout rechecks stopping_ even when no bytes move.
    if (::poll(fds, 2, 200) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2 && open; ++i) {
      if (fds[i].revents == 0) continue;
      // Any readiness, hang-up and error included, leads to a recv, and bytes from fds[i] go to
      // fds[1 - i]; a 0 or error from recv, or a failed write to the other side, ends the pair.
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !sendAll(fds[1 - i].fd, buf, static_cast<size_t>(n))) open = false;
    }
  }
  {
    std::lock_guard g(mu_);
    // Removed under the lock before closing, so cutAll never shuts down a descriptor number that
    // is already closed and possibly reused.
    std::erase_if(open_, [&](int fd) { return fd == client || fd == upstream; });
  }
  // The client side is reset, not closed gracefully.
  resetAndClose(client);
  ::close(upstream);
}

}  // namespace kestrune::testing
