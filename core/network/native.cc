/*
 * Client side of a line protocol with a local helper over a Unix socket. rpc checks that the
 * socket is a socket owned by root, reads the helper's identity file for an Ed25519 key, and
 * dials. It then makes two exchanges on one connection: a hello carrying a random challenge, whose
 * reply must be signed over the domain, challenge, product and build, and then the requested
 * action. Each exchange writes one canonical JSON line from requestLine and reads one line through
 * LineReader; decodeNativeReply checks the line against the request's id, product and build.
 * NativeConn is non-blocking and has an eventfd, so that the call's time limit or cancellation can
 * end any wait through Shutdown.
 */
#include "core/network/native.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/service/envelope.h"
#include "core/service/identity.h"

namespace kestrune {
namespace {

std::unexpected<Error> unavailable() { return Fail(kComponentsUnavailable); }

// Waits until fd is ready for the events or the connection is shut down.
bool awaitReady(int fd, int wake, short events) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    // No timeout: only readiness or the wake descriptor ends the wait.
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The wake descriptor is checked first, so a shutdown wins even when fd is also ready.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Gathers reply lines through one fixed buffer; bytes after a line feed wait
// for the next line.
class LineReader {
 public:
  // The buffer is allocated once per reader; unread bytes stay between start_ and end_ across
  // calls to Next.
  explicit LineReader(NativeConn& conn) : conn_(conn), buf_(new char[kNativeReadBuffer]) {}

  Result<std::string> Next() {
    std::string line;
    for (;;) {
      if (start_ < end_) {
        const char* from = buf_.get() + start_;
        const size_t n = end_ - start_;
        const void* lf = std::memchr(from, '\n', n);
        // take includes the line feed: with "ab\ncd" buffered, the line is "ab\n" and "cd" stays
        // for the next call.
        const size_t take = lf ? size_t(static_cast<const char*>(lf) - from) + 1 : n;
        // The cap counts the whole line, gathered over several reads, line feed included.
        if (line.size() + take > kNativeReplyMaxBytes) return unavailable();
        line.append(from, take);
        start_ += take;
        if (lf) return line;
      }
      // Reached only once the buffer is used up, so overwriting it from offset 0 loses nothing.
      Result<size_t> got = conn_.Read(buf_.get(), kNativeReadBuffer);
      if (!got) return std::unexpected(got.error());
      start_ = 0;
      end_ = *got;
    }
  }

