// The installed helper end to end, as root: installed inside a "client"
// namespace (with the namespace-only marker and a product id of its own)
// that a veth pair joins to a "server" namespace holding a v2ray node server,
// a target that answers with its peer's address and a DNS responder. The
// client side talks to it with the real protocol client over the socket.
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "core/foundation/json_tree.h"
#include "core/network/native.h"
#include "helper/connection.h"
#include "helper/install.h"
#include "testing/child_process.h"
#include "testing/net_servers.h"
#include "testing/netns.h"
#include "testing/v2ray_server.h"

namespace kestrune {
namespace {

using testing::InNamespace;
using testing::NetworkNamespace;

constexpr const char* kClientAddress = "198.18.0.1";
constexpr const char* kServerAddress = "198.18.0.2";
constexpr int kTargetPort = 8080;
constexpr uid_t kInstaller = 4242;

// Helpers of earlier runs that were killed before their clean-up.
void removeStaleProducts() {
  for (const char* dir : {"/usr/lib", "/var/run", "/var/lib"}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("kestrune-test-")) {
        testing::RunCommand({KESTRUNE_HELPER, "uninstall", "--product-id", name});
        std::filesystem::remove_all(e.path(), ec);
      }
    }
  }
}

std::string curlTarget() {
  testing::ChildProcess child;
  if (!child.Start({.argv = {"/usr/bin/curl", "-s", "--max-time", "3",
                             "http://" + std::string(kServerAddress) + ":" + std::to_string(kTargetPort) + "/"},
                    .env = {"LANG=C"}, .keepStderr = true, .keepStdout = true})) {
    return "";
  }
  auto status = child.Wait(std::chrono::seconds(8));
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? child.Stderr() : "";
}

class HelperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RemoveStaleNamespaces();
    removeStaleProducts();
    std::random_device rd;
    product = "kestrune-test-" + std::to_string(rd() % 100000000);
    ASSERT_TRUE(client.Create()) << client.Error();
    ASSERT_TRUE(server.Create()) << server.Error();
    ASSERT_TRUE(client.Run({"ip", "link", "add", "vc", "type", "veth", "peer", "name", "vs", "netns", server.Name()}));
    ASSERT_TRUE(client.Run({"ip", "addr", "add", std::string(kClientAddress) + "/30", "dev", "vc"}));
    ASSERT_TRUE(client.Run({"ip", "link", "set", "vc", "up"}));
    ASSERT_TRUE(client.Run({"ip", "route", "add", "default", "via", kServerAddress}));
    ASSERT_TRUE(server.Run({"ip", "addr", "add", std::string(kServerAddress) + "/30", "dev", "vs"}));
    ASSERT_TRUE(server.Run({"ip", "link", "set", "vs", "up"}));
    // The helper's resolver lives here too, so DNS through the node is answered.
    ASSERT_TRUE(server.Run({"ip", "addr", "add", std::string(kDefaultResolver) + "/32", "dev", "lo"}));
    // The target answers only what comes from inside the server namespace.
    ASSERT_TRUE(server.Run({"nft", "add table inet guard; add chain inet guard input { type filter hook input priority 0; }; "
                                   "add rule inet guard input iifname \"vs\" tcp dport 8080 reject with tcp reset"}));
    InNamespace in(server);
    ASSERT_TRUE(in.Joined());
    ASSERT_TRUE(target.Start("0.0.0.0", kTargetPort));
    ASSERT_TRUE(dns.Start("0.0.0.0", 53));
    ASSERT_TRUE(node.Start({.protocol = "shadowsocks",
                            .settings = R"({"method":"aes-256-gcm","password":"node-password","network":"tcp,udp"})",
                            .listen = "0.0.0.0"}))
        << node.Log();
  }

  void TearDown() override {
    std::string out;
    EXPECT_TRUE(client.Run({"env", "KESTRUNE_HELPER_NAMESPACE_ONLY=1", KESTRUNE_HELPER, "uninstall", "--product-id", product}, &out)) << out;
    EXPECT_FALSE(std::filesystem::exists("/usr/lib/" + product));
    EXPECT_FALSE(std::filesystem::exists("/var/run/" + product));
    std::string tables;
    testing::RunCommand({"nft", "list", "tables"}, &tables);
    EXPECT_EQ(tables.find(product), std::string::npos) << "the host namespace must hold nothing of ours";
  }

  bool install() {
    std::string out;
    const bool ok = client.Run({"env", "KESTRUNE_HELPER_NAMESPACE_ONLY=1", "PKEXEC_UID=" + std::to_string(kInstaller),
                                KESTRUNE_HELPER, "install", "--app", KESTRUNE_APP_ROOT, "--product-id", product},
                               &out);
    EXPECT_TRUE(ok) << out << client.Error();
    return ok;
  }

  NativeEndpoint endpoint() const {
    NativeManifest manifest;
    std::string text;
    EXPECT_TRUE(testing::RunCommand({"cat", std::string(KESTRUNE_APP_ROOT) + "/share/kestrune/native-manifest.json"}, &text));
    EXPECT_TRUE(DecodeStrict(text, &manifest, kNativeManifestMaxBytes));
    BuildConfig build;
    build.ProductID = product;
    return nativeEndpoint(build, manifest, KESTRUNE_HELPER);
  }

  std::string log() const {
    std::string out;
    testing::RunCommand({"cat", "/var/run/" + product + "/helper.log"}, &out);
    return out;
  }

  bool tableThere() const {
    std::string out;
    client.Run({"nft", "list", "tables"}, &out);
    return out.find(product) != std::string::npos;
  }

  NetworkNamespace client{"client"};
  NetworkNamespace server{"server"};
  std::string product;
  testing::PeerEchoServer target;
  testing::DnsResponder dns;
  testing::V2RayServer node{"ss"};
};

