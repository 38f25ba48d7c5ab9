// A guest routed through the client while a connection stands, as root, in
// the namespaces of testing/flow_network.h, tried as the guest itself would:
// with a forged source address, across a disconnect, with answers that come
// after their flow was forgotten, and beside another program that marks
// connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper/connection.h"
#include "helper/socket_address.h"
#include "testing/flow_network.h"

namespace kestrune {
namespace {

using testing::InNamespace;
using testing::NetworkNamespace;
using Net = testing::FlowNetwork;
using Clock = std::chrono::steady_clock;

enum class Kind { Dns, Udp, Tcp };

struct Probe {
  const char* name;
  Kind kind;
  const char* target;  // the server's address
};

const Probe kProbes[] = {
    {"DNS v4", Kind::Dns, Net::kServer4}, {"DNS v6", Kind::Dns, Net::kServer6}, {"UDP v4", Kind::Udp, Net::kServer4},
    {"UDP v6", Kind::Udp, Net::kServer6}, {"TCP v4", Kind::Tcp, Net::kServer4}, {"TCP v6", Kind::Tcp, Net::kServer6},
};

bool six(const std::string& address) { return address.find(':') != std::string::npos; }

int portOf(Kind kind) { return kind == Kind::Tcp ? Net::kTcpPort : kind == Kind::Udp ? Net::kUdpPort : 53; }

bool ready(int fd, short events, Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  pollfd p{fd, events, 0};
  return left > 0 && ::poll(&p, 1, int(left)) > 0 && (p.revents & events) != 0;
}

// A socket of the probe's kind bound to source:port (any address of the
// guest when source is empty). A forged source needs the transparent
// option: no interface of the guest holds it.
int openFrom(const Probe& probe, const std::string& source, int port = 0) {
  const bool v6 = six(probe.target);
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, (probe.kind == Kind::Tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (!source.empty()) {
    v6 ? ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) : ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one);
  }
  if (!source.empty() || port > 0) {
    const auto from = NumericAddress(source.empty() ? (v6 ? "::" : "0.0.0.0") : source, port);
    if (!from || ::bind(fd, reinterpret_cast<const sockaddr*>(&*from), AddressLength(*from)) != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Sends the probe's first packet: a DNS query, a datagram, or a SYN.
bool sendProbe(int fd, const Probe& probe) {
  const auto to = NumericAddress(probe.target, portOf(probe.kind));
  if (fd < 0 || !to) return false;
  if (probe.kind == Kind::Tcp) {
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to)) == 0 || errno == EINPROGRESS;
  }
  const std::string payload = probe.kind == Kind::Dns ? testing::DnsQueryFor("guest.example", 0x3737) : std::string("hello");
  return ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to)) ==
         ssize_t(payload.size());
}

// The probe's answer on fd after sendProbe: the peer the target saw (TCP,
// UDP), or where a DNS answer came from ("<address> 53"); "" when none came.
std::string answerOf(int fd, const Probe& probe, int ms = 3000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  if (probe.kind == Kind::Tcp) {
    int err = 0;
    socklen_t len = sizeof err;
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    if (!ready(fd, POLLOUT, end) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()) || ::shutdown(fd, SHUT_WR) != 0) {
      return "";
    }
    std::string reply;
    char buf[1024];
    for (ssize_t n; ready(fd, POLLIN, end) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, size_t(n));
    const size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
  }
  char buf[1500];
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  if (!ready(fd, POLLIN, end)) return "";
  const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n <= 0) return "";
  const std::string body(buf, size_t(n));
  if (probe.kind == Kind::Udp) return body.ends_with(" hello") ? body.substr(0, body.size() - 6) : "";
  const bool answer = n >= 12 && uint8_t(buf[0]) == 0x37 && uint8_t(buf[1]) == 0x37 && (uint8_t(buf[2]) & 0x80) != 0;
  return answer ? testing::AddressText(from) + " " + std::to_string(AddressPort(from)) : "";
}

