// Answers that only the core's road may give, in the namespaces of
// testing/flow_network.h: a guest or a host on the WAN side that forges a
// resolver's answers to the DNS splitter's upstream sockets gets none taken,
// and the kernel's errors for answers that reach a closed port (quoting the
// name asked) never reach the resolver the program named.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper/applied_connection_fixture.h"
#include "helper/connection.h"
#include "helper/flows_e2e_fixture.h"
#include "helper/socket_address.h"
#include "testing/flow_clients.h"
#include "testing/flow_network.h"
#include "testing/net_servers.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::InNamespace;
using flows::kLinkClient4;
using flows::kLinkClient6;
using flows::kLinkResolver4;
using flows::kLinkResolver6;
using flows::ScriptedResolver;
using testing::NetworkNamespace;
using Net = testing::FlowNetwork;

// A public resolver beyond the server, in a namespace of its own, that the
// client reaches by its default route, as 1.1.1.1.
constexpr const char* kResolver4 = "198.18.0.5";
constexpr const char* kResolver6 = "2001:db8:1::5";
constexpr const char* kForgedAddress = "6.6.6.6";

bool await(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) > 0 && (p.revents & events) != 0;
}

// The address an A answer carries, "" when it carries none.
std::string answerAddress(const std::string& reply) {
  if (reply.size() < 16 || (uint8_t(reply[2]) & 0x80) == 0 || reply[7] == 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, reply.data() + reply.size() - 4, text, sizeof text);
  return text;
}

// A resolver that holds each answer until released: forged answers have all
// the time they need to arrive first.
class HeldResolver {
 public:
  bool Start(const std::string& address) {
    return resolver_.Start(address, 53, [this](const std::string& query) {
      std::unique_lock lock(mu_);
      ++asked_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_ || released_ >= asked_; });
      return std::vector<std::string>{testing::DnsReply(query)};
    });
  }
  // Whether a query came within the bound (counting from the last release).
  bool AwaitAsked(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [this] { return asked_ > released_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = asked_;
    cv_.notify_all();
  }
  ~HeldResolver() {
    // Nothing waits any more: the resolver's thread can end.
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int asked_ = 0, released_ = 0;
  bool open_ = false;
  ScriptedResolver resolver_;  // last: ended first, while the above stand
};

// The local ports of the calling namespace's UDP sockets connected from local
// to remote port 53, as any user reads them in /proc/net/udp.
std::vector<int> portsConnectedTo(const NetworkNamespace& ns, const std::string& local, const std::string& remote) {
  const bool six = local.find(':') != std::string::npos;
  auto hexAddress = [&](const std::string& text) {
    unsigned char raw[16] = {};
    ::inet_pton(six ? AF_INET6 : AF_INET, text.c_str(), raw);
    // The kernel prints each 32-bit word in host order.
    std::string out;
    for (size_t word = 0; word < (six ? 4u : 1u); ++word) {
      char part[9];
      uint32_t v;
      std::memcpy(&v, raw + 4 * word, 4);
      std::snprintf(part, sizeof part, "%08X", v);
      out += part;
    }
    return out;
  };
  std::string table;
  if (!ns.Run({"cat", six ? "/proc/net/udp6" : "/proc/net/udp"}, &table)) return {};
  const std::string want = hexAddress(remote) + ":0035", mine = hexAddress(local) + ":";
  std::vector<int> ports;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string slot, from, to;
    fields >> slot >> from >> to;
    if (to == want && from.starts_with(mine)) ports.push_back(int(std::strtol(from.c_str() + mine.size(), nullptr, 16)));
  }
  return ports;
}

