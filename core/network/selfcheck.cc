/*
 * Runs a connectivity check over a list of hosts and builds one row per host. selfCheckJobs builds
 * the list from a reference host, URL host parts and proxy nodes. SelfCheck then runs checkHost
 * for each job on its own thread, behind a gate of kSelfCheckParallel. checkHost walks its steps
 * in order and stops at the first that fails: a system lookup with a DNS-over-HTTPS comparison
 * through libcurl, a non-blocking TCP dial, then for HTTPS jobs an OpenSSL handshake and one GET.
 * Every wait is bounded by a Context: ScopeWake turns the scope's end into a readable eventfd that
 * each poll watches, and SystemLookup abandons a getaddrinfo thread that outlives its scope.
 */
#include "core/network/selfcheck.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include "core/foundation/netaddr.h"
#include "core/foundation/quiet_sigpipe.h"

namespace kestrune {

// ---------------------------------------------------------------- classes

std::string classifyNetError(const NetError& err) {
  using K = NetError::Kind;
  // Rules apply in order and the first match wins. A Lookup error is judged by notFound before
  // timedOut, so one with both set is "nxdomain". Kind checks come before the timedOut flag and
  // the text, so a Deadline whose text says "connection reset" is still "timeout".
  if (err.kind == K::Lookup) {
    if (err.notFound) return "nxdomain";
    if (err.timedOut) return "dns-timeout";
    return "dns-error";
  }
  if (err.kind == K::Deadline) return "timeout";
  // A System error with an errno outside these four falls through to the flag and text checks
  // below.
  if (err.kind == K::System) {
    switch (err.sysErrno) {
      case ECONNRESET: return "reset";
      case ECONNREFUSED: return "refused";
      case ENETUNREACH:
      case EHOSTUNREACH: return "unreachable";
      default: break;
    }
  }
  if (err.kind == K::Certificate) return "certificate";
  if (err.kind == K::EndOfStream) return "eof";
  // Only reached by kinds with no word of their own, such as Other, or by a System error of
  // another errno.
  if (err.timedOut) return "timeout";
  // The words are tried in this order, so text naming both "reset" and "refused" gives "reset".
  for (const char* word : {"reset", "refused", "unreachable"}) {
    if (err.text.find(word) != std::string::npos) return word;
  }
  return "error";
}

// A class-"error" NetError with text "Broken pipe" gives "Broken pipe"; with empty text it stays
// "error"; any other class is returned as it is.
std::string failureCause(const NetError& err) {
  std::string cls = classifyNetError(err);
  return cls == "error" && !err.text.empty() ? err.text : cls;
}

namespace {

using Millis = std::chrono::milliseconds;

// A failed step's member: its class, or for one of no known class "error: "
// and what failed, so that a report says more than that something did.
std::string failedStep(const NetError& err) {
  const std::string cause = failureCause(err);
  // Cause and class differ only when the text stood in for "error". For example, EPIPE "Broken
  // pipe" becomes "error: Broken pipe", while "refused" stays bare.
  return cause == classifyNetError(err) ? cause : "error: " + cause;
}

// Leaves notFound and timedOut false; the lookup paths set them afterwards.
NetError netError(NetError::Kind kind, std::string text, int sysErrno = 0) {
  NetError e;
  e.kind = kind;
  e.text = std::move(text);
  e.sysErrno = sysErrno;
  return e;
}

NetError systemError(int errnum) {
  // The text is strerror's message, but classifyNetError goes by the number.
  return netError(NetError::Kind::System, std::strerror(errnum), errnum);
}

// The error of a scope that has ended: its deadline, or a plain cancel.
NetError scopeError(const Context& ctx) {
  // A deadline becomes Deadline and so "timeout". Any other end is Other, which classes as "error"
  // and is reported as "error: context canceled".
  if (ctx.Reason() == EndReason::DeadlineExceeded) return netError(NetError::Kind::Deadline, "i/o timeout");
  return netError(NetError::Kind::Other, "context canceled");
}

// Decides whether a host skips name resolution, and whether a certificate is checked by address or
// by name.
bool isIPLiteral(std::string_view host) { return ParseIPv4(host) || ParseIPv6(host); }

double elapsedMs(MonoTime since) {
  // Whole milliseconds on the monotonic clock, truncated before the conversion to double, so a 2.7
  // ms step reads 2.
  return double(std::chrono::duration_cast<Millis>(SystemClock().Mono() - since).count());
}

// An eventfd that becomes readable when the scope ends, so that every wait on
// a socket also ends with it.
class ScopeWake {
 public:
  // The eventfd is never read, so once the callback has written, its counter stays nonzero. Every
  // later Wait on this object then returns the scope's error at once.
  explicit ScopeWake(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    cb_ = ctx.OnDone([fd = fd_] {
      const uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  }
  // Detaching the callback first keeps a late end of scope from writing to a closed or reused
  // descriptor.
  ~ScopeWake() {
    cb_.Reset();  // waits for a running callback before the fd goes
    ::close(fd_);
  }
  ScopeWake(const ScopeWake&) = delete;
  ScopeWake& operator=(const ScopeWake&) = delete;

  // Until the socket is ready for `events` or the scope ends.
  std::expected<void, NetError> Wait(const Context& ctx, int sock, short events) const {
    // Rechecks the scope before each poll; a poll interrupted by a signal is retried.
    for (;;) {
      if (ctx.Done()) return std::unexpected(scopeError(ctx));
      pollfd p[2] = {{sock, events, 0}, {fd_, POLLIN, 0}};
      // No timeout of its own: the eventfd is what ends a wait that the socket does not.
      const int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(systemError(errno));
      // The scope's end wins over a ready socket when both are reported in one poll.
      if (p[1].revents != 0 || ctx.Done()) return std::unexpected(scopeError(ctx));
      // Any revents counts as ready, errors and hang-ups included; the caller's next step on the
      // socket reports them.
      if (p[0].revents != 0) return {};
    }
  }

 private:
  int fd_;
  // The OnDone registration; Reset detaches it.
  DoneCallback cb_;
};

// Owns one descriptor and closes it at destruction; -1 means none.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left at -1, so only one of the two closes the descriptor.
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Connects to a numeric address only, since checkHost resolves names before this. An IPv6 address
// may carry "%ifname", which sets the scope id.
std::expected<Socket, NetError> dialTCP(const Context& ctx, const std::string& address, const std::string& port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  uint16_t p = 0;
  // Ports reach here as decimal digits. Each step truncates to 16 bits, so "443" gives 443 and a
  // value above 65535 wraps modulo 65536.
  for (char c : port) p = uint16_t(p * 10 + (c - '0'));
  std::string host = address;
  unsigned scope = 0;
  if (size_t pct = host.find('%'); pct != std::string::npos) {
    // An unknown interface name gives 0, the unset scope.
    scope = ::if_nametoindex(host.c_str() + pct + 1);
    host.resize(pct);
  }
  // Both views alias the one sockaddr_storage; inet_pton decides which one is filled.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(p);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(p);
    v6->sin6_scope_id = scope;
    len = sizeof *v6;
  } else {
    return std::unexpected(netError(NetError::Kind::Other, "dial tcp " + address + ": no suitable address"));
  }
  // Non-blocking, so that connect returns at once and the wait below can also watch the scope.
  Socket sock(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return std::unexpected(systemError(errno));
  // A connect that completes at once, as on loopback it may, skips the wait.
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(systemError(errno));
    // On EINPROGRESS, writable means the connect has finished. SO_ERROR then tells whether it
    // worked, e.g. ECONNREFUSED for a port with no listener, which classes as "refused".
    ScopeWake wake(ctx);
    if (auto w = wake.Wait(ctx, sock.get(), POLLOUT); !w) return std::unexpected(w.error());
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) return std::unexpected(systemError(soerr));
  }
  return sock;
}

// ---------------------------------------------------------------- TLS and HTTP

struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// OpenSSL's reason, without its numbers: what a report can say of a failed handshake.
std::string sslErrorText() {
  // The last queued error is the one nearest the failure; with none queued, the text is generic.
  const unsigned long e = ERR_peek_last_error();
  const char* lib = e != 0 ? ERR_lib_error_string(e) : nullptr;
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  if (reason == nullptr) return "tls: handshake failed";
  // Gives e.g. "tls: SSL routines: " followed by the reason string.
  return std::string("tls: ") + (lib != nullptr ? std::string(lib) + ": " : "") + reason;
}

// Runs one non-blocking OpenSSL call to completion, waiting on the socket as it asks.
template <typename Op>
std::expected<int, NetError> sslRun(const Context& ctx, const ScopeWake& wake, SSL* ssl, int fd, Op op) {
  for (;;) {
    // Both the error queue and errno are cleared before each try, so the checks below see only
    // this call's failure.
    ERR_clear_error();
    errno = 0;
    const int r = op();
    if (r > 0) return r;
    // errno is kept right after the failed call, before later library calls can change it.
    const int err = SSL_get_error(ssl, r);
    const int savedErrno = errno;
    // The wanted direction picks the poll event; the same call is then repeated.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto w = wake.Wait(ctx, fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !w) {
        return std::unexpected(w.error());
      }
      continue;
    }
    // The peer sent close_notify.
    if (err == SSL_ERROR_ZERO_RETURN) return std::unexpected(netError(NetError::Kind::EndOfStream, "EOF"));
    // A socket error such as ECONNRESET keeps its errno, and so classes as "reset".
    if (err == SSL_ERROR_SYSCALL && savedErrno != 0) return std::unexpected(systemError(savedErrno));
    if (err == SSL_ERROR_SYSCALL) return std::unexpected(netError(NetError::Kind::EndOfStream, "unexpected EOF"));
    // A failed verification, such as a name mismatch, reports the verify message rather than the
    // generic handshake reason.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return std::unexpected(netError(NetError::Kind::Certificate, X509_verify_cert_error_string(verify)));
    }
    if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return std::unexpected(netError(NetError::Kind::EndOfStream, "unexpected EOF"));
    }
    // Anything left keeps OpenSSL's reason, so a step reports it as "error: tls: ...".
    return std::unexpected(netError(NetError::Kind::Other, sslErrorText()));
  }
}

