// Real components, end to end: Debian's v2ray as node servers on the loopback,
// nodes read from their share links, probe configurations compiled for them,
// and our launcher started exactly as the runtime starts it. A page from a
// loopback HTTPS server must arrive through the password-protected SOCKS
// inbound; what v2ray 4.34 would weaken must be refused with nothing started.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/json.h"
#include "core/network/compiler.h"
#include "core/network/subscription.h"
#include "helper/launcher.h"
#include "testing/child_process.h"
#include "testing/flow_network.h"
#include "testing/https_server.h"
#include "testing/signer.h"
#include "testing/socks_client.h"
#include "testing/test_ca.h"
#include "testing/v2ray_server.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::V2RayServer;

constexpr std::string_view kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kUser = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr std::string_view kPassword = "Zm9yIHRoZSBwcm9iZSBvbmx5IC0gMzI";
const std::string kNativeDir = std::filesystem::path(KESTRUNE_XRAY).parent_path().string();

std::vector<ProxyNode> nodesFrom(const std::vector<std::string>& links) {
  std::string body;
  for (const std::string& l : links) body += l + "\n";
  Result<ParsedNodes> parsed = ParseSubscription(
      body, {{"vless-tls", "vless-reality", "vmess-ws-tls", "trojan-tls", "shadowsocks-aead"}, true, false, "test"});
  EXPECT_TRUE(parsed) << parsed.error().Text();
  if (!parsed) return {};
  EXPECT_EQ(parsed->Nodes.size(), links.size());
  EXPECT_TRUE(parsed->Quarantined.empty());
  return parsed->Nodes;
}

struct Probe {
  ChildProcess core;
  int port = 0;
};

// Compiles the node's probe configuration and starts our launcher with it as
// the runtime does: argument list, configuration on standard input, the two
// variables (plus, for the test, where the test CA is), the launcher's own
// directory, a process group of its own.
// argv: the launcher's arguments by default, or the helper's probe mode.
void startProbe(const ProxyNode& node, Probe& probe, const std::string& caBundle,
                std::vector<std::string> argv = {KESTRUNE_XRAY, "run", "-format", "json", "-config", "stdin:"}) {
  probe.port = testing::FreeLoopbackPort();
  ASSERT_GE(probe.port, 1024);
  Result<JSONObject> config = CompileProbe(probe.port, kUser, kPassword, node);
  ASSERT_TRUE(config) << config.error().Text();
  Result<std::string> text = EncodeJSON(*config);
  ASSERT_TRUE(text) << text.error().Text();
  std::vector<std::string> env = {"LANG=C", "XRAY_LOCATION_ASSET=" + kNativeDir};
  if (!caBundle.empty()) env.push_back("SSL_CERT_FILE=" + caBundle);
  ASSERT_TRUE(probe.core.Start({.argv = std::move(argv), .env = env, .cwd = kNativeDir, .input = *text}))
      << probe.core.Error();
}

std::vector<std::string> probeCoreArgs(pid_t client) { return {KESTRUNE_HELPER, "probe-core", std::to_string(client)}; }

// A stand-in for the client: lives until killed.
pid_t shortLivedClient() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

void endClient(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

class LauncherE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    target_.Route("GET", "/health", testing::Response{.body = std::string(kBody)});
    ASSERT_TRUE(target_.Start());
  }

  testing::SocksFetchResult fetch(int port, std::string_view password = kPassword) {
    return testing::FetchThroughSocks(port, kUser, password, {"127.0.0.1", target_.Port(), "/health"}, ca_.CertPem());
  }

  static constexpr std::string_view kBody = "through the node and back";
  testing::TestCA ca_;
  testing::HttpsServer target_{ca_.IssueServer()};
};