 private:
  NativeConn& conn_;
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// One request line: the four fixed members and the payload, canonical and
// within the cap, with its line feed.
Result<std::string> requestLine(const NativeEndpoint& helper, std::string_view id, std::string_view action,
                                const NativePayload& payload) {
  // A payload may not set the fixed members; it is refused instead of being overridden.
  for (std::string_view reserved : {"protocol", "productId", "id", "action"}) {
    if (payload.contains(std::string(reserved))) return Fail(kInvalidInput);
  }
  NativePayload request = payload;
  struct Fixed {
    std::string_view name;
    Result<JSONValue> value;
  } fixed[] = {{"protocol", nativeValue(kNativeProtocol)},
               {"productId", nativeValue(helper.ProductID)},
               {"id", nativeValue(std::string(id))},
               {"action", nativeValue(std::string(action))}};
  for (auto& f : fixed) {
    if (!f.value) return std::unexpected(f.value.error());
    // The reserved names were checked to be absent, so each emplace inserts.
    request.emplace(std::string(f.name), std::move(*f.value));
  }
  Result<std::string> text = EncodeJSON(request);
  if (!text) return std::unexpected(text.error());
  // The cap applies to the JSON before its line feed is added.
  if (text->size() > kNativeRequestMaxBytes) return Fail(kInvalidInput);
  text->push_back('\n');
  return text;
}

// Sends one request and reads the reply that belongs to it.
Result<nativeReply> exchange(const NativeEndpoint& helper, NativeConn& conn, LineReader& reader,
                             std::string_view id, std::string_view action, const NativePayload& payload) {
  Result<std::string> line = requestLine(helper, id, action, payload);
  if (!line) return std::unexpected(line.error());
  if (Status st = conn.WriteAll(*line); !st) return std::unexpected(st.error());
  Result<std::string> reply = reader.Next();
  if (!reply) return std::unexpected(reply.error());
  // The reply must echo this request's id, along with the helper's product and build.
  return decodeNativeReply(*reply, id, helper.ProductID, helper.BuildID);
}

int fileType(mode_t mode) { return int(mode & S_IFMT); }

}  // namespace

// ---------------------------------------------------------------- connection

NativeConn::NativeConn(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Non-blocking, so that a shutdown is noticed between the partial reads and
  // writes of a large line.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

NativeConn::~NativeConn() {
  // The connection owns both descriptors.
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

void NativeConn::Shutdown() {
  if (wake_ >= 0) {
    const uint64_t one = 1;
    // The eventfd counter is never read, so it stays readable, and every later awaitReady on this
    // connection returns false at once.
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
  ::shutdown(fd_, SHUT_RDWR);
}

Status NativeConn::WriteAll(std::string_view bytes) {
  // wake_ below zero means the eventfd could not be created; without it a wait could not be
  // interrupted, so nothing is sent.
  if (wake_ < 0) return Fail(Error::IO(EBADF, "helper connection"));
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error rather than a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && awaitReady(fd_, wake_, POLLOUT)) continue;
    // A send that returns 0 is reported as EPIPE.
    return Fail(Error::IO(n < 0 ? errno : EPIPE, "helper write"));
  }
  return Ok();
}

Result<size_t> NativeConn::Read(char* buf, size_t n) {
  if (wake_ < 0) return Fail(Error::IO(EBADF, "helper connection"));
  for (;;) {
    const ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return size_t(got);
    // An orderly close by the helper is reported as ECONNRESET, since a reply was still expected.
    if (got == 0) return Fail(Error::IO(ECONNRESET, "helper closed the connection"));
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitReady(fd_, wake_, POLLIN)) continue;
    return Fail(Error::IO(errno, "helper read"));
  }
}

// ---------------------------------------------------------------- platform functions

std::string nativeSocketPath(std::string_view productId) {
  return "/var/run/" + std::string(productId) + "/helper.sock";
}

NativeEndpoint nativeEndpoint(const BuildConfig& build, const NativeManifest& manifest,
                              std::string_view executablePath) {
  NativeEndpoint e;
  e.ProductID = build.ProductID;
  e.BuildID = manifest.BuildID;
  e.SocketPath = nativeSocketPath(build.ProductID);
  e.HelperRoot = HelperRoot(build, executablePath);
  // Defaults; rpc uses its own fallbacks when a test leaves any of these empty.
  e.checkSocket = checkNativeSocket;
  e.readIdentity = readNativeIdentity;
  e.dial = dialNative;
  return e;
}

std::chrono::milliseconds nativeTimeLimit(const NativeLimits& limits, std::string_view action) {
  // Actions not named here use the Other limit.
  if (action == "heartbeat") return limits.Heartbeat;
  if (action == "stage-update") return limits.StageUpdate;
  return limits.Other;
}

Status checkNativeSocket(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return unavailable();
  // lstat makes a link fail the socket type check; the socket must be owned by root.
  if (fileType(st.st_mode) != S_IFSOCK || st.st_uid != 0) return unavailable();
  return Ok();
}

Result<std::string> readNativeIdentity(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return unavailable();
  auto acceptable = [](const struct stat& s) {
    // A regular file owned by root, not writable by group or others, and no larger than
    // kNativeIdentityMaxBytes.
    return fileType(s.st_mode) == S_IFREG && (s.st_mode & 022) == 0 && s.st_size >= 0 &&
           size_t(s.st_size) <= kNativeIdentityMaxBytes && s.st_uid == 0;
  };
  if (!acceptable(st)) return unavailable();
  // O_NOFOLLOW refuses a link put in place since the lstat; O_NONBLOCK keeps a FIFO put in its
  // place from blocking the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unavailable();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The file opened must be the one examined, still as it was.
  struct stat opened{};
  // Same device and inode, and still acceptable, so the file read is the one that was examined.
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !acceptable(opened)) {
    return unavailable();
  }
  std::string out;
  std::array<char, 4096> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return unavailable();
    }
    out.append(buf.data(), size_t(n));
    if (out.size() > kNativeIdentityMaxBytes) return unavailable();  // grew since it was examined
  }
  return out;
}

