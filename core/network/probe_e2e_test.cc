// Real components, end to end: Debian's v2ray as node servers on loopback,
// our launcher as the proxy core, loopback HTTPS health targets, and the
// runtime probing through them exactly as the application does. Every child
// carries a marker variable (through the tests' extra environment), so the
// last check finds any process of ours still running, and no other helper's.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/network/probe.h"
#include "core/network/selection.h"
#include "core/network/subscription.h"
#include "testing/https_server.h"
#include "testing/raw_tls.h"
#include "testing/signer.h"
#include "testing/test_ca.h"
#include "testing/v2ray_server.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::V2RayServer;

constexpr std::string_view kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::string_view kBody = "healthy through the node";
const std::string kMarker = "KESTRUNE_PROBE_E2E=" + std::to_string(::getpid());

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Processes whose environment carries this test's marker.
std::vector<pid_t> markedProcesses() {
  std::vector<pid_t> out;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = fileText(e.path().string() + "/environ");
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      if (env.substr(at, end - at) == kMarker) {
        out.push_back(std::stoi(name));
        break;
      }
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return out;
}

size_t entries(const char* dir) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

std::vector<ProxyNode> nodesFrom(const std::vector<std::string>& links) {
  std::string body;
  for (const std::string& l : links) body += l + "\n";
  Result<ParsedNodes> parsed = ParseSubscription(
      body, {{"vless-tls", "vless-reality", "vmess-ws-tls", "trojan-tls", "shadowsocks-aead"}, true, false, "test"});
  EXPECT_TRUE(parsed) << parsed.error().Text();
  if (!parsed) return {};
  EXPECT_EQ(parsed->Nodes.size(), links.size());
  return parsed->Nodes;
}

std::string ssLink(int port, std::string_view name) {
  return "ss://" + testing::Base64Std("aes-256-gcm:ss-secret", false) + "@127.0.0.1:" + std::to_string(port) + "#" +
         std::string(name);
}

class ProbeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testing::TestCA();
    ss_ = new V2RayServer("shadowsocks");
    ASSERT_TRUE(ss_->Start({"shadowsocks", R"({"method":"aes-256-gcm","password":"ss-secret","network":"tcp"})", ""}))
        << ss_->Log();
  }
  static void TearDownTestSuite() {
    delete ss_;
    delete ca_;
  }

  void SetUp() override {
    target_.Route("GET", "/health", testing::Response{.body = std::string(kBody)});
    target_.Route("GET", "/204", testing::Response{.status = 204});
    ASSERT_TRUE(target_.Start());
    char tmpl[] = "/tmp/kestrune-probe-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/linux-x64");
    fs::copy_file(KESTRUNE_XRAY, dir_ + "/linux-x64/xray");
    ::chmod((dir_ + "/linux-x64/xray").c_str(), 0755);
    NativeManifest m;
    m.Components = {{"linux-x64", "core", "xray", sha256Hex(fileText(dir_ + "/linux-x64/xray"))}};
    Result<CoreRuntime> rt = LoadCoreRuntime(dir_, m);
    ASSERT_TRUE(rt) << rt.error().Text();
    runtime_ = *rt;
    runtime_.probeTLS = ProbeTLS{ca_->BundlePath()};
    runtime_.testEnvironment = {"SSL_CERT_FILE=" + ca_->BundlePath(), kMarker};
  }
  void TearDown() override { fs::remove_all(dir_); }

  HealthTarget good(std::string domain, std::string path = "/health", int64_t status = 200,
                    std::string_view body = kBody) {
    return {target_.URL(path), status, sha256Hex(body), std::move(domain)};
  }
  ProxyNode liveNode() { return nodesFrom({ssLink(ss_->Port(), "SS")}).at(0); }

  static testing::TestCA* ca_;
  static V2RayServer* ss_;
  testing::HttpsServer target_{ca_->IssueServer()};
  std::string dir_;
  CoreRuntime runtime_;
};

testing::TestCA* ProbeE2E::ca_ = nullptr;
V2RayServer* ProbeE2E::ss_ = nullptr;