TEST_F(LauncherE2E, FetchesThroughEveryNodeKind) {
  const testing::CertKey cert = ca_.IssueServer();
  V2RayServer ss("shadowsocks"), vmess("vmess-ws-tls"), vless("vless-tls"), trojan("trojan-tls");
  // Started together, awaited one by one.
  ASSERT_TRUE(ss.Launch({"shadowsocks", R"({"method":"aes-256-gcm","password":"ss-secret","network":"tcp"})", ""}));
  ASSERT_TRUE(vmess.Launch({"vmess", R"({"clients":[{"id":")" + std::string(kUUID) + R"(","alterId":0}]})",
                            testing::V2RayTLSStream(vmess, "ws", cert, "/ray")}));
  ASSERT_TRUE(vless.Launch({"vless", R"({"clients":[{"id":")" + std::string(kUUID) + R"("}],"decryption":"none"})",
                            testing::V2RayTLSStream(vless, "tcp", cert)}));
  ASSERT_TRUE(trojan.Launch({"trojan", R"({"clients":[{"password":"trojan-secret"}]})",
                             testing::V2RayTLSStream(trojan, "tcp", cert)}));
  for (V2RayServer* s : {&ss, &vmess, &vless, &trojan}) ASSERT_TRUE(s->AwaitReady()) << s->Log();

  const std::string at = "@127.0.0.1:";
  const std::vector<ProxyNode> nodes = nodesFrom({
      "ss://" + testing::Base64Std("aes-256-gcm:ss-secret", false) + at + std::to_string(ss.Port()) + "#SS",
      "vmess://" + testing::Base64Std(R"({"v":"2","ps":"VM","add":"127.0.0.1","port":)" + std::to_string(vmess.Port()) +
                                          R"(,"id":")" + std::string(kUUID) +
                                          R"(","aid":0,"scy":"auto","net":"ws","type":"none","host":"localhost","path":"/ray","tls":"tls","sni":"localhost"})",
                                      true),
      "vless://" + std::string(kUUID) + at + std::to_string(vless.Port()) +
          "?encryption=none&security=tls&sni=localhost&type=tcp#VL",
      "trojan://trojan-secret" + at + std::to_string(trojan.Port()) + "?sni=localhost#TR",
  });
  ASSERT_EQ(nodes.size(), 4u);

  Probe probes[4];
  for (size_t i = 0; i < nodes.size(); ++i) {
    ASSERT_TRUE(nodes[i].Compatible) << nodes[i].Name << ": " << nodes[i].Incompatibility.value_or("");
    startProbe(nodes[i], probes[i], ca_.BundlePath());
  }
  const V2RayServer* servers[] = {&ss, &vmess, &vless, &trojan};
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i].Protocol);
    Probe& p = probes[i];
    ASSERT_TRUE(testing::AwaitListening(p.port, p.core, 10s)) << p.core.Stderr() << servers[i]->Log();
    const testing::SocksFetchResult got = fetch(p.port);
    EXPECT_TRUE(got.ok) << got.stage << "\n" << servers[i]->Log();
    EXPECT_EQ(got.Body(), kBody);
    // The inbound really asks for the password.
    EXPECT_EQ(fetch(p.port, "not-the-password-of-this-probe!!").stage, "auth");
    p.core.Stop();
    EXPECT_FALSE(p.core.GroupAlive());
  }
  EXPECT_EQ(target_.Requests().size(), nodes.size());
}

