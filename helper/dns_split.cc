#include "helper/dns_split.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <expected>
#include <deque>
#include <list>
#include <memory>
#include <thread>

#include <libpsl.h>

#include "helper/dns_sources.h"
#include "helper/dns_stream.h"
#include "helper/dns_turns.h"
#include "helper/dns_upstream.h"
#include "helper/socket_address.h"

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLocalSuffixes[] = {"lan", "home.arpa", "internal"};
constexpr auto kAnswerWithin = std::chrono::seconds(5);
// Shared among the sources that ask (helper/dns_sources.h): one that floods
// takes its own slots, never those of one that asks less.
constexpr size_t kMaxPending = 512;
constexpr size_t kMaxPendingPerSource = 128;
constexpr size_t kMaxStreams = 64;
constexpr size_t kMaxStreamsPerSource = 16;
// Queries read and not yet told (helper/dns_turns.h), and how long the thread
// tells them before it reads again: the rules may cost a name milliseconds.
constexpr size_t kMaxWaiting = 1024;
constexpr size_t kMaxWaitingPerSource = 64;
constexpr auto kTellFor = std::chrono::milliseconds(10);
// Cookies and a client subnet fit; a payload does not.
constexpr size_t kMaxEdnsData = 128;

bool endsWithLabel(std::string_view name, std::string_view suffix) {
  if (suffix.empty()) return false;
  if (name == suffix) return true;
  return name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

std::vector<std::string_view> labels(std::string_view name) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    out.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

int number(std::string_view label, int base) {
  if (label.empty() || label.size() > 3) return -1;
  int v = 0;
  for (char c : label) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0 || d >= base) return -1;
    v = v * base + d;
  }
  return v;
}

bool private4(const uint8_t* a, size_t known) {
  if (known >= 1 && (a[0] == 0 || a[0] == 10 || a[0] == 127)) return true;
  if (known < 2) return false;
  return (a[0] == 169 && a[1] == 254) || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 100 && a[1] >= 64 && a[1] <= 127);
}

// A reverse name of a private range; partial names count when the part given
// already lies inside one.
bool privateReverse(std::string_view name) {
  if (endsWithLabel(name, "in-addr.arpa")) {
    std::vector<std::string_view> parts = labels(name.substr(0, name.size() - std::string_view("in-addr.arpa").size()));
    parts.pop_back();  // the empty piece after the last dot
    if (parts.empty() || parts.size() > 4) return false;
    uint8_t a[4]{};
    for (size_t i = 0; i < parts.size(); ++i) {
      const int v = number(parts[parts.size() - 1 - i], 10);
      if (v < 0 || v > 255) return false;
      a[i] = uint8_t(v);
    }
    return private4(a, parts.size());
  }
  if (endsWithLabel(name, "ip6.arpa")) {
    std::vector<std::string_view> parts = labels(name.substr(0, name.size() - std::string_view("ip6.arpa").size()));
    parts.pop_back();
    if (parts.empty() || parts.size() > 32) return false;
    std::vector<int> n;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (it->size() != 1) return false;
      n.push_back(number(*it, 16));
      if (n.back() < 0) return false;
    }
    if (n.size() >= 2 && n[0] == 0xf && (n[1] == 0xc || n[1] == 0xd)) return true;              // fc00::/7
    if (n.size() >= 3 && n[0] == 0xf && n[1] == 0xe && n[2] >= 0x8 && n[2] <= 0xb) return true;  // fe80::/10
    return n.size() == 32 && std::all_of(n.begin(), n.end() - 1, [](int v) { return v == 0; }) && n.back() == 1;
  }
  return false;
}

uint16_t count(std::string_view p, size_t at) { return uint16_t((uint8_t(p[at]) << 8) | uint8_t(p[at + 1])); }

