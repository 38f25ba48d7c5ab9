/*
 * Runs the helper's Unix socket: a listener from ListenHelperSocket or an adopted descriptor is
 * polled by Serve on one accepting thread, together with an eventfd and the peers in waiting_.
 * Each admitted connection runs serveOne or a waiting peer's request on its own jthread, counted
 * in general_ or reserved_ until its body returns. serveOne reads a hello and then one request
 * with ReadLine under a single deadline and passes them to the daemon. A peer besides root that
 * finds no slot stays in waiting_, read without blocking by progress, and only a heartbeat or
 * status moves it to a reserved slot. Shutdown cancels scope_, wakes the polls and shuts down live
 * sockets; reap joins finished threads outside mu_.
 */
#include "helper/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/network/native.h"
#include "helper/request.h"

namespace kestrune {

namespace {

// A peer that stops reading must not hold its slot: the reply has until the
// deadline to leave.
bool writeAll(int fd, std::string_view bytes, SteadyTime deadline) {
  // Sends without blocking and waits for POLLOUT only while the deadline leaves time. A zero send,
  // a hard error or a passed deadline returns false.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    // ceil keeps a remaining 0.4 ms as 1 ms rather than 0, so a little time left still gets one
    // poll.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    // Each poll is capped at 60 s to fit an int. A timeout returns 0 and loops back to the
    // deadline check.
    if (::poll(&p, 1, int(std::min<int64_t>(left.count(), 60000))) < 0 && errno != EINTR) return false;
  }
  return true;
}

std::optional<ucred> peerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A short option length is treated like a failed call, so the peer is refused.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred;
}

}  // namespace

// capOf sees the line up to its feed, or all bytes so far while none has come. A caller can
// therefore choose the cap from the line's head and raise it as the line grows.
Result<std::string> ReadLine(int fd, std::string& buffer, const std::function<size_t(std::string_view)>& capOf,
                             SteadyTime deadline) {
  size_t scanned = 0;
  for (;;) {
    // scanned skips bytes already searched, so only each new chunk is scanned for a line feed.
    if (size_t nl = buffer.find('\n', scanned); nl != std::string::npos) {
      // With a cap of 10, "0123456789\n" has its feed at 10 and is returned. "01234567890\n" has
      // it at 11 and is refused.
      if (nl > capOf(std::string_view(buffer).substr(0, nl))) return Fail(kInvalidInput);
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    // Refused before the next recv, so at most one 64 KiB chunk past the cap is ever read.
    if (buffer.size() > capOf(buffer)) return Fail(kInvalidInput);
    scanned = buffer.size();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(Error::IO(ETIMEDOUT, "request too slow"));
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, int(std::min<int64_t>(left.count(), 60000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(Error::IO(errno, "poll"));
    if (ready == 0) continue;  // the deadline is checked above
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // An orderly close (recv returns 0) is reported as ECONNRESET.
    if (n <= 0) return std::unexpected(Error::IO(n == 0 ? ECONNRESET : errno, "peer gone"));
    buffer.append(chunk, size_t(n));
  }
}

Result<std::string> ReadLine(int fd, std::string& buffer, size_t max, SteadyTime deadline) {
  return ReadLine(fd, buffer, [max](std::string_view) { return max; }, deadline);
}

HelperServer::HelperServer(HelperDaemon& daemon, ServerOptions options)
    : daemon_(daemon), options_(std::move(options)) {}

// Shutdown first, so threads blocked on their sockets return and the joins in reap(true) can
// finish.
HelperServer::~HelperServer() {
  Shutdown();
  reap(true);
  if (listen_ >= 0) ::close(listen_);
  if (wake_ >= 0) ::close(wake_);
}

HelperSocketAccess HelperSocketAccessFor(std::optional<uid_t> installer) {
  HelperSocketAccess access;
  // No installer, or installer root, keeps the defaults: group 0, mode 0600, root alone.
  if (installer && *installer != 0) {
    if (passwd* pw = ::getpwuid(*installer); pw != nullptr) access.group = pw->pw_gid;
    else access.group = gid_t(*installer);  // no account entry: a group of the same number, if any
    access.mode = 0660;
  }
  return access;
}

Result<int> ListenHelperSocket(const std::string& path, std::optional<uid_t> installer) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminator must both fit in sun_path.
  if (path.size() >= sizeof addr.sun_path) return Fail(kInvalidInput);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::IO(errno, "socket"));
  auto fail = [fd](int err, std::string what) -> Result<int> {
    ::close(fd);
    return std::unexpected(Error::IO(err, std::move(what)));
  };
  struct stat st {};
  // lstat does not follow links. Only an existing socket is unlinked; any other file, a symlink
  // included, fails with EEXIST.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(EEXIST, path + " is not a socket");
    ::unlink(path.c_str());
  }
  // Nobody may connect before owner and mode are right.
  const mode_t old = ::umask(0177);
  // umask 0177 makes bind create the file as 0600. The real group and mode are set only after it
  // exists.
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // errno is taken right after bind, before umask and close run.
  const int bindErr = errno;
  ::umask(old);
  if (bound != 0) return fail(bindErr, "bind " + path);
  const HelperSocketAccess access = HelperSocketAccessFor(installer);
  if (::chown(path.c_str(), 0, access.group) != 0 || ::chmod(path.c_str(), access.mode) != 0) {
    return fail(errno, "socket owner");
  }
  if (::listen(fd, 64) != 0) return fail(errno, "listen");
  return fd;
}