// Sends, from source port 53 of forged (an address of the calling thread's
// namespace), an answer to name naming kForgedAddress with every id to each of
// the ports of target; the number of datagrams sent.
size_t sweep(const std::string& forged, const std::string& target, const std::vector<int>& ports, const std::string& name) {
  const auto from = NumericAddress(forged, 0);
  auto to = NumericAddress(target, 0);
  const bool six = from->ss_family == AF_INET6;
  const int fd = ::socket(from->ss_family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  // The WAN host sends from an address it does not have.
  const int on = 1;
  if (fd < 0 || ::setsockopt(fd, six ? SOL_IPV6 : SOL_IP, six ? IPV6_TRANSPARENT : IP_TRANSPARENT, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&*from), AddressLength(*from)) != 0) {
    return 0;
  }
  // IPv6 wants the UDP checksum, which the kernel fills in at this offset.
  const int offset = 6;
  if (six && ::setsockopt(fd, IPPROTO_IPV6, IPV6_CHECKSUM, &offset, sizeof offset) != 0) return 0;
  std::string answer = testing::DnsReply(testing::DnsQueryFor(name, 0));
  in_addr bad{};
  ::inet_pton(AF_INET, kForgedAddress, &bad);
  answer.replace(answer.size() - 4, 4, reinterpret_cast<const char*>(&bad), 4);
  const size_t length = 8 + answer.size();
  constexpr size_t kBatch = 256;
  std::vector<std::string> datagrams(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> messages(kBatch);
  size_t sent = 0;
  for (int port : ports) {
    for (uint32_t id = 0; id < 65536; id += kBatch) {
      for (size_t i = 0; i < kBatch; ++i) {
        std::string& d = datagrams[i];
        d = std::string{0, 53, char(port >> 8), char(port & 0xff), char(length >> 8), char(length & 0xff), 0, 0} + answer;
        d[8] = char((id + i) >> 8);
        d[9] = char((id + i) & 0xff);
        iov[i] = {d.data(), d.size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &*to;
        messages[i].msg_hdr.msg_namelen = AddressLength(*to);
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      for (size_t done = 0; done < kBatch;) {
        const int n = ::sendmmsg(fd, messages.data() + done, unsigned(kBatch - done), 0);
        if (n <= 0) {
          if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
            ::close(fd);
            return sent;
          }
          await(fd, POLLOUT, 10);
          continue;
        }
        done += size_t(n);
        sent += size_t(n);
      }
    }
  }
  ::close(fd);
  return sent;
}

// A counter's packets in the namespace's table "seen"; -1 unread.
long counted(const NetworkNamespace& ns, const std::string& counter) {
  std::string out;
  if (!ns.Run({"nft", "list", "counter", "inet", "seen", counter}, &out)) return -1;
  const size_t at = out.find("packets ");
  return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 8);
}

class ConnectionAnswersE2E : public AppliedConnectionTest {
 protected:
  ConnectionAnswersE2E() : AppliedConnectionTest("answers") {}

  void connect(const std::string& mode) {
    std::ofstream(resolvConf) << "nameserver " << Net::kLanResolver << "\n";
    InNamespace in(net.client);
    ASSERT_TRUE(in.Joined());
    applier.emplace(ConnectionOptions{.productId = table, .launcher = KESTRUNE_XRAY, .resolver = Net::kServer4,
                                      .resolver6 = Net::kServer6, .resolvConf = resolvConf});
    const HelperCandidate c{.Node = {.Protocol = "shadowsocks", .Host = Net::kServer4, .Port = net.node.Port(),
                                     .Credential = Net::kNodePassword, .Method = Net::kNodeMethod, .Transport = "tcp",
                                     .Security = "none"},
                            .Mode = mode, .Rules = Rules{.SchemaVersion = 2, .Sections = {}},
                            .AuthorizedUntil = 1900000000000};
    const Status st = applier->Start(c);
    ASSERT_TRUE(st) << st.error().Text();
  }

  void disconnect() {
    InNamespace in(net.client);
    ASSERT_TRUE(in.Joined());
    ASSERT_TRUE(applier->Stop());
    applier.reset();
  }

  void run(const NetworkNamespace& ns, const std::vector<std::string>& args) {
    std::string out;
    ASSERT_TRUE(ns.Run(args, &out)) << args[0] << " " << args[1] << ": " << out;
  }
};

// What the program that asked got: the answer's address, "" for none.
std::string askAndWait(const std::string& resolver, const std::string& name) {
  const auto to = NumericAddress(resolver, 53);
  const int fd = ::socket(to->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::string q = testing::DnsQueryFor(name, 0x6161);
  std::string reply;
  if (::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to)) > 0 &&
      await(fd, POLLIN, 20000)) {
    char buf[1500];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) reply.assign(buf, size_t(n));
  }
  ::close(fd);
  return answerAddress(reply);
}