TEST_F(ProbeE2E, EveryNodeKindIsHealthyThroughTheRealCore) {
  const testing::CertKey cert = ca_->IssueServer();
  V2RayServer vmess("vmess-ws-tls"), vless("vless-tls"), trojan("trojan-tls");
  ASSERT_TRUE(vmess.Launch({"vmess", R"({"clients":[{"id":")" + std::string(kUUID) + R"(","alterId":0}]})",
                            testing::V2RayTLSStream(vmess, "ws", cert, "/ray")}));
  ASSERT_TRUE(vless.Launch({"vless", R"({"clients":[{"id":")" + std::string(kUUID) + R"("}],"decryption":"none"})",
                            testing::V2RayTLSStream(vless, "tcp", cert)}));
  ASSERT_TRUE(trojan.Launch({"trojan", R"({"clients":[{"password":"trojan-secret"}]})",
                             testing::V2RayTLSStream(trojan, "tcp", cert)}));
  for (V2RayServer* s : {&vmess, &vless, &trojan}) ASSERT_TRUE(s->AwaitReady()) << s->Log();
  const std::string at = "@127.0.0.1:";
  const std::vector<ProxyNode> nodes = nodesFrom({
      ssLink(ss_->Port(), "SS"),
      "vmess://" + testing::Base64Std(R"({"v":"2","ps":"VM","add":"127.0.0.1","port":)" + std::to_string(vmess.Port()) +
                                          R"(,"id":")" + std::string(kUUID) +
                                          R"(","aid":0,"scy":"auto","net":"ws","type":"none","host":"localhost","path":"/ray","tls":"tls","sni":"localhost"})",
                                      true),
      "vless://" + std::string(kUUID) + at + std::to_string(vless.Port()) +
          "?encryption=none&security=tls&sni=localhost&type=tcp#VL",
      "trojan://trojan-secret" + at + std::to_string(trojan.Port()) + "?sni=localhost#TR",
  });
  ASSERT_EQ(nodes.size(), 4u);
  // A target by name (SNI and host check) and one by address (no SNI).
  const std::vector<HealthTarget> targets = {
      {target_.URL("/health", "localhost"), 200, sha256Hex(kBody), "name"}, good("address", "/204", 204, "")};
  std::vector<std::jthread> probes;
  std::vector<Result<ProbeResult>> results(nodes.size(), Fail(kCancelled));
  for (size_t i = 0; i < nodes.size(); ++i) {
    probes.emplace_back([&, i] { results[i] = runtime_.Probe(Background(), nodes[i], targets); });
  }
  probes.clear();
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i].Protocol);
    ASSERT_TRUE(results[i]) << results[i].error().Text();
    EXPECT_TRUE(results[i]->Healthy);
    ASSERT_TRUE(results[i]->LatencyMs.has_value());
    EXPECT_GE(*results[i]->LatencyMs, 0);
    // Measured over the one target, which is held to its limit.
    EXPECT_LE(*results[i]->LatencyMs, double(kProbeTargetLimit / 1ms));
  }
  // The first target answered each time: the second was never needed.
  EXPECT_EQ(target_.Requests().size(), nodes.size());
  for (const testing::Request& r : target_.Requests()) {
    EXPECT_EQ(r.target, "/health");
    bool agent = false;
    for (const auto& [name, value] : r.headers) agent = agent || (name == "User-Agent" && value == kProbeUserAgent);
    EXPECT_TRUE(agent);
  }
}

TEST_F(ProbeE2E, UnhealthyNodesAndTargetsAreNotHealthyWithoutError) {
  V2RayServer badCert("vless-bad-cert");
  ASSERT_TRUE(badCert.Start({"vless", R"({"clients":[{"id":")" + std::string(kUUID) + R"("}],"decryption":"none"})",
                             testing::V2RayTLSStream(badCert, "tcp", ca_->IssueBad(testing::BadCert::kOtherCA))}))
      << badCert.Log();
  const int closed = testing::FreeLoopbackPort();
  const std::vector<ProxyNode> nodes = nodesFrom({
      ssLink(closed, "down"),
      "vless://" + std::string(kUUID) + "@127.0.0.1:" + std::to_string(badCert.Port()) +
          "?encryption=none&security=tls&sni=localhost&type=tcp#BAD",
  });
  ASSERT_EQ(nodes.size(), 2u);
  const std::vector<HealthTarget> fine = {good("a"), good("b", "/204", 204, "")};
  for (const ProxyNode& n : nodes) {
    SCOPED_TRACE(n.Name);
    Result<ProbeResult> r = runtime_.Probe(Background(), n, fine);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, ProbeResult{});
  }
  EXPECT_TRUE(target_.Requests().empty());

  // A live node, but targets that answer the wrong status or the wrong body.
  const std::vector<HealthTarget> wrong = {good("status", "/health", 204), good("body", "/204", 204, "something")};
  Result<ProbeResult> r = runtime_.Probe(Background(), liveNode(), wrong);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, ProbeResult{});
  EXPECT_EQ(target_.Requests().size(), 2u);
}

TEST_F(ProbeE2E, RealityIsRefusedByTheLauncher) {
  const std::vector<ProxyNode> nodes = nodesFrom(
      {"vless://" + std::string(kUUID) + "@127.0.0.1:" + std::to_string(ss_->Port()) +
       "?encryption=none&security=reality&sni=www.example.com&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc"
       "&sid=6ba85179e30d4fc2&fp=chrome&type=tcp#REALITY"});
  ASSERT_EQ(nodes.size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  Result<ProbeResult> r = runtime_.Probe(Background(), nodes[0], std::vector{good("a"), good("b")});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), kComponentsUnavailable);
  // A probe that waited for a listener would end CANCELLED, at its budget.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kProbeBudget);
}

