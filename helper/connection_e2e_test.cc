// The applier end to end, as root: a "client" namespace wired by a veth pair
// to a "server" namespace holding v2ray node servers, a target that answers
// with its peer's address (unreachable from the veth directly) and a DNS
// responder. Nothing here touches the machine's own namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "helper/connection.h"
#include "testing/child_process.h"
#include "testing/net_servers.h"
#include "testing/netns.h"
#include "testing/test_ca.h"
#include "testing/v2ray_server.h"

namespace kestrune {
namespace {

using testing::InNamespace;
using testing::NetworkNamespace;

constexpr const char* kClientAddress = "198.18.0.1";
constexpr const char* kServerAddress = "198.18.0.2";
// The target's port; the guard rule in SetUp resets TCP to it that arrives on vs, so only
// connections made from inside the server namespace, such as the node servers' own, reach it.
constexpr int kTargetPort = 8080;

// Outcome of one curl run: ok is true only when curl exited normally with status 0.
struct Fetch {
  bool ok = false;
  std::string body;
};

// A plain curl, run from the calling thread's namespace.
Fetch curl(int maxSeconds = 3) {
  testing::ChildProcess child;
  Fetch f;
  // If the child cannot be started, the Fetch returned keeps ok false, which the tests read the
  // same as an unreachable target.
  if (!child.Start({.argv = {"/usr/bin/curl", "-s", "--max-time", std::to_string(maxSeconds),
                             "http://" + std::string(kServerAddress) + ":" + std::to_string(kTargetPort) + "/"},
                    .env = {"LANG=C"}, .keepStderr = true, .keepStdout = true})) {
    return f;
  }
  // The wait allows five seconds beyond curl's own --max-time, so with the default of 3 it waits
  // up to 8 s and curl's timeout ends the run first.
  auto status = child.Wait(std::chrono::seconds(maxSeconds + 5));
  // An empty status, from a wait that ran out, or a death by signal both count as failure.
  f.ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  f.body = child.Stderr();
  return f;
}

// A UDP DNS question for name to the server's address; whether it was answered.
bool askDNS(std::string_view name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, kServerAddress, &to.sin_addr);
  // The query carries the id 0x1234, which a reply repeats in its first two header bytes and which
  // is checked below.
  const std::string query = testing::DnsQueryFor(name, 0x1234);
  bool answered = false;
  // Connected, so a refusal comes back at once.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && ::send(fd, query.data(), query.size(), 0) > 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[1500];
    // Waits at most 3000 ms; with no data by then, answered stays false.
    if (::poll(&p, 1, 3000) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A reply must hold at least the 12-byte DNS header and start with the same id; a refusal
      // makes recv fail with a negative n, which also leaves answered false.
      answered = n >= 12 && uint8_t(buf[0]) == 0x12 && uint8_t(buf[1]) == 0x34;
    }
  }
  ::close(fd);
  return answered;
}

bool tableThere(const NetworkNamespace& ns, const std::string& table) {
  std::string out;
  // A failed nft run is recorded as a non-fatal failure, and the search then runs over whatever
  // out holds.
  EXPECT_TRUE(ns.Run({"nft", "list", "tables"}, &out)) << out;
  return out.find(table) != std::string::npos;
}