struct Forger {
  const char* name;
  bool guest;    // else a host on the WAN side
  bool six;
  bool strict;   // the client's rp_filter strict
  bool nobody;   // else root asks
  bool otherQuestion;  // the control: forged answers to another question
};

// A guest or a WAN host that knows the splitter's ports sweeps every id at
// them while a query waits on the resolver: the program gets the resolver's
// answer, never the forged one.
TEST_F(ConnectionAnswersE2E, ForgedAnswersToTheSplittersUpstreamSocketsAreNeverTaken) {
  NetworkNamespace far("far");
  ASSERT_TRUE(far.Create()) << far.Error();
  for (const auto& [ns, args] : {std::pair{&net.server, std::vector<std::string>{"ip", "link", "add", "fs", "type", "veth", "peer", "name", "ff", "netns", far.Name()}},
                                 {&net.server, {"ip", "addr", "add", "fe80::1/64", "dev", "fs", "nodad"}},
                                 {&net.server, {"ip", "link", "set", "fs", "up"}},
                                 {&net.server, {"ip", "route", "add", std::string(kResolver4) + "/32", "dev", "fs"}},
                                 {&net.server, {"ip", "-6", "route", "add", std::string(kResolver6) + "/128", "via", "fe80::2", "dev", "fs"}},
                                 {&far, {"ip", "addr", "add", std::string(kResolver4) + "/32", "dev", "ff"}},
                                 {&far, {"ip", "addr", "add", std::string(kResolver6) + "/128", "dev", "ff", "nodad"}},
                                 {&far, {"ip", "addr", "add", "fe80::2/64", "dev", "ff", "nodad"}},
                                 {&far, {"ip", "link", "set", "ff", "up"}},
                                 {&far, {"ip", "route", "add", "default", "dev", "ff"}},
                                 {&far, {"ip", "-6", "route", "add", "default", "via", "fe80::1", "dev", "ff"}}}) {
    run(*ns, args);
  }
  for (const char* address : {kResolver4, kResolver6}) {
    const std::string prefix = std::string(address) + (std::string(address).find(':') != std::string::npos ? "/128" : "/32");
    run(net.guest, {"ip", "addr", "add", prefix, "dev", "lo"});
  }
  // What reaches the client by an interface from the resolver's port 53,
  // before anything of the client's may drop it.
  run(net.client, {"nft", "add table inet seen; add counter inet seen sweep4; add counter inet seen sweep6; "
                   "add chain inet seen early { type filter hook prerouting priority -400; }; "
                   "add rule inet seen early iifname != \"lo\" ip saddr " + std::string(kResolver4) +
                       " udp sport 53 counter name sweep4; "
                   "add rule inet seen early iifname != \"lo\" ip6 saddr " + std::string(kResolver6) +
                       " udp sport 53 counter name sweep6"});
  HeldResolver resolver4, resolver6;
  {
    InNamespace in(far);
    ASSERT_TRUE(in.Joined());
    ASSERT_TRUE(resolver4.Start(kResolver4));
    ASSERT_TRUE(resolver6.Start(kResolver6));
  }
  ASSERT_NO_FATAL_FAILURE(connect("global"));
  // Neighbours known first: a sweep queued behind one being resolved is lost.
  for (const auto& [ns, to] : {std::pair{&net.guest, Net::kGuestGateway4}, {&net.guest, Net::kGuestGateway6},
                               {&net.server, Net::kClient4}, {&net.server, Net::kClient6}}) {
    run(*ns, {"ping", "-c", "1", "-W", "5", to});
  }

  const Forger forgers[] = {
      {"guest, IPv4", true, false, false, true, false},
      {"guest, IPv6", true, true, false, false, false},
      {"guest, IPv4, strict rp_filter", true, false, true, false, false},
      {"WAN side, IPv4", false, false, false, true, false},
      {"WAN side, IPv6", false, true, false, true, false},
      {"control: another question", true, false, false, true, true},
  };
  int round = 0;
  for (const Forger& f : forgers) {
    SCOPED_TRACE(f.name);
    const std::string address = f.six ? kResolver6 : kResolver4, client = f.six ? Net::kClient6 : Net::kClient4;
    const std::string name = "sweep" + std::to_string(++round) + ".example.com";
    HeldResolver& resolver = f.six ? resolver6 : resolver4;
    if (f.strict) {
      run(net.client, {"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=1", "net.ipv4.conf.gc.rp_filter=1",
                       "net.ipv4.conf.vc.rp_filter=1"});
    }
    std::future<std::string> got = std::async(std::launch::async, [&] {
      InNamespace in(net.client);
      if (!in.Joined()) return std::string("not in the client's namespace");
      return f.nobody ? testing::RunAsUser(65534, [&] { return askAndWait(address, name); }) : askAndWait(address, name);
    });
    ASSERT_TRUE(resolver.AwaitAsked(15s)) << "the query never reached the resolver";
    const std::vector<int> ports = portsConnectedTo(net.client, client, address);
    ASSERT_FALSE(ports.empty()) << "no socket of the splitter's is connected to " << address;
    const long before = counted(net.client, f.six ? "sweep6" : "sweep4");
    size_t sent = 0;
    {
      InNamespace in(f.guest ? net.guest : net.server);
      ASSERT_TRUE(in.Joined());
      sent = sweep(address, client, ports, f.otherQuestion ? "other.example.com" : name);
    }
    EXPECT_EQ(sent, ports.size() * 65536);
    // Nearly all of it came to the client: one of them bore the query's id.
    EXPECT_GE(counted(net.client, f.six ? "sweep6" : "sweep4") - before, long(sent * 9 / 10));
    resolver.Release();
    EXPECT_EQ(got.get(), std::string(testing::kDnsAnswer)) << ports.size() << " ports swept";
    if (f.strict) run(net.client, {"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.gc.rp_filter=0",
                                   "net.ipv4.conf.vc.rp_filter=0"});
  }
}

