// The installed helper's end-to-end fixture, as root: the helper installed
// inside a "client" namespace (with the namespace-only marker and a product id
// of its own) that a veth pair joins to a "server" namespace holding a v2ray
// node server, a target that answers with its peer's address, an HTTPS target
// and a DNS responder. Always uninstalled; the host namespace keeps nothing.
//
// The helper's own HTTPS transport trusts the system's roots. For "control",
// a test puts its CA there for the helper alone: `ip netns exec` mounts
// /etc/netns/<namespace>/ssl over /etc/ssl for what it starts, and the
// installed daemon is started inside it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/foundation/json_tree.h"
#include "core/foundation/storage.h"
#include "core/foundation/schema.h"
#include "core/network/native.h"
#include "helper/connection.h"
#include "helper/install.h"
#include "testing/child_process.h"
#include "testing/https_server.h"
#include "testing/net_servers.h"
#include "testing/netns.h"
#include "testing/test_ca.h"
#include "testing/v2ray_server.h"

namespace kestrune::helper_e2e {

using testing::InNamespace;
using testing::NetworkNamespace;

constexpr const char* kClientAddress = "198.18.0.1";
constexpr const char* kServerAddress = "198.18.0.2";
constexpr int kTargetPort = 8080;
constexpr int kSecurePort = 8443;  // the HTTPS target, on the server's address
constexpr uid_t kInstaller = 4242;

// A product id of this test process: "kestrune-test-<pid>-<random>", so
// that a later run can tell a killed run's install from a running one's.
inline std::string testProductId() {
  std::random_device rd;
  return "kestrune-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 100000000);
}

// Where the tests' app roots lie: a directory of root's that nobody else may
// write, as the helper requires of an app root and everything above it.
inline constexpr const char* kTestAppRoots = "/var/tmp/kestrune-test-apps";

// Helpers of earlier runs that were killed before their clean-up, and their
// app roots; those of test processes still running (another tree's tests)
// are theirs.
inline void removeStaleProducts() {
  for (const char* dir : {"/usr/lib", "/var/run", "/var/lib", kTestAppRoots}) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("kestrune-test-")) continue;
      const int pid = std::atoi(name.c_str() + std::string_view("kestrune-test-").size());
      if (pid > 0 && (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH)) continue;
      testing::RunCommand({KESTRUNE_HELPER, "uninstall", "--product-id", name});
      std::filesystem::remove_all(e.path(), ec);
    }
  }
}

// An app root of the test's own product, made from the build's: its
// manifest, helper and launcher, and its build configuration with the test's
// product id (and whatever edit changes), root's alone. The helper takes its
// product, update keys and the launcher's digest from there. Empty after a
// failure (reported).
inline std::string stageAppRoot(const std::string& product, const std::function<void(BuildConfig&)>& edit = {}) {
  namespace fs = std::filesystem;
  const fs::path from = fs::path(KESTRUNE_APP_ROOT) / "share/kestrune";
  const fs::path root = fs::path(kTestAppRoots) / product;
  const fs::path native = root / "share/kestrune/native/linux-x64";
  std::error_code ec;
  fs::create_directories(kTestAppRoots, ec);
  fs::permissions(kTestAppRoots, fs::perms(0755), ec);
  fs::remove_all(root, ec);
  fs::create_directories(native, ec);
  for (const char* name : {"native-manifest.json", "native/linux-x64/helper", "native/linux-x64/xray"}) {
    fs::copy_file(from / name, root / "share/kestrune" / name, ec);
    if (ec) {
      ADD_FAILURE() << "cannot copy " << name << ": " << ec.message();
      return "";
    }
  }
  Result<std::string> text = readBounded((from / "build-config.json").string(), kBuildConfigMaxBytes);
  BuildConfig build;
  if (!text || !DecodeStrict(*text, &build, text->size())) {
    ADD_FAILURE() << "the build's configuration does not read";
    return "";
  }
  build.ProductID = product;
  if (edit) edit(build);
  Result<std::string> encoded = EncodeJSON(build);
  std::ofstream(root / "share/kestrune/build-config.json") << encoded.value_or("");
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const bool program = e.path().parent_path() == native;
    fs::permissions(e.path(), e.is_directory() || program ? fs::perms(0755) : fs::perms(0644), ec);
  }
  fs::permissions(root, fs::perms(0755), ec);
  return root.string();
}

