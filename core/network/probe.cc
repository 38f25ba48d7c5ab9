/*
 * Runs a proxy core, either directly or through its helper, feeding it a probe config over a pipe.
 * It waits until the core's loopback SOCKS listener accepts credentials freshly generated for this
 * probe, then sends one HTTPS GET per health target through it, checking the status and the body's
 * SHA-256. The first target that passes makes the node healthy, with that request's latency.
 * probeProcess owns the child through three threads: one writes the config, one records the exit,
 * and one stops the child when the scope ends. Ports stay reserved in a process-wide set until the
 * probe that picked them has stopped its core.
 */
#include "core/network/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include "core/foundation/budget.h"
#include "core/foundation/netaddr.h"
#include "core/foundation/quiet_sigpipe.h"
#include "core/foundation/validation.h"
#include "core/network/compiler.h"
#include "core/service/trust.h"

namespace kestrune {

using namespace std::chrono_literals;

namespace {

// Owns one descriptor and closes it on destruction. It can be moved by construction only, because
// move assignment is deleted.
class FD {
 public:
  explicit FD(int fd = -1) : fd_(fd) {}
  ~FD() { reset(); }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  FD(FD&& o) noexcept : fd_(o.release()) {}
  FD& operator=(FD&&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Error failure(std::string text) { return Error::Other(ErrorKind::Internal, std::move(text)); }

constexpr char kHex[] = "0123456789abcdef";

// Two lowercase hex digits per byte, high nibble first: 0xA5 gives "a5", and 16 bytes give 32
// characters.
std::string hexOf(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// Unpadded URL-safe base64. Each byte adds 8 bits to acc, and every full 6-bit group is emitted.
// Leftover bits are shifted left to fill a last character: one byte 0xFF gives '_' from its top
// six bits, then 'w' from its last two bits followed by four zeros. 24 bytes make exactly 32
// characters with nothing left over.
std::string base64URL(const unsigned char* p, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// The probe's URL rules: an https URL that HTTPSURL accepts, with the scheme
// written exactly so, no user information, no query and no fragment.
Result<CanonicalURL> parseProbeURL(std::string_view text) {
  // starts_with is case-sensitive, so an upper-case scheme fails here. The fragment check is done
  // on the raw text.
  if (!text.starts_with("https://") || text.find('#') != std::string_view::npos) {
    return Fail(kConfigurationRequired);
  }
  const std::string_view rest = text.substr(8);
  // The authority ends at the first '/' or '?'. An '@' inside it means user information, and this
  // is checked before HTTPSURL sees the text.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos) return Fail(kConfigurationRequired);
  Result<CanonicalURL> u = HTTPSURL(text);
  if (!u || u->HasQuery || u->Hostname().empty()) return Fail(kConfigurationRequired);
  return u;
}

// MSG_NOSIGNAL turns a peer that has gone into an error return instead of a signal. An interrupted
// send is simply retried.
Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(Error::IO(errno, "socks write"));
    bytes.remove_prefix(size_t(n));
  }
  return Ok();
}

// recv may return fewer bytes than asked, so this loops until n bytes arrive. A return of 0 means
// the peer closed before the reply was complete.
Status readExact(int fd, unsigned char* out, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, out, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(Error::IO(errno, "socks read"));
    if (r == 0) return std::unexpected(failure("socks: connection closed"));
    out += r;
    n -= size_t(r);
  }
  return Ok();
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

// One connection attempt, bounded by `limit`.
// A connection to the port made within limit, in blocking mode; none when
// nothing accepted.
FD tryConnect(int port, std::chrono::milliseconds limit) {
  // The socket is non-blocking so that limit can bound the connect. A refused connect fails at
  // once, or shows up as SO_ERROR after poll reports it writable.
  FD fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return FD();
  const sockaddr_in a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return FD();
    pollfd p{fd.get(), POLLOUT, 0};
    // poll returns 0 when limit passes with no answer, and that counts as nothing accepted.
    if (::poll(&p, 1, int(limit.count())) != 1) return FD();
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) return FD();
  }
  // Blocking mode is restored so that the SO_RCVTIMEO and SO_SNDTIMEO set by the caller govern the
  // reads and writes that follow.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return FD();
  return fd;
}

// Whether some socket other than ours holds the port.
bool portTaken(int port) {
  FD fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  const sockaddr_in a = loopback(port);
  // Only EADDRINUSE counts as taken. Any other bind failure reports the port as free.
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
}

bool isIPLiteral(std::string_view host) {
  // Any colon is taken as an IPv6 literal; otherwise the host must parse as IPv4.
  return host.find(':') != std::string_view::npos || ParseIPv4(host).has_value();
}

}  // namespace

// ---------------------------------------------------------------- runtime

Result<CoreRuntime> LoadCoreRuntime(std::string_view nativeDir, const NativeManifest& manifest) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute(std::filesystem::path(nativeDir), ec);
  if (ec) return Fail(kComponentsUnavailable);
  CoreRuntime rt;
  // The core always lives at a fixed name under the target's directory. The manifest supplies only
  // digests and whether a helper is present.
  rt.Executable = (dir / kProbeTarget / "xray").string();
  for (const NativeComponent& c : manifest.Components) {
    // Entries for other targets are ignored. When a type is listed twice for this target, the
    // later entry overwrites the earlier one.
    if (c.Target != kProbeTarget) continue;
    if (c.Type == "core") {
      rt.digest = c.SHA256;
    } else if (c.Type == "helper") {
      rt.helperPath = (dir / kProbeTarget / "helper").string();
      rt.helperDigest = c.SHA256;
    }
  }
  if (Status st = rt.verify(); !st) return std::unexpected(st.error());
  return rt;
}