// The first question of a query (or of an answer); end takes the offset
// after it.
std::optional<DnsQuestionName> readQuestion(std::string_view p, bool answer, size_t* end = nullptr) {
  if (p.size() < 12 || ((uint8_t(p[2]) & 0x80) != 0) != answer) return std::nullopt;
  if (count(p, 4) == 0) return std::nullopt;
  DnsQuestionName q;
  size_t at = 12;
  for (;;) {
    if (at >= p.size()) return std::nullopt;
    const uint8_t len = uint8_t(p[at++]);
    if (len == 0) break;
    if (len > 63 || at + len > p.size()) return std::nullopt;  // compression has no place in a question
    if (!q.name.empty()) q.name += '.';
    for (char c : p.substr(at, len)) q.name += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    at += len;
    if (q.name.size() > 253) return std::nullopt;
  }
  if (at + 4 > p.size()) return std::nullopt;
  q.type = count(p, at);
  q.klass = count(p, at + 2);
  if (end) *end = at + 4;
  return q;
}

// The words of each non-empty line of a resolv.conf text.
std::vector<std::vector<std::string>> resolvConfLines(std::string_view conf) {
  std::vector<std::vector<std::string>> out;
  size_t start = 0;
  while (start < conf.size()) {
    const size_t eol = std::min(conf.find('\n', start), conf.size());
    std::string_view line = conf.substr(start, eol - start);
    start = eol + 1;
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      if (j > i) words.emplace_back(line.substr(i, j - i));
      i = j;
    }
    if (!words.empty()) out.push_back(std::move(words));
  }
  return out;
}

const psl_ctx_t* publicSuffixes() {
  // The newer of the library's own list and Debian's publicsuffix file.
  static const std::unique_ptr<psl_ctx_t, void (*)(psl_ctx_t*)> list(psl_latest(nullptr), psl_free);
  return list.get();
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool privateSockaddr(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  }
  return PrivateAddress(text);
}

bool sameAddress(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr,
                     sizeof(in6_addr)) == 0;
}

// A UDP or TCP socket on a loopback address:port (0: any) that takes what
// TPROXY diverts to it; UDP learns each datagram's original destination and
// the interface it came in on.
int transparentListener(int family, int type, int port) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  const bool udp = type == SOCK_DGRAM;
  const sockaddr_storage a = LoopbackAddress(family, port);
  const bool ok = family == AF_INET
                      ? ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) == 0 &&
                            (!udp || (::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one) == 0 &&
                                      ::setsockopt(fd, SOL_IP, IP_PKTINFO, &one, sizeof one) == 0))
                      : ::setsockopt(fd, SOL_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
                            ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) == 0 &&
                            (!udp || (::setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one) == 0 &&
                                      ::setsockopt(fd, SOL_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) == 0));
  if (!ok || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), AddressLength(a)) != 0 || (!udp && ::listen(fd, 64) != 0)) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<DnsQuestionName> ParseDnsQuestion(std::string_view p) { return readQuestion(p, false); }

bool PlainDnsQuery(std::string_view p) {
  size_t at = 0;
  if (!readQuestion(p, false, &at) || count(p, 4) != 1 || count(p, 6) != 0 || count(p, 8) != 0) return false;
  const uint16_t additional = count(p, 10);
  if (additional == 0) return at == p.size();
  // One EDNS record: the root name, type OPT, and a few options at most.
  if (additional != 1 || at + 11 > p.size() || p[at] != 0 || count(p, at + 1) != 41) return false;
  const size_t data = count(p, at + 9);
  return data <= kMaxEdnsData && at + 11 + data == p.size();
}

bool DnsAnswerMatches(std::string_view answer, std::string_view query) {
  const std::optional<DnsQuestionName> a = readQuestion(answer, true), q = readQuestion(query, false);
  return a && q && answer[0] == query[0] && answer[1] == query[1] && a->name == q->name && a->type == q->type &&
         a->klass == q->klass;
}