// Each test, once per node protocol, gets its own two namespaces, node servers, target, DNS
// responder and CA, all built in SetUp and torn down with the fixture.
class ConnectionE2E : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    testing::RemoveStaleNamespaces();
    ASSERT_TRUE(client.Create()) << client.Error();
    ASSERT_TRUE(server.Create()) << server.Error();
    // The veth pair is made from the client side with its peer end moved into the server
    // namespace, so vc stays in the client and vs lands in the server.
    ASSERT_TRUE(client.Run({"ip", "link", "add", "vc", "type", "veth", "peer", "name", "vs", "netns", server.Name()}))
        << client.Error();
    ASSERT_TRUE(client.Run({"ip", "addr", "add", std::string(kClientAddress) + "/30", "dev", "vc"})) << client.Error();
    ASSERT_TRUE(client.Run({"ip", "link", "set", "vc", "up"})) << client.Error();
    // The default route sends every client destination across the veth, so the guard rule alone
    // decides what the client reaches directly.
    ASSERT_TRUE(client.Run({"ip", "route", "add", "default", "via", kServerAddress})) << client.Error();
    ASSERT_TRUE(server.Run({"ip", "addr", "add", std::string(kServerAddress) + "/30", "dev", "vs"})) << server.Error();
    ASSERT_TRUE(server.Run({"ip", "link", "set", "vs", "up"})) << server.Error();
    // The target and the resolver answer only what comes from inside the
    // server namespace: the node servers' own connections.
    ASSERT_TRUE(server.Run({"nft", "add table inet guard; add chain inet guard input { type filter hook input priority 0; }; "
                                   "add rule inet guard input iifname \"vs\" tcp dport { 53, 8080 } reject with tcp reset; "
                                   "add rule inet guard input iifname \"vs\" udp dport 53 reject"}))
        << server.Error();

    // The servers below are started while the thread is in the server namespace, so their sockets
    // are created and bound there.
    InNamespace in(server);
    ASSERT_TRUE(in.Joined());
    ASSERT_TRUE(target.Start("0.0.0.0", kTargetPort));
    ASSERT_TRUE(dns.Start("0.0.0.0", 53));
    ss.Launch({.protocol = "shadowsocks",
               .settings = R"({"method":"aes-256-gcm","password":"node-password","network":"tcp,udp"})",
               .listen = "0.0.0.0"});
    // The certificate names both node.test and the server's address; the trojan candidate's SNI of
    // node.test matches the first.
    testing::CertOptions names;
    names.dnsNames = {"node.test"};
    names.ipAddresses = {kServerAddress};
    tls.Launch({.protocol = "trojan", .settings = R"({"clients":[{"password":"node-password"}]})",
                .streamSettings = testing::V2RayTLSStream(tls, "tcp", ca.Issue(names)), .listen = "0.0.0.0"});
    // Both node servers must be ready before any test runs; their logs explain a failure.
    ASSERT_TRUE(ss.AwaitReady()) << ss.Log();
    ASSERT_TRUE(tls.AwaitReady()) << tls.Log();
  }

  // The "shadowsocks" parameter selects the Shadowsocks node with its cipher; any other value,
  // here "trojan-tls", selects trojan over TLS with SNI node.test.
  HelperNode chosen() const {
    if (std::string_view(GetParam()) == "shadowsocks") {
      return {.Protocol = "shadowsocks", .Host = kServerAddress, .Port = ss.Port(), .Credential = "node-password",
              .Method = "aes-256-gcm", .Transport = "tcp", .Security = "none"};
    }
    return {.Protocol = "trojan", .Host = kServerAddress, .Port = tls.Port(), .Credential = "node-password",
            .Transport = "tcp", .Security = "tls", .SNI = "node.test"};
  }

  // productId is the per-process table name that tableThere looks for; SSL_CERT_FILE points the
  // core at the test CA's bundle, which issued the trojan server's certificate.
  ConnectionOptions options() const {
    return {.productId = table, .launcher = KESTRUNE_XRAY, .resolver = kServerAddress,
            .coreEnvironment = {"SSL_CERT_FILE=" + ca.BundlePath()}};
  }

  NetworkNamespace client{"client"};
  NetworkNamespace server{"server"};
  // The process id in the name keeps the table apart from that of any other run.
  std::string table = "kestrune-e2e-" + std::to_string(::getpid());
  testing::TestCA ca;
  testing::PeerEchoServer target;
  testing::DnsResponder dns;
  testing::V2RayServer ss{"ss"};
  testing::V2RayServer tls{"trojan-tls"};
};

