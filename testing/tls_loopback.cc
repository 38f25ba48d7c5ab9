#include "testing/tls_loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <utility>

namespace kestrune::testing {
namespace {

// Bytes buffered without finding the blank line (or, in Line, a CRLF) before the input is given up
// on.
constexpr size_t kMaxHead = 64 * 1024;
// Caps both a declared Content-Length and the running total of a decoded chunked body.
constexpr size_t kMaxBody = 64 * 1024 * 1024;

// ASCII only: bytes outside A-Z, 0x80-0xFF included, compare as they are.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Strips only spaces and tabs; CR and LF never reach here because lines are already split on CRLF.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A peer that has gone away turns a write into EPIPE on this thread instead of
// a process-wide SIGPIPE.
void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Reports only the oldest queued OpenSSL error, then clears the queue so a later call does not see
// stale entries.
std::string OpenSSLError(std::string_view what) {
  std::string text(what);
  const unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

}  // namespace

// Unequal lengths fail before any scan; "Content-Length" and "content-length" match.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string LoopbackURL(std::string_view host, uint16_t port, std::string_view path) {
  std::string url = "https://";
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) url += '[';
  url += host;
  if (v6) url += ']';
  url += ':';
  url += std::to_string(port);
  url += path;
  return url;
}

// With no '?', find returns npos and substr keeps the whole target.
std::string Request::Path() const { return target.substr(0, target.find('?')); }