Result<std::unique_ptr<NativeConn>> dialNative(const Context& ctx, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An empty path, or one with no room for sun_path's terminating NUL, is refused.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return unavailable();
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A helper that restarts keeps its socket (its socket unit, or its
  // supervisor, holds it): a call made meanwhile waits in its queue. A socket
  // that refuses, or none at all, is a helper that is gone: that fails at once.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::IO(errno, "helper socket"));
  // From here the NativeConn owns fd, so each error return closes it.
  auto conn = std::make_unique<NativeConn>(fd);  // non-blocking from here on
  // A full backlog answers EAGAIN rather than queueing the connect: wait a
  // little and try again until the scope ends.
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return conn;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) return Fail(Error::IO(err, "helper connect"));
    // Retries every 5 ms; Sleep returning false means ctx is done, reported as kCancelled.
    if (!Sleep(ctx, SystemClock(), std::chrono::milliseconds(5))) return Fail(kCancelled);
  }
}

// ---------------------------------------------------------------- protocol

namespace detail {

// The source follows the RAND_bytes convention, returning 1 on success; a test can pass a failing
// one. 24 bytes become 48 lowercase hex characters.
std::string randomNativeIDFrom(int (*source)(unsigned char* buf, int num)) {
  std::array<unsigned char, 24> b{};
  if (source(b.data(), int(b.size())) != 1) {
    std::fputs("random source unavailable\n", stderr);
    // Ids and challenges must not repeat, so the process stops rather than use fixed bytes.
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(48);
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0f]);
  }
  return out;
}

}  // namespace detail

std::string randomNativeID() { return detail::randomNativeIDFrom(&RAND_bytes); }

Error nativeFailure(const Context& ctx) {
  // Cancellation is told apart from a helper that could not be reached.
  return Error::App(ctx.Done() ? kCancelled : kComponentsUnavailable);
}

std::string nativeSignedMessage(std::string_view challenge, std::string_view productId, std::string_view buildId) {
  std::string m;
  m.reserve(kNativeSignatureDomain.size() + challenge.size() + productId.size() + buildId.size() + 3);
  // The layout is domain, challenge, product and build, joined by line feeds with none at the end;
  // the reserve counts the three separators.
  m.append(kNativeSignatureDomain).push_back('\n');
  m.append(challenge).push_back('\n');
  m.append(productId).push_back('\n');
  m.append(buildId);
  return m;
}

Result<nativeReply> decodeNativeReply(std::string_view line, std::string_view id, std::string_view productId,
                                      std::string_view buildId) {
  nativeReply reply;
  // The reply is decoded strictly under the same cap that LineReader applies.
  if (Status st = DecodeStrict(line, &reply, kNativeReplyMaxBytes); !st) return std::unexpected(st.error());
  if (reply.Protocol != kNativeProtocol || reply.ID != id || reply.ProductID != productId ||
      reply.BuildID != buildId) {
    return Fail(kInvalidInput);
  }
  return reply;
}

Status nativeReplyStatus(const nativeReply& reply) {
  if (reply.OK) return Ok();
  // Known error codes from the helper pass through; an unknown or missing code becomes
  // kComponentsUnavailable.
  if (reply.Error && IsKnownCode(*reply.Error)) return Fail(*reply.Error);
  return Fail(kComponentsUnavailable);
}