TEST_P(ConnectionE2E, TrafficGoesThroughTheNodeUntilStopped) {
  const HelperCandidate candidate{.Node = chosen(), .Mode = "global",
                                  .Rules = Rules{.SchemaVersion = 2, .Sections = {}}, .AuthorizedUntil = 1900000000000};
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  // Before any applier runs, the guard rule makes the direct fetch fail.
  ASSERT_FALSE(curl(1).ok) << "the target must be unreachable directly";

  ConnectionApplier applier(options());
  ASSERT_TRUE(applier.Cleanup());
  Status st = applier.Protect(candidate);
  ASSERT_TRUE(st) << st.error().Text();
  // Protect records exactly the node's host and port.
  ASSERT_EQ(applier.Protected(), (std::vector<ProtectedServer>{{kServerAddress, int(candidate.Node.Port)}}));
  st = applier.Start(candidate);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(tableThere(client, table));

  auto proof = applier.Probe();
  ASSERT_TRUE(proof) << proof.error().Text();
  // Only IPv4 is set up anywhere, so IPv6 must come out false while the other three checks pass.
  EXPECT_EQ(*proof, (ConnectionProof{.TCP = true, .UDP = true, .DNS = true, .IPv6 = false})) << applier.CoreOutput();

  // The target sees the node's address, never the client's.
  const Fetch through = curl();
  ASSERT_TRUE(through.ok) << applier.CoreOutput();
  // The target answers with its peer's address, so kServerAddress here shows the connection came
  // from the node inside the server namespace.
  EXPECT_EQ(through.body, kServerAddress);
  EXPECT_NE(applier.CoreOutput().find(":" + std::to_string(kTargetPort) + " [proxy]"), std::string::npos) << applier.CoreOutput();
  for (const std::string& peer : target.Peers()) EXPECT_NE(peer, kClientAddress);

  // UDP to port 53 arriving on vs is rejected, so an answer proves the question went through the
  // node.
  ASSERT_TRUE(askDNS("through.node.test")) << applier.CoreOutput();
  bool asked = false;
  for (const auto& q : dns.Questions()) {
    EXPECT_NE(q.peer, kClientAddress);
    asked = asked || q.name == "through.node.test";
  }
  EXPECT_TRUE(asked);

  // After Stop the table is gone, both direct paths are refused again, and a second Stop still
  // succeeds.
  st = applier.Stop();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(tableThere(client, table));
  EXPECT_FALSE(curl(1).ok) << "direct again, so unreachable";
  EXPECT_FALSE(askDNS("after.stop.test"));
  EXPECT_TRUE(applier.Stop()) << "a second stop";
}