// Builds a fresh SSL_CTX per connection, and any failed setting gives nullptr. Roots come from
// trustBundle when it is set, otherwise from the default verify paths. TLS 1.2 is the floor, and
// ALPN offers only http/1.1.
std::unique_ptr<SSL, SSLFree> newClientTLS(const std::string& host, const std::string& trustBundle) {
  std::unique_ptr<SSL_CTX, SSLFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const bool roots = trustBundle.empty() ? SSL_CTX_set_default_verify_paths(ctx.get()) == 1
                                         : SSL_CTX_load_verify_locations(ctx.get(), trustBundle.c_str(), nullptr) == 1;
  // ALPN wire form: a length byte, then the protocol name. sizeof - 1 drops the terminating NUL.
  static constexpr unsigned char kALPN[] = "\x08http/1.1";
  if (!roots || SSL_CTX_set_alpn_protos(ctx.get(), kALPN, sizeof kALPN - 1) != 0) return nullptr;
  std::unique_ptr<SSL, SSLFree> ssl(SSL_new(ctx.get()));  // holds its own reference to ctx
  if (!ssl) return nullptr;
  bool named;
  // An IP literal is matched against the certificate's IP addresses and sends no SNI. A name is
  // sent as SNI and matched against the certificate's names.
  if (isIPLiteral(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
  } else {
    named = SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 && SSL_set1_host(ssl.get(), host.c_str()) == 1;
  }
  return named ? std::move(ssl) : nullptr;
}

// Reads a response head and gives its status code.
std::expected<int, NetError> readStatus(const Context& ctx, const ScopeWake& wake, SSL* ssl, int fd) {
  // Reads until the blank line that ends the head. Body bytes from the last read are ignored, and
  // only the status line is parsed.
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Checked before each read, so the head can pass 1 MiB by at most one buffer before it fails.
    if (head.size() > (1u << 20)) return std::unexpected(netError(NetError::Kind::Other, "response head too large"));
    auto n = sslRun(ctx, wake, ssl, fd, [&] { return SSL_read(ssl, buf, sizeof buf); });
    if (!n) {
      // EOF before any byte keeps "EOF", and after some bytes it says "unexpected EOF". Both stay
      // EndOfStream and so class as "eof".
      if (n.error().kind == NetError::Kind::EndOfStream && !head.empty()) n.error().text = "unexpected EOF";
      return std::unexpected(n.error());
    }
    head.append(buf, size_t(*n));
  }
  // "HTTP/1.1 200 OK": a version, one space, three digits, then a space or the end.
  const std::string line = head.substr(0, head.find("\r\n"));
  // For "HTTP/1.1 200 OK", sp is 8, the digits sit at 9 to 11 and line[12] is a space. "HTTP/1.1
  // 2OO OK" fails the digit test.
  const size_t sp = line.find(' ');
  const bool ok = line.starts_with("HTTP/") && sp != std::string::npos && line.size() >= sp + 4 &&
                  (line.size() == sp + 4 || line[sp + 4] == ' ') &&
                  std::isdigit((unsigned char)line[sp + 1]) && std::isdigit((unsigned char)line[sp + 2]) &&
                  std::isdigit((unsigned char)line[sp + 3]);
  if (!ok) return std::unexpected(netError(NetError::Kind::Other, "malformed HTTP response"));
  // For "200" this is 2*100 + 0*10 + 0.
  return (line[sp + 1] - '0') * 100 + (line[sp + 2] - '0') * 10 + (line[sp + 3] - '0');
}