// The body curl got, "" when it failed.
inline std::string curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/curl", "-s", "--max-time", "3"});
  testing::ChildProcess child;
  if (!child.Start({.argv = std::move(args), .env = {"LANG=C"}, .keepStderr = true, .keepStdout = true})) return "";
  auto status = child.Wait(std::chrono::seconds(8));
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? child.Stderr() : "";
}

inline std::string curlTarget() {
  return curl({"http://" + std::string(kServerAddress) + ":" + std::to_string(kTargetPort) + "/"});
}

// What a curl from inside the namespace gets from the peer-echo target.
inline std::string curlTargetFrom(const NetworkNamespace& ns) {
  InNamespace in(ns);
  EXPECT_TRUE(in.Joined());
  return in.Joined() ? curlTarget() : "";
}

class HelperE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RemoveStaleNamespaces();
    removeStaleProducts();
    product = testProductId();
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
    // The HTTPS target listens on the server namespace's loopback; what the
    // namespace itself sends to its address and port goes there, what comes
    // in over the veth finds nothing.
    InNamespace in(server);
    ASSERT_TRUE(in.Joined());
    secure.Route("GET", "/health", testing::Response{.body = "secure through the node"});
    ASSERT_TRUE(secure.Start());
    ASSERT_TRUE(server.Run({"nft", "add table ip e2e; add chain ip e2e out { type nat hook output priority -100; }; "
                                   "add rule ip e2e out ip daddr " + std::string(kServerAddress) + " tcp dport " +
                                   std::to_string(kSecurePort) + " dnat to 127.0.0.1:" + std::to_string(secure.Port())}));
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
    std::error_code ec;
    std::filesystem::remove_all(netnsFiles(), ec);
    if (!appRoot.empty()) std::filesystem::remove_all(appRoot, ec);
    EXPECT_FALSE(std::filesystem::exists("/usr/lib/" + product));
    EXPECT_FALSE(std::filesystem::exists("/var/run/" + product));
    EXPECT_FALSE(std::filesystem::exists("/var/lib/" + product));
    std::string tables;
    testing::RunCommand({"nft", "list", "tables"}, &tables);
    EXPECT_EQ(tables.find(product), std::string::npos) << "the host namespace must hold nothing of ours";
  }

  // As the client's command does: the app root alone names what is
  // installed (the test's own, staged on first use), for the test's user.
  // extra: more arguments, as a caller of the command might add.
  bool install(const std::vector<std::string>& extra = {}, std::string* said = nullptr) {
    if (appRoot.empty()) appRoot = stageAppRoot(product);
    if (appRoot.empty()) return false;
    std::vector<std::string> argv{"env", "KESTRUNE_HELPER_NAMESPACE_ONLY=1", "PKEXEC_UID=" + std::to_string(kInstaller),
                                  KESTRUNE_HELPER, "install", "--app", appRoot};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string out;
    const bool ok = client.Run(argv, &out);
    if (said != nullptr) {
      *said = out;
    } else {
      EXPECT_TRUE(ok) << out << client.Error();
    }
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

  std::string secureTarget() const {
    return curl({"--cacert", ca.BundlePath(),
                 "https://" + std::string(kServerAddress) + ":" + std::to_string(kSecurePort) + "/health"});
  }

  std::filesystem::path netnsFiles() const { return std::filesystem::path("/etc/netns") / client.Name(); }

  // The node of the server namespace, in global mode.
  std::string candidate() const {
    return R"({"node":{"protocol":"shadowsocks","host":")" + std::string(kServerAddress) + R"(","port":)" +
           std::to_string(node.Port()) +
           R"(,"credential":"node-password","method":"aes-256-gcm","transport":"tcp","security":"none","ai":false},)"
           R"("pool":[],"mode":"global","rules":{"schemaVersion":2,"sections":[]},"authorizedUntil":1900000000000})";
  }

  // Prepare to commit, as the client does: the ticket, "" after a failure
  // (reported).
  std::string connectThroughNode(const NativeEndpoint& helper) const {
    const std::string text = candidate();
    Result<nativeReply> prepared =
        rpc(helper, Background(), "prepare", NativePayload{{"candidate", *StrictJSON(text, text.size())}});
    if (!prepared || !prepared->Ticket) {
      ADD_FAILURE() << "prepare: " << (prepared ? "no ticket" : prepared.error().Text()) << log();
      return "";
    }
    for (std::string_view action : {"protect", "start", "commit"}) {
      Result<nativeReply> r = rpc(helper, Background(), action, NativePayload{{"ticket", *nativeValue(*prepared->Ticket)}});
      if (!r) {
        ADD_FAILURE() << action << ": " << r.error().Text() << log();
        return "";
      }
    }
    return *prepared->Ticket;
  }

  // The test CA as the only root the installed helper's transport finds.
  void trustTestCAInClient() {
    const std::filesystem::path ssl = netnsFiles() / "ssl";
    std::filesystem::create_directories(ssl / "certs");
    std::error_code ec;
    std::filesystem::copy_file("/etc/ssl/openssl.cnf", ssl / "openssl.cnf", ec);
    ASSERT_TRUE(std::filesystem::copy_file(ca.BundlePath(), ssl / "certs" / "ca-certificates.crt"));
  }

  NetworkNamespace client{"client"};
  NetworkNamespace server{"server"};
  testing::TestCA ca;
  testing::HttpsServer secure{ca.Issue({.commonName = kServerAddress, .dnsNames = {}, .ipAddresses = {kServerAddress}})};
  std::string product;
  std::string appRoot;  // the test's own, once install staged it
  testing::PeerEchoServer target;
  testing::DnsResponder dns;
  testing::V2RayServer node{"ss"};
};