// One honest exchange from the guest's own address.
std::string exchange(const Probe& probe) {
  const int fd = openFrom(probe, "");
  const std::string out = sendProbe(fd, probe) ? answerOf(fd, probe) : "";
  ::close(fd);
  return out;
}

// Polls cond every 10 ms for up to bound.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  const auto end = Clock::now() + bound;
  while (!cond()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// What arrived at a namespace's interface from the given sources, counted
// ahead of everything else there.
class Arrivals {
 public:
  Arrivals(const NetworkNamespace& ns, const std::string& iface, const std::vector<std::string>& sources) : ns_(ns) {
    std::string script = "add table inet arrivals; add counter inet arrivals seen; "
                         "add chain inet arrivals early { type filter hook prerouting priority -400; }; ";
    for (const std::string& s : sources) {
      script += "add rule inet arrivals early iifname \"" + iface + "\" " + (six(s) ? "ip6" : "ip") + " saddr " + s +
                " counter name seen; ";
    }
    ok_ = ns.Run({"nft", script});
  }
  bool Ok() const { return ok_; }
  int Count() const {
    std::string out;
    if (!ns_.Run({"nft", "list", "counter", "inet", "arrivals", "seen"}, &out)) return -1;
    const size_t at = out.find("packets ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 8);
  }

 private:
  const NetworkNamespace& ns_;
  bool ok_ = false;
};

class ConnectionGuestE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(net.Start()) << net.Error(); }
  void TearDown() override { std::remove(resolvConf.c_str()); }

  HelperCandidate candidate(std::string mode) const {
    return {.Node = {.Protocol = "shadowsocks", .Host = Net::kServer4, .Port = net.node.Port(),
                     .Credential = Net::kNodePassword, .Method = Net::kNodeMethod, .Transport = "tcp", .Security = "none"},
            .Mode = std::move(mode),
            .Rules = Rules{.SchemaVersion = 2, .Sections = {{.Target = "direct", .Domains = {"domain:elsewhere.test"}}}},
            .AuthorizedUntil = 1900000000000};
  }

  ConnectionOptions options() {
    std::ofstream(resolvConf) << "nameserver " << Net::kLanResolver << "\n";
    return {.productId = "kestrune-guest-" + std::to_string(::getpid()), .launcher = KESTRUNE_XRAY,
            .resolver = Net::kServer4, .resolver6 = Net::kServer6, .resolvConf = resolvConf};
  }

  // Starts or stops the applier inside the client.
  ::testing::AssertionResult inClient(const std::function<Status()>& step) {
    InNamespace in(net.client);
    if (!in.Joined()) return ::testing::AssertionFailure() << "cannot join the client";
    Status st = step();
    if (!st) return ::testing::AssertionFailure() << st.error().Text();
    return ::testing::AssertionSuccess();
  }

  Net net;
  std::string resolvConf = "/tmp/kestrune-guest-resolv-" + std::to_string(::getpid()) + ".conf";
};

// The forged packets of every probe (with tcp), sent from the guest; their
// sockets stay open until the caller is done (a SYN is sent again meanwhile).
std::vector<int> sendForged(bool tcp = true) {
  std::vector<int> fds;
  for (const Probe& p : kProbes) {
    if (p.kind == Kind::Tcp && !tcp) continue;
    const int fd = openFrom(p, six(p.target) ? Net::kForged6 : Net::kForged4);
    EXPECT_TRUE(sendProbe(fd, p)) << p.name;
    fds.push_back(fd);
  }
  return fds;
}