bool nativeHandshakeValid(const nativeReply& reply, std::string_view publicKey, std::string_view challenge,
                          std::string_view productId, std::string_view buildId) {
  if (!reply.Signature) return false;
  std::optional<std::string> signature = decodeBase64URL(*reply.Signature);
  // The signature must decode and the hello must have succeeded before it is verified.
  if (!signature || !reply.OK) return false;
  return verifyEd25519Raw(publicKey, nativeSignedMessage(challenge, productId, buildId), *signature);
}

Error nativeCallFailure(const Context& caller, const Context& call, std::string_view action) {
  // The caller's own cancellation comes first; only a "control" call that ran out its own time
  // reports kControlUnavailable.
  if (caller.Done()) return Error::App(kCancelled);
  if (call.Done() && action == "control") return Error::App(kControlUnavailable);
  return Error::App(kComponentsUnavailable);
}

Result<nativeReply> rpc(const NativeEndpoint& helper, const Context& ctx, std::string_view action,
                        const NativePayload& payload, bool* answered) {
  // answered stays false on every failure before a matching reply is decoded.
  if (answered != nullptr) *answered = false;
  if (ctx.Done()) return Fail(kCancelled);
  Clock& clock = helper.clock != nullptr ? *helper.clock : SystemClock();
  // One time limit, set per action, covers the checks, the dial and both exchanges.
  const Context call = WithTimeout(ctx, clock, nativeTimeLimit(helper.limits, action));
  auto fail = [&] { return std::unexpected(nativeCallFailure(ctx, call, action)); };

  const NativeCheckSocket& checkSocket = helper.checkSocket ? helper.checkSocket : checkNativeSocket;
  const NativeReadIdentity& readIdentity = helper.readIdentity ? helper.readIdentity : readNativeIdentity;
  const NativeDial& dial = helper.dial ? helper.dial : dialNative;

  if (!checkSocket(helper.SocketPath)) return fail();
  // The identity file sits under the helper root under a fixed name; its first PEM block must hold
  // an Ed25519 key.
  Result<std::string> pem = readIdentity(helper.HelperRoot + "/" + std::string(kNativeIdentityFile));
  if (!pem) return fail();
  std::optional<std::string> key = ed25519KeyOfFirstPEMBlock(*pem);
  if (!key) return fail();

  Result<std::unique_ptr<NativeConn>> dialed = dial(call, helper.SocketPath);
  // A dial that succeeds but yields no connection is treated as a failure.
  if (!dialed || *dialed == nullptr) return fail();
  NativeConn& conn = **dialed;
  // Declared after the connection, so it is gone before the connection closes.
  DoneCallback closeOnEnd = call.OnDone([&conn] { conn.Shutdown(); });
  LineReader reader(conn);

  const std::string helloID = randomNativeID();
  // The hello's id and its challenge are drawn separately, so the signed challenge differs from
  // the id it is echoed under.
  const std::string challenge = randomNativeID();
  Result<JSONValue> challengeValue = nativeValue(challenge);
  if (!challengeValue) return fail();
  // The hello proves the helper holds the key before the action's payload is sent.
  Result<nativeReply> hello = exchange(helper, conn, reader, helloID, "hello", {{"challenge", *challengeValue}});
  if (!hello || !nativeHandshakeValid(*hello, *key, challenge, helper.ProductID, helper.BuildID)) return fail();

  const std::string id = randomNativeID();
  Result<nativeReply> reply = exchange(helper, conn, reader, id, action, payload);
  // A reply that arrives just as the call's time runs out still fails.
  if (!reply || call.Done()) return fail();
  // Set even when the reply carries an error: the helper answered this request.
  if (answered != nullptr) *answered = true;
  if (Status st = nativeReplyStatus(*reply); !st) return std::unexpected(st.error());
  return reply;
}

}  // namespace kestrune