TEST_P(ConnectionE2E, ACrashedCoreLeavesNoRulesAfterTheNextStart) {
  const HelperCandidate candidate{.Node = chosen(), .Mode = "rule",
                                  .Rules = Rules{.SchemaVersion = 2, .Sections = {{.Target = "block", .Domains = {"domain:blocked.test"}, .IPs = {}}}},
                                  .AuthorizedUntil = 1900000000000};
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  {
    // Held on the heap so release() can drop it without running its destructor, as when the helper
    // process itself dies.
    auto applier = std::make_unique<ConnectionApplier>(options());
    Status st = applier->Start(candidate);
    ASSERT_TRUE(st) << st.error().Text();
    // A connection open through the core when it dies.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kTargetPort);
    inet_pton(AF_INET, kServerAddress, &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The negative pid sends SIGKILL to the core's whole process group.
    ASSERT_EQ(::kill(-applier->CorePid(), SIGKILL), 0);
    ::close(fd);
    // The helper itself dies too: its applier is never stopped.
    applier.release();
  }
  EXPECT_TRUE(tableThere(client, table)) << "the rules outlive the crash";
  EXPECT_FALSE(curl(1).ok) << "redirected to a core that is gone";

  // A new applier with the same options, and so the same table name, stands for the restarted
  // helper; Cleanup alone must clear the leftovers.
  ConnectionApplier restarted(options());
  Status st = restarted.Cleanup();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_FALSE(tableThere(client, table));
  // Both address families are checked for policy rules naming kRouteTable and for any routes left
  // in that table.
  for (const char* family : {"-4", "-6"}) {
    std::string out;
    ASSERT_TRUE(client.Run({"ip", family, "rule", "show"}, &out));
    EXPECT_EQ(out.find(std::to_string(kRouteTable)), std::string::npos) << family << " policy rule left: " << out;
    ASSERT_TRUE(client.Run({"ip", family, "route", "show", "table", std::to_string(kRouteTable)}, &out));
    EXPECT_EQ(out, "") << family;
  }
  EXPECT_TRUE(restarted.Cleanup()) << "removal is idempotent";
}

TEST_P(ConnectionE2E, TellsAtOnceWhenTheCoreEndsByItselfAndNeverForAStop) {
  const HelperCandidate candidate{.Node = chosen(), .Mode = "global",
                                  .Rules = Rules{.SchemaVersion = 2, .Sections = {}}, .AuthorizedUntil = 1900000000000};
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  std::mutex mu;
  std::condition_variable cv;
  int told = 0;
  ConnectionOptions opts = options();
  // The callback may run on another thread, so told is guarded by mu and cv wakes the waiting
  // test.
  opts.coreEnded = [&] {
    std::lock_guard lock(mu);
    ++told;
    cv.notify_all();
  };
  ConnectionApplier applier(opts);
  Status st = applier.Start(candidate);
  ASSERT_TRUE(st) << st.error().Text();
  // A deliberate Stop must not call coreEnded.
  ASSERT_TRUE(applier.Stop());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(told, 0) << "a stop is not an end by itself";
  }

  st = applier.Start(candidate);
  ASSERT_TRUE(st) << st.error().Text();
  const pid_t core = applier.CorePid();
  const auto killed = std::chrono::steady_clock::now();
  // This time only the core's own pid is killed.
  ASSERT_EQ(::kill(core, SIGKILL), 0);
  {
    std::unique_lock lock(mu);
    // Waits up to 5 s for exactly one call, then requires that it came within a second of the
    // kill.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return told == 1; }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(1));
  // Reaped before anyone stops it: no zombie waits for the next connection.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(core)));
  // The core's end alone does not remove the table; only the Stop below does.
  EXPECT_TRUE(tableThere(client, table)) << "the rules are the daemon's to remove";
  ASSERT_TRUE(applier.Stop());
  EXPECT_FALSE(tableThere(client, table));
  std::lock_guard lock(mu);
  EXPECT_EQ(told, 1);
}

TEST_P(ConnectionE2E, ProbeReportsNothingWhenTheNodeDoesNotAnswer) {
  HelperNode dead = chosen();
  dead.Port = testing::FreeLoopbackPort();  // nothing listens there in the server namespace
  const HelperCandidate candidate{.Node = dead, .Mode = "global",
                                  .Rules = Rules{.SchemaVersion = 2, .Sections = {}}, .AuthorizedUntil = 1900000000000};
  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  ConnectionApplier applier(options());
  Status st = applier.Start(candidate);
  ASSERT_TRUE(st) << st.error().Text();
  // Probe is bounded at 800 ms and still succeeds; the proof equals a default ConnectionProof, so
  // none of its checks passed.
  auto proof = applier.Probe(std::chrono::milliseconds(800));
  ASSERT_TRUE(proof) << proof.error().Text();
  EXPECT_EQ(*proof, ConnectionProof{}) << applier.CoreOutput();
  ASSERT_TRUE(applier.Stop());
  EXPECT_FALSE(tableThere(client, table));
}

// Each test runs once per node; the name generator yields test names without the hyphen of
// "trojan-tls".
INSTANTIATE_TEST_SUITE_P(Nodes, ConnectionE2E, ::testing::Values("shadowsocks", "trojan-tls"),
                         [](const auto& info) { return std::string(info.param) == "shadowsocks" ? "Shadowsocks" : "TrojanTLS"; });

}  // namespace
}  // namespace kestrune