TEST_F(ConnectionGuestE2E, AGuestThatForgesItsSourceGetsNothingSentStraightToIt) {
  Arrivals forged(net.client, "gc", {Net::kForged4, Net::kForged6});
  ASSERT_TRUE(forged.Ok());
  // Loose and no reverse path filtering alike: the client's kernel lets the
  // forged sources in either way.
  for (const char* rp : {"0", "2"}) {
    ASSERT_TRUE(net.client.Run({"sysctl", "-q", "-w", std::string("net.ipv4.conf.all.rp_filter=") + rp,
                                std::string("net.ipv4.conf.gc.rp_filter=") + rp}));
    for (const char* mode : {"global", "rule"}) {
      SCOPED_TRACE(std::string("rp_filter ") + rp + ", " + mode);
      // Without the connection the forged datagrams are forwarded, NATed, and
      // the answers routed on to the forged addresses: the server sees them.
      // (Not a SYN: the server would send its SYN-ACK again for seconds.)
      int before = net.ForgedPackets();
      {
        InNamespace in(net.guest);
        ASSERT_TRUE(in.Joined());
        for (int fd : sendForged(false)) ::close(fd);
      }
      EXPECT_TRUE(eventually([&] { return net.ForgedPackets() >= before + 4; })) << net.ForgedPackets() - before;

      ConnectionApplier applier(options());
      ASSERT_TRUE(inClient([&] { return applier.Start(candidate(mode)); }));
      before = net.ForgedPackets();
      const int direct = net.DirectPackets();
      const int arrived = forged.Count();
      InNamespace in(net.guest);
      ASSERT_TRUE(in.Joined());
      const std::vector<int> fds = sendForged();
      ASSERT_TRUE(eventually([&] { return forged.Count() >= arrived + int(fds.size()); })) << "the client never saw them";
      // An honest exchange of each kind takes the path an answer to the
      // forged ones would have taken, and goes through the node.
      for (const Probe& p : kProbes) {
        const std::string expected = p.kind == Kind::Dns ? std::string(p.target) + " 53" : std::string(p.target);
        EXPECT_EQ(exchange(p), expected) << p.name << "\n" << applier.CoreOutput();
      }
      EXPECT_EQ(net.ForgedPackets(), before) << "something went straight to a forged address";
      EXPECT_EQ(net.DirectPackets(), direct) << "something left past the node";
      for (int fd : fds) ::close(fd);
      ASSERT_TRUE(inClient([&] { return applier.Stop(); }));
    }
  }
}

// A flow through the core leaves an entry in the client's connection
// tracking that holds no NAT. Were it left after a disconnect, the guest's
// next packet of the flow would leave from its own private address, and the
// answer, for an address the server cannot reach, never come.
TEST_F(ConnectionGuestE2E, AfterADisconnectAGuestFlowThatWentThroughTheCoreLeavesNATed) {
  Arrivals leaked(net.server, "vs", {Net::kGuest4, Net::kGuest6});
  ASSERT_TRUE(leaked.Ok());
  for (const char* mode : {"global", "rule"}) {
    SCOPED_TRACE(mode);
    ConnectionApplier applier(options());
    ASSERT_TRUE(inClient([&] { return applier.Start(candidate(mode)); }));
    std::vector<int> fds;
    {
      InNamespace in(net.guest);
      ASSERT_TRUE(in.Joined());
      for (const Probe& p : kProbes) {
        if (p.kind == Kind::Tcp) continue;
        // The same socket, so the same five-tuple, before and after.
        const int fd = openFrom(p, "", 40000 + int(fds.size()));
        ASSERT_TRUE(sendProbe(fd, p)) << p.name;
        const std::string expected = p.kind == Kind::Dns ? std::string(p.target) + " 53" : std::string(p.target);
        EXPECT_EQ(answerOf(fd, p), expected) << p.name << " through the node";
        fds.push_back(fd);
      }
    }
    ASSERT_TRUE(inClient([&] { return applier.Stop(); }));
    const size_t asked4 = net.AskedBy(Net::kClient4).size(), asked6 = net.AskedBy(Net::kClient6).size();
    {
      InNamespace in(net.guest);
      ASSERT_TRUE(in.Joined());
      size_t i = 0;
      for (const Probe& p : kProbes) {
        if (p.kind == Kind::Tcp) continue;
        const int fd = fds[i++];
        const std::string client = six(p.target) ? Net::kClient6 : Net::kClient4;
        ASSERT_TRUE(sendProbe(fd, p)) << p.name;
        const std::string expected = p.kind == Kind::Dns ? std::string(p.target) + " 53" : client;
        EXPECT_EQ(answerOf(fd, p), expected) << p.name << " straight, NATed to the client's address";
        ::close(fd);
      }
    }
    EXPECT_EQ(leaked.Count(), 0) << "a packet left from the guest's private address";
    // The DNS queries after the disconnect came from the client's address.
    EXPECT_EQ(net.AskedBy(Net::kClient4).size(), asked4 + 1);
    EXPECT_EQ(net.AskedBy(Net::kClient6).size(), asked6 + 1);
  }
}