namespace {

// Whether fd is a listening stream socket bound to path.
bool listeningAt(int fd, const std::string& path) {
  // Refuses anything that is not an AF_UNIX socket in the listening state. It then compares the
  // bound name, with strnlen trimming the terminator within the returned length.
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  int accepting = 0;
  socklen_t optLen = sizeof accepting;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX ||
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optLen) != 0 || accepting == 0) {
    return false;
  }
  const size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  return std::string(addr.sun_path, ::strnlen(addr.sun_path, n)) == path;
}

}  // namespace

Status HelperServer::Listen() {
  // The eventfd is needed by either route, for Shutdown and the watcher.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return std::unexpected(Error::IO(errno, "eventfd"));
  if (options_.socketFd >= 0) {
    if (!listeningAt(options_.socketFd, options_.socketPath)) {
      return std::unexpected(Error::IO(EBADF, "the handed-over socket is not " + options_.socketPath));
    }
    ::fcntl(options_.socketFd, F_SETFD, FD_CLOEXEC);
    // An adopted socket is never unlinked or rebound, only marked close-on-exec.
    listen_ = options_.socketFd;
    return Ok();
  }
  Result<int> fd = ListenHelperSocket(options_.socketPath, options_.installer);
  if (!fd) return std::unexpected(fd.error());
  listen_ = *fd;
  return Ok();
}

void HelperServer::Shutdown() {
  // Cancel first, so Serve and the watcher see Done once the eventfd wakes them.
  scope_.Cancel();
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  std::lock_guard lock(mu_);
  for (Conn& c : conns_) {
    // A connection whose thread is done has already shut its socket down itself.
    if (!c.done->load()) ::shutdown(c.fd, SHUT_RDWR);
  }
}

void HelperServer::reap(bool all) {
  // splice moves nodes without copying the non-copyable Conn. Clearing finished joins each thread
  // and then closes its descriptor.
  std::list<Conn> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || it->done->load()) {
        auto next = std::next(it);
        finished.splice(finished.end(), conns_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  finished.clear();  // joins, outside the lock
}

void HelperServer::admit(int fd, std::atomic<size_t>* slot, std::function<void()> body) {
  // Counted before the thread starts, so the accepting thread's next slot check already sees it.
  ++*slot;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  Conn& c = conns_.emplace_back();
  c.fd = fd;
  c.done = done;
  c.thread = std::jthread([fd, done, slot, body = std::move(body)] {
    body();
    ::shutdown(fd, SHUT_RDWR);  // the peer sees the end now; reap closes it
    // The slot is released before done is set, so a reaped connection never still holds a count.
    --*slot;
    done->store(true);
  });
}

void HelperServer::wait(int fd, pid_t peer) {
  // With no waiting room, a peer over the bound is closed at once.
  if (options_.waitingConnections == 0) {
    ::close(fd);
    return;
  }
  if (waiting_.size() >= options_.waitingConnections) {
    // The longest waiting without a request read goes: a burst of new
    // peers must outrun a whole handshake to push out the client's.
    auto oldest = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return !w.request; });
    // If every waiting peer already has its request read, the oldest of all goes.
    if (oldest == waiting_.end()) oldest = waiting_.begin();
    ::close(oldest->fd);
    waiting_.erase(oldest);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Nonblocking, so progress's reads never stall the accepting thread.
  waiting_.push_back(Waiting{.fd = fd, .peer = peer, .deadline = std::chrono::steady_clock::now() + options_.reservedBound});
}