// A program that stops waiting at once: it sends the datagram and closes its
// socket, so the answer finds the port closed. Whether it was sent.
bool askAndLeave(const std::string& host, int port, const std::string& payload) {
  const size_t percent = host.find('%');
  auto to = NumericAddress(host.substr(0, percent), port);
  if (!to) return false;
  if (percent != std::string::npos) reinterpret_cast<sockaddr_in6&>(*to).sin6_scope_id = ::if_nametoindex(host.c_str() + percent + 1);
  const int fd = ::socket(to->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool sent = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to)) ==
                    ssize_t(payload.size());
  ::close(fd);
  return sent;
}

// The datagrams the namespace's kernel found no socket for, IPv4 and IPv6.
long noPorts(const NetworkNamespace& ns) {
  std::string out;
  if (!ns.Run({"nstat", "-az", "UdpNoPorts", "Udp6NoPorts"}, &out)) return -1;
  long total = 0;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name;
    long value = 0;
    if (fields >> name >> value && (name == "UdpNoPorts" || name == "Udp6NoPorts")) total += value;
  }
  return total;
}

constexpr const char* kUlaResolver = "fd77::1";
constexpr const char* kUlaClient = "fd77::2";

// Public names asked of the LAN's and the link's resolvers by programs that
// stop waiting, from the client and from a guest, and UDP to a private
// address in "rule" mode: the kernel's port-unreachable errors for the
// answers would quote them to those resolvers in clear. None gets there; a
// local name still goes straight to the LAN resolver.
TEST_F(ConnectionAnswersE2E, ErrorsForAnswersToClosedPortsNeverReachTheResolver) {
  for (const auto& [ns, args] :
       {std::pair{&net.server, std::vector<std::string>{"ip", "addr", "add", std::string(kLinkResolver4) + "/16", "dev", "vs"}},
        {&net.server, {"ip", "addr", "add", std::string(kLinkResolver6) + "/64", "dev", "vs", "nodad"}},
        {&net.server, {"ip", "addr", "add", std::string(kUlaResolver) + "/64", "dev", "vs", "nodad"}},
        {&net.client, {"ip", "addr", "add", std::string(kLinkClient4) + "/16", "dev", "vc"}},
        {&net.client, {"ip", "addr", "add", std::string(kLinkClient6) + "/64", "dev", "vc", "nodad"}},
        {&net.client, {"ip", "addr", "add", std::string(kUlaClient) + "/64", "dev", "vc", "nodad"}},
        // Any ICMP error that reaches the resolvers' side from the client's,
        // counted before the server may drop it.
        {&net.server, {"nft", "add table inet seen; add counter inet seen errors; "
                              "add chain inet seen early { type filter hook prerouting priority -400; }; "
                              "add rule inet seen early iifname \"vs\" icmp type { destination-unreachable, time-exceeded, "
                              "parameter-problem } counter name errors; "
                              "add rule inet seen early iifname \"vs\" icmpv6 type { destination-unreachable, packet-too-big, "
                              "time-exceeded, parameter-problem } counter name errors"}}}) {
    run(*ns, args);
  }
  struct Leaver {
    const char* name;
    bool guest;
    std::string host;
    int port;
    bool ruleOnly;  // a private address goes to the core in "rule" mode only
  };
  const Leaver leavers[] = {
      {"LAN resolver", false, Net::kLanResolver, 53, false},
      {"link-local resolver", false, kLinkResolver4, 53, false},
      {"fe80:: resolver", false, std::string(kLinkResolver6) + "%vc", 53, false},
      {"IPv6 LAN resolver", false, kUlaResolver, 53, false},
      {"guest, LAN resolver", true, Net::kLanResolver, 53, false},
      {"guest, link-local resolver", true, kLinkResolver4, 53, false},
      {"guest, IPv6 LAN resolver", true, kUlaResolver, 53, false},
      {"UDP to a private address", false, Net::kLanResolver, Net::kUdpPort, true},
      {"guest, UDP to a private address", true, Net::kLanResolver, Net::kUdpPort, true},
  };
  for (const char* mode : {"global", "rule"}) {
    SCOPED_TRACE(mode);
    const bool rule = std::string_view(mode) == "rule";
    ASSERT_NO_FATAL_FAILURE(connect(mode));
    const long errorsBefore = counted(net.server, "errors");
    int round = 0;
    for (const Leaver& l : leavers) {
      if (l.ruleOnly && !rule) continue;
      SCOPED_TRACE(l.name);
      // The answer must come, to a closed port: the kernel then means to
      // report it. The core may lose a datagram now and then, so a lost one
      // is asked again (bounded: the answers come through the node).
      bool closed = false;
      for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
        const std::string name = "leaver" + std::to_string(++round) + "." + mode + ".example.com";
        const std::string payload = l.port == 53 ? testing::DnsQueryFor(name, 0x7171) : "gone";
        const long closedBefore = noPorts(net.client) + noPorts(net.guest);
        InNamespace in(l.guest ? net.guest : net.client);
        ASSERT_TRUE(in.Joined());
        const std::string sent =
            testing::RunAsUser(65534, [&] { return std::string(askAndLeave(l.host, l.port, payload) ? "sent" : "not sent"); });
        ASSERT_EQ(sent, "sent");
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!(closed = noPorts(net.client) + noPorts(net.guest) > closedBefore) && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(20ms);
        }
      }
      EXPECT_TRUE(closed) << "no answer met the closed port";
    }
    EXPECT_EQ(counted(net.server, "errors"), errorsBefore);

    // A local name asked of the LAN resolver still goes there.
    {
      InNamespace in(net.client);
      ASSERT_TRUE(in.Joined());
      EXPECT_EQ(testing::RunAsUser(65534, [] { return askAndWait(Net::kLanResolver, "x.lan"); }), std::string(testing::kDnsAnswer));
    }
    EXPECT_EQ(net.AskedBy(Net::kLanClient), std::vector<std::string>(rule ? 2 : 1, "x.lan"));
    for (const char* peer : {kLinkClient4, kLinkClient6, kUlaClient, Net::kGuest4, Net::kGuest6}) {
      EXPECT_TRUE(net.AskedBy(peer).empty()) << peer;
    }
    ASSERT_NO_FATAL_FAILURE(disconnect());
  }
}

}  // namespace
}  // namespace kestrune