// A UDP target in the server that answers only when told: what it was sent
// is answered late, after the client forgot the flow.
class LateTarget {
 public:
  static constexpr int kPort = 9200;
  bool Start(const NetworkNamespace& ns, const std::string& address) {
    InNamespace in(ns);
    const auto at = NumericAddress(address, kPort);
    fd_ = ::socket(at->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&*at), AddressLength(*at)) != 0) return false;
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[1500];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        if (::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
        std::lock_guard lock(mu_);
        senders_.push_back(from);
      }
    });
    return true;
  }
  ~LateTarget() {
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  int Received() {
    std::lock_guard lock(mu_);
    return int(senders_.size());
  }
  // Answers every datagram received so far.
  void AnswerAll() {
    std::lock_guard lock(mu_);
    for (const sockaddr_storage& to : senders_) ::sendto(fd_, "late", 4, 0, reinterpret_cast<const sockaddr*>(&to), AddressLength(to));
  }

 private:
  int fd_ = -1;
  std::mutex mu_;
  std::vector<sockaddr_storage> senders_;
  std::jthread thread_;
};

// nft counters in a namespace: name -> rule, in a chain at hook and priority.
bool addCounters(const NetworkNamespace& ns, const std::string& table, const std::string& hook, int priority,
                 const std::vector<std::pair<std::string, std::string>>& counters) {
  std::string script = "add table inet " + table + "; add chain inet " + table + " c { type filter hook " + hook +
                       " priority " + std::to_string(priority) + "; }; ";
  for (const auto& [name, rule] : counters) {
    script += "add counter inet " + table + " " + name + "; add rule inet " + table + " c " + rule + " counter name " + name + "; ";
  }
  return ns.Run({"nft", script});
}

int counted(const NetworkNamespace& ns, const std::string& table, const std::string& name) {
  std::string out;
  if (!ns.Run({"nft", "list", "counter", "inet", table, name}, &out)) return -1;
  const size_t at = out.find("packets ");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 8);
}

// Whether the calling thread's namespace tracks a flow to the late target.
bool tracksLateFlow() {
  std::ifstream in("/proc/thread-self/net/nf_conntrack");
  for (std::string line; std::getline(in, line);) {
    if (line.find("dport=" + std::to_string(LateTarget::kPort) + " ") != std::string::npos) return true;
  }
  return false;
}