bool HelperServer::progress(Waiting& w, short revents) {
  // The deadline from wait covers the hello, the request and any wait for a spare slot.
  if (std::chrono::steady_clock::now() >= w.deadline) return false;
  if (!w.request && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    char chunk[4096];
    const ssize_t n = ::recv(w.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    if (n > 0) w.buffer.append(chunk, size_t(n));
  }
  // The hello, then the request, each small; a line over it is refused.
  while (!w.request) {
    const size_t nl = w.buffer.find('\n');
    // No line feed yet and still within the small cap: keep waiting for the next poll.
    if (nl == std::string::npos && w.buffer.size() <= kSmallRequestMaxBytes) return true;
    // Over means either no feed and the buffer past the cap, or a feed beyond the cap.
    const bool over = nl == std::string::npos || nl > kSmallRequestMaxBytes;
    const SteadyTime bound = std::chrono::steady_clock::now() + options_.reservedBound;
    if (!w.greeted) {
      bool signed_ = false;
      // An oversized hello is passed as empty, so the daemon answers with a refusal and the peer
      // is dropped.
      const std::string reply = daemon_.HandleHello(over ? "" : std::string_view(w.buffer).substr(0, nl), &signed_);
      // Writes end at the earlier of reservedBound from now and the waiting deadline.
      if (!writeAll(w.fd, reply, std::min(bound, w.deadline)) || over || !signed_) return false;
      w.greeted = true;
    } else {
      if (over) {
        (void)writeAll(w.fd, daemon_.Handle("", scope_), std::min(bound, w.deadline));
        return false;
      }
      // A spare slot serves only what keeps a connection alive.
      std::optional<std::string_view> action = LeadingAction(std::string_view(w.buffer).substr(0, nl));
      // Any other action, or none found, is dropped without a reply.
      if (!action || (*action != "heartbeat" && *action != "status")) return false;
      w.request = w.buffer.substr(0, nl);
    }
    w.buffer.erase(0, nl + 1);
  }
  // One reserved slot stays for root: with reservedConnections 4, waiting peers may hold at most
  // 3.
  const size_t forOthers = options_.reservedConnections > 0 ? options_.reservedConnections - 1 : 0;
  // The peer stays with its request set, and Serve polls it as fd -1 so it is not read again.
  if (reserved_.load() >= forOthers) return true;  // another try at the next turn
  admit(w.fd, &reserved_, [this, fd = w.fd, peer = w.peer, line = std::move(*w.request)] {
    (void)writeAll(fd, daemon_.Handle(line, scope_, peer), std::chrono::steady_clock::now() + options_.reservedBound);
  });
  // The descriptor now belongs to the Conn, so Serve must not close it.
  w.fd = -1;
  return false;
}

int HelperServer::waitingTimeout() const {
  auto timeout = std::chrono::milliseconds(1000);
  const SteadyTime now = std::chrono::steady_clock::now();
  for (const Waiting& w : waiting_) {
    // A read request waits for a spare slot, which frees within moments.
    if (w.request) return 5;
    timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now));
  }
  // The earliest waiting deadline, at most 1 s, never below 0.
  return int(std::max<int64_t>(timeout.count(), 0));
}