Status CoreRuntime::verify() const {
  if (Status st = verifyNativeExecutable(Executable, digest, kCoreSizeLimit); !st) return st;
  // The core is checked every time; the helper is checked only when the manifest listed one.
  if (!helperPath.empty()) return verifyNativeExecutable(helperPath, helperDigest, kHelperSizeLimit);
  return Ok();
}

Result<std::unique_ptr<probeProcess>> CoreRuntime::launch(const Context& ctx, const JSONObject& config) const {
  if (ctx.Done()) return Fail(kCancelled);
  Result<std::string> text = EncodeJSON(config);
  // A config that cannot be encoded, or is larger than kProbeConfigMaxBytes, is refused before any
  // process starts.
  if (!text || text->size() > kProbeConfigMaxBytes) return Fail(kInvalidInput);

  const std::string dir = std::filesystem::path(Executable).parent_path().string();
  std::vector<std::string> argv;
  // Through a helper, the core is started by the helper's probe-core mode, given this process's
  // ID. Without one, the core runs itself and reads its config from standard input.
  if (!helperPath.empty()) {
    argv = {helperPath, "probe-core", probeParentID()};
  } else {
    argv = {Executable, "run", "-format", "json", "-config", "stdin:"};
  }
  // The child's environment is only the C locale, the asset directory next to the core, and any
  // testEnvironment entries.
  std::vector<std::string> env = {"LANG=C", "XRAY_LOCATION_ASSET=" + dir};
  env.insert(env.end(), testEnvironment.begin(), testEnvironment.end());

  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(kComponentsUnavailable);
  FD readEnd(in[0]), writeEnd(in[1]);
  Result<std::unique_ptr<NativeChild>> child =
      NativeChild::Start({.argv = std::move(argv),
                          .env = std::move(env),
                          .cwd = dir,
                          .stdinFd = readEnd.get(),
                          // The helper's probe mode ends its core itself when the client goes.
                          .endWithParent = helperPath.empty()});
  // The parent's copy of the read end is closed, so once the child exits a write fails instead of
  // blocking forever.
  readEnd.reset();
  if (!child) return Fail(kComponentsUnavailable);

  std::unique_ptr<probeProcess> p(new probeProcess());
  p->cmd = std::move(*child);
  // A child that stops reading breaks the pipe: that ends the writing, not us.
  p->writer = std::jthread([fd = writeEnd.release(), input = std::move(*text)] {
    const QuietSigpipe quiet;
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(size_t(n));
    }
    ::close(fd);
  });
  // The threads hold a raw pointer. This is valid because the destructor joins all of them before
  // the object goes away.
  probeProcess* raw = p.get();
  // Blocks until the child exits, records its status, and wakes every wait on cv.
  p->waiter = std::jthread([raw] {
    const int st = raw->cmd->Wait();
    {
      std::lock_guard g(raw->mu);
      raw->done = true;
      raw->err = st;
    }
    raw->cv.notify_all();
  });
  // The scope is copied into the watcher, so it can still observe that scope after launch returns.
  p->watcher = std::jthread([raw, ctx] { raw->watch(ctx); });
  return p;
}

