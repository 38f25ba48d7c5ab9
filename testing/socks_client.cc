/*
 * Fetches one HTTPS resource through a SOCKS5 proxy on the loopback, in order: TCP connect,
 * username/password negotiation, a CONNECT by domain name, a TLS handshake that trusts only the
 * given CA, and one HTTP/1.1 GET read until the server closes. The stage field is set before each
 * step, so a failed fetch reports the step it stopped in; success clears it and sets ok. All reads
 * and writes share the one timeout set on the socket.
 */
#include "testing/socks_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kestrune::testing {

// For example, "HTTP/1.1 200 OK\r\n\r\nhi" gives "hi"; a response with no blank line gives "".
std::string SocksFetchResult::Body() const {
  const size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

namespace {

// MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE; a socket timeout or
// error returns false.
bool sendAll(int fd, std::string_view b) {
  while (!b.empty()) {
    const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    b.remove_prefix(size_t(n));
  }
  return true;
}

// Sizes out to n and fills it across short reads; a close (0) or a timeout or error (-1) before n
// bytes returns false.
bool recvExact(int fd, std::string& out, size_t n) {
  out.assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// Reads a CONNECT reply and returns its four-byte head, or "" unless the version is 5, the status
// 0 and the reserved byte 0. Address types 1, 4 and 3 carry 4 bytes, 16 bytes or length-prefixed
// bytes, then a two-byte port; these are read and dropped so the TLS handshake starts at the next
// byte. A zero-length name or an unknown type fails.
std::string socksReply(int fd) {
  std::string head;
  if (!recvExact(fd, head, 4) || head[0] != 5 || head[1] != 0 || head[2] != 0) return {};
  size_t rest = 0;
  std::string len;
  switch (head[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3:
      if (!recvExact(fd, len, 1) || len[0] == 0) return {};
      rest = size_t(uint8_t(len[0])) + 2;
      break;
    default: return {};
  }
  std::string addr;
  return recvExact(fd, addr, rest) ? head : std::string();
}

}  // namespace

SocksFetchResult FetchThroughSocks(int socksPort, std::string_view user, std::string_view password,
                                   const SocksTarget& target, const std::string& caPem,
                                   std::chrono::milliseconds timeout) {
  SocksFetchResult res;
  res.stage = "connect";
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return res;
  // Declared before the TLS objects so it is destroyed after them: on every return path SSL is
  // freed before the descriptor closes.
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  // For example, 1500 ms gives 1 s and 500000 µs.
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(socksPort));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return res;

  res.stage = "auth";
  std::string reply;
  // Offers version 5 with one method, username/password (2); any other pick, including "no
  // acceptable method", fails here.
  if (!sendAll(fd, std::string("\x05\x01\x02", 3)) || !recvExact(fd, reply, 2) || reply != std::string("\x05\x02", 2)) {
    return res;
  }
  // RFC 1929 request: subnegotiation version 1, then the user and the password, each
  // length-prefixed; only the reply 01 00 counts as accepted.
  std::string auth = "\x01";
  auth += char(user.size());
  auth += user;
  auth += char(password.size());
  auth += password;
  if (!sendAll(fd, auth) || !recvExact(fd, reply, 2) || reply != std::string("\x01\x00", 2)) return res;

  res.stage = "connect-reply";
  // CONNECT with address type 3, so even an address literal goes as a name; the port follows
  // big-endian, for example 443 as 0x01 0xBB.
  std::string req("\x05\x01\x00\x03", 4);
  req += char(target.host.size());
  req += target.host;
  req += char(target.port >> 8);
  req += char(target.port & 0xff);
  if (!sendAll(fd, req) || socksReply(fd).empty()) return res;

  res.stage = "tls";
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Only the CA parsed from caPem is added to the store, so the handshake fails unless the chain
  // leads to it; a PEM that does not parse stops at "tls".
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(caPem.data(), int(caPem.size())), BIO_free);
    X509* ca = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (ca == nullptr) return res;
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), ca);
    X509_free(ca);
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  // An in6_addr is large enough for either family's result.
  in6_addr probe{};
  const bool literal = inet_pton(AF_INET, target.host.c_str(), &probe) == 1 ||
                       inet_pton(AF_INET6, target.host.c_str(), &probe) == 1;
  // An address literal is checked against the certificate's IP entries and sends no SNI; a name
  // gets both SNI and a host-name check.
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), target.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), target.host.c_str());
    SSL_set1_host(ssl.get(), target.host.c_str());
  }
  if (SSL_connect(ssl.get()) != 1 || SSL_get_verify_result(ssl.get()) != X509_V_OK) return res;

  res.stage = "http";
  // Connection: close makes the server end the stream, which is what ends the read loop; identity
  // encoding keeps the body as sent.
  const std::string get = "GET " + target.path + " HTTP/1.1\r\nHost: " + target.host + ":" +
                          std::to_string(target.port) + "\r\nConnection: close\r\nAccept-Encoding: identity\r\n\r\n";
  if (SSL_write(ssl.get(), get.data(), int(get.size())) != int(get.size())) return res;
  char buf[16384];
  for (;;) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) break;
    res.response.append(buf, size_t(n));
  }
  // Only a response that begins with an HTTP/1.1 status line counts; the status code itself is not
  // checked.
  res.ok = res.response.starts_with("HTTP/1.1 ");
  if (res.ok) res.stage.clear();
  return res;
}

}  // namespace kestrune::testing