// The helper's probe mode runs the launcher beside it with the same input,
// directory and environment; it ends with its core on SIGTERM, and by itself
// when the client whose id it was given is gone.
TEST_F(LauncherE2E, ProbeCoreServesUntilSigtermOrItsClientIsGone) {
  V2RayServer ss("shadowsocks");
  ASSERT_TRUE(ss.Start({"shadowsocks", R"({"method":"aes-256-gcm","password":"ss-secret","network":"tcp"})", ""}))
      << ss.Log();
  const std::vector<ProxyNode> nodes = nodesFrom(
      {"ss://" + testing::Base64Std("aes-256-gcm:ss-secret", false) + "@127.0.0.1:" + std::to_string(ss.Port()) + "#SS"});
  ASSERT_EQ(nodes.size(), 1u);

  for (const bool bySignal : {true, false}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "client gone");
    const pid_t client = shortLivedClient();
    ASSERT_GT(client, 0);
    Probe p;
    startProbe(nodes[0], p, ca_.BundlePath(), probeCoreArgs(client));
    ASSERT_TRUE(testing::AwaitListening(p.port, p.core, 10s)) << p.core.Stderr();
    const testing::SocksFetchResult got = fetch(p.port);
    EXPECT_TRUE(got.ok) << got.stage << "\n" << ss.Log();
    EXPECT_EQ(got.Body(), kBody);
    if (bySignal) {
      ::kill(p.core.Pid(), SIGTERM);  // the helper alone, not its group
    } else {
      endClient(client);
    }
    EXPECT_TRUE(p.core.Wait(5s).has_value()) << "probe-core still runs";
    // The core went with it: nothing of the group is left.
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (p.core.GroupAlive() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(p.core.GroupAlive());
    EXPECT_FALSE(testing::AwaitListening(p.port, p.core, 50ms));
    if (bySignal) endClient(client);
  }

  // A client already gone: nothing is started at all.
  const pid_t gone = shortLivedClient();
  endClient(gone);
  Probe p;
  startProbe(nodes[0], p, ca_.BundlePath(), probeCoreArgs(gone));
  const std::optional<int> st = p.core.Wait(5s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) != 0);
  EXPECT_FALSE(p.core.GroupAlive());
  EXPECT_EQ(target_.Requests().size(), 2u);
}

TEST_F(LauncherE2E, VerifiesTheNodeCertificateWithoutTheFingerprint) {
  // The same TLS node, but v2ray is not told of the test CA: the dropped
  // fingerprint must not have cost the certificate check.
  V2RayServer vless("vless-tls");
  ASSERT_TRUE(vless.Start({"vless", R"({"clients":[{"id":")" + std::string(kUUID) + R"("}],"decryption":"none"})",
                           testing::V2RayTLSStream(vless, "tcp", ca_.IssueServer())}))
      << vless.Log();
  const std::vector<ProxyNode> nodes = nodesFrom(
      {"vless://" + std::string(kUUID) + "@127.0.0.1:" + std::to_string(vless.Port()) +
       "?encryption=none&security=tls&sni=localhost&type=tcp&fp=chrome#VL"});
  ASSERT_EQ(nodes.size(), 1u);
  Probe p;
  startProbe(nodes[0], p, "");
  ASSERT_TRUE(testing::AwaitListening(p.port, p.core, 10s)) << p.core.Stderr();
  EXPECT_FALSE(fetch(p.port).ok);
  EXPECT_TRUE(target_.Requests().empty());
}

TEST_F(LauncherE2E, RefusesWhatV2RayWouldWeakenWithNothingStarted) {
  struct Case {
    std::string link;
    std::string_view says;
  };
  const Case cases[] = {
      {"vless://" + std::string(kUUID) +
           "@127.0.0.1:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com"
           "&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sid=6ba85179e30d4fc2&type=tcp#REALITY",
       "reality"},
      {"vless://" + std::string(kUUID) + "@127.0.0.1:443?encryption=none&flow=xtls-rprx-vision&security=tls&sni=localhost&type=tcp#Vision",
       "xtls-rprx-vision"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::vector<ProxyNode> nodes = nodesFrom({c.link});
    ASSERT_EQ(nodes.size(), 1u);
    ASSERT_TRUE(nodes[0].Compatible) << nodes[0].Incompatibility.value_or("");
    Probe p;
    startProbe(nodes[0], p, ca_.BundlePath());
    const std::optional<int> st = p.core.Wait(5s);
    ASSERT_TRUE(st.has_value()) << "still running: v2ray was started";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) != 0);
    EXPECT_FALSE(p.core.GroupAlive());
    EXPECT_NE(p.core.Stderr().find(c.says), std::string::npos) << p.core.Stderr();
    EXPECT_EQ(p.core.Stderr().find("V2Ray"), std::string::npos) << p.core.Stderr();
  }
}