probeProcess::~probeProcess() {
  (void)stop();
  {
    std::lock_guard g(mu);
    closing = true;
  }
  cv.notify_all();
  if (watcher.joinable()) watcher.join();
  if (waiter.joinable()) waiter.join();
  if (writer.joinable()) writer.join();
}

void probeProcess::watch(const Context& ctx) {
  // The callback takes mu before notifying. A scope that ends between the predicate check and the
  // wait therefore still wakes it.
  DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard g(mu);
    cv.notify_all();
  });
  bool stopNow = false;
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done || closing || ctx.Done(); });
    // Only an ended scope stops the child; a child that exited, or a destructor that is closing,
    // does not.
    stopNow = !done && !closing;
  }
  if (stopNow) (void)stop();
}

bool probeProcess::waitEnded(const Context& ctx, std::chrono::nanoseconds bound) {
  DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard g(mu);
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  // This returns early when the child exits or the scope ends. The result is true only if the
  // child has exited.
  cv.wait_for(lk, bound, [&] { return done || ctx.Done(); });
  return done;
}

bool probeProcess::ended() const {
  std::lock_guard g(mu);
  return done;
}

std::optional<int> probeProcess::exitStatus() const {
  std::lock_guard g(mu);
  return err;
}

Status probeProcess::stop() {
  // call_once makes concurrent and repeated calls share one escalation and one stopErr. The
  // sequence is: an immediate check, a gentle termination with 300 ms of grace, then a forced one
  // with 700 ms. A child still alive after that makes stop fail.
  std::call_once(once, [this] {
    auto waitFor = [this](std::chrono::milliseconds d) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, d, [&] { return done; });
    };
    if (waitFor(0ms)) return;
    terminateNativeChild(*cmd, false);
    if (waitFor(300ms)) return;
    terminateNativeChild(*cmd, true);
    if (!waitFor(700ms)) stopErr = Fail(kComponentsUnavailable);
  });
  return stopErr;
}

// ---------------------------------------------------------------- probe

Status validateProbeTargets(std::span<const HealthTarget> targets) {
  // Two or three targets are required. Each needs a valid probe URL, a valid digest, a 2xx status
  // and a non-empty failure domain not used by another target, so two targets sharing a domain
  // fail.
  if (targets.size() < 2 || targets.size() > 3) return Fail(kConfigurationRequired);
  std::set<std::string_view> domains;
  for (const HealthTarget& t : targets) {
    if (!parseProbeURL(t.URL)) return Fail(kConfigurationRequired);
    if (!validDigest(t.BodySHA256) || t.Status < 200 || t.Status > 299) return Fail(kConfigurationRequired);
    if (t.FailureDomain.empty() || !domains.insert(t.FailureDomain).second) return Fail(kConfigurationRequired);
  }
  return Ok();
}

