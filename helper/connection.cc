#include "helper/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/foundation/json.h"
#include "core/foundation/quiet_sigpipe.h"
#include "core/network/compiler.h"
#include "helper/conntrack.h"
#include "helper/dns_limits.h"
#include "helper/node_reach.h"
#include "helper/process.h"
#include "helper/socket_address.h"

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a node server's addresses are given to take a connection.
constexpr milliseconds kNodeReachBound{1500};

std::unexpected<Error> failWith(std::string_view code, std::string text) {
  return std::unexpected(Error::Wrap(std::move(text), NewAppError(code)));
}


// ---------------------------------------------------------------------------
// Child processes.

struct Spawned {
  pid_t pid = -1;
  int input = -1;   // its standard input
  int output = -1;  // its standard output and error
};

// openFiles, when set, is the child's descriptor limit; where it may not be
// raised that far, the hard limit the child has.
Result<Spawned> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& cwd, int openFiles = 0) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(Error::IO(errno, "pipe"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return std::unexpected(Error::IO(e, "pipe"));
  }
  std::vector<char*> args, envs;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Its own group, so stopping it reaches all it starts.
    ::setpgid(0, 0);
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    if (openFiles > 0) {
      rlimit files{rlim_t(openFiles), rlim_t(openFiles)};
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0 && ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
      }
    }
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envs.data());
    ::_exit(127);
  }
  const int e = errno;
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(Error::IO(e, "fork"));
  }
  ::setpgid(pid, pid);  // also here: no window in which a signal misses it
  return Spawned{pid, in[1], out[0]};
}

// A tool that ends before reading its input must not end the caller.
bool writeAll(int fd, std::string_view bytes) {
  const QuietSigpipe quiet;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// Binds a socket of type on the loopback of family at port (0: any); the
// port bound, or -1.
int bindLoopback(int family, int type, int port) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_storage a = LoopbackAddress(family, port);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), AddressLength(a)) == 0 ? LocalPort(fd) : -1;
  ::close(fd);
  return bound;
}

// The names of the calling thread's network interfaces.
std::vector<std::string> interfaceNames() {
  std::vector<std::string> out;
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (const struct if_nameindex* n = names; n->if_index != 0; ++n) out.emplace_back(n->if_name);
    ::if_freenameindex(names);
  }
  return out;
}

// A port that was free a moment ago for TCP and UDP on 127.0.0.1 and, when
// six, on ::1: the core's inbounds take all four.
int freeTransparentPort(bool six) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    const int port = bindLoopback(AF_INET, SOCK_STREAM, 0);
    if (port < 0) return -1;
    bool free = bindLoopback(AF_INET, SOCK_DGRAM, port) == port;
    if (six) free = free && bindLoopback(AF_INET6, SOCK_STREAM, port) == port && bindLoopback(AF_INET6, SOCK_DGRAM, port) == port;
    if (free) return port;
  }
  return -1;
}

// The socket inodes bound to the loopback at port in this thread's namespace,
// read from the kernel's table (a test connection would itself reach the core).
std::vector<std::string> loopbackSockets(std::string_view table, int port, bool listening) {
  std::ifstream in("/proc/thread-self/net/" + std::string(table));
  char want[64];
  if (table.ends_with('6')) {
    std::snprintf(want, sizeof want, "00000000000000000000000001000000:%04X", unsigned(port));
  } else {
    std::snprintf(want, sizeof want, "0100007F:%04X", unsigned(port));
  }
  std::vector<std::string> inodes;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (local != want || (listening && state != "0A")) continue;
    inodes.push_back(inode);
  }
  return inodes;
}

bool holdsSocket(pid_t pid, const std::vector<std::string>& inodes) {
  if (inodes.empty()) return false;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec || !target.starts_with("socket:[")) continue;
    for (const std::string& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

}  // namespace

bool HoldsLoopbackSocket(pid_t pid, std::string_view table, int port) {
  return holdsSocket(pid, loopbackSockets(table, port, table.starts_with("tcp")));
}

namespace {


std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str().substr(0, 65536);
}