// What answered a datagram of size bytes sent to the relay at port (the size
// target's "<peer> <length>"), "" when nothing came within ms.
std::string relayed(int port, size_t size, int ms) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::string payload(size, 'k');
  std::string answer;
  pollfd p{fd, POLLIN, 0};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, payload.data(), payload.size(), 0) == ssize_t(size) && ::poll(&p, 1, ms) > 0) {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, size_t(n));
  }
  ::close(fd);
  return answer;
}

// The first answer through a core that may still be starting, on a machine
// that may be slow: a refusal is tried again shortly, a datagram that got no
// answer again with a longer wait, since a late answer reaches a closed socket.
std::string firstRelayed(int port, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  int waitMs = 100;
  std::string answer;
  while (answer.empty() && std::chrono::steady_clock::now() < end) {
    answer = relayed(port, 1, waitMs);
    if (answer.empty()) std::this_thread::sleep_for(50ms);  // not listening yet
    waitMs = std::min(waitMs * 2, 2000);
  }
  return answer;
}

// The largest datagram each outbound the launcher accepts carries whole,
// through v2ray at both ends, to an IPv4 and an IPv6 target; the connection
// table refuses anything larger, since one byte more never arrives whole (and
// ends the core with Shadowsocks). VMess with security pads each datagram by
// up to 63 random bytes: its limit always fits, and from 2031 bytes nothing
// does.
TEST_F(LauncherE2E, CarriesTheLargestDatagramOfEveryOutboundWholeAndNoLarger) {
  testing::UdpEchoServer target4(testing::UdpEchoServer::Answer::Length), target6(testing::UdpEchoServer::Answer::Length);
  const int targetPort = testing::FreeLoopbackPort();
  ASSERT_TRUE(target4.Start("127.0.0.1", targetPort));
  ASSERT_TRUE(target6.Start("::1", targetPort));

  const testing::CertKey cert = ca_.IssueServer();
  const std::vector<std::string> ciphers{"aes-128-gcm", "aes-256-gcm", "chacha20-poly1305", "chacha20-ietf-poly1305"};
  std::vector<std::unique_ptr<V2RayServer>> ss;
  for (const std::string& cipher : ciphers) {
    ss.push_back(std::make_unique<V2RayServer>("ss-" + cipher));
    ASSERT_TRUE(ss.back()->Launch({"shadowsocks", R"({"method":")" + cipher + R"(","password":"ss-secret","network":"tcp,udp"})", ""}));
  }
  V2RayServer vmess("vmess"), vless("vless-tls"), trojan("trojan-tls");
  ASSERT_TRUE(vmess.Launch({"vmess", R"({"clients":[{"id":")" + std::string(kUUID) + R"(","alterId":0}]})", ""}));
  ASSERT_TRUE(vless.Launch({"vless", R"({"clients":[{"id":")" + std::string(kUUID) + R"("}],"decryption":"none"})",
                            testing::V2RayTLSStream(vless, "tcp", cert)}));
  ASSERT_TRUE(trojan.Launch({"trojan", R"({"clients":[{"password":"trojan-secret"}]})", testing::V2RayTLSStream(trojan, "tcp", cert)}));
  for (auto& s : ss) ASSERT_TRUE(s->AwaitReady()) << s->Log();
  for (V2RayServer* s : {&vmess, &vless, &trojan}) ASSERT_TRUE(s->AwaitReady()) << s->Log();

  auto node = [](std::string protocol, const V2RayServer& server, std::string credential, std::optional<std::string> method,
                 std::string security) {
    ProxyNode n;
    n.Protocol = std::move(protocol);
    n.Host = "127.0.0.1";
    n.Port = server.Port();
    n.Credential = std::move(credential);
    n.Method = std::move(method);
    n.Transport = "tcp";
    n.Security = std::move(security);
    if (n.Security == "tls") n.SNI = "localhost";
    n.Compatible = n.TCP = n.UDP = true;
    return n;
  };
  std::vector<ProxyNode> nodes;
  for (size_t i = 0; i < ciphers.size(); ++i) nodes.push_back(node("shadowsocks", *ss[i], "ss-secret", ciphers[i], "none"));
  for (const char* security : {"auto", "aes-128-gcm", "chacha20-poly1305", "zero", "none"}) {
    nodes.push_back(node("vmess", vmess, std::string(kUUID), security, "none"));
  }
  nodes.push_back(node("vless", vless, std::string(kUUID), std::nullopt, "tls"));
  nodes.push_back(node("trojan", trojan, "trojan-secret", std::nullopt, "tls"));

  const std::vector<std::string> env = {"LANG=C", "XRAY_LOCATION_ASSET=" + kNativeDir, "SSL_CERT_FILE=" + ca_.BundlePath()};
  for (const ProxyNode& n : nodes) {
    const std::optional<DatagramLimit> limit = CoreDatagramLimit(n.Protocol, n.Method.value_or(""));
    ASSERT_TRUE(limit) << n.Protocol << " " << n.Method.value_or("");
    const bool padded = n.Protocol == "vmess" && n.Method != "none";
    for (const char* target : {"127.0.0.1", "::1"}) {
      SCOPED_TRACE(n.Protocol + " " + n.Method.value_or("") + " to " + target);
      const size_t largest = size_t(target[0] == ':' ? limit->ipv6 : limit->ipv4);
      // A relay to the target through the node, one core per target: one
      // datagram too large may end it.
      const int port = testing::FreeLoopbackPort();
      Result<JSONObject> outbound = CompileOutbound(n);
      ASSERT_TRUE(outbound) << outbound.error().Text();
      JSONObject config;
      config.Set("inbounds", JSONList{JSONObject()
                                          .Set("tag", "relay")
                                          .Set("listen", "127.0.0.1")
                                          .Set("port", port)
                                          .Set("protocol", "dokodemo-door")
                                          .Set("settings", JSONObject().Set("network", "udp").Set("address", target).Set("port", targetPort))})
          .Set("outbounds", JSONList{std::move(*outbound)})
          .Set("routing", JSONObject().Set("rules", JSONList{JSONObject()
                                                                 .Set("type", "field")
                                                                 .Set("inboundTag", JSONList{"relay"})
                                                                 .Set("outboundTag", "proxy")}));
      Result<std::string> text = EncodeJSON(config);
      ASSERT_TRUE(text) << text.error().Text();
      ChildProcess core;
      ASSERT_TRUE(core.Start({.argv = {KESTRUNE_XRAY, "run", "-format", "json", "-config", "stdin:"}, .env = env,
                              .cwd = kNativeDir, .input = *text, .keepStdout = true}))
          << core.Error();
      const std::string from = std::string(target) + " ";
      ASSERT_EQ(firstRelayed(port, 30s), from + "1") << core.Stderr();
      // UDP may lose one on the way: the largest must come whole within a
      // few tries, each try a new draw of VMess's padding.
      int whole = 0;
      for (int i = 0; i < 8; ++i) whole += relayed(port, largest, 3000) == from + std::to_string(largest);
      EXPECT_GE(whole, 6) << core.Stderr();
      const size_t over = padded ? 2031 : largest + 1;
      for (size_t size : {over, size_t(8000)}) {
        const std::string got = relayed(port, size, 500);
        EXPECT_NE(got, from + std::to_string(size)) << size << " bytes arrived whole";
      }
      core.Stop();
    }
  }
}

}  // namespace
}  // namespace kestrune