inline Result<nativeReply> call(const NativeEndpoint& helper, std::string_view action, std::string_view ticket = {}) {
  NativePayload payload;
  if (!ticket.empty() || action == "stop") payload["ticket"] = *nativeValue(std::string(ticket));
  return rpc(helper, Background(), action, payload);
}

// Asks the helper's resolver (on the server) for name over UDP from the
// calling thread's namespace: the address the responder saw the question
// come from, "" when no answer came within a second.
inline std::string dnsAskedBy(const testing::DnsResponder& dns, const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, std::string(kDefaultResolver).c_str(), &to.sin_addr);
  timeval bound{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::string query = testing::DnsQueryFor(name, 0x4b1d);
  char reply[512];
  const bool answered = ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0 &&
                        ::recv(fd, reply, sizeof reply, 0) > 0;
  ::close(fd);
  if (!answered) return "";
  for (const testing::DnsQuestion& q : dns.Questions()) {
    if (q.name == name) return q.peer;
  }
  return "";
}

// The helper's record of a running daemon, its supervisor or its core ("" when none).
inline std::string recordedPid(const std::string& product, std::string_view file) {
  std::string pid;
  if (!testing::RunCommand({"cat", "/var/run/" + product + "/" + std::string(file)}, &pid)) return "";
  return pid.substr(0, pid.find('\n'));
}

// Alive and not a zombie waiting for whoever adopted it.
inline bool running(const std::string& pid) {
  std::string stat;
  if (pid.empty() || !testing::RunCommand({"cat", "/proc/" + pid + "/stat"}, &stat)) return false;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Polls cond every 10 ms; how long it took to hold, or nothing within bound.
inline std::optional<std::chrono::milliseconds> within(std::chrono::milliseconds bound, const std::function<bool()>& cond) {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < bound) {
    if (cond()) return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::usleep(10000);
  }
  return std::nullopt;
}

}  // namespace kestrune::helper_e2e