void HelperServer::Serve() {
  // Calls daemon_.Watch every watchEvery; a Shutdown write to wake_ ends its wait early.
  std::jthread watcher([this](std::stop_token stop) {
    while (!stop.stop_requested() && !scope_.Done()) {
      daemon_.Watch();
      pollfd p{wake_, POLLIN, 0};
      ::poll(&p, 1, int(options_.watchEvery.count()));
    }
  });
  std::vector<pollfd> p;
  for (;;) {
    p.assign({{listen_, POLLIN, 0}, {wake_, POLLIN, 0}});
    for (const Waiting& w : waiting_) p.push_back({w.request ? -1 : w.fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), waitingTimeout()) < 0 && errno != EINTR) break;
    if (scope_.Done()) break;
    reap(false);
    size_t i = 2;
    // i advances on erase too, keeping waiting_ aligned with p from index 2.
    for (auto it = waiting_.begin(); it != waiting_.end(); ++i) {
      if (progress(*it, i < p.size() ? p[i].revents : 0)) {
        ++it;
        continue;
      }
      if (it->fd >= 0) ::close(it->fd);
      it = waiting_.erase(it);
    }
    // At most one connection is accepted per turn.
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::optional<ucred> peer = peerOf(fd);
    // Refused before a byte is read: nobody else may steer the traffic.
    if (!peer || !daemon_.PeerAllowed(peer->uid)) {
      ::close(fd);
      continue;
    }
    // Only this thread adds to the counts, so a slot seen free stays free.
    const bool root = peer->uid == 0;
    std::atomic<size_t>* slot = nullptr;
    // Root takes a general slot first, then a reserved one. Other peers over the bound wait, while
    // root with no slot is closed.
    if (general_.load() < options_.maxConnections) {
      slot = &general_;
    } else if (root && reserved_.load() < options_.reservedConnections) {
      slot = &reserved_;
    }
    if (slot == nullptr) {
      if (root) {
        ::close(fd);
      } else {
        wait(fd, peer->pid);
      }
      continue;
    }
    admit(fd, slot, [this, fd, pid = peer->pid] { serveOne(fd, pid); });
  }
  for (Waiting& w : waiting_) ::close(w.fd);
  waiting_.clear();
  watcher.request_stop();
  reap(true);
}

void HelperServer::serveOne(int fd, pid_t peer) {
  // One deadline covers the hello and the request together.
  const auto bound = options_.requestBound;
  const SteadyTime deadline = std::chrono::steady_clock::now() + bound;
  // Each reply gets the same bound from the moment it is ready.
  auto send = [&](std::string_view reply) { return writeAll(fd, reply, std::chrono::steady_clock::now() + bound); };
  std::string buffer;
  Result<std::string> hello = ReadLine(fd, buffer, LineCap, deadline);
  if (!hello) {
    // Only an oversized hello gets a refusal; a timeout or a departed peer is closed silently.
    if (CodeOf(hello.error()) == kInvalidInput) (void)send(daemon_.HandleHello(""));
    return;
  }
  bool signed_ = false;
  if (!send(daemon_.HandleHello(*hello, &signed_)) || !signed_) return;
  // One large line at a time: the others wait for it within their own
  // deadline, so memory never holds more than one.
  bool large = false;
  // Returns the large-line token on every way out of serveOne, after the reply is sent.
  struct Release {
    HelperServer* server;
    bool& taken;
    ~Release() {
      if (!taken) return;
      std::lock_guard lock(server->largeMu_);
      server->largeTaken_ = false;
      server->largeFree_.notify_one();
    }
  } release{this, large};
  auto capOf = [&](std::string_view received) -> size_t {
    const size_t cap = LineCap(received);
    // Small lines, and actions whose cap is no larger than kLargeRequestBytes, never take the
    // token.
    if (received.size() <= kLargeRequestBytes || cap <= kLargeRequestBytes || large) return cap;
    std::unique_lock lock(largeMu_);
    // If the token is not free by the deadline, the cap drops to kLargeRequestBytes. Since
    // received is already past it, ReadLine refuses with INVALID_INPUT.
    if (!largeFree_.wait_until(lock, deadline, [this] { return !largeTaken_; })) return kLargeRequestBytes;
    largeTaken_ = large = true;
    return cap;
  };
  Result<std::string> request = ReadLine(fd, buffer, capOf, deadline);
  if (!request) {
    // An oversized request gets the daemon's reply to an empty line; other read failures get no
    // reply.
    if (CodeOf(request.error()) == kInvalidInput) (void)send(daemon_.Handle("", scope_));
    return;
  }
  (void)send(daemon_.Handle(*request, scope_, peer));
}

}  // namespace kestrune