std::string DnsServerFailure(std::string_view query) {
  size_t end = 0;
  if (!readQuestion(query, false, &end)) return "";
  std::string out(query.substr(0, end));
  out[2] = char(0x80 | (uint8_t(query[2]) & 0x79));  // an answer; opcode and RD kept
  out[3] = char(0x80 | 2);                          // recursion available, SERVFAIL
  out[4] = 0;
  out[5] = 1;
  std::fill(out.begin() + 6, out.begin() + 12, '\0');
  return out;
}

bool LocalDnsName(std::string_view name, std::span<const std::string> searchDomains) {
  if (name.empty()) return false;
  if (name.find('.') == std::string_view::npos) return true;
  for (std::string_view s : kLocalSuffixes) {
    if (endsWithLabel(name, s)) return true;
  }
  for (const std::string& d : searchDomains) {
    if (endsWithLabel(name, d)) return true;
  }
  return privateReverse(name);
}

std::vector<std::string> SearchDomains(std::string_view conf) {
  std::vector<std::string> out;
  for (const std::vector<std::string>& words : resolvConfLines(conf)) {
    if (words[0] != "search" && words[0] != "domain") continue;
    for (size_t w = 1; w < words.size(); ++w) {
      std::string d = words[w];
      while (d.ends_with('.')) d.pop_back();
      std::ranges::transform(d, d.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
      if (d.empty() || std::ranges::find(out, d) != out.end()) continue;
      // Without the list no search domain can be told safe. The implicit "*"
      // rule is left out: "corp" or "lan" are no one's public suffix.
      const psl_ctx_t* psl = publicSuffixes();
      if (psl && !psl_is_public_suffix2(psl, d.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE)) out.push_back(std::move(d));
    }
  }
  return out;
}

std::vector<std::string> Nameservers(std::string_view conf) {
  std::vector<std::string> out;
  for (const std::vector<std::string>& words : resolvConfLines(conf)) {
    if (words[0] != "nameserver" || words.size() < 2 || !NumericAddress(words[1], 53)) continue;
    if (std::ranges::find(out, words[1]) == out.end()) out.push_back(words[1]);
  }
  return out;
}

bool PrivateAddress(std::string_view address) {
  const std::string text(address);
  uint8_t a[16]{};
  if (inet_pton(AF_INET, text.c_str(), a) == 1) return private4(a, 4);
  if (inet_pton(AF_INET6, text.c_str(), a) != 1) return false;
  const in6_addr& v6 = *reinterpret_cast<const in6_addr*>(a);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return private4(a + 12, 4);
  return IN6_IS_ADDR_LOOPBACK(&v6) || (a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

bool LoopbackOrUnspecified(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const uint32_t v4 = ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr);
    return (v4 >> 24) == 127 || v4 == 0;
  }
  if (a.ss_family != AF_INET6) return true;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127 || (v6.s6_addr[12] | v6.s6_addr[13] | v6.s6_addr[14] | v6.s6_addr[15]) == 0;
  return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6);
}

std::optional<DnsRoute> RouteDnsQuery(std::string_view query, const sockaddr_storage& asked, const DnsSplitOptions& options) {
  // A query to a loopback address was never diverted: sent to the splitter
  // itself, it would ask itself for ever.
  if (LoopbackOrUnspecified(asked)) return std::nullopt;
  const std::optional<DnsQuestionName> q = ParseDnsQuestion(query);
  if (!q) return std::nullopt;
  const bool lan = privateSockaddr(asked) || std::ranges::any_of(options.localResolvers, [&](const std::string& r) {
                     const std::optional<sockaddr_storage> a = NumericAddress(r, 0);
                     return a && sameAddress(*a, asked);
                   });
  // Local names and, in "rule" mode, names the rules send direct go straight
  // only to a LAN resolver: straight to a public one they would be a free
  // channel to any host's port 53.
  const bool direct = lan && PlainDnsQuery(query) &&
                      (LocalDnsName(q->name, options.searchDomains) ||
                       (options.rules && options.rules->Target(q->name) == "direct"));
  if (direct || !privateSockaddr(asked)) return DnsRoute{direct, asked};
  std::optional<sockaddr_storage> resolver = NumericAddress(options.resolver, 53);
  if (!resolver || LoopbackOrUnspecified(*resolver)) return std::nullopt;
  return DnsRoute{false, *resolver};
}