// ---------------------------------------------------------------------------
// The probe's DNS exchange.

std::string dnsQuery(uint16_t id) {
  // "." IN NS: every resolver answers it.
  const unsigned char q[] = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1};
  return std::string(reinterpret_cast<const char*>(q), sizeof q);
}

bool dnsAnswer(std::string_view reply, uint16_t id) {
  return reply.size() >= 12 && uint8_t(reply[0]) == (id >> 8) && uint8_t(reply[1]) == (id & 0xff) &&
         (uint8_t(reply[2]) & 0x80) != 0;
}

int remainingMs(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

bool awaitFd(int fd, short events, Clock::time_point end) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, remainingMs(end));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & events) != 0;
  }
}

// Asks the resolver (IPv4 or IPv6) over UDP or TCP; the local port the query
// left from, or -1 when no answer came.
int askResolver(const std::string& resolver, bool tcp, Clock::time_point end) {
  const std::optional<sockaddr_storage> to = NumericAddress(resolver, 53);
  if (!to) return -1;
  const int fd = ::socket(to->ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int port = -1;
  const uint16_t id = uint16_t(::getpid() ^ (tcp ? 0x5a5a : 0xa5a5) ^ (to->ss_family == AF_INET6 ? 0x0f0f : 0));
  std::string query = dnsQuery(id);
  if (tcp) query.insert(0, std::string{char(query.size() >> 8), char(query.size() & 0xff)});
  const int c = ::connect(fd, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to));
  bool ok = c == 0 || (errno == EINPROGRESS && awaitFd(fd, POLLOUT, end));
  int soerr = 0;
  socklen_t len = sizeof soerr;
  ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
  ok = ok && ::send(fd, query.data(), query.size(), MSG_NOSIGNAL) == ssize_t(query.size());
  std::string reply;
  while (ok && awaitFd(fd, POLLIN, end)) {
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, size_t(n));
    if (!tcp) break;
    if (reply.size() >= 2 && reply.size() >= 2 + size_t((uint8_t(reply[0]) << 8) | uint8_t(reply[1]))) break;
  }
  if (tcp && reply.size() >= 2) reply.erase(0, 2);
  if (ok && dnsAnswer(reply, id)) port = LocalPort(fd);
  ::close(fd);
  return port;
}

