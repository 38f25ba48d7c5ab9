/*
 * Serves DNS over TCP for one diverted connection: each query is read behind its two-byte
 * big-endian length, routed with RouteDnsQuery, and asked over a fresh TCP connection to the
 * route's target, and the matching answer is written back framed the same way. Every blocking step
 * uses non-blocking socket calls and waits in ready(), which also watches stopFd. A stop, a
 * deadline, a malformed message or a failed step ends the connection.
 */
#include "helper/dns_stream.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "helper/socket_address.h"

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for events; false at the deadline, on stop or on
// an error.
bool ready(int fd, short events, Clock::time_point end, int stopFd) {
  for (;;) {
    // Rounding up turns a remaining 0.4 ms into 1 ms instead of 0, so the last fraction still gets
    // a real wait; the 1000000 cap keeps the timeout within int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int n = ::poll(fds, 2, int(std::min<int64_t>(left, 1000000)));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the deadline passed; any event on stopFd means stop.
    if (n <= 0 || fds[1].revents != 0) return false;
    if (fds[0].revents & events) return true;
    // An error or hangup without the wanted event gives up rather than looping.
    if (fds[0].revents != 0) return false;
  }
}

bool readFull(int fd, std::string& out, size_t n, Clock::time_point end, int stopFd) {
  out.clear();
  while (out.size() < n) {
    char buf[4096];
    // Asks for no more than is still missing, so bytes of the next message stay queued in the
    // socket.
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), MSG_DONTWAIT);
    if (got > 0) {
      out.append(buf, size_t(got));
      continue;
    }
    // Zero means the peer closed before n bytes arrived.
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    if (!ready(fd, POLLIN, end, stopFd)) return false;
  }
  return true;
}

bool writeFull(int fd, std::string_view data, Clock::time_point end, int stopFd) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(size_t(sent));
      continue;
    }
    if (sent == 0 || (errno != EAGAIN && errno != EINTR)) return false;
    if (!ready(fd, POLLOUT, end, stopFd)) return false;
  }
  return true;
}

// One length-prefixed message of at most limit bytes; nullopt when the
// connection ends, breaks or sends more.
std::optional<std::string> readMessage(int fd, size_t limit, Clock::time_point firstByte, Clock::time_point end, int stopFd) {
  std::string head;
  // firstByte bounds the wait for the message to start and end bounds reading all of it.
  if (!ready(fd, POLLIN, firstByte, stopFd) || !readFull(fd, head, 2, end, stopFd)) return std::nullopt;
  // Big-endian: bytes 0x01 0x2c give 300.
  const size_t length = (size_t(uint8_t(head[0])) << 8) | uint8_t(head[1]);
  std::string body;
  // Fewer than 12 bytes cannot hold a DNS header.
  if (length < 12 || length > limit || !readFull(fd, body, length, end, stopFd)) return std::nullopt;
  return body;
}

std::string framed(std::string_view message) {
  std::string out{char(message.size() >> 8), char(message.size() & 0xff)};
  out.append(message);
  return out;
}

int connectTo(const sockaddr_storage& target, int mark, Clock::time_point end, int stopFd) {
  // Non-blocking, so a slow connect is bounded by ready() rather than the kernel's timeout.
  const int fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int err = 0;
  socklen_t len = sizeof err;
  // A non-blocking connect reports EINPROGRESS; writability then ends it, and SO_ERROR says
  // whether it succeeded.
  const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 &&
                  (::connect(fd, reinterpret_cast<const sockaddr*>(&target), AddressLength(target)) == 0 ||
                   (errno == EINPROGRESS && ready(fd, POLLOUT, end, stopFd))) &&
                  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The answer to query from the route's resolver, "" when none came in time.
std::string ask(const DnsRoute& route, std::string_view query, const DnsSplitOptions& options, Clock::time_point end,
                int stopFd) {
  const int mark = route.direct ? options.directMark : int(options.coreMark);
  const int fd = connectTo(route.target, mark, end, stopFd);
  if (fd < 0) return "";
  std::string answer;
  if (writeFull(fd, framed(query), end, stopFd)) {
    // A resolver may answer other queries first; only this one's answer counts.
    while (std::optional<std::string> m = readMessage(fd, 65535, end, end, stopFd)) {
      if (DnsAnswerMatches(*m, query)) {
        answer = std::move(*m);
        break;
      }
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace

void ServeDnsStream(int client, const sockaddr_storage& asked, const DnsSplitOptions& options, int stopFd,
                    const DnsStreamLimits& limits, std::atomic<bool>* idle) {
  for (int n = 0; n < limits.queries; ++n) {
    // Marked idle only while waiting for the program's next query.
    if (idle) idle->store(true);
    const auto idleEnd = Clock::now() + limits.idle;
    // The client has limits.idle to start a query and limits.answer more to finish sending it.
    const std::optional<std::string> query = readMessage(client, kMaxDnsQuery, idleEnd, idleEnd + limits.answer, stopFd);
    if (!query) break;
    if (idle) idle->store(false);
    const std::optional<DnsRoute> route = RouteDnsQuery(*query, asked, options);
    if (!route) break;
    // This deadline starts after routing and covers connecting, asking and writing the answer
    // back.
    const auto end = Clock::now() + limits.answer;
    const std::string answer = ask(*route, *query, options, end, stopFd);
    // No answer ends the connection instead of sending an empty reply.
    if (answer.empty() || !writeFull(client, framed(answer), end, stopFd)) break;
  }
  ::close(client);
}

}  // namespace kestrune