struct DnsSplitter::State {
  struct Pending {
    std::optional<DnsUpstreams::Asked> via;  // the socket and id it went out with
    bool direct = false;                     // on the direct road's sockets, not the core's
    sockaddr_storage client{};
    sockaddr_storage asked{};
    std::string query;  // as sent, with an id and letter case of the splitter's
    std::string program;  // the program's header and name, put back on the answer
    Clock::time_point deadline{};
    DnsSource source{};
    Clock::time_point since{};
  };
  // What the serving thread and a stream's own thread share.
  struct StreamControl {
    std::atomic<bool> done{false};
    std::atomic<bool> idle{true};
    int stop = ::eventfd(0, EFD_CLOEXEC);  // readable: end now
    ~StreamControl() { closeFd(stop); }
    void Stop() const { (void)!::eventfd_write(stop, 1); }
  };
  struct Stream {
    std::shared_ptr<StreamControl> control;
    DnsSource source{};
    Clock::time_point since{};
    bool closing = false;  // told to end: its slot is free
    std::jthread thread{};  // last: joined before the control goes
  };

  DnsSplitOptions options;
  int v4 = -1, v6 = -1, tcp4 = -1, tcp6 = -1;
  int wake[2] = {-1, -1};
  int port = 0;
  unsigned loopback = 0;  // the interface what this machine sends comes in on
  std::unique_ptr<SocketOwners> owners;  // the serving thread's
  std::unique_ptr<DnsUpstreams> upstreams;  // the serving thread's: through the core
  // Straight to the LAN, likewise on a few long-lived sockets: a socket a
  // query would leave a tracked flow behind for half a minute on a port of
  // its own, thousands under a flood of names, and a program's query that
  // later takes such a port is taken for that flow and lost.
  std::unique_ptr<DnsUpstreams> directs;
  std::deque<Pending> pending;
  DnsTurns turns{kMaxWaiting, kMaxWaitingPerSource};
  std::list<Stream> streams;  // touched by the serving thread alone
  // Queries refused for want of a resolver place since the last line logged.
  size_t refused = 0;
  Clock::time_point refusalLogged{};
  std::thread thread;

  ~State() {
    if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
    if (thread.joinable()) thread.join();
    for (const Stream& s : streams) s.control->Stop();
    streams.clear();
    for (Pending& p : pending) finish(p);
    for (int* fd : {&v4, &v6, &tcp4, &tcp6, &wake[0], &wake[1]}) closeFd(*fd);
  }