namespace {
// Ports of this process's probes whose core may still be binding or serving.
// The system may hand a port just closed to the next caller: two cores on one
// port would each serve the other's probe, which its credentials then refuse.
std::mutex heldPortsMu;
std::set<int> heldPorts;
}  // namespace

Result<int> availableProbePort() {
  // Bound only, never listening: a listener, however brief, would accept the
  // readiness check of another probe whose core is still starting on that
  // port. Sockets stay bound while we look, so each try gets a port of its own.
  std::vector<FD> tried;
  // The kernel picks a port for port 0, and getsockname reads it back. A port another probe
  // already holds is kept bound in tried, so the next bind cannot get it again. There are at most
  // 64 tries.
  for (int attempt = 0; attempt < 64; ++attempt) {
    FD fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return Fail(kComponentsUnavailable);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return Fail(kComponentsUnavailable);
    }
    const int port = ntohs(a.sin_port);
    {
      std::lock_guard g(heldPortsMu);
      if (!heldPorts.insert(port).second) {
        tried.push_back(std::move(fd));
        continue;
      }
    }
    // The port stays in heldPorts after this close, until releaseProbePort. It is removed again if
    // the close fails.
    if (::close(fd.release()) != 0) {
      const int err = errno;
      releaseProbePort(port);
      return std::unexpected(Error::IO(err, "close probe port socket"));
    }
    return port;
  }
  return Fail(kComponentsUnavailable);
}

void releaseProbePort(int port) {
  std::lock_guard g(heldPortsMu);
  heldPorts.erase(port);
}

Status waitProbeListener(const Context& ctx, probeProcess& child, int port, std::string_view user,
                         std::string_view password) {
  // A core that could not bind, or a listener that does not take our
  // credentials: the port was another program's.
  auto taken = [] { return std::unexpected(Error::IO(EADDRINUSE, "probe port held by another program")); };
  // The scope is asked first: a core stopped because the scope ended did not
  // end on its own.
  for (;;) {
    if (ctx.Done()) return Fail(kCancelled);
    // A child that ended before listening is treated as a port clash when something else holds the
    // port, which lets the caller retry on another port.
    if (child.ended()) return portTaken(port) ? taken() : Fail(kComponentsUnavailable);
    // One connect takes at most 100 ms. The credential check that follows has one second for each
    // read and each write.
    if (FD fd = tryConnect(port, 100ms); fd.get() >= 0) {
      // Only our core knows the credentials; a silent listener is not it.
      const timeval limit{.tv_sec = 1, .tv_usec = 0};
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      if (socksAuthenticate(fd.get(), user, password)) return Ok();
      // An authentication that failed because the scope ended is reported as cancellation, not as
      // a clash.
      if (ctx.Done()) return Fail(kCancelled);
      return taken();
    }
    // There is a 25 ms pause between connect tries, cut short when the child exits or the scope
    // ends.
    const bool ended = child.waitEnded(ctx, 25ms);
    if (ctx.Done()) return Fail(kCancelled);
    if (ended) return portTaken(port) ? taken() : Fail(kComponentsUnavailable);
  }
}

Status socksAuthenticate(int fd, std::string_view user, std::string_view password) {
  unsigned char reply[2];
  // The greeting offers only the method that the reply must then select: version 5, method 2.
  if (Status st = writeAll(fd, std::string_view("\x05\x01\x02", 3)); !st) return st;
  if (Status st = readExact(fd, reply, 2); !st) return st;
  if (reply[0] != 5 || reply[1] != 2) return std::unexpected(failure("SOCKS authentication unavailable"));

  // Each length is sent in a single byte, so user and password must each be 1 to 255 bytes.
  if (user.empty() || user.size() > 255 || password.empty() || password.size() > 255) return Fail(kInvalidInput);
  std::string auth = "\x01";
  auth.push_back(char(user.size()));
  auth += user;
  auth.push_back(char(password.size()));
  auth += password;
  if (Status st = writeAll(fd, auth); !st) return st;
  if (Status st = readExact(fd, reply, 2); !st) return st;
  // The sub-negotiation reply must be version 1 with status 0.
  if (reply[0] != 1 || reply[1] != 0) return std::unexpected(failure("SOCKS authentication rejected"));
  return Ok();
}