// The core's name for a destination: an IPv6 address in brackets.
std::string coreDestination(std::string_view network, const std::string& address, int port) {
  const bool six = address.find(':') != std::string::npos;
  return std::string(network) + ":" + (six ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

}  // namespace

Result<bool> InInitialNetworkNamespace() {
  struct stat mine{};
  if (::stat("/proc/thread-self/ns/net", &mine) != 0) return std::unexpected(Error::IO(errno, "/proc/thread-self/ns/net"));
  // Process 1's namespace, and where that is hidden (as in some containers,
  // even from root), the kernel threads' own, which is always the first.
  bool known = false;
  for (const char* pid : {"1", "2"}) {
    const std::string dir = std::string("/proc/") + pid;
    if (pid[0] == '2') {
      std::ifstream comm(dir + "/comm");
      std::string name;
      if (!std::getline(comm, name) || name != "kthreadd") continue;
    }
    struct stat first{};
    if (::stat((dir + "/ns/net").c_str(), &first) != 0) continue;
    known = true;
    if (mine.st_dev == first.st_dev && mine.st_ino == first.st_ino) return true;
  }
  if (!known) return failWith(kPermissionRequired, "the first network namespace cannot be read");
  return false;
}

// ---------------------------------------------------------------------------
// The applier.

struct ConnectionApplier::Core {
  Spawned child;
  int pidfd = -1;
  std::function<void()> onEnded;
  std::thread watch;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string output;    // the last MiB at most
  std::string partial;   // a line still without its end
  bool exited = false;   // reaped, by the watch alone
  bool hung = false;     // stopped or silent, by the liveness check
  bool stopping = false;
  std::unique_ptr<CoreLiveness> liveness;  // once the connection stands
  std::unique_ptr<SaturationWatch> saturation;  // as long

  // Every liveness check leaves a refused SOCKS greeting in the access log;
  // the only SOCKS inbound is the check's, so those lines are dropped.
  void collectLocked(std::string_view chunk) {
    static constexpr std::string_view kCheck = " rejected  v2ray.com/core/proxy/socks: ";
    partial.append(chunk);
    size_t begin = 0;
    for (size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', begin)) {
      const std::string_view line = std::string_view(partial).substr(begin, nl + 1 - begin);
      if (line.find(kCheck) == std::string_view::npos) output.append(line);
      begin = nl + 1;
    }
    partial.erase(0, begin);
    if (partial.size() > 65536) {
      output.append(partial);
      partial.clear();
    }
    if (output.size() > (size_t(1) << 20)) output.erase(0, output.size() - (size_t(1) << 19));
  }

  void Hung(const std::string& why) {
    {
      std::lock_guard lock(mu);
      if (stopping || exited) return;
      hung = true;
    }
    std::fprintf(stderr, "helper: %s\n", why.c_str());
    if (onEnded) onEnded();
  }

  // Collects the output and reaps the core the moment it ends, so a core
  // that dies by itself is noticed at once, not at the next connection.
  void Watch() {
    bool open = true;
    bool reaped = false;
    char buf[8192];
    while (open || !reaped) {
      pollfd p[2] = {{open ? child.output : -1, POLLIN, 0}, {reaped ? -1 : pidfd, POLLIN, 0}};
      // Without a pidfd (an old kernel) the exit is looked for every 50 ms.
      const int r = ::poll(p, 2, !reaped && pidfd < 0 ? 50 : -1);
      if (r < 0 && errno == EINTR) continue;
      if (open && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::read(child.output, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          open = false;
        } else {
          std::lock_guard lock(mu);
          collectLocked(std::string_view(buf, size_t(n)));
        }
      }
      if (!reaped && (pidfd < 0 || p[1].revents != 0) && reap()) {
        reaped = true;
        bool unasked = false;
        {
          std::lock_guard lock(mu);
          unasked = !stopping && !hung;  // told once, whichever came first
        }
        if (unasked && onEnded) onEnded();
      }
    }
  }

  // Under mu, so the destructor never signals a group whose id is free
  // again: while the core is unreaped its id holds the group.
  bool reap() {
    std::lock_guard lock(mu);
    siginfo_t info{};
    if (::waitid(P_PID, id_t(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != child.pid) {
      return false;
    }
    ::kill(-child.pid, SIGKILL);  // whatever it left in its group goes with it
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    exited = true;
    cv.notify_all();
    return true;
  }

  bool Ended() const {
    std::lock_guard lock(mu);
    return exited;
  }

  // Whole lines, so that what was read stays where it was; with the partial
  // line too for a message.
  std::string Output(bool withPartial = false) const {
    std::lock_guard lock(mu);
    return withPartial ? output + partial : output;
  }

  // SIGTERM to the group, SIGKILL when it has not ended within a second; a
  // hung core, which would not act on SIGTERM, gets SIGKILL at once.
  ~Core() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    liveness.reset();  // outside mu: its report takes it
    saturation.reset();
    {
      std::unique_lock lock(mu);
      if (child.pid > 0 && !exited) {
        ::kill(-child.pid, hung ? SIGKILL : SIGTERM);
        if (!cv.wait_for(lock, std::chrono::seconds(1), [this] { return exited; })) {
          ::kill(-child.pid, SIGKILL);
          cv.wait(lock, [this] { return exited; });
        }
      }
    }
    if (child.input >= 0) ::close(child.input);
    if (watch.joinable()) watch.join();
    if (child.output >= 0) ::close(child.output);
    if (pidfd >= 0) ::close(pidfd);
  }
};

ConnectionApplier::ConnectionApplier(ConnectionOptions options) : options_(std::move(options)) {}

ConnectionApplier::~ConnectionApplier() { (void)Stop(); }

Status ConnectionApplier::allowed() const {
  if (!ValidTableName(options_.productId)) return failWith(kInvalidInput, "product id cannot name an nftables table");
  if (options_.hostNamespaceAllowed) return Ok();
  Result<bool> initial = InInitialNetworkNamespace();
  if (!initial) return failWith(kPermissionRequired, "cannot tell the network namespace: " + initial.error().Text());
  if (*initial) {
    return failWith(kPermissionRequired, "refusing to redirect the traffic of the machine's own network namespace");
  }
  return Ok();
}

namespace {

// Runs a tool with input on its standard input: its output, or an error
// with it on failure.
Result<std::string> toolOutput(const std::vector<std::string>& argv, const std::string& input) {
  Result<Spawned> child = spawn(argv, {"LANG=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, "");
  if (!child) return failWith(kComponentsUnavailable, argv[0] + ": " + child.error().Text());
  const bool written = writeAll(child->input, input);
  ::close(child->input);
  std::string out;
  const auto end = Clock::now() + std::chrono::seconds(10);
  char buf[4096];
  while (awaitFd(child->output, POLLIN, end)) {
    const ssize_t n = ::read(child->output, buf, sizeof buf);
    if (n <= 0) break;
    if (out.size() < 65536) out.append(buf, size_t(n));
  }
  ::close(child->output);
  int status = 0;
  if (remainingMs(end) == 0) ::kill(-child->pid, SIGKILL);
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!written || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return failWith(kComponentsUnavailable, std::filesystem::path(argv[0]).filename().string() + " failed: " + out);
  }
  return out;
}

Status runTool(const std::vector<std::string>& argv, const std::string& input) {
  Result<std::string> out = toolOutput(argv, input);
  if (!out) return std::unexpected(out.error());
  return Ok();
}

}  // namespace

Status ConnectionApplier::nft(const std::string& input) const { return runTool({options_.nft, "-f", "-"}, input); }

Status ConnectionApplier::ip(std::string_view family, bool add) const {
  // -force: a removal goes on past what is not there.
  if (!add) return runTool({options_.ip, std::string(family), "-force", "-batch", "-"}, PolicyRoutes(family, false));
  return runTool({options_.ip, std::string(family), "-batch", "-"}, PolicyRoutes(family, true));
}

// The table, then the routes: without the table nothing is marked for them.
// The diverted flows' entries go at once: until then a guest's next packet
// of such a flow would leave unNATed, from its own address.
Status ConnectionApplier::removeAll() const {
  Status table = nft(RemovalRuleset(options_.productId));
  if (Status flows = ForgetMarkedFlows(kDivertedFlowMark, kFlowMarkMask); !flows) {
    std::fprintf(stderr, "helper: %s\n", flows.error().Text().c_str());
  }
  // A removal of what is not there fails by design; only the table's counts.
  (void)ip("-4", false);
  (void)ip("-6", false);
  return table;
}

Status ConnectionApplier::Cleanup() {
  if (Status st = allowed(); !st) return st;
  return removeAll();
}

Status ConnectionApplier::Protect(const HelperCandidate& candidate) {
  if (Status st = allowed(); !st) return st;
  if (Status st = candidate.Validate(); !st) return st;
  std::vector<ProtectedServer> servers;
  NodeAddresses dial;
  const std::vector<const HelperNode*> nodes = CandidateNodes(candidate);
  std::vector<std::string> named;  // the host of each of reach
  std::vector<ReachQuery> reach;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const HelperNode* n = nodes[i];
    const bool byName = !NumericAddress(n->Host, 0);
    // Resolved now, while nothing is redirected yet.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(n->Port);
    if (::getaddrinfo(n->Host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
      if (i == 0) return failWith(kConnectTimeout, "cannot resolve a node server");
      // The pool only stands in for the node: the connection goes on without it.
      std::fprintf(stderr, "helper: failover pool node %zu of %zu does not resolve; it is left out\n", i, nodes.size() - 1);
      if (byName) dial.try_emplace(n->Host);
      continue;
    }
    // The core dials these addresses, never the name: asked while the
    // connection stands, the name would need a road past the node. IPv4
    // first, as a broken IPv6 road is the commoner fault; of several, those
    // that take a connection now, and the core goes on to the next when a
    // dial fails.
    std::vector<std::string> four, six;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || !inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
      std::vector<std::string>& family = a->ai_family == AF_INET ? four : six;
      if (std::ranges::find(family, text) == family.end()) family.emplace_back(text);
      ProtectedServer s{text, int(n->Port)};
      if (std::ranges::find(servers, s) == servers.end()) servers.push_back(std::move(s));
    }
    ::freeaddrinfo(found);
    if (!byName || four.size() + six.size() == 0) continue;
    four.insert(four.end(), six.begin(), six.end());
    named.push_back(n->Host);
    reach.push_back({std::move(four), int(n->Port)});
  }
  // All asked at once: a pool of names would otherwise add up their waits.
  std::vector<std::vector<std::string>> answering = AnsweringAddresses(reach, kNodeReachBound, kCoreMark);
  for (size_t k = 0; k < named.size(); ++k) dial.insert_or_assign(named[k], std::move(answering[k]));
  servers_ = std::move(servers);
  dial_ = std::move(dial);
  protected_ = candidate;
  return Ok();
}

ConnectionApplier::Listening ConnectionApplier::coreListening(bool six) const {
  const pid_t pid = core_->child.pid;
  Listening state = Listening::Ready;
  for (const char* table : {"tcp", "udp", "tcp6", "udp6"}) {
    const bool v6 = std::string_view(table).ends_with('6');
    if (v6 && !six) continue;
    const std::vector<std::string> inodes = loopbackSockets(table, ports_.transparent, table[0] == 't');
    if (holdsSocket(pid, inodes)) continue;
    // The core holds its socket from before it binds: a bound one that is
    // not among its own is another program's, and the port stays taken.
    if (!inodes.empty()) return Listening::Taken;
    state = Listening::Waiting;
  }
  if (alive_.port > 0) {
    const std::vector<std::string> inodes = loopbackSockets("tcp", alive_.port, true);
    if (!holdsSocket(pid, inodes)) return inodes.empty() ? Listening::Waiting : Listening::Taken;
  }
  return state;
}

Status ConnectionApplier::Start(const HelperCandidate& candidate) {
  if (Status st = allowed(); !st) return st;
  if (!protected_ || !(*protected_ == candidate)) {
    if (Status st = Protect(candidate); !st) return st;
  }
  (void)Stop();
  // IPv6 may be switched off; then only IPv4 is carried and IPv6 fails closed.
  const bool six = bindLoopback(AF_INET6, SOCK_DGRAM, 0) > 0;
  const std::string resolvConf = readFile(options_.resolvConf);
  const int openFiles = CoreOpenFilesLimit(options_.coreOpenFiles);
  const int total = DivertedTotalCap(openFiles, CoreMemory(), options_.coreMemoryShare);
  const std::vector<SubordinateRange> subordinates = ReadSubordinateRanges(options_.subordinateIds);
  auto guard = [&](std::span<const int> ports) {
    const int perSource = DivertedCap(openFiles, options_.divertedPerSource);
    return CoreGuardRuleset(options_.productId, {.ports = ports, .owner = ::geteuid(), .perSource = SourceCap(perSource, total),
                                                 .total = total, .subordinates = subordinates});
  };
  // Sized with the widest ports before anything is built for it: the
  // launcher would refuse it, and the splitter's matcher may take seconds.
  if (Result<std::string> sized = CoreConfigText(candidate, {65535, 65534}, six, NewLivenessInbound(65533), dial_); !sized) {
    return std::unexpected(sized.error());
  }
  // The matcher may take seconds to build, and a node pick or a reconnect
  // brings the same rules again: the last one is kept for them.
  if (candidate.Mode == "rule" && (!names_ || namesRules_ != candidate.Rules)) {
    names_.reset();
    names_ = std::make_shared<const RuleNameMatcher>(candidate.Rules);
    namesRules_ = candidate.Rules;
  }
  const std::shared_ptr<const RuleNameMatcher> names = candidate.Mode == "rule" ? names_ : nullptr;
  // The ports are chosen, and the guard stands on them, before the splitter
  // or the core listens: no other user may connect to them in between. One
  // taken meanwhile by another program means new ones.
  int guarded[3] = {};
  Result<std::unique_ptr<DnsSplitter>> splitter = std::unexpected(Error::IO(EADDRINUSE, "DNS splitter socket"));
  for (int attempt = 0; attempt < 8 && !splitter; ++attempt) {
    const int transparent = freeTransparentPort(six);
    int dns = -1, alive = -1;
    for (int i = 0; i < 32 && (dns <= 0 || dns == transparent); ++i) dns = freeTransparentPort(six);
    for (int i = 0; i < 32 && (alive <= 0 || alive == transparent || alive == dns); ++i) alive = bindLoopback(AF_INET, SOCK_STREAM, 0);
    if (transparent <= 0 || dns <= 0 || dns == transparent || alive <= 0 || alive == transparent || alive == dns) continue;
    guarded[0] = transparent;
    guarded[1] = dns;
    guarded[2] = alive;
    if (Status st = nft(RemovalRuleset(options_.productId) + guard(guarded)); !st) {
      (void)Stop();
      return st;
    }
    splitter = DnsSplitter::Start(
        {.searchDomains = SearchDomains(resolvConf),
         .rules = names,
         .localResolvers = Nameservers(resolvConf), .resolver = options_.resolver, .directMark = kCoreMark,
         .coreMark = kViaCoreMark, .port = dns, .subordinates = subordinates});
  }
  if (!splitter || guarded[0] <= 0) {
    (void)Stop();
    if (!splitter) return failWith(kComponentsUnavailable, "DNS: " + splitter.error().Text());
    return failWith(kComponentsUnavailable, "no free port for the proxy core");
  }
  splitter_ = std::move(*splitter);
  ports_ = {guarded[0], splitter_->Port()};
  alive_ = NewLivenessInbound(guarded[2]);
  Result<std::string> text = CoreConfigText(candidate, ports_, six, alive_, dial_);
  if (!text) {
    (void)Stop();
    return std::unexpected(text.error());
  }

  const std::string dir = std::filesystem::path(options_.launcher).parent_path().string();
  std::vector<std::string> env{"LANG=C", "XRAY_LOCATION_ASSET=" + dir};
  env.insert(env.end(), options_.coreEnvironment.begin(), options_.coreEnvironment.end());
  Result<Spawned> child = spawn({options_.launcher, "run", "-format", "json", "-config", "stdin:"},
                                env, dir, openFiles);
  if (!child) {
    (void)Stop();
    return failWith(kComponentsUnavailable, "proxy core: " + child.error().Text());
  }
  core_ = std::make_unique<Core>();
  core_->child = *child;
  core_->pidfd = OpenPidfd(child->pid);
  core_->onEnded = options_.coreEnded;
  core_->watch = std::thread([core = core_.get()] { core->Watch(); });
  const bool written = writeAll(core_->child.input, *text);
  ::close(core_->child.input);
  core_->child.input = -1;

  auto fail = [&](std::string why) -> Status {
    std::string output = core_ ? core_->Output(true) : std::string();
    (void)Stop();
    return failWith(kComponentsUnavailable, std::move(why) + "\n" + output);
  };
  if (!written) return fail("proxy core did not take its configuration");
  const auto end = Clock::now() + std::chrono::seconds(10);
  for (Listening l = coreListening(six); l != Listening::Ready; l = coreListening(six)) {
    if (l == Listening::Taken) return fail("another program holds the proxy core's port");
    if (core_->Ended()) return fail("proxy core ended");
    if (Clock::now() >= end) return fail("proxy core did not open its inbounds");
    std::this_thread::sleep_for(milliseconds(10));
  }
  // The routes first: a packet marked before they stand would leave directly.
  for (const char* family : {"-4", "-6"}) {
    (void)ip(family, false);
    if (Status st = ip(family, true); !st) return fail(st.error().Text());
  }
  // One per interface, where it takes them (IPv6 may be off on some); the
  // table drops what a missing one lets pass.
  if (six) (void)runTool({options_.ip, "-6", "-force", "-batch", "-"}, LinkLocalRoutes(interfaceNames()));
  // The guard again, with the table, in one transaction: it never lapses.
  const std::string ruleset =
      ConnectionRuleset(options_.productId, candidate.Mode, ports_, servers_, CandidateDatagramLimit(candidate)) +
      guard(guarded) +
      DnsLimitRuleset(options_.productId, {.subordinates = subordinates, .stubs = KnownUids(options_.stubResolverUsers)});
  if (Status st = nft(ruleset); !st) return fail(st.error().Text());
  // From now on the machine's traffic waits on the core: one that stops
  // answering must take the connection down as one that ended does.
  core_->liveness = std::make_unique<CoreLiveness>(
      LivenessOptions{.pid = core_->child.pid, .pidfd = core_->pidfd, .port = alive_.port, .every = options_.livenessEvery,
                      .bound = options_.livenessBound, .onHung = [core = core_.get()](const std::string& why) { core->Hung(why); }});
  // Every flow taken fails new ones while the connection stands: said in the
  // log and in the state the helper reports.
  core_->saturation = std::make_unique<SaturationWatch>(SaturationOptions{
      .read = [nftPath = options_.nft, table = options_.productId]() -> std::optional<uint64_t> {
        Result<std::string> listing = toolOutput({nftPath, "list", "counter", "inet", table, std::string(kTotalRefusedCounter)}, "");
        return listing ? CounterPackets(*listing) : std::nullopt;
      },
      .onChange = [this](bool refusing) { saturated_ = refusing; }});
  return Ok();
}

Result<ConnectionProof> ConnectionApplier::Probe(std::chrono::milliseconds bound) {
  if (!core_ || core_->child.pid <= 0) return failWith(kConnectTimeout, "no connection applied");
  const auto end = Clock::now() + bound;
  const size_t from = core_->Output().size();
  // An answer alone could have come straight from the resolver: the core's
  // access log must show an exchange with it leaving through the node since
  // the probe began. DNS reaches the core from the DNS splitter, whose ports
  // the probe cannot know.
  auto throughNode = [&](std::string_view network, const std::string& resolver, int port) {
    if (port <= 0) return false;
    const std::string what = " accepted " + coreDestination(network, resolver, 53) + " ";
    for (;;) {
      const std::string output = core_->Output();
      for (size_t at = output.find(what, std::min(from, output.size())); at != std::string::npos; at = output.find(what, at + 1)) {
        const size_t eol = output.find('\n', at);
        const std::string_view rest = std::string_view(output).substr(at + what.size(), eol == std::string::npos ? std::string::npos : eol - at - what.size());
        if (rest.find("[proxy]") != std::string_view::npos) return true;
      }
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  };
  // Side by side: a path that does not answer must not use up the others' time.
  ConnectionProof proof;
  {
    std::jthread udp([&] { proof.UDP = throughNode("udp", options_.resolver, askResolver(options_.resolver, false, end)); });
    std::jthread tcp([&] { proof.TCP = throughNode("tcp", options_.resolver, askResolver(options_.resolver, true, end)); });
    proof.IPv6 = throughNode("tcp", options_.resolver6, askResolver(options_.resolver6, true, end));
  }
  proof.DNS = proof.UDP;
  return proof;
}

// The core and the splitter first: an answer they sent after the entries of
// their flows were gone would start those entries again, without NAT.
// Meanwhile the table refuses what would have reached them.
Status ConnectionApplier::Stop() {
  const bool applied = core_ || protected_ || splitter_;
  core_.reset();
  saturated_ = false;
  splitter_.reset();
  // Never in a namespace the applier may not change (a destructor may run
  // on a thread back in the machine's own).
  if (!applied) return Ok();
  if (Status st = allowed(); !st) return st;
  return removeAll();
}

bool ConnectionApplier::Saturated() const { return saturated_; }

pid_t ConnectionApplier::CorePid() const { return core_ ? core_->child.pid : -1; }

std::string ConnectionApplier::CoreOutput() const { return core_ ? core_->Output(true) : std::string(); }

}  // namespace kestrune