  void Serve() {
    for (;;) {
      // poll skips the negative descriptors of missing IPv6 listeners.
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {v4, POLLIN, 0}, {v6, POLLIN, 0}, {tcp4, POLLIN, 0}, {tcp6, POLLIN, 0}};
      constexpr size_t kFirstShared = 5;
      for (int fd : upstreams->Sockets()) fds.push_back({fd, POLLIN, 0});
      const size_t firstDirect = fds.size();
      for (int fd : directs->Sockets()) fds.push_back({fd, POLLIN, 0});
      int timeout = turns.Empty() ? -1 : 0;
      if (timeout < 0 && !pending.empty()) {
        const auto first = std::ranges::min_element(pending, {}, &Pending::deadline)->deadline;
        timeout = int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count() + 1));
      }
      const int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if (n > 0) {
        // Answers first: their slots are freed before new queries take any.
        for (size_t i = kFirstShared; i < fds.size(); ++i) {
          if (fds[i].revents != 0) answerShared(fds[i].fd, i >= firstDirect);
        }
        if (fds[1].revents & POLLIN) takeQueries(v4);
        if (fds[2].revents & POLLIN) takeQueries(v6);
        if (fds[3].revents & POLLIN) takeStream(tcp4);
        if (fds[4].revents & POLLIN) takeStream(tcp6);
      }
      tellInTurn();
      const auto now = Clock::now();
      std::erase_if(pending, [&](Pending& p) {
        if (p.via && p.deadline > now) return false;
        finish(p);
        return true;
      });
    }
  }

  void takeStream(int listener) {
    std::erase_if(streams, [](const Stream& s) { return s.control->done.load(); });
    sockaddr_storage peer{}, asked{};
    socklen_t peerLen = sizeof peer, len = sizeof asked;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // Diverted, the connection's own address is the one the program asked;
    // one made to the splitter itself is not served.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&asked), &len) != 0 || LoopbackOrUnspecified(asked)) {
      ::close(fd);
      return;
    }
    // Only a connection of this machine's own is found by its addresses.
    DnsSource source = SourceOf(*owners, IPPROTO_TCP, peer, asked, true);
    if (!source.local) {
      // A guest's: counted by the interface it came in on, which its replies
      // leave by (the table drops a source that would not route back there).
      const unsigned via = owners->InterfaceTowards(peer);
      if (via != 0 && via != loopback) source = ForwardedSource(peer, via);
    }
    std::vector<SlotHolder> held;
    std::vector<Stream*> holders;
    for (Stream& s : streams) {
      if (s.closing || s.control->done.load()) continue;
      held.push_back({s.source, s.since, s.control->idle.load()});
      holders.push_back(&s);
    }
    if (const std::optional<size_t> freed = SlotToFree(held, source, kMaxStreams, kMaxStreamsPerSource)) {
      holders[*freed]->closing = true;
      holders[*freed]->control->Stop();
    }
    auto control = std::make_shared<StreamControl>();
    if (control->stop < 0) {
      ::close(fd);
      return;
    }
    const DnsSplitOptions* o = &options;
    streams.push_back({control, source, Clock::now(), false, std::jthread([fd, asked, o, control] {
                         ServeDnsStream(fd, asked, *o, control->stop, {}, &control->idle);
                         control->done.store(true);
                       })});
  }

  void takeQueries(int listener) {
    for (int budget = 64; budget > 0; --budget) {
      char buf[kMaxDnsQuery];
      char control[128];
      sockaddr_storage from{};
      iovec iov{buf, sizeof buf};
      msghdr m{};
      m.msg_name = &from;
      m.msg_namelen = sizeof from;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(listener, &m, MSG_DONTWAIT);
      if (got < 0) return;
      if (m.msg_flags & MSG_TRUNC) continue;  // refused whole: a cut query is another query
      std::optional<sockaddr_storage> asked;
      unsigned arrivedOn = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          arrivedOn = unsigned(info.ipi_ifindex);
        } else if (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          arrivedOn = info.ipi6_ifindex;
        }
        const bool four = c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR;
        const bool six = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR;
        if (!four && !six) continue;
        sockaddr_storage a{};
        std::memcpy(&a, CMSG_DATA(c), four ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        asked = a;
      }
      if (!asked) continue;  // not diverted: nobody asked us
      // What this machine sends comes round through the loopback; a guest's
      // datagram could name any local socket's port, so only the loopback's
      // are looked up.
      const DnsSource source = SourceOf(*owners, IPPROTO_UDP, from, *asked, arrivedOn == loopback, arrivedOn);
      turns.Add({.query = std::string(buf, size_t(got)), .client = from, .asked = *asked, .source = source,
                 .since = Clock::now()});
    }
  }

  // Queries told a source at a time, for a while: a source whose names cost
  // the rules much waits behind its own. One that waited past the answer's
  // time has been given up by its program.
  void tellInTurn() {
    const auto until = Clock::now() + kTellFor;
    while (std::optional<DnsWaiting> w = turns.Next()) {
      if (Clock::now() - w->since < kAnswerWithin) forward(w->query, w->client, w->asked, w->source);
      if (Clock::now() >= until) return;
    }
  }

  void forward(std::string_view query, const sockaddr_storage& client, const sockaddr_storage& asked,
               const DnsSource& source) {
    const std::optional<DnsRoute> route = RouteDnsQuery(query, asked, options);
    if (!route) return;
    const auto now = Clock::now();
    Pending p{.via = std::nullopt, .direct = route->direct, .client = client, .asked = asked, .query = {},
              .program = {}, .deadline = now + kAnswerWithin, .source = source, .since = now};
    // Straight to the LAN or through the core, each on the few sockets of its
    // road. Another resolver would answer for this one without a word (a
    // company's names, a filter): the program hears at once that it failed
    // instead.
    DnsUpstreams& road = route->direct ? *directs : *upstreams;
    const std::expected<DnsUpstreams::Asked, AskRefused> via = road.Ask(route->target, source, query, &p.query, now);
    if (!via) {
      if (via.error() == AskRefused::kNoPlace) logRefusal(route->target, source, now);
      if (const std::string failure = DnsServerFailure(query); !failure.empty()) sendFrom(asked, client, failure);
      return;
    }
    p.via = *via;
    p.program = std::string(query.substr(0, std::min(query.size(), size_t(12 + 256))));
    std::vector<SlotHolder> held;
    held.reserve(pending.size());
    for (const Pending& q : pending) held.push_back({q.source, q.since, true});
    if (const std::optional<size_t> freed = SlotToFree(held, source, kMaxPending, kMaxPendingPerSource)) {
      finish(pending[*freed]);
      pending.erase(pending.begin() + std::ptrdiff_t(*freed));
    }
    pending.push_back(std::move(p));
  }

  // One line for a refusal, then at most one a minute however many follow,
  // each with the count since the last.
  void logRefusal(const sockaddr_storage& target, const DnsSource& source, Clock::time_point now) {
    ++refused;
    if (refusalLogged != Clock::time_point{} && now - refusalLogged < std::chrono::minutes(1)) return;
    char address[INET6_ADDRSTRLEN] = {};
    if (target.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(target).sin_addr, address, sizeof address);
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(target).sin6_addr, address, sizeof address);
    }
    std::string who;
    if (source.local) {
      who = "user " + std::to_string(source.uid);
    } else if (source.interface != 0) {
      char name[IF_NAMESIZE] = {};
      who = std::string("guests on ") + (::if_indextoname(source.interface, name) ? name : std::to_string(source.interface).c_str());
    } else {
      who = "a guest";
    }
    std::fprintf(stderr,
                 "helper: DNS: a query of %s to %s answered SERVFAIL: no resolver place is free to it "
                 "(%zu refused since the last such line)\n",
                 who.c_str(), address, refused);
    refused = 0;
    refusalLogged = now;
  }

  // The query gives up its id; its slot goes at the next sweep.
  void finish(Pending& p) {
    if (p.via) (p.direct ? directs : upstreams)->Release(*p.via);
    p.via.reset();
  }

  // Answers on a socket shared by many queries go each to the query that
  // holds its id, when they answer its question; anything else is dropped.
  void answerShared(int fd, bool direct) {
    DnsUpstreams& road = direct ? *directs : *upstreams;
    for (int budget = 64; budget > 0; --budget) {
      char buf[65536];
      const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && errno == EAGAIN) return;
      if (got < 2) continue;  // an ICMP error, perhaps forged: the queries wait on
      const std::string_view reply(buf, size_t(got));
      const auto it = std::ranges::find_if(pending, [&](const Pending& p) {
        return p.via && p.direct == direct && p.via->fd == fd && p.query[0] == reply[0] && p.query[1] == reply[1];
      });
      if (it == pending.end() || !road.Answer(*it->via, it->query, it->program, std::span(buf, size_t(got)))) continue;
      finish(*it);
      sendFrom(it->asked, it->client, reply);
    }
  }

  // Sent from the address the program asked, so its socket takes it.
  void sendFrom(const sockaddr_storage& asked, const sockaddr_storage& client, std::string_view reply) const {
    const int out = ::socket(asked.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (out < 0) return;
    const int one = 1;
    const bool six = asked.ss_family == AF_INET6;
    const int mark = options.directMark;
    if ((six ? ::setsockopt(out, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one)
             : ::setsockopt(out, SOL_IP, IP_TRANSPARENT, &one, sizeof one)) == 0 &&
        ::setsockopt(out, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        ::setsockopt(out, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 &&
        ::bind(out, reinterpret_cast<const sockaddr*>(&asked), AddressLength(asked)) == 0) {
      (void)::sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&client), AddressLength(client));
    }
    ::close(out);
  }

  // UDP and TCP on one port of both loopbacks; false when another program
  // holds it on one of them (errno EADDRINUSE), or on another failure.
  bool bindAll() {
    for (int* fd : {&v4, &v6, &tcp4, &tcp6}) closeFd(*fd);
    v4 = transparentListener(AF_INET, SOCK_DGRAM, options.port);
    if (v4 < 0) return false;
    port = LocalPort(v4);
    tcp4 = transparentListener(AF_INET, SOCK_STREAM, port);
    if (tcp4 < 0) return false;
    v6 = transparentListener(AF_INET6, SOCK_DGRAM, port);
    if (v6 >= 0) tcp6 = transparentListener(AF_INET6, SOCK_STREAM, port);
    if (v6 >= 0 && tcp6 >= 0) return true;
    if (errno == EADDRINUSE) return false;
    // Without IPv6 on the loopback, IPv6 DNS finds no one and fails closed.
    closeFd(v6);
    return true;
  }
};

