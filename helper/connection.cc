#include "helper/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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
#include <thread>

#include "core/foundation/json.h"
#include "core/network/compiler.h"
#include "helper/process.h"

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::unexpected<Error> failWith(std::string_view code, std::string text) {
  return std::unexpected(Error::Wrap(std::move(text), NewAppError(code)));
}

// The outbound with its tag and the mark that exempts it from the redirect.
JSONObject marked(JSONObject outbound, std::string_view tag) {
  JSONObject stream;
  if (const JSONElement* s = outbound.Find("streamSettings")) {
    if (const JSONObject* o = s->If<JSONObject>()) stream = *o;
  }
  stream.Set("sockopt", JSONObject().Set("mark", kCoreMark));
  outbound.Set("tag", tag).Set("streamSettings", std::move(stream));
  return outbound;
}

JSONList texts(const std::vector<std::string>& values) {
  JSONList out;
  out.reserve(values.size());
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

JSONObject rule(std::string_view outbound) {
  JSONObject r;
  r.Set("type", "field").Set("outboundTag", outbound);
  return r;
}

bool ipv4(std::string_view text) {
  in_addr a{};
  return inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

// Ranges that never go through the node in global mode.
constexpr std::string_view kPrivate4 =
    "0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 169.254.0.0/16, 172.16.0.0/12, 192.168.0.0/16, 224.0.0.0/4, "
    "255.255.255.255";
constexpr std::string_view kPrivate6 = "fc00::/7, fe80::/10, ff00::/8";

// ---------------------------------------------------------------------------
// Child processes.

struct Spawned {
  pid_t pid = -1;
  int input = -1;   // its standard input
  int output = -1;  // its standard output and error
};

Result<Spawned> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& cwd) {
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

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// A TCP or UDP port on 127.0.0.1 that was free a moment ago.
int freePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether 127.0.0.1:port is bound in this thread's namespace, read from the
// kernel's table (a test connection would itself reach the core).
bool bound(std::string_view table, int port, bool listening) {
  std::ifstream in("/proc/thread-self/net/" + std::string(table));
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", unsigned(port));
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find(want);
    if (at == std::string::npos || at > 16) continue;  // the local address comes first
    if (!listening || line.find(" 0A ") != std::string::npos) return true;
  }
  return false;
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

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// Asks the resolver over UDP or TCP; the local port the query left from, or -1
// when no answer came.
int askResolver(const std::string& resolver, bool tcp, Clock::time_point end) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  if (inet_pton(AF_INET, resolver.c_str(), &to.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int port = -1;
  const uint16_t id = uint16_t(::getpid() ^ (tcp ? 0x5a5a : 0xa5a5));
  std::string query = dnsQuery(id);
  if (tcp) query.insert(0, std::string{char(query.size() >> 8), char(query.size() & 0xff)});
  const int c = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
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
  if (ok && dnsAnswer(reply, id)) port = localPort(fd);
  ::close(fd);
  return port;
}

}  // namespace

// ---------------------------------------------------------------------------
// The configuration.

std::vector<std::string> CoreAddressEntries(std::string_view entry) {
  const size_t slash = entry.find('/');
  const std::string address(entry.substr(0, slash));
  in6_addr a6{};
  if (inet_pton(AF_INET6, address.c_str(), &a6) != 1 || !IN6_IS_ADDR_V4MAPPED(&a6)) return {std::string(entry)};
  int prefix = 128;
  if (slash != std::string_view::npos) {
    prefix = 0;
    for (char c : entry.substr(slash + 1)) prefix = prefix * 10 + (c - '0');
  }
  char v4[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a6.s6_addr[12], v4, sizeof v4);
  if (prefix >= 96) return {std::string(v4) + "/" + std::to_string(prefix - 96)};
  // Wider than the mapped block: all of IPv4, and the IPv6 network itself
  // (which, cut short of the mapped prefix, v2ray reads as IPv6).
  for (int bit = prefix; bit < 128; ++bit) a6.s6_addr[bit / 8] &= uint8_t(~(0x80u >> (bit % 8)));
  char v6[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &a6, v6, sizeof v6);
  return {std::string(v6) + "/" + std::to_string(prefix), "0.0.0.0/0"};
}

Result<JSONObject> CompileConnection(const HelperCandidate& candidate, const ConnectionPorts& ports,
                                     std::string_view resolver) {
  if (Status st = candidate.Validate(); !st) return std::unexpected(st.error());
  if (!ipv4(resolver)) return failWith(kInvalidInput, "resolver must be an IPv4 address");
  for (int port : {ports.transparent, ports.dns}) {
    if (port < 1 || port > 65535) return failWith(kInvalidInput, "inbound port out of range");
  }

  // The node first: v2ray sends what no rule matches to the first outbound.
  JSONList outbounds;
  Result<JSONObject> node = CompileOutbound(ToProxyNode(candidate.Node));
  if (!node) return std::unexpected(node.error());
  outbounds.emplace_back(marked(std::move(*node), "proxy"));
  std::string ai = candidate.Node.AI ? "proxy" : "";
  for (size_t i = 0; i < candidate.Pool.size(); ++i) {
    Result<JSONObject> member = CompileOutbound(ToProxyNode(candidate.Pool[i]));
    if (!member) return std::unexpected(member.error());
    const std::string tag = "pool-" + std::to_string(i);
    outbounds.emplace_back(marked(std::move(*member), tag));
    if (ai.empty() && candidate.Pool[i].AI) ai = tag;
  }
  if (ai.empty()) ai = "block";
  outbounds.emplace_back(marked(JSONObject().Set("protocol", "freedom"), "direct"));
  outbounds.emplace_back(marked(JSONObject().Set("protocol", "blackhole"), "block"));

  JSONList inbounds;
  inbounds.emplace_back(JSONObject()
                            .Set("tag", "transparent")
                            .Set("listen", "127.0.0.1")
                            .Set("port", ports.transparent)
                            .Set("protocol", "dokodemo-door")
                            .Set("settings", JSONObject().Set("network", "tcp").Set("followRedirect", true))
                            .Set("sniffing", JSONObject().Set("enabled", true).Set("destOverride", JSONList{"http", "tls"}))
                            .Set("streamSettings", JSONObject().Set("sockopt", JSONObject().Set("tproxy", "redirect"))));
  inbounds.emplace_back(JSONObject()
                            .Set("tag", "dns")
                            .Set("listen", "127.0.0.1")
                            .Set("port", ports.dns)
                            .Set("protocol", "dokodemo-door")
                            .Set("settings", JSONObject().Set("network", "udp").Set("address", resolver).Set("port", 53)));

  // DNS, over UDP or TCP, always through the node.
  JSONList rules;
  rules.emplace_back(rule("proxy").Set("inboundTag", JSONList{"dns"}));
  rules.emplace_back(rule("proxy").Set("inboundTag", JSONList{"transparent"}).Set("ip", JSONList{resolver}).Set("port", 53));
  if (candidate.Mode == "global") {
    rules.emplace_back(rule("proxy").Set("inboundTag", JSONList{"transparent"}));
  } else {
    for (const RuleSection& section : candidate.Rules.Sections) {
      const std::string_view target = section.Target == "ai" ? std::string_view(ai) : std::string_view(section.Target);
      if (!section.Domains.empty()) {
        std::vector<std::string> domains;
        domains.reserve(section.Domains.size());
        // v2ray 4.34 reads a plain text as a keyword.
        for (const std::string& d : section.Domains) domains.push_back(d.starts_with("keyword:") ? d.substr(8) : d);
        rules.emplace_back(rule(target).Set("domain", texts(domains)));
      }
      if (!section.IPs.empty()) {
        std::vector<std::string> ips;
        for (const std::string& ip : section.IPs) {
          for (std::string& e : CoreAddressEntries(ip)) ips.push_back(std::move(e));
        }
        rules.emplace_back(rule(target).Set("ip", texts(ips)));
      }
    }
  }

  JSONObject config;
  // No "access" member: v2ray writes its access log to standard output,
  // which the probe reads.
  config.Set("log", JSONObject().Set("loglevel", "warning"))
      .Set("inbounds", std::move(inbounds))
      .Set("outbounds", std::move(outbounds))
      .Set("routing", JSONObject().Set("domainStrategy", "AsIs").Set("rules", std::move(rules)));
  return config;
}

// ---------------------------------------------------------------------------
// nftables.

bool ValidTableName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string RemovalRuleset(std::string_view table) {
  const std::string t(table);
  // Adding first makes the removal succeed when the table is not there.
  return "add table inet " + t + "\ndelete table inet " + t + "\n";
}

std::string ConnectionRuleset(std::string_view table, std::string_view mode, const ConnectionPorts& ports,
                              std::span<const ProtectedServer> servers) {
  std::string r = RemovalRuleset(table);
  r += "table inet " + std::string(table) + " {\n";
  r += "  chain output {\n    type nat hook output priority -100; policy accept;\n";
  r += "    meta mark " + std::to_string(kCoreMark) + " return\n";
  r += "    ip daddr 127.0.0.0/8 return\n    ip6 daddr ::1 return\n";
  for (const ProtectedServer& s : servers) {
    const std::string family = ipv4(s.address) ? "ip" : "ip6";
    for (const char* proto : {"tcp", "udp"}) {
      r += "    " + family + " daddr " + s.address + " " + proto + " dport " + std::to_string(s.port) + " return\n";
    }
  }
  r += "    udp dport 53 redirect to :" + std::to_string(ports.dns) + "\n";
  if (mode == "global") {
    r += "    ip daddr { " + std::string(kPrivate4) + " } return\n";
    r += "    ip6 daddr { " + std::string(kPrivate6) + " } return\n";
  }
  r += "    meta l4proto tcp redirect to :" + std::to_string(ports.transparent) + "\n  }\n}\n";
  return r;
}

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
  bool exited = false;   // reaped, by the watch alone
  bool stopping = false;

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
          output.append(buf, size_t(n));
          if (output.size() > (size_t(1) << 20)) output.erase(0, output.size() - (size_t(1) << 19));
        }
      }
      if (!reaped && (pidfd < 0 || p[1].revents != 0) && reap()) {
        reaped = true;
        bool unasked = false;
        {
          std::lock_guard lock(mu);
          unasked = !stopping;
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

  std::string Output() const {
    std::lock_guard lock(mu);
    return output;
  }

  // SIGTERM to the group, SIGKILL when it has not ended within a second.
  ~Core() {
    {
      std::unique_lock lock(mu);
      stopping = true;
      if (child.pid > 0 && !exited) {
        ::kill(-child.pid, SIGTERM);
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

Status ConnectionApplier::nft(const std::string& input) const {
  Result<Spawned> child = spawn({options_.nft, "-f", "-"}, {"LANG=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, "");
  if (!child) return failWith(kComponentsUnavailable, "nft: " + child.error().Text());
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
    return failWith(kComponentsUnavailable, "nft failed: " + out);
  }
  return Ok();
}

Status ConnectionApplier::Cleanup() {
  if (Status st = allowed(); !st) return st;
  return nft(RemovalRuleset(options_.productId));
}

Status ConnectionApplier::Protect(const HelperCandidate& candidate) {
  if (Status st = allowed(); !st) return st;
  if (Status st = candidate.Validate(); !st) return st;
  std::vector<ProtectedServer> servers;
  std::vector<const HelperNode*> nodes{&candidate.Node};
  for (const HelperNode& n : candidate.Pool) nodes.push_back(&n);
  for (const HelperNode* n : nodes) {
    // Resolved now, while nothing is redirected yet.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(n->Port);
    if (::getaddrinfo(n->Host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
      return failWith(kConnectTimeout, "cannot resolve a node server");
    }
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || !inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
      ProtectedServer s{text, int(n->Port)};
      if (std::ranges::find(servers, s) == servers.end()) servers.push_back(std::move(s));
    }
    ::freeaddrinfo(found);
  }
  servers_ = std::move(servers);
  protected_ = candidate;
  return Ok();
}

Status ConnectionApplier::Start(const HelperCandidate& candidate) {
  if (Status st = allowed(); !st) return st;
  if (!protected_ || !(*protected_ == candidate)) {
    if (Status st = Protect(candidate); !st) return st;
  }
  (void)Stop();
  ports_ = {freePort(SOCK_STREAM), freePort(SOCK_DGRAM)};
  Result<JSONObject> config = CompileConnection(candidate, ports_, options_.resolver);
  if (!config) return std::unexpected(config.error());
  Result<std::string> text = EncodeJSON(*config);
  if (!text) return std::unexpected(text.error());

  const std::string dir = std::filesystem::path(options_.launcher).parent_path().string();
  std::vector<std::string> env{"LANG=C", "XRAY_LOCATION_ASSET=" + dir};
  env.insert(env.end(), options_.coreEnvironment.begin(), options_.coreEnvironment.end());
  Result<Spawned> child = spawn({options_.launcher, "run", "-format", "json", "-config", "stdin:"},
                                env, dir);
  if (!child) return failWith(kComponentsUnavailable, "proxy core: " + child.error().Text());
  core_ = std::make_unique<Core>();
  core_->child = *child;
  core_->pidfd = OpenPidfd(child->pid);
  core_->onEnded = options_.coreEnded;
  core_->watch = std::thread([core = core_.get()] { core->Watch(); });
  const bool written = writeAll(core_->child.input, *text);
  ::close(core_->child.input);
  core_->child.input = -1;

  auto fail = [&](std::string why) -> Status {
    std::string output = core_ ? core_->Output() : std::string();
    (void)Stop();
    return failWith(kComponentsUnavailable, std::move(why) + "\n" + output);
  };
  if (!written) return fail("proxy core did not take its configuration");
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (!(bound("tcp", ports_.transparent, true) && bound("udp", ports_.dns, false))) {
    if (core_->Ended()) return fail("proxy core ended");
    if (Clock::now() >= end) return fail("proxy core did not open its inbounds");
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (Status st = nft(ConnectionRuleset(options_.productId, candidate.Mode, ports_, servers_)); !st) {
    return fail(st.error().Text());
  }
  return Ok();
}

Result<ConnectionProof> ConnectionApplier::Probe(std::chrono::milliseconds bound) {
  if (!core_ || core_->child.pid <= 0) return failWith(kConnectTimeout, "no connection applied");
  const auto end = Clock::now() + bound;
  // An answer alone could have come straight from the resolver: the core's
  // access log must show that very exchange leaving through the node.
  auto throughNode = [&](std::string_view network, int port) {
    if (port <= 0) return false;
    const std::string what = ":" + std::to_string(port) + " accepted " + std::string(network) + ":" + options_.resolver + ":53 ";
    for (;;) {
      const std::string output = core_->Output();
      for (size_t at = output.find(what); at != std::string::npos; at = output.find(what, at + 1)) {
        const size_t eol = output.find('\n', at);
        const std::string_view rest = std::string_view(output).substr(at + what.size(), eol == std::string::npos ? std::string::npos : eol - at - what.size());
        if (rest.find("[proxy]") != std::string_view::npos) return true;
      }
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  };
  ConnectionProof proof;
  proof.DNS = throughNode("udp", askResolver(options_.resolver, false, end));
  proof.TCP = throughNode("tcp", askResolver(options_.resolver, true, end));
  // Other UDP and IPv6 are not redirected to the node in this build.
  return proof;
}

Status ConnectionApplier::Stop() {
  Status removed = Ok();
  if (core_ || protected_) removed = nft(RemovalRuleset(options_.productId));
  core_.reset();
  return removed;
}

pid_t ConnectionApplier::CorePid() const { return core_ ? core_->child.pid : -1; }

std::string ConnectionApplier::CoreOutput() const { return core_ ? core_->Output() : std::string(); }

}  // namespace kestrune