TEST_F(ConnectionGuestE2E, AnAnswerOfTheCoreThatComesAfterItsFlowWasForgottenOpensNoRoadPastIt) {
  // Flows are forgotten a second after their last packet.
  ASSERT_TRUE(net.client.Run({"sysctl", "-q", "-w", "net.netfilter.nf_conntrack_udp_timeout=1",
                              "net.netfilter.nf_conntrack_udp_timeout_stream=1"}));
  // What reaches the target over the link arrived straight (through the
  // node it comes from the server itself); what the client's core sends
  // from the target's port is its answer.
  ASSERT_TRUE(addCounters(net.server, "late", "input", -10, {{"straight", "iifname \"vs\" udp dport 9200"}}));
  ASSERT_TRUE(addCounters(net.client, "late", "output", -300, {{"answered", "udp sport 9200"}}));
  LateTarget target4, target6;
  ASSERT_TRUE(target4.Start(net.server, Net::kServer4));
  ASSERT_TRUE(target6.Start(net.server, Net::kServer6));
  ConnectionApplier applier(options());
  ASSERT_TRUE(inClient([&] { return applier.Start(candidate("global")); }));

  struct Sender {
    const char* name;
    bool guest;  // else nobody on the client
    const char* target;
  } const senders[] = {{"nobody v4", false, Net::kServer4}, {"nobody v6", false, Net::kServer6},
                       {"guest v4", true, Net::kServer4}, {"guest v6", true, Net::kServer6}};
  // Each step goes through the node and back: generous on a loaded machine.
  constexpr std::chrono::seconds kPatience{20};
  for (const Sender& who : senders) {
    SCOPED_TRACE(who.name);
    LateTarget& target = six(who.target) ? target6 : target4;
    int fd = -1;
    {
      InNamespace in(who.guest ? net.guest : net.client);
      ASSERT_TRUE(in.Joined());
      // The socket is nobody's: the table tells users by their sockets.
      if (!who.guest) ::setfsuid(65534);
      fd = ::socket(six(who.target) ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (!who.guest) ::setfsuid(0);
    }
    ASSERT_GE(fd, 0);
    const auto to = NumericAddress(who.target, LateTarget::kPort);
    auto send = [&] { return ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to)) == 1; };
    const int received = target.Received();
    ASSERT_TRUE(send());
    ASSERT_TRUE(eventually([&] { return target.Received() == received + 1; }, kPatience)) << applier.CoreOutput();
    {
      InNamespace in(net.client);
      ASSERT_TRUE(eventually([] { return !tracksLateFlow(); }, kPatience)) << "the client still tracks the flow";
    }
    const int answered = counted(net.client, "late", "answered");
    target.AnswerAll();
    ASSERT_TRUE(eventually([&] { return counted(net.client, "late", "answered") > answered; }, kPatience)) << "the core never answered";
    // The program's next datagrams, on the same socket.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(send());
    EXPECT_TRUE(eventually([&] { return target.Received() == received + 4; }, kPatience)) << target.Received() - received;
    EXPECT_EQ(counted(net.server, "late", "straight"), 0) << "a datagram went past the node";
    ::close(fd);
  }
  ASSERT_TRUE(inClient([&] { return applier.Stop(); }));
}

// Another program on the client that keeps a bit of its own in the
// connection mark of what the guest sends.
TEST_F(ConnectionGuestE2E, AGuestFlowThroughTheCoreKeepsTheConnectionMarkBitsOfOtherPrograms) {
  ASSERT_TRUE(net.client.Run({"nft", "add table inet others; "
                                     "add chain inet others pre { type filter hook prerouting priority -180; }; "
                                     "add rule inet others pre iifname \"gc\" ct state new ct mark set ct mark or 0x10000000"}));
  ASSERT_TRUE(addCounters(net.client, "seen", "input", 0,
                          {{"theirs", "iifname \"gc\" meta l4proto { tcp, udp } ct mark and 0x10000000 == 0x10000000"},
                           {"ours", "iifname \"gc\" meta l4proto { tcp, udp } ct mark and 0xffff == 0x4b0c"},
                           {"arrived", "iifname \"gc\" meta l4proto { tcp, udp }"}}));
  for (const char* mode : {"global", "rule"}) {
    SCOPED_TRACE(mode);
    ConnectionApplier applier(options());
    ASSERT_TRUE(inClient([&] { return applier.Start(candidate(mode)); }));
    const int all = counted(net.client, "seen", "arrived"), kept = counted(net.client, "seen", "theirs"),
              ours = counted(net.client, "seen", "ours");
    {
      InNamespace in(net.guest);
      ASSERT_TRUE(in.Joined());
      for (const Probe& p : kProbes) {
        const std::string expected = p.kind == Kind::Dns ? std::string(p.target) + " 53" : std::string(p.target);
        EXPECT_EQ(exchange(p), expected) << p.name;
      }
    }
    const int arrived = counted(net.client, "seen", "arrived") - all;
    EXPECT_GE(arrived, int(std::size(kProbes)));
    EXPECT_EQ(counted(net.client, "seen", "theirs") - kept, arrived) << "another program's bit was overwritten";
    EXPECT_EQ(counted(net.client, "seen", "ours") - ours, arrived) << "the table's own mark is missing";
    ASSERT_TRUE(inClient([&] { return applier.Stop(); }));
  }
}

}  // namespace
}  // namespace kestrune