Status socksHandshake(int fd, std::string_view user, std::string_view password, std::string_view host,
                      std::string_view portText) {
  if (Status st = socksAuthenticate(fd, user, password); !st) return st;
  unsigned char reply[4];
  if (host.empty() || host.size() > 255) return Fail(kInvalidInput);
  // The default port is 443 when the URL gives none.
  if (portText.empty()) portText = "443";
  int port = 0;
  for (char c : portText) {
    // Checking before each multiplication keeps port from overflowing. "70000" ends at 70000 and
    // is refused below, while "700000" is refused at its last digit.
    if (c < '0' || c > '9' || port > 65535) return Fail(kInvalidInput);
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return Fail(kInvalidInput);
  // The request asks to connect to a domain name. The host goes after a length byte, and the port
  // is big-endian, so 443 becomes 0x01 0xBB.
  std::string req("\x05\x01\x00\x03", 4);
  req.push_back(char(host.size()));
  req += host;
  req.push_back(char(port >> 8));
  req.push_back(char(port & 0xff));
  if (Status st = writeAll(fd, req); !st) return st;

  if (Status st = readExact(fd, reply, 4); !st) return st;
  if (reply[0] != 5 || reply[1] != 0 || reply[2] != 0) return std::unexpected(failure("SOCKS connect rejected"));
  size_t addr = 0;
  // The bound address is read and discarded: 4 bytes for IPv4, 16 for IPv6, or a length-prefixed
  // name, in each case followed by 2 port bytes. The 257-byte buffer fits the largest case, a
  // 255-byte name plus 2.
  switch (reply[3]) {
    case 1:
      addr = 4;
      break;
    case 4:
      addr = 16;
      break;
    case 3: {
      unsigned char len = 0;
      if (Status st = readExact(fd, &len, 1); !st) return st;
      if (len == 0) return std::unexpected(failure("invalid SOCKS address"));
      addr = len;
      break;
    }
    default:
      return std::unexpected(failure("invalid SOCKS address"));
  }
  unsigned char rest[257];
  return readExact(fd, rest, addr + 2);
}

// A failure counts as cancellation when the scope has ended, and as a timeout otherwise.
Error probeError(const Context& ctx) { return NewAppError(ctx.Done() ? kCancelled : kConnectTimeout); }

double probeLatencyMs(std::chrono::nanoseconds elapsed) {
  const int64_t ns = elapsed.count();
  // The time is rounded to the nearest millisecond, with halves away from zero: 1,500,000 ns gives
  // 2 and 1,499,999 ns gives 1.
  const int64_t ms = ns >= 0 ? (ns + 500'000) / 1'000'000 : -((-ns + 500'000) / 1'000'000);
  return double(ms);
}

namespace {

struct SSLDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL* s) const { SSL_free(s); }
};