TEST_F(ProbeE2E, HostileTargetsFailWithinTheirLimits) {
  testing::HttpsServer badCert(ca_->IssueBad(testing::BadCert::kOtherCA));
  badCert.Route("GET", "/health", testing::Response{.body = std::string(kBody)});
  testing::HttpsServer trickle(ca_->IssueServer());
  trickle.Route("GET", "/health",
                testing::Response{.body = std::string(kBody), .pauseAfter = 1, .bodyPause = 10s});
  std::string chunks;
  for (int i = 0; i < 20; ++i) chunks += "1000\r\n" + std::string(4096, 'c') + "\r\n";
  testing::RawTlsResponder endless(ca_->IssueServer(),
                                   {testing::RawStep::Bytes("HTTP/1.1 200 OK\r\nX-Endless: " + std::string(300000, 'e'))});
  testing::RawTlsResponder oversize(ca_->IssueServer(), {testing::RawStep::Bytes(
                                                            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                            chunks + "0\r\n\r\n")});
  testing::RawTlsResponder malformed(ca_->IssueServer(), {testing::RawStep::Bytes(
                                                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                             "5\r\nhealthy through the node\r\n0\r\n\r\n")});
  ASSERT_TRUE(badCert.Start());
  ASSERT_TRUE(trickle.Start());
  for (testing::RawTlsResponder* raw : {&endless, &oversize, &malformed}) ASSERT_TRUE(raw->Start());
  const std::string digest = sha256Hex(kBody);
  struct Case {
    std::string what;
    std::string url;
    std::chrono::milliseconds atLeast, below;  // how long the probe takes
  };
  // A target refused on what it sent ends before the limit of one target; the
  // trickle is cut at that limit, short of the budget of the whole probe.
  const std::vector<Case> cases = {
      {"bad certificate", badCert.URL("/health"), 0ms, kProbeTargetLimit},
      {"endless header", endless.URL("/health"), 0ms, kProbeTargetLimit},
      {"oversize chunked body", oversize.URL("/health"), 0ms, kProbeTargetLimit},
      {"malformed chunked body", malformed.URL("/health"), 0ms, kProbeTargetLimit},
      {"trickle", trickle.URL("/health"), kProbeTargetLimit, kProbeBudget},
  };
  const ProxyNode node = liveNode();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = target_.Requests().size();
    const auto start = std::chrono::steady_clock::now();
    // The hostile target first, then a good one: healthy, with the good
    // one's latency only.
    Result<ProbeResult> r = runtime_.Probe(Background(), node, std::vector{HealthTarget{c.url, 200, digest, "hostile"},
                                                                           good("good")});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->Healthy);
    // The good one's latency alone: the time the hostile one surely took is not in it.
    const double rest = std::chrono::duration<double, std::milli>(took - c.atLeast).count();
    EXPECT_LE(r->LatencyMs.value_or(1e9), rest + 1);
    EXPECT_EQ(target_.Requests().size(), before + 1);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.below);
  }
  // Nothing arrived at the bad-certificate server past the handshake.
  EXPECT_TRUE(badCert.Requests().empty());
  EXPECT_EQ(trickle.Requests().size(), 1u);

  // The caller's scope ends while the target trickles: CANCELLED at once.
  Context caller = WithTimeout(Background(), SystemClock(), 1s);
  const auto start = std::chrono::steady_clock::now();
  Result<ProbeResult> r = runtime_.Probe(
      caller, node, std::vector{HealthTarget{trickle.URL("/health"), 200, digest, "a"}, good("b")});
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), kCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ProbeE2E, SelectionTakesTheFirstHealthyByRank) {
  const int closed = testing::FreeLoopbackPort();
  std::vector<ProxyNode> nodes = nodesFrom({ssLink(closed, "dead"), ssLink(ss_->Port(), "live"),
                                            ssLink(testing::FreeLoopbackPort(), "dead2")});
  ASSERT_EQ(nodes.size(), 3u);
  nodes[0].Order = 0;
  nodes[1].Order = 2;
  nodes[2].Order = 1;
  const std::vector<HealthTarget> targets = {good("a"), good("b", "/204", 204, "")};
  ProbeFunc probe = [&](const Context& ctx, const ProxyNode& n) { return runtime_.Probe(ctx, n, targets); };
  // dead (0) and dead2 (1) fail together, then live (2) is probed alone.
  Result<ProxyNode> picked = SelectNode(Background(), nodes, nullptr, "", "", probe);
  ASSERT_TRUE(picked) << picked.error().Text();
  EXPECT_EQ(picked->Name, "live");
  // The same node chosen by hand; a dead one chosen by hand is CONNECT_TIMEOUT.
  EXPECT_EQ(SelectNode(Background(), nodes, nullptr, nodes[1].ID, "", probe).value_or(ProxyNode{}).Name, "live");
  Result<ProxyNode> dead = SelectNode(Background(), nodes, nullptr, nodes[0].ID, "", probe);
  ASSERT_FALSE(dead);
  EXPECT_EQ(CodeOf(dead.error()), kConnectTimeout);
}