// An IPv6 literal holds ':' and needs brackets in an authority: "::1" becomes "[::1]". Names and
// IPv4 pass unchanged.
std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// ---------------------------------------------------------------- job list

struct URLHost {
  std::string hostPart;  // as written, port included
  std::string hostname;  // without brackets or port
  // Digits only, or empty when the URL names none.
  std::string port;
};

// The authority of an absolute URL, loosely: scheme "://" [userinfo "@"] host [":" port].
std::optional<URLHost> urlHost(std::string_view url) {
  // Gives nullopt in these cases: no "://", an empty scheme, a scheme character other than a
  // letter, digit, '+', '-' or '.', an unclosed bracket, or a port with a non-digit.
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  for (char c : url.substr(0, scheme)) {
    if (!std::isalnum((unsigned char)c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string_view auth = url.substr(scheme + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  // The last '@' ends the user info, so "u:p@[2001:db8::1]:9443" keeps "[2001:db8::1]:9443".
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  URLHost h{.hostPart = std::string(auth), .hostname = {}, .port = {}};
  std::string_view rest;
  // For the bracket form the hostname is what lies inside the brackets. What follows must be empty
  // or ':' and digits.
  if (auth.starts_with('[')) {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    h.hostname = std::string(auth.substr(1, close - 1));
    rest = auth.substr(close + 1);
  } else {
    // Unbracketed, the first ':' starts the port, so "h.example:8443" gives "h.example" and
    // "8443".
    const size_t colon = auth.find(':');
    h.hostname = std::string(auth.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : auth.substr(colon);
  }
  // A trailing ':' with no digits leaves the port empty, which later means 443.
  if (!rest.empty()) {
    if (rest[0] != ':') return std::nullopt;
    rest.remove_prefix(1);
    for (char c : rest) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    h.port = std::string(rest);
  }
  return h;
}

}  // namespace

// One set of keys dedups everything: URL host parts as written, and "host:port" for nodes. Keys
// compare exactly, so "FEED.example" and "feed.example" make two jobs. A key "ref.example" blocks
// an unported URL to that host but not "ref.example:8443".
std::vector<job> selfCheckJobs(const BuildConfig& build, const std::vector<ProxyNode>& nodes,
                               std::string_view referenceHost) {
  std::vector<job> jobs;
  std::set<std::string> taken;
  jobs.push_back(job{.name = std::string(referenceHost), .kind = "baseline", .host = std::string(referenceHost),
                     .port = "443", .https = true});
  // The reference host is taken as a bare name, so only a URL that writes it without a port is
  // skipped.
  taken.insert(std::string(referenceHost));
  auto fromURL = [&](const std::string& url, const char* kind) {
    std::optional<URLHost> h = urlHost(url);
    // Unparsable URLs, empty host names and host parts already taken add no job.
    if (!h || h->hostname.empty() || !taken.insert(h->hostPart).second) return;
    jobs.push_back(job{.name = h->hostname, .kind = kind, .host = h->hostname,
                       .port = h->port.empty() ? "443" : h->port, .https = true});
  };
  for (const APIEndpoint& e : build.APIEndpoints) fromURL(e.BaseURL, "api");
  for (const std::string& u : build.UpdateFeedURLs) fromURL(u, "endpoint");
  size_t added = 0;
  for (const ProxyNode& n : nodes) {
    // Only added nodes count toward the cap; incompatible and repeated ones do not.
    if (added == kSelfCheckMaxNodes) break;
    if (!n.Compatible) continue;
    const std::string port = std::to_string(n.Port);
    if (!taken.insert(n.Host + ":" + port).second) continue;
    // Nodes are probed by TCP only.
    jobs.push_back(job{.name = n.Name, .kind = "node", .host = n.Host, .port = port, .https = false});
    ++added;
  }
  return jobs;
}

// ---------------------------------------------------------------- lookups

namespace {

// A getaddrinfo call that cannot be stopped: it runs on its own thread, which
// shares the call's state, so a caller that gives up detaches it and it ends
// on its own; nothing waits for it, the process's exit included.
struct LookupCall {
  std::mutex mu;
  std::condition_variable cv;
  // Set by the worker under mu; the waiter's predicate reads it.
  bool done = false;
  int rc = 0;
  // Freed by the destructor of whichever holder drops the last reference.
  addrinfo* result = nullptr;
  ~LookupCall() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

}  // namespace

std::expected<std::vector<std::string>, NetError> SystemLookup(const Context& ctx, const std::string& host) {
  // Shared, so that a detached worker keeps the state, and its own copy of host, alive after this
  // function returns.
  auto call = std::make_shared<LookupCall>();
  std::jthread worker([call, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
    // The result is published and notified under mu, so the waiter either sees done or is woken.
    std::lock_guard lk(call->mu);
    call->rc = rc;
    call->result = result;
    call->done = true;
    call->cv.notify_all();
  });
  {
    // Registered before the lock is taken: it runs at once when the scope has ended.
    DoneCallback ended = ctx.OnDone([call] {
      // Takes mu before notifying, so the notify cannot fall between the waiter's check of
      // ctx.Done() and its sleep. Because the callback needs mu, registering it while holding mu
      // would deadlock when it ran at once.
      std::lock_guard l(call->mu);
      call->cv.notify_all();
    });
    std::unique_lock lk(call->mu);
    call->cv.wait(lk, [&] { return call->done || ctx.Done(); });
    if (!call->done) {
      // mu is released before Reset, since Reset waits for a running callback that itself needs
      // mu.
      lk.unlock();
      ended.Reset();
      // The worker finishes getaddrinfo alone; its result is freed along with the last reference.
      worker.detach();
      // Deadline and cancel both say "i/o timeout", but only a deadline sets timedOut. That gives
      // "dns-timeout" rather than "dns-error".
      NetError e = netError(NetError::Kind::Lookup, "lookup " + host + ": i/o timeout");
      e.timedOut = ctx.Reason() == EndReason::DeadlineExceeded;
      return std::unexpected(e);
    }
  }
  // done is already set, so the join only waits for the worker to return.
  worker.join();
  const int rc = call->rc;
  if (rc != 0) {
    NetError e = netError(NetError::Kind::Lookup, "lookup " + host + ": " + gai_strerror(rc));
    // These two codes mean the name has no address and class as "nxdomain"; all other codes class
    // as "dns-error".
    e.notFound = rc == EAI_NONAME || rc == EAI_NODATA;
    return std::unexpected(e);
  }
  std::vector<std::string> addrs;
  for (const addrinfo* a = call->result; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    // Only IPv4 and IPv6 entries are kept; duplicates stay, in the resolver's order.
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && ::inet_ntop(a->ai_family, src, text, sizeof text)) {
      addrs.emplace_back(text);
    }
  }
  // An empty list counts as not found.
  if (addrs.empty()) {
    NetError e = netError(NetError::Kind::Lookup, "lookup " + host + ": no such host");
    e.notFound = true;
    return std::unexpected(e);
  }
  return addrs;
}

namespace {

struct DoHAnswer {
  int64_t Type = 0;
  std::string Data;
  static constexpr auto JSONFields() {
    return std::tuple{jsonField("type", &DoHAnswer::Type), jsonField("data", &DoHAnswer::Data)};
  }
};

struct DoHReply {
  std::vector<DoHAnswer> Answer;
  static constexpr auto JSONFields() { return std::tuple{jsonField("Answer", &DoHReply::Answer)}; }
};

// The cap on a DoH reply body that dohWrite enforces.
constexpr size_t kDoHMaxBody = 65536;

// Escapes a query component. Letters, digits and "-_.~" pass, a space becomes '+', and any other
// byte becomes %XX in upper-case hex. So "a b&c=d" becomes "a+b%26c%3Dd".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Reaches the libcurl callbacks through their user pointer; it lives on dohLookup's stack for the
// transfer.
struct DoHCall {
  const Context* ctx;
  std::string body;
  bool truncated = false;
};

// libcurl's write callback; room is the space left under kDoHMaxBody. A chunk that does not fit is
// cut to room, and the short return makes curl end with CURLE_WRITE_ERROR. dohLookup accepts that
// error when truncated is set. A 70000-byte reply keeps 65536 bytes.
size_t dohWrite(char* data, size_t size, size_t n, void* user) {
  auto* call = static_cast<DoHCall*>(user);
  const size_t room = kDoHMaxBody - call->body.size();
  if (size * n > room) {
    call->body.append(data, room);
    call->truncated = true;
    return 0;  // ends the transfer; what was read is decoded
  }
  call->body.append(data, size * n);
  return size * n;
}

// A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, so the scope's end stops
// the transfer.
int dohProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<DoHCall*>(user)->ctx->Done() ? 1 : 0;
}

// Maps a libcurl failure to a NetError, so DoH failures class like the check's own. Codes with a
// class of their own go first. Next, an OS errno, when curl recorded one, makes a System error; a
// stopped resolver's ECONNREFUSED gives "refused". The rest keep curl's text plus errbuf's detail.
NetError curlError(CURL* curl, CURLcode rc, const Context& ctx, const char* detail) {
  long osErrno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
  const std::string text = std::string(curl_easy_strerror(rc)) + (detail[0] ? std::string(": ") + detail : "");
  switch (rc) {
    // The progress callback stopped the transfer, so the scope's own reason decides.
    case CURLE_ABORTED_BY_CALLBACK: return scopeError(ctx);
    case CURLE_OPERATION_TIMEDOUT: return netError(NetError::Kind::Deadline, text);
    case CURLE_COULDNT_RESOLVE_HOST: return netError(NetError::Kind::Lookup, text);
    case CURLE_PEER_FAILED_VERIFICATION: return netError(NetError::Kind::Certificate, text);
    case CURLE_GOT_NOTHING: return netError(NetError::Kind::EndOfStream, text);
    default: break;
  }
  if (osErrno != 0) return systemError(int(osErrno));
  return netError(NetError::Kind::Other, text);
}

}  // namespace

std::string dohLookup(const Context& parent, const std::string& host, const SelfCheckOptions& options) {
  // Initialised once per process, thread-safely as a function-local static. A failed init makes
  // every call return "".
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  // Has its own limit, and also ends with the parent.
  const Context ctx = WithTimeout(parent, SystemClock(), options.dohLimit);
  const std::string url = "https://" + options.dohResolver + "/resolve?type=1&name=" + queryEscape(host);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  // A resolver that does not make a valid URL gives "", as an unreadable answer does, so checkHost
  // records no "doh".
  if (!ready || !parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return "error: cannot start an HTTP client";
  DoHCall call{.ctx = &ctx, .body = {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Ending the call during its name lookup leaves the lookup thread to finish
  // on its own instead of waiting for it.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  // An empty proxy string turns proxies off, including those set in the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Each call uses a new connection and leaves none behind for reuse.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  if (!options.trustBundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.trustBundle.c_str());
  // Curl's own timeout matches the scope's limit; whichever ends first stops the transfer.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(options.dohLimit.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, dohWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
  // Progress must be on for the transfer-info callback to run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, dohProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &call);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // An already ended scope skips the transfer, and is reported like the callback's abort.
  const CURLcode rc = ctx.Done() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(c);
  // A write error caused by the size cap is not a failure: the cut body goes on to be decoded.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && call.truncated)) {
    return "error: " + failureCause(curlError(c, rc, ctx, errbuf));
  }
  DoHReply reply;
  // An undecodable body, including one cut short, gives "".
  if (!DecodeGeneral(call.body, &reply)) return "";
  std::string out;
  int taken = 0;
  for (const DoHAnswer& a : reply.Answer) {
    // Keeps only type 1 entries, the type the query asks for, and at most four of them; a CNAME
    // entry, for example, is skipped.
    if (a.Type != 1 || taken == 4) continue;
    if (taken++ > 0) out.push_back(' ');
    out += a.Data;
  }
  return out;
}

// ---------------------------------------------------------------- checks

GeneralObject checkHost(const Context& ctx, const job& j, const SelfCheckOptions& options) {
  // Members are added in step order, and a failing step returns at once, so the keys a row holds
  // show how far it got. "ok" stays false until the last step succeeds.
  GeneralObject row;
  row.Set("name", j.name).Set("kind", j.kind).Set("host", j.host).Set("port", j.port).Set("ok", false);
  const MonoTime start = SystemClock().Mono();

  // An IP literal is dialled as it is, with no dns or doh members.
  std::vector<std::string> addrs{j.host};
  if (!isIPLiteral(j.host)) {
    const MonoTime t = SystemClock().Mono();
    const Context limit = WithTimeout(ctx, SystemClock(), options.lookupLimit);
    // options.lookup replaces SystemLookup when it is set.
    auto found = options.lookup ? options.lookup(limit, j.host) : SystemLookup(limit, j.host);
    row.Set("dnsMs", elapsedMs(t));
    // A lookup that succeeds with no addresses becomes a Lookup error without notFound, so it
    // reads "dns-error".
    if (found && found->empty()) found = std::unexpected(netError(NetError::Kind::Lookup, "no such host"));
    if (!found) {
      row.Set("dns", failedStep(found.error()));
    } else {
      addrs = std::move(*found);
      std::string shown;
      // Shows at most the first four addresses, joined by spaces.
      for (size_t i = 0; i < addrs.size() && i < 4; ++i) shown += (i ? " " : "") + addrs[i];
      row.Set("dns", shown);
    }
    // DoH runs even after a failed lookup, so a row can compare the two. Its member is left out
    // when it returns "".
    if (std::string doh = dohLookup(ctx, j.host, options); !doh.empty()) row.Set("doh", doh);
    if (!found) return row;
  }

  MonoTime t = SystemClock().Mono();
  const Context dialLimit = WithTimeout(ctx, SystemClock(), options.connectLimit);
  // Only the first resolved address is dialled.
  auto sock = dialTCP(dialLimit, addrs.front(), j.port);
  row.Set("tcpMs", elapsedMs(t));
  if (!sock) {
    row.Set("tcp", failedStep(sock.error()));
    return row;
  }
  row.Set("tcp", "ok");
  // Jobs without https end at TCP: ok is true, but there is no "ms".
  if (!j.https) {
    row.Set("ok", true);
    return row;
  }

  // One deadline for the handshake and the exchange together.
  const Context limit = WithTimeout(ctx, SystemClock(), options.exchangeLimit);
  // One eventfd serves every wait of the handshake and of the exchange.
  const ScopeWake wake(limit);
  const QuietSigpipe quiet;
  const int fd = sock->get();
  t = SystemClock().Mono();
  std::unique_ptr<SSL, SSLFree> ssl = newClientTLS(j.host, options.trustBundle);
  // Covers a failed set-up of the SSL object or its fd, which reports as "error: tls: cannot set
  // up".
  std::expected<int, NetError> hs = std::unexpected(netError(NetError::Kind::Other, "tls: cannot set up"));
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1) {
    hs = sslRun(limit, wake, ssl.get(), fd, [&] { return SSL_connect(ssl.get()); });
  }
  row.Set("tlsMs", elapsedMs(t));
  if (!hs) {
    row.Set("tls", failedStep(hs.error()));
    return row;
  }
  row.Set("tls", "ok");

  t = SystemClock().Mono();
  const std::string authority = bracketed(j.host) + ":" + j.port;
  // No body and no Connection header; only the status line is read back.
  const std::string request = "GET / HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: " +
                              std::string(kSelfCheckUserAgent) + "\r\n\r\n";
  auto sent = sslRun(limit, wake, ssl.get(), fd, [&] { return SSL_write(ssl.get(), request.data(), int(request.size())); });
  // A failed write skips the read and carries its own error.
  std::expected<int, NetError> status = sent ? readStatus(limit, wake, ssl.get(), fd) : std::unexpected(sent.error());
  // Any parsed status counts as success, 503 included.
  if (status) row.Set("status", *status);
  // close_notify is tried only after a finished handshake. The error queue is cleared on both
  // sides so that nothing stays in this thread's queue.
  if (SSL_is_init_finished(ssl.get())) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl.get());  // best effort close_notify; the socket is non-blocking
    ERR_clear_error();
  }
  // Covers the write, the read and the shutdown.
  row.Set("httpMs", elapsedMs(t));
  if (!status) {
    row.Set("http", failedStep(status.error()));
    return row;
  }
  // "ms", the total time from the start, is set only on full success.
  row.Set("ok", true).Set("ms", elapsedMs(start));
  return row;
}

std::vector<GeneralObject> SelfCheck(const Context& parent, const BuildConfig& build,
                                     const std::vector<ProxyNode>& nodes, const SelfCheckOptions& options) {
  // Every step's own limit derives from this ctx, so checkLimit also bounds the whole check.
  const Context ctx = WithTimeout(parent, SystemClock(), options.checkLimit);
  const std::vector<job> jobs = selfCheckJobs(build, nodes, options.referenceHost);
  // Each worker writes only its own index, so the rows need no lock and keep job order.
  std::vector<GeneralObject> rows(jobs.size());
  // At most kSelfCheckParallel workers run checkHost at once; the others wait in acquire.
  std::counting_semaphore<kSelfCheckParallel> gate(kSelfCheckParallel);
  {
    std::vector<std::jthread> workers;
    workers.reserve(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
      // One thread per job. It captures jobs, rows, gate and options by reference, and all of them
      // outlive the workers.
      workers.emplace_back([&, i] {
        gate.acquire();
        rows[i] = checkHost(ctx, jobs[i], options);
        gate.release();
      });
    }
  }  // joins every worker
  return rows;
}

}  // namespace kestrune