Result<nativeReply> call(const NativeEndpoint& helper, std::string_view action, std::string_view ticket = {}) {
  NativePayload payload;
  if (!ticket.empty() || action == "stop") payload["ticket"] = *nativeValue(std::string(ticket));
  return rpc(helper, Background(), action, payload);
}

// rpc as another user, from a forked child: its exit status says whether
// "status" was answered.
bool statusAs(const NativeEndpoint& helper, uid_t uid, gid_t gid) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    Result<nativeReply> r = rpc(helper, Background(), "status", {});
    ::_exit(r && r->Ready ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(HelperE2E, ConnectsThroughTheNodeStopsAndRecoversFromACrash) {
  ASSERT_TRUE(install());
  const NativeEndpoint helper = endpoint();
  Result<nativeReply> status = call(helper, "status");
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_TRUE(status->Ready);
  EXPECT_EQ(status->State, "Disconnected");

  // Root and the installing user get in; another user, even of its group, not.
  EXPECT_TRUE(statusAs(helper, kInstaller, kInstaller));
  EXPECT_FALSE(statusAs(helper, kInstaller + 1, kInstaller));

  InNamespace in(client);
  ASSERT_TRUE(in.Joined());
  ASSERT_EQ(curlTarget(), "") << "the target must be unreachable directly";

  const std::string candidate =
      R"({"node":{"protocol":"shadowsocks","host":")" + std::string(kServerAddress) + R"(","port":)" +
      std::to_string(node.Port()) +
      R"(,"credential":"node-password","method":"aes-256-gcm","transport":"tcp","security":"none","ai":false},)"
      R"("pool":[],"mode":"global","rules":{"schemaVersion":2,"sections":[]},"authorizedUntil":1900000000000})";
  NativePayload prepare{{"candidate", *StrictJSON(candidate, candidate.size())}};
  Result<nativeReply> prepared = rpc(helper, Background(), "prepare", prepare);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const std::string ticket = prepared->Ticket.value_or("");
  ASSERT_FALSE(ticket.empty());
  NativePayload beat{{"ticket", *nativeValue(ticket)}, {"authorizedUntil", *nativeValue(int64_t(1900000000000))}};
  auto heartbeat = [&] { return rpc(helper, Background(), "heartbeat", beat); };

  for (std::string_view action : {"protect", "start"}) {
    ASSERT_TRUE(heartbeat());
    Result<nativeReply> r = call(helper, action, ticket);
    ASSERT_TRUE(r) << action << ": " << r.error().Text() << log();
  }
  ASSERT_TRUE(heartbeat());
  Result<nativeReply> probe = call(helper, "probe", ticket);
  ASSERT_TRUE(probe) << probe.error().Text();
  ASSERT_TRUE(probe->Proof);
  EXPECT_TRUE(probe->Proof->TCP) << log();
  EXPECT_TRUE(probe->Proof->DNS) << log();
  ASSERT_TRUE(call(helper, "commit", ticket));
  Result<nativeReply> held = heartbeat();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->Owned);
  EXPECT_EQ(held->State, "Connected");
  EXPECT_TRUE(tableThere());
  EXPECT_EQ(curlTarget(), kServerAddress) << "the target saw the node, not the client";
  EXPECT_EQ(CodeOf(call(helper, "stop", "stale-ticket")), "NETWORK_CONFLICT");

  ASSERT_TRUE(heartbeat());
  ASSERT_TRUE(call(helper, "stop", ticket));
  EXPECT_FALSE(tableThere());
  EXPECT_EQ(curlTarget(), "") << "direct again";

  // Without heartbeats the helper takes the connection down by itself.
  prepared = rpc(helper, Background(), "prepare", prepare);
  ASSERT_TRUE(prepared);
  beat["ticket"] = *nativeValue(*prepared->Ticket);
  ASSERT_TRUE(call(helper, "protect", *prepared->Ticket));
  ASSERT_TRUE(call(helper, "start", *prepared->Ticket));
  EXPECT_TRUE(tableThere());
  // Keeps the last answer: on a loaded machine one status call may miss.
  std::optional<nativeReply> lost;
  int missed = 0;
  for (int i = 0; i < 200; ++i) {  // up to 10 s; the helper allows 5 s
    Result<nativeReply> status = call(helper, "status");
    if (!status) {
      ++missed;
    } else {
      lost = *status;
      if (lost->State == "RecoveryRequired") break;
    }
    ::usleep(50000);
  }
  ASSERT_TRUE(lost) << missed << " status calls failed";
  EXPECT_LT(missed, 5) << "the helper stopped answering";
  EXPECT_EQ(lost->State, "RecoveryRequired");
  EXPECT_FALSE(tableThere());

  // Killed in the middle of a connection: the next helper leaves no rules.
  prepared = rpc(helper, Background(), "prepare", prepare);
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(call(helper, "protect", *prepared->Ticket));
  ASSERT_TRUE(call(helper, "start", *prepared->Ticket));
  ASSERT_TRUE(tableThere());
  std::string pid;
  ASSERT_TRUE(testing::RunCommand({"cat", "/var/run/" + product + "/helper.pid"}, &pid));
  ASSERT_TRUE(testing::RunCommand({"kill", "-KILL", pid.substr(0, pid.find('\n'))}));
  EXPECT_TRUE(tableThere()) << "a killed helper cannot clean up";
  ASSERT_TRUE(install());
  EXPECT_FALSE(tableThere());
  EXPECT_EQ(curlTarget(), "");
}

}  // namespace
}  // namespace kestrune