// Another program takes the core's port between the pick and the core's
// start: the probe starts the core again on another port and is right.
TEST_F(ProbeE2E, APortTakenBeforeTheCoreBindsIsPickedAgain) {
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "a silent listener" : "a bound socket");
    Result<int> taken = availableProbePort();
    ASSERT_TRUE(taken);
    releaseProbePort(*taken);
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(other, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(*taken));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listening) {
      ASSERT_EQ(::listen(other, 16), 0);
    }
    std::atomic<int> picks{0};
    CoreRuntime runtime = runtime_;
    runtime.pickPort = [&]() -> Result<int> {
      if (picks++ == 0) return *taken;
      return availableProbePort();
    };
    Result<ProbeResult> r = runtime.Probe(Background(), liveNode(), std::vector<HealthTarget>{good("a"), good("b")});
    ::close(other);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->Healthy);
    EXPECT_EQ(picks.load(), 2);
  }
}

// The parent of a process, from /proc.
pid_t parentOf(pid_t pid) {
  const std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// A client killed while its probe runs takes its proxy core with it.
TEST_F(ProbeE2E, DirectCoreEndsWithAKilledClient) {
  testing::HttpsServer stall(ca_->IssueServer());
  stall.Route("GET", "/stall", testing::Response{.headerDelay = 30s});
  ASSERT_TRUE(stall.Start());
  const std::vector<HealthTarget> targets = {{stall.URL("/stall"), 200, sha256Hex(kBody), "a"},
                                             {stall.URL("/stall"), 200, sha256Hex(kBody), "b"}};
  const ProxyNode node = liveNode();
  // Orphans come to this process, so the core can be reaped and seen gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    (void)runtime_.Probe(Background(), node, targets);
    ::_exit(0);
  }
  pid_t core = -1;
  for (auto until = std::chrono::steady_clock::now() + 10s; core < 0 && std::chrono::steady_clock::now() < until;) {
    for (pid_t p : markedProcesses()) {
      if (parentOf(p) == client) core = p;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(core, 0) << "the probe's core never started";
  ::kill(client, SIGKILL);
  ASSERT_EQ(::waitpid(client, nullptr, 0), client);
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + 5s; !gone && std::chrono::steady_clock::now() < until;) {
    gone = ::waitpid(core, nullptr, WNOHANG) == core || (::kill(core, 0) != 0 && errno == ESRCH);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  if (!gone) {
    ::kill(core, SIGKILL);
    (void)::waitpid(core, nullptr, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(gone) << "the core outlived the client";
}

TEST_F(ProbeE2E, TwoHundredProbesLeaveNoDescriptorThreadOrChild) {
  const ProxyNode node = liveNode();
  const std::vector<HealthTarget> targets = {good("a", "/204", 204, ""), good("b")};
  // One probe first, so lazily made process-wide state (OpenSSL, the clock's
  // timer thread) exists before counting.
  ASSERT_TRUE(runtime_.Probe(Background(), node, targets).value_or(ProbeResult{}).Healthy);
  // That probe's scope may still be letting go of its process on the clock's
  // thread (see below): the baseline is the least seen over a moment.
  size_t fds = entries("/proc/self/fd"), threads = entries("/proc/self/task");
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fds = std::min(fds, entries("/proc/self/fd"));
    threads = std::min(threads, entries("/proc/self/task"));
  }
  std::atomic<int> healthy = 0, next = 0;
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        while (next.fetch_add(1) < 200) {
          Result<ProbeResult> r = runtime_.Probe(Background(), node, targets);
          if (r && r->Healthy) ++healthy;
        }
      });
    }
  }
  EXPECT_EQ(healthy.load(), 200);
  // The last probe's scope may still be letting go of its process on the
  // clock's thread when the workers return: give it a moment, not for ever.
  for (int i = 0; i < 100 && (entries("/proc/self/fd") != fds || entries("/proc/self/task") != threads); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(entries("/proc/self/fd"), fds);
  EXPECT_EQ(entries("/proc/self/task"), threads);
  EXPECT_TRUE(markedProcesses().empty());
}

// Runs after every test of the binary: no core or launcher of ours is left.
class NoChildLeft : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_EQ(markedProcesses(), std::vector<pid_t>{}); }
};
const auto* const kNoChildLeft = ::testing::AddGlobalTestEnvironment(new NoChildLeft);

}  // namespace
}  // namespace kestrune