// The request itself; any failure without a code of its own is the caller's
// probeError.
Status healthRequest(const Context& ctx, const CanonicalURL& url, const HealthTarget& target, int port,
                     std::string_view user, std::string_view password, const std::optional<ProbeTLS>& tls) {
  auto transportFailure = [] { return std::unexpected(failure("health request failed")); };
  FD fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return transportFailure();
  // Ending the scope ends every blocked read and write on the connection.
  DoneCallback cut = ctx.OnDone([s = fd.get()] { ::shutdown(s, SHUT_RDWR); });
  const sockaddr_in a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return transportFailure();
  const std::string host(url.Hostname());
  // The hostname goes into the SOCKS request, so the core resolves it, not this process.
  if (Status st = socksHandshake(fd.get(), user, password, host, url.Port); !st) return st;

  std::unique_ptr<SSL_CTX, SSLDeleter> sslCtx(SSL_CTX_new(TLS_client_method()));
  if (!sslCtx || SSL_CTX_set_min_proto_version(sslCtx.get(), TLS1_2_VERSION) != 1) return transportFailure();
  // The roots come from the probe's CA file when one is given, and from the system defaults
  // otherwise. The peer certificate is verified either way.
  const bool roots = tls ? SSL_CTX_load_verify_locations(sslCtx.get(), tls->CAFile.c_str(), nullptr) == 1
                         : SSL_CTX_set_default_verify_paths(sslCtx.get()) == 1;
  if (!roots) return transportFailure();
  SSL_CTX_set_verify(sslCtx.get(), SSL_VERIFY_PEER, nullptr);
  // A length-prefixed list with the single entry http/1.1. The size minus one drops the trailing
  // NUL.
  static constexpr unsigned char kALPN[] = "\x08http/1.1";
  if (SSL_CTX_set_alpn_protos(sslCtx.get(), kALPN, sizeof kALPN - 1) != 0) return transportFailure();
  std::unique_ptr<SSL, SSLDeleter> ssl(SSL_new(sslCtx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) return transportFailure();
  if (isIPLiteral(host)) {
    // No server name for an address; the certificate must name the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) return transportFailure();
  } else if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 || SSL_set1_host(ssl.get(), host.c_str()) != 1) {
    return transportFailure();
  }
  if (SSL_connect(ssl.get()) != 1) return transportFailure();

  // Connection: close and identity encoding make the body arrive as raw bytes, ending when the
  // server closes, so its digest can be compared.
  std::string request = "GET " + url.Path + " HTTP/1.1\r\nHost: " + url.HostPort() +
                        "\r\nUser-Agent: " + std::string(kProbeUserAgent) +
                        "\r\nAccept-Encoding: identity\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  std::string_view rest = request;
  while (!rest.empty()) {
    size_t n = 0;
    if (SSL_write_ex(ssl.get(), rest.data(), rest.size(), &n) != 1) return transportFailure();
    rest.remove_prefix(n);
  }

  // A clean TLS close reads as 0 bytes, which the reader takes as the end of the body.
  probeResponseReader reader([s = ssl.get()](char* buf, size_t n) -> Result<size_t> {
    size_t got = 0;
    if (SSL_read_ex(s, buf, n, &got) == 1) return got;
    if (SSL_get_error(s, 0) == SSL_ERROR_ZERO_RETURN) return size_t(0);
    return std::unexpected(failure("tls read failed"));
  });
  Result<int> status = reader.ReadHead();
  if (!status) return std::unexpected(status.error());
  // A wrong status is reported as kConnectTimeout, which probeHTTPSWithTLS passes through
  // unchanged.
  if (*status != target.Status) return Fail(kConnectTimeout);
  Result<std::string> body = reader.ReadBody();
  if (!body) return std::unexpected(body.error());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(body->data(), body->size(), md, &len, EVP_sha256(), nullptr) != 1) return transportFailure();
  // The comparison is exact, against lowercase hex.
  if (hexOf(md, len) != target.BodySHA256) return std::unexpected(failure("body digest differs"));
  return Ok();
}

}  // namespace

Status probeHTTPSWithTLS(const Context& ctx, const HealthTarget& target, int port, std::string_view user,
                         std::string_view password, const std::optional<ProbeTLS>& tls) {
  Result<CanonicalURL> url = parseProbeURL(target.URL);
  if (!url) return Fail(kConfigurationRequired);
  // TLS writes go straight to the socket, and a peer that has gone would otherwise raise SIGPIPE.
  const QuietSigpipe quiet;
  Status st = healthRequest(ctx, *url, target, port, user, password, tls);
  if (st) return st;
  // Every outcome is success, kConfigurationRequired, kConnectTimeout or kCancelled. Any other
  // failure becomes one of the last two through probeError.
  if (const AppError* app = st.error().FindApp(); app && app->Code == kConnectTimeout) return st;
  return std::unexpected(probeError(ctx));
}

