/*
 * Runs three small test servers (DNS, HTTP peer echo, UDP echo), each on a socket bound by
 * bindSocket and served by its own jthread. Each serve loop polls its socket in 50 ms slices with
 * readable() and checks the atomic stopping_ flag between slices. This lets Stop() set the flag,
 * join, and only then close the sockets. Each server guards its records with a mutex, and
 * Questions() and Peers() return copies. The DNS helpers build and answer plain one-question A
 * queries without name compression.
 */
#include "testing/net_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrune::testing {

namespace {

// IPv4 or IPv6 (then IPv6 only, so "::" and "0.0.0.0" can share a port).
int bindSocket(std::string_view address, int port, int type) {
  sockaddr_storage a{};
  const socklen_t len = NumericSocketAddress(address, port, &a);
  if (len == 0) return -1;
  const int fd = ::socket(a.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (a.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Only stream sockets listen, with a backlog of 16. Any failure closes the socket and gives -1,
  // so callers check a single value.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits up to 50 ms for the socket, so a stop is seen quickly.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A timeout (0) and an error (-1) both count as not readable, so a serve loop goes round again
  // and sees stopping_.
  return ::poll(&p, 1, 50) > 0;
}

}  // namespace

socklen_t NumericSocketAddress(std::string_view address, int port, sockaddr_storage* out) {
  *out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  const std::string text(address);
  // IPv4 is tried first. Text that is neither family returns 0 with out left zeroed.
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(port));
    return sizeof *v4;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(port));
    return sizeof *v6;
  }
  return 0;
}

std::string AddressText(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  // Any family other than AF_INET6 is read as IPv4.
  if (a.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  }
  return text;
}

namespace {

std::string peerText(const sockaddr_storage& a) { return AddressText(a); }

bool readExact(int fd, std::string& out, size_t n) {
  // Each recv asks only for the bytes still missing, so a later frame stays in the socket. The
  // call fails after 2 s without data, on close or on an error, and out then holds a partial read.
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return false;
    char buf[512];
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return false;
    out.append(buf, size_t(got));
  }
  return true;
}

}  // namespace

// Four labels of 55 characters, four dots and "example.com" make 4*55+4+11 = 235 bytes, with each
// label under the 63-byte limit. x advances by a linear congruential step from a start that
// depends only on seed, so the same seed always gives the same name.
std::string LongDnsName(unsigned seed) {
  const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name;
  uint32_t x = seed * 2654435761u + 1;
  for (int label = 0; label < 4; ++label) {
    for (int i = 0; i < 55; ++i) {
      x = x * 1664525u + 1013904223u;
      name += letters[(x >> 16) % 36];
    }
    name += '.';
  }
  return name + "example.com";
}

