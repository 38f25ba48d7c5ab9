#include "helper/dns_split.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include "helper/socket_address.h"

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLocalSuffixes[] = {"lan", "home.arpa", "internal"};
constexpr auto kAnswerWithin = std::chrono::seconds(5);
constexpr size_t kMaxPending = 512;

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

// A UDP socket on address:port (0: any) that receives what TPROXY diverts to
// it along with the original destination.
int transparentListener(int family, int port) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int one = 1;
  const sockaddr_storage a = LoopbackAddress(family, port);
  const bool ok = family == AF_INET
                      ? ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) == 0 &&
                            ::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one) == 0
                      : ::setsockopt(fd, SOL_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0 &&
                            ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) == 0 &&
                            ::setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one) == 0;
  if (!ok || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), AddressLength(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<DnsQuestionName> ParseDnsQuestion(std::string_view p) {
  if (p.size() < 12 || (uint8_t(p[2]) & 0x80) != 0) return std::nullopt;
  if (((uint8_t(p[4]) << 8) | uint8_t(p[5])) == 0) return std::nullopt;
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
  q.type = uint16_t((uint8_t(p[at]) << 8) | uint8_t(p[at + 1]));
  return q;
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
    if (words.empty() || (words[0] != "search" && words[0] != "domain")) continue;
    for (size_t w = 1; w < words.size(); ++w) {
      std::string d = words[w];
      while (d.ends_with('.')) d.pop_back();
      std::ranges::transform(d, d.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
      if (!d.empty() && std::ranges::find(out, d) == out.end()) out.push_back(std::move(d));
    }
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

std::optional<DnsRoute> RouteDnsQuery(std::string_view query, const sockaddr_storage& asked, const DnsSplitOptions& options) {
  const std::optional<DnsQuestionName> q = ParseDnsQuestion(query);
  // The core resolves the node servers' names itself, as the helper did
  // before the connection: through the node they would wait on themselves.
  const bool direct = q && (LocalDnsName(q->name, options.searchDomains) ||
                            std::ranges::find(options.directNames, q->name) != options.directNames.end() ||
                            (options.rules && options.rules->Target(q->name) == "direct"));
  if (direct || !privateSockaddr(asked)) return DnsRoute{direct, asked};
  std::optional<sockaddr_storage> resolver = NumericAddress(options.resolver, 53);
  if (!resolver) return std::nullopt;
  return DnsRoute{false, *resolver};
}

struct DnsSplitter::State {
  struct Pending {
    int fd = -1;
    sockaddr_storage client{};
    sockaddr_storage asked{};
    Clock::time_point deadline{};
  };

  DnsSplitOptions options;
  int v4 = -1, v6 = -1;
  int wake[2] = {-1, -1};
  int port = 0;
  std::deque<Pending> pending;
  std::thread thread;

  ~State() {
    if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
    if (thread.joinable()) thread.join();
    for (Pending& p : pending) closeFd(p.fd);
    closeFd(v4);
    closeFd(v6);
    closeFd(wake[0]);
    closeFd(wake[1]);
  }

  void Serve() {
    for (;;) {
      // poll skips the negative descriptor of a missing IPv6 listener.
      std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {v4, POLLIN, 0}, {v6, POLLIN, 0}};
      for (const Pending& p : pending) fds.push_back({p.fd, POLLIN, 0});
      int timeout = -1;
      if (!pending.empty()) {
        const auto first = std::ranges::min_element(pending, {}, &Pending::deadline)->deadline;
        timeout = int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count() + 1));
      }
      const int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) return;
      if (n > 0) {
        // Answers first: their slots are freed before new queries take any.
        for (size_t i = 3; i < fds.size(); ++i) {
          if (fds[i].revents != 0) answer(fds[i].fd);
        }
        if (fds[1].revents & POLLIN) takeQueries(v4);
        if (fds[2].revents & POLLIN) takeQueries(v6);
      }
      const auto now = Clock::now();
      std::erase_if(pending, [&](Pending& p) {
        if (p.fd >= 0 && p.deadline > now) return false;
        closeFd(p.fd);
        return true;
      });
    }
  }

  void takeQueries(int listener) {
    for (int budget = 64; budget > 0; --budget) {
      char buf[4096];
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
      std::optional<sockaddr_storage> asked;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        const bool four = c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR;
        const bool six = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR;
        if (!four && !six) continue;
        sockaddr_storage a{};
        std::memcpy(&a, CMSG_DATA(c), four ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        asked = a;
      }
      if (!asked) continue;  // not diverted: nobody asked us
      forward(std::string_view(buf, size_t(got)), from, *asked);
    }
  }

  void forward(std::string_view query, const sockaddr_storage& client, const sockaddr_storage& asked) {
    const std::optional<DnsRoute> route = RouteDnsQuery(query, asked, options);
    if (!route) return;
    const sockaddr_storage& target = route->target;
    const int fd = ::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    const int mark = route->direct ? options.directMark : int(options.coreMark);
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), AddressLength(target)) != 0 ||
        ::send(fd, query.data(), query.size(), 0) < 0) {
      ::close(fd);
      return;
    }
    if (pending.size() >= kMaxPending) {
      closeFd(pending.front().fd);
      pending.pop_front();
    }
    pending.push_back({fd, client, asked, Clock::now() + kAnswerWithin});
  }

  void answer(int fd) {
    auto it = std::ranges::find(pending, fd, &Pending::fd);
    if (it == pending.end()) return;
    char buf[65536];
    const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    closeFd(it->fd);  // one answer per query; the slot goes at the next sweep
    if (got <= 0) return;
    // Sent from the address the program asked, so its socket takes it.
    const int out = ::socket(it->asked.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (out < 0) return;
    const int one = 1;
    const bool six = it->asked.ss_family == AF_INET6;
    const int mark = options.directMark;
    if ((six ? ::setsockopt(out, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one)
             : ::setsockopt(out, SOL_IP, IP_TRANSPARENT, &one, sizeof one)) == 0 &&
        ::setsockopt(out, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
        ::setsockopt(out, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0 &&
        ::bind(out, reinterpret_cast<const sockaddr*>(&it->asked), AddressLength(it->asked)) == 0) {
      (void)::sendto(out, buf, size_t(got), 0, reinterpret_cast<const sockaddr*>(&it->client), AddressLength(it->client));
    }
    ::close(out);
  }
};

DnsSplitter::DnsSplitter(std::unique_ptr<State> state) : state_(std::move(state)) {}

DnsSplitter::~DnsSplitter() = default;

int DnsSplitter::Port() const { return state_->port; }

Result<std::unique_ptr<DnsSplitter>> DnsSplitter::Start(DnsSplitOptions options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  if (!NumericAddress(state->options.resolver, 53)) {
    return std::unexpected(Error::Wrap("resolver must be a numeric address", NewAppError(kInvalidInput)));
  }
  // One port on both loopbacks; another program may hold it on ::1.
  for (int attempt = 0; attempt < 16 && state->v6 < 0; ++attempt) {
    closeFd(state->v4);
    state->v4 = transparentListener(AF_INET, 0);
    if (state->v4 < 0) return std::unexpected(Error::IO(errno, "DNS splitter socket"));
    state->port = LocalPort(state->v4);
    state->v6 = transparentListener(AF_INET6, state->port);
    // Without IPv6 on the loopback, IPv6 DNS finds no one and fails closed.
    if (state->v6 < 0 && errno != EADDRINUSE) break;
  }
  if (state->v6 < 0 && errno == EADDRINUSE) return std::unexpected(Error::IO(errno, "DNS splitter socket on ::1"));
  if (::pipe2(state->wake, O_CLOEXEC) != 0) return std::unexpected(Error::IO(errno, "pipe"));
  State* s = state.get();
  state->thread = std::thread([s] { s->Serve(); });
  return std::unique_ptr<DnsSplitter>(new DnsSplitter(std::move(state)));
}

}  // namespace kestrune