std::vector<std::string> Request::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Header& h : headers) {
    if (SameName(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// The first match in wire order; later repeats are ignored.
std::optional<std::string> Request::Value(std::string_view name) const {
  for (const Header& h : headers) {
    if (SameName(h.name, name)) return h.value;
  }
  return std::nullopt;
}

namespace detail {

// ---------------------------------------------------------------- connection

TlsConnection::TlsConnection(int fd, SSL_CTX* ctx, uint64_t serial, std::string localAddress)
    : fd_(fd), ssl_(SSL_new(ctx)), serial_(serial), local_(std::move(localAddress)) {
  // On failure ssl_ stays null, which makes Handshake, ReadMore and Write return false; the
  // descriptor is still owned and closed by the destructor.
  if (ssl_ != nullptr && SSL_set_fd(ssl_, fd_) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
}

// Closes the descriptor whatever Close or Reset did; after Reset, the zero linger turns this close
// into a reset.
TlsConnection::~TlsConnection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ::close(fd_);
}

// The error queue is cleared on both sides so this session's errors do not surface in a later
// OpenSSLError on the same thread; failed_ then keeps Close from sending close_notify.
bool TlsConnection::Handshake() {
  if (ssl_ == nullptr) return false;
  ERR_clear_error();
  if (SSL_accept(ssl_) == 1) return true;
  failed_ = true;
  ERR_clear_error();
  return false;
}

// At most 16 KiB per call. A clean close_notify (SSL_ERROR_ZERO_RETURN) returns false without
// setting failed_, so Close may still answer with its own close_notify; any other error sets it.
bool TlsConnection::ReadMore(std::string& into) {
  if (ssl_ == nullptr || failed_) return false;
  char buf[16 * 1024];
  size_t n = 0;
  ERR_clear_error();
  if (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) {
    into.append(buf, n);
    return true;
  }
  if (SSL_get_error(ssl_, 0) != SSL_ERROR_ZERO_RETURN) failed_ = true;
  ERR_clear_error();
  return false;
}

// Loops on the count SSL_write_ex reports until every byte is gone; one failure marks the session
// failed, and later reads and writes return false.
bool TlsConnection::Write(std::string_view bytes) {
  if (ssl_ == nullptr || failed_) return false;
  while (!bytes.empty()) {
    size_t n = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1) {
      failed_ = true;
      ERR_clear_error();
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

void TlsConnection::Reset() {
  // Waiting for the client's bytes makes its next read, not its write, meet the reset.
  pollfd p{fd_, POLLIN, 0};
  (void)::poll(&p, 1, 5000);
  // Linger on with a zero timeout makes the destructor's close abort the connection instead of
  // ending it with FIN.
  const linger hard{1, 0};
  (void)::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  // Makes any following Close return at once, so no close_notify, shutdown or drain softens the
  // reset.
  closed_ = true;
}

void TlsConnection::Close(bool notify) {
  // closed_ is set before anything else, so repeated calls do nothing.
  if (closed_) return;
  closed_ = true;
  // close_notify only goes out on a session whose handshake finished and never failed.
  if (notify && ssl_ != nullptr && !failed_ && SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
  // Bounded drain: a stop shuts the socket down, which ends it at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  char scratch[4096];
  // Reads and discards until the peer closes, recv errors, nothing arrives in time or the
  // one-second deadline passes; EINTR retries with the remaining time recomputed.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t got = ::recv(fd_, scratch, sizeof scratch, 0);
    if (got <= 0) break;
  }
}

// ---------------------------------------------------------------- requests

bool RequestReader::FillTo(size_t n) {
  // On false, the bytes that did arrive stay in buf_.
  while (buf_.size() < n) {
    if (!conn_.ReadMore(buf_)) return false;
  }
  return true;
}

// Each search resumes at the last byte already scanned, so a CR ending one read still pairs with
// an LF starting the next: "ab\r" sets from to 2, and after "\nx" arrives the CRLF is found at 2.
std::optional<std::string> RequestReader::Line() {
  size_t from = 0;
  for (;;) {
    const size_t end = buf_.find("\r\n", from);
    if (end != std::string::npos) {
      std::string line = buf_.substr(0, end);
      buf_.erase(0, end + 2);
      return line;
    }
    if (buf_.size() > kMaxHead) return std::nullopt;
    from = buf_.empty() ? 0 : buf_.size() - 1;
    if (!conn_.ReadMore(buf_)) return std::nullopt;
  }
}

// Each size line is hex with any ";extension" dropped: "1a;x=y" means 26 data bytes followed by
// CRLF.
bool RequestReader::ReadChunked(std::string& body) {
  for (;;) {
    std::optional<std::string> line = Line();
    if (!line) return false;
    std::string_view size = TrimSpace(std::string_view(*line).substr(0, line->find(';')));
    size_t n = 0;
    const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
    // The bound is written as n > kMaxBody - body.size() so the sum cannot wrap; body.size() never
    // exceeds kMaxBody here.
    if (size.empty() || ec != std::errc() || end != size.data() + size.size() || n > kMaxBody - body.size()) {
      return false;
    }
    if (n == 0) break;
    // The data must be followed by exactly CRLF; anything else ends the read as a failure.
    if (!FillTo(n + 2) || buf_.compare(n, 2, "\r\n") != 0) return false;
    body.append(buf_, 0, n);
    buf_.erase(0, n + 2);
  }
  // Trailer fields, up to the empty line.
  for (;;) {
    // Trailer fields are read and discarded.
    std::optional<std::string> line = Line();
    if (!line) return false;
    if (line->empty()) return true;
  }
}

// kClosed when the connection ends before a full head, or when the body is cut short or badly
// chunked; kMalformed for an oversized head or a bad request line or field, possibly leaving out
// partly filled. Bytes past this request stay in buf_ for the next call.
ReadOutcome RequestReader::Next(Request& out) {
  size_t headEnd;
  for (size_t from = 0;;) {
    headEnd = buf_.find("\r\n\r\n", from);
    if (headEnd != std::string::npos) break;
    if (buf_.size() > kMaxHead) return ReadOutcome::kMalformed;
    // Backs up three bytes so a "\r\n\r\n" split across reads is still found.
    from = buf_.size() < 3 ? 0 : buf_.size() - 3;
    if (!conn_.ReadMore(buf_)) return ReadOutcome::kClosed;
  }
  const std::string head = buf_.substr(0, headEnd);
  buf_.erase(0, headEnd + 4);

  out = Request{};
  out.connection = conn_.Serial();
  out.localAddress = conn_.LocalAddress();
  size_t pos = 0;
  bool first = true;
  // The head has no trailing CRLF: the last line ends at head.size(), and pos then passes the end.
  // An empty head gives an empty request line, which is malformed.
  while (pos <= head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string::npos) eol = head.size();
    const std::string_view line(head.data() + pos, eol - pos);
    pos = eol + 2;
    if (first) {
      first = false;
      const size_t sp1 = line.find(' ');
      const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      // Exactly two spaces, as in "GET /a HTTP/1.1"; a third space anywhere is rejected.
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return ReadOutcome::kMalformed;
      }
      out.method = line.substr(0, sp1);
      out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      out.version = line.substr(sp2 + 1);
      if (out.method.empty() || out.target.empty() || !out.version.starts_with("HTTP/1.")) {
        return ReadOutcome::kMalformed;
      }
      continue;
    }
    const size_t colon = line.find(':');
    // A colon at 0 means an empty field name.
    if (colon == 0 || colon == std::string_view::npos) return ReadOutcome::kMalformed;
    const std::string_view name = line.substr(0, colon);
    // Whitespace inside the name, including before the colon, is rejected.
    if (name.find_first_of(" \t") != std::string_view::npos) return ReadOutcome::kMalformed;
    out.headers.push_back(Header{std::string(name), std::string(TrimSpace(line.substr(colon + 1)))});
  }

  bool chunked = false;
  size_t length = 0;
  // Transfer-Encoding wins over Content-Length. Only the last coding of the last field is checked:
  // "gzip, chunked" is accepted, "chunked, gzip" is malformed.
  const std::vector<std::string> te = out.Values("transfer-encoding");
  if (!te.empty()) {
    std::string_view last = te.back();
    if (const size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
    if (!SameName(TrimSpace(last), "chunked")) return ReadOutcome::kMalformed;
    chunked = true;
  } else {
    const std::vector<std::string> cl = out.Values("content-length");
    // Repeated Content-Length fields must be identical strings, so "5" and "05" together are
    // malformed.
    for (const std::string& v : cl) {
      if (v != cl.front()) return ReadOutcome::kMalformed;
    }
    if (!cl.empty()) {
      const std::string& v = cl.front();
      // Base 10 with no sign or spaces; the whole value must parse.
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() || length > kMaxBody) {
        return ReadOutcome::kMalformed;
      }
    }
  }

  // The interim answer goes only to HTTP/1.1 and only while the body is not already buffered: for
  // chunked, nothing waits in buf_; for a length, fewer bytes than it.
  const std::optional<std::string> expect = out.Value("expect");
  if (answerContinue_ && out.version == "HTTP/1.1" && expect && SameName(*expect, "100-continue") &&
      (chunked ? buf_.empty() : length > buf_.size())) {
    if (!conn_.Write("HTTP/1.1 100 Continue\r\n\r\n")) return ReadOutcome::kClosed;
  }

  // Without either framing field the body stays empty.
  if (chunked) {
    if (!ReadChunked(out.body)) return ReadOutcome::kClosed;
  } else if (length > 0) {
    if (!FillTo(length)) return ReadOutcome::kClosed;
    out.body = buf_.substr(0, length);
    buf_.erase(0, length);
  }
  return ReadOutcome::kRequest;
}

// ---------------------------------------------------------------- listener

LoopbackListener::LoopbackListener(const CertKey& cert, Serve serve) : serve_(std::move(serve)) {
  // Failures are kept in certError_ rather than thrown, and Start reports them.
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) {
    certError_ = OpenSSLError("TLS context");
    return;
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);

  using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
  // Memory BIOs over the PEM text; the unique_ptrs free the BIOs, certificate and key when the
  // constructor returns.
  BioPtr certBio(BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size())), BIO_free);
  BioPtr keyBio(BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(
      certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr, X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // SSL_CTX_check_private_key also rejects a key that does not match the certificate.
  if (!x509 || !key || SSL_CTX_use_certificate(ctx_, x509.get()) != 1 || SSL_CTX_use_PrivateKey(ctx_, key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1) {
    certError_ = OpenSSLError("server certificate and key");
  }
}

LoopbackListener::~LoopbackListener() {
  Stop();
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

Status LoopbackListener::Bind(uint16_t wanted) {
  // With port 0, up to 64 kernel-chosen ports are tried; a fixed port gets one attempt, with
  // SO_REUSEADDR.
  for (int attempt = 0; attempt < (wanted == 0 ? 64 : 1); ++attempt) {
    const int s4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s4 < 0) return Fail(Error::IO(errno, "socket"));
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4.sin_port = htons(wanted);
    if (wanted != 0) {
      const int one = 1;
      ::setsockopt(s4, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    socklen_t len = sizeof a4;
    if (::bind(s4, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 || ::listen(s4, 128) != 0 ||
        ::getsockname(s4, reinterpret_cast<sockaddr*>(&a4), &len) != 0) {
      const int e = errno;
      ::close(s4);
      return Fail(Error::IO(e, "listening on 127.0.0.1"));
    }
    const uint16_t port = ntohs(a4.sin_port);

    const int s6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // No IPv6 socket at all: serve on IPv4 alone, HasIPv6 stays false.
    if (s6 < 0) {  // no IPv6 on this machine
      listen4_ = s4;
      port_ = port;
      return Ok();
    }
    // IPV6_V6ONLY keeps the IPv6 socket from also claiming the IPv4 port.
    const int one = 1;
    ::setsockopt(s6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (wanted != 0) ::setsockopt(s6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(port);
    if (::bind(s6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && ::listen(s6, 128) == 0) {
      listen4_ = s4;
      listen6_ = s6;
      ipv6_ = true;
      port_ = port;
      return Ok();
    }
    const int e = errno;
    ::close(s6);
    // Both sockets close and the next attempt asks the kernel for a new IPv4 port.
    if (e == EADDRINUSE) {  // the port is taken on ::1; try another
      ::close(s4);
      continue;
    }
    // Any other bind or listen error on ::1 keeps IPv4 only.
    listen4_ = s4;  // ::1 is not configured here
    port_ = port;
    return Ok();
  }
  // Reached only when every attempt found the port taken on ::1.
  return Fail(Error::IO(EADDRINUSE, "no port free on both 127.0.0.1 and ::1"));
}

Status LoopbackListener::Start(uint16_t port) {
  if (started_) return Fail(Error::Other(ErrorKind::Internal, "a listener starts once"));
  // Set before the checks, so even a failed Start cannot be repeated.
  started_ = true;
  if (!certError_.empty()) return Fail(Error::Other(ErrorKind::Internal, certError_));
  // The wake pipe exists before the accept loop polls it and is closed in Stop.
  if (::pipe2(wake_, O_CLOEXEC) != 0) return Fail(Error::IO(errno, "pipe"));
  if (Status st = Bind(port); !st) return st;
  workers_.Go([this](const Context& ctx) { AcceptLoop(ctx); });
  return Ok();
}

// When the scope ends, the done callback writes one byte to the pipe, which wakes the poll below.
void LoopbackListener::AcceptLoop(const Context& ctx) {
  BlockSigpipe();
  DoneCallback wake = ctx.OnDone([this] {
    const char b = 0;
    [[maybe_unused]] const ssize_t r = ::write(wake_[1], &b, 1);
  });
  for (;;) {
    pollfd p[3] = {{wake_[0], POLLIN, 0}, {listen4_, POLLIN, 0}, {listen6_, POLLIN, 0}};
    // Without IPv6 the third entry, with fd -1, stays outside the poll.
    const nfds_t n = listen6_ >= 0 ? 3 : 2;
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the pipe, error events included, ends the loop.
    if (p[0].revents != 0) return;
    for (nfds_t i = 1; i < n; ++i) {
      if ((p[i].revents & POLLIN) == 0) continue;
      for (;;) {
        // The listening sockets are nonblocking, so this drains every pending connection and stops
        // on EAGAIN; the accepted socket gets only SOCK_CLOEXEC, so TLS reads and writes on it
        // block.
        const int c = ::accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        const int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint64_t serial;
        {
          std::lock_guard g(mu_);
          // Serials count from 1 under mu_; waiters are notified after the lock is released.
          serial = ++accepted_;
        }
        accepted_cv_.NotifyAll();
        // Entry 1 is listen4_, entry 2 listen6_.
        std::string local = i == 1 ? "127.0.0.1" : "::1";
        workers_.Go([this, c, serial, local = std::move(local)](const Context& wctx) {
          BlockSigpipe();
          // The connection lives on the worker's stack and closes its socket when serve returns;
          // the done callback shuts the socket down so a blocking read in serve returns.
          TlsConnection conn(c, ctx_, serial, local);
          DoneCallback cut = wctx.OnDone([c] { ::shutdown(c, SHUT_RDWR); });
          serve_(conn, wctx);
        });
      }
    }
  }
}

void LoopbackListener::Stop() {
  // Idempotent; the destructor calls it again.
  if (stopped_) return;
  stopped_ = true;
  workers_.Stop();
  // Descriptors close only after workers_.Stop returns, since the accept loop polls them and its
  // done callback writes to the pipe.
  for (int* fd : {&listen4_, &listen6_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

uint64_t LoopbackListener::Accepted() const {
  std::lock_guard g(mu_);
  return accepted_;
}

bool LoopbackListener::AwaitAccepted(uint64_t n, std::chrono::milliseconds bound) const {
  // Waits up to bound for the count to reach n; true if it did.
  Context limit = WithTimeout(Background(), SystemClock(), bound);
  std::unique_lock lk(mu_);
  return accepted_cv_.Wait(limit, lk, [&] { return accepted_ >= n; }).has_value();
}

}  // namespace detail
}  // namespace kestrune::testing