DnsSplitter::DnsSplitter(std::unique_ptr<State> state) : state_(std::move(state)) {}

DnsSplitter::~DnsSplitter() = default;

int DnsSplitter::Port() const { return state_->port; }

Result<std::unique_ptr<DnsSplitter>> DnsSplitter::Start(DnsSplitOptions options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  const std::optional<sockaddr_storage> resolver = NumericAddress(state->options.resolver, 53);
  if (!resolver || LoopbackOrUnspecified(*resolver)) {
    return std::unexpected(Error::Wrap("resolver must be a numeric address off the loopback", NewAppError(kInvalidInput)));
  }
  bool bound = false;
  for (int attempt = 0; attempt < (state->options.port > 0 ? 1 : 16) && !bound; ++attempt) {
    bound = state->bindAll();
    if (!bound && errno != EADDRINUSE) return std::unexpected(Error::IO(errno, "DNS splitter socket"));
  }
  if (!bound) return std::unexpected(Error::IO(EADDRINUSE, "DNS splitter socket"));
  if (::pipe2(state->wake, O_CLOEXEC) != 0) return std::unexpected(Error::IO(errno, "pipe"));
  // In the caller's network namespace, as the listeners are.
  state->owners = std::make_unique<SocketOwners>(state->options.subordinates);
  state->upstreams = std::make_unique<DnsUpstreams>(int(state->options.coreMark), std::span(&*resolver, 1));
  state->directs = std::make_unique<DnsUpstreams>(int(state->options.directMark), std::span<const sockaddr_storage>());
  state->loopback = ::if_nametoindex("lo");
  State* s = state.get();
  state->thread = std::thread([s] { s->Serve(); });
  return std::unique_ptr<DnsSplitter>(new DnsSplitter(std::move(state)));
}

}  // namespace kestrune