std::string DnsQueryFor(std::string_view name, unsigned short id) {
  // The header holds the id high byte first, flags with only recursion desired set, one question
  // and zero answer, authority and additional counts.
  std::string q{char(id >> 8), char(id & 0xff), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    // For "ab.c" the first label runs from 0 to the dot at 2, giving length 2 and "ab". The next
    // starts at 3 and runs to the end, giving length 1 and "c".
    const size_t dot = std::min(name.find('.', start), name.size());
    q += char(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += std::string{0, 0, 1, 0, 1};  // end of name, A, IN
  return q;
}

std::string DnsReply(std::string_view query, std::string* name) {
  // At least 17 bytes are needed: a 12-byte header, the root terminator and type plus class. It
  // must also be a query (top flag bit clear) with exactly one question.
  if (query.size() < 17 || (uint8_t(query[2]) & 0x80) != 0 || query[4] != 0 || query[5] != 1) return "";
  size_t at = 12;
  std::string dotted;
  while (at < query.size() && query[at] != 0) {
    const size_t len = uint8_t(query[at]);
    // A length over 63 is rejected, which includes a compression pointer. The label must also
    // leave room for the terminator after it.
    if (len > 63 || at + 1 + len >= query.size()) return "";
    if (!dotted.empty()) dotted += '.';
    dotted.append(query.substr(at + 1, len));
    at += 1 + len;
  }
  // The terminator and the 4 bytes of type and class must follow. Anything after them is dropped
  // from the reply.
  if (at + 5 > query.size()) return "";
  const bool a = query[at + 1] == 0 && query[at + 2] == 1;
  // The reply copies the header and question, so the id and question match the query whatever the
  // class is.
  std::string reply(query.substr(0, at + 5));
  reply[2] = char(0x81);  // answer, recursion desired
  reply[3] = char(0x80);  // recursion available, no error
  reply[6] = 0;
  reply[7] = a ? 1 : 0;
  reply[8] = reply[9] = reply[10] = reply[11] = 0;
  if (a) {
    // This is a pointer to the name at offset 12, type A, class IN, a TTL of 60 s and 4 bytes of
    // data.
    reply += std::string{char(0xc0), 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    in_addr addr{};
    inet_pton(AF_INET, std::string(kDnsAnswer).c_str(), &addr);
    reply.append(reinterpret_cast<const char*>(&addr), 4);
  }
  if (name) *name = dotted;
  return reply;
}

DnsResponder::~DnsResponder() { Stop(); }

// Both sockets must bind before any thread starts. On failure, Stop closes whichever one did bind.
bool DnsResponder::Start(std::string_view address, int port) {
  udp_ = bindSocket(address, port, SOCK_DGRAM);
  tcp_ = bindSocket(address, port, SOCK_STREAM);
  if (udp_ < 0 || tcp_ < 0) {
    Stop();
    return false;
  }
  udpThread_ = std::jthread([this] { serveUDP(); });
  tcpThread_ = std::jthread([this] { serveTCP(); });
  return true;
}

void DnsResponder::Stop() {
  // The flag is set, the threads are joined and only then are the sockets closed, so no thread
  // uses a closed descriptor. Calling it again is harmless, and the destructor relies on that.
  stopping_ = true;
  if (udpThread_.joinable()) udpThread_.join();
  if (tcpThread_.joinable()) tcpThread_.join();
  for (int* fd : {&udp_, &tcp_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::vector<DnsQuestion> DnsResponder::Questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}

void DnsResponder::record(DnsQuestion q) {
  // Names are told apart without their case, which resolvers that ask
  // through the node randomise.
  for (char& c : q.name) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
  std::lock_guard lock(mu_);
  questions_.push_back(std::move(q));
}

void DnsResponder::serveUDP() {
  while (!stopping_) {
    if (!readable(udp_)) continue;
    char buf[1500];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::string name;
    const std::string reply = DnsReply(std::string_view(buf, size_t(n)), &name);
    if (reply.empty()) continue;
    // Only queries that get an answer are recorded, and each is recorded before sending, so a
    // client holding a reply finds its question in Questions().
    record({peerText(from), name, false});
    ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

void DnsResponder::serveTCP() {
  while (!stopping_) {
    if (!readable(tcp_)) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const int fd = ::accept4(tcp_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string head, query;
    // DNS over TCP puts a two-byte big-endian length in front: bytes 0x00 0x1d mean a 29-byte
    // query. One query is served per connection, and connections are served one after another.
    if (readExact(fd, head, 2) && readExact(fd, query, (uint8_t(head[0]) << 8) | uint8_t(head[1]))) {
      std::string name;
      const std::string reply = DnsReply(query, &name);
      if (!reply.empty()) {
        record({peerText(from), name, true});
        const std::string framed = std::string{char(reply.size() >> 8), char(reply.size() & 0xff)} + reply;
        ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
      }
    }
    ::close(fd);
  }
}

PeerEchoServer::~PeerEchoServer() { Stop(); }

bool PeerEchoServer::Start(std::string_view address, int port) {
  fd_ = bindSocket(address, port, SOCK_STREAM);
  if (fd_ < 0) return false;
  thread_ = std::jthread([this] { serve(); });
  return true;
}

void PeerEchoServer::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<std::string> PeerEchoServer::Peers() const {
  std::lock_guard lock(mu_);
  return peers_;
}

void PeerEchoServer::serve() {
  while (!stopping_) {
    if (!readable(fd_)) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Reads the request head, then answers and closes.
    std::string request;
    // Reading stops at a blank line, at 8192 bytes, after 2 s without data or on close. Whatever
    // arrived, even nothing, gets the answer and the peer is recorded.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      char buf[1024];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, size_t(n));
    }
    const std::string peer = peerText(from);
    {
      std::lock_guard lock(mu_);
      peers_.push_back(peer);
    }
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(peer.size()) + "\r\n\r\n" + peer;
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

}  // namespace kestrune::testing

namespace kestrune::testing {

UdpEchoServer::~UdpEchoServer() { Stop(); }

bool UdpEchoServer::Start(std::string_view address, int port) {
  fd_ = bindSocket(address, port, SOCK_DGRAM);
  if (fd_ < 0) return false;
  thread_ = std::jthread([this] { serve(); });
  return true;
}

void UdpEchoServer::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void UdpEchoServer::serve() {
  while (!stopping_) {
    if (!readable(fd_)) continue;
    // The buffer can hold any UDP datagram, so n is the full size that arrived, and Length mode
    // reports a datagram cut short on the way.
    std::string buf(65536, '\0');
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // An empty datagram (n == 0) is still answered, with the peer and a space.
    if (n < 0) continue;
    buf.resize(size_t(n));
    const std::string reply = peerText(from) + " " + (answer_ == Answer::Length ? std::to_string(n) : buf);
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace kestrune::testing