Result<ProbeResult> CoreRuntime::Probe(const Context& ctx, const ProxyNode& node,
                                       std::span<const HealthTarget> targets) const {
  if (Status st = validateProbeTargets(targets); !st) return std::unexpected(st.error());
  // The budget bounds the whole probe. Release disposes of it on every return path.
  Budget budget = NewBudget(ctx, kProbeBudget, *clock);
  struct Release {
    Budget& b;
    ~Release() { b.Dispose(); }
  } release{budget};
  const Context& scope = budget.Context();

  if (Status st = verify(); !st) return std::unexpected(st.error());
  if (scope.Done()) return Fail(kCancelled);

  // Each probe uses fresh credentials: 16 random bytes give a 32-character hex user, and 24 give a
  // 32-character password.
  unsigned char userBytes[16], passwordBytes[24];
  if (RAND_bytes(userBytes, sizeof userBytes) != 1 || RAND_bytes(passwordBytes, sizeof passwordBytes) != 1) {
    return std::unexpected(failure("random source unavailable"));
  }
  const std::string user = hexOf(userBytes, sizeof userBytes);
  const std::string password = base64URL(passwordBytes, sizeof passwordBytes);

  // A port free when picked may be another program's by the time the core
  // binds it: then the core is started again on another.
  struct PortHold {
    int port = 0;
    ~PortHold() {
      if (port != 0) releaseProbePort(port);
    }
  };
  // Declared before the child, so the port is let go only after it stopped.
  PortHold hold;
  Result<std::unique_ptr<probeProcess>> child = Fail(kComponentsUnavailable);
  // There are at most three launches. A retry happens only when the listener wait failed with
  // EADDRINUSE and the failed child really stopped; its port is released before the next pick.
  // attempt 2 returns its error.
  for (int attempt = 0;; ++attempt) {
    Result<int> port = pickPort ? pickPort() : availableProbePort();
    if (!port) return std::unexpected(port.error());
    hold.port = *port;
    Result<JSONObject> config = CompileProbe(*port, user, password, node);
    if (!config) return std::unexpected(config.error());
    child = launch(scope, *config);
    if (!child) return std::unexpected(child.error());
    Status st = waitProbeListener(scope, **child, *port, user, password);
    if (st) break;
    Status stopped = (*child)->stop();
    child = Fail(kComponentsUnavailable);
    releaseProbePort(std::exchange(hold.port, 0));
    if (st.error().Errno() != EADDRINUSE || attempt == 2) return std::unexpected(st.error());
    if (!stopped) return Fail(kComponentsUnavailable);
  }
  // From here the child is stopped before the probe returns.
  auto finish = [&](Result<ProbeResult> r) -> Result<ProbeResult> {
    Status stopped = (*child)->stop();
    if (!stopped && r) return Fail(kComponentsUnavailable);
    return r;
  };

  for (const HealthTarget& target : targets) {
    // Each target gets kProbeTargetLimit or whatever budget remains, whichever is shorter. Targets
    // are tried in order, and the first that passes returns at once.
    Context limited = WithTimeout(scope, *clock, std::min<std::chrono::nanoseconds>(kProbeTargetLimit, budget.Remaining()));
    const MonoTime start = clock->Mono();
    Status st = probeHTTPSWithTLS(limited, target, hold.port, user, password, probeTLS);
    const std::chrono::nanoseconds elapsed = clock->Mono() - start;
    limited.Cancel();
    // Once the overall scope has ended, the probe is cancelled whatever this target returned.
    if (scope.Done()) return finish(Fail(kCancelled));
    if (st) return finish(ProbeResult{.Healthy = true, .LatencyMs = probeLatencyMs(elapsed)});
  }
  return finish(ProbeResult{});
}

}  // namespace kestrune
