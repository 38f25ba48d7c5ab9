// Run inside the booted container by the installed-package test: the node
// namespace's servers, and the client's side of the product (its helper
// driver and network controller over the packaged resources), one step per
// command. Results go to standard output as "key=value" lines.
//
//   installed_driver targets <port-file>     (root, in the node namespace)
//   installed_driver install                 (the user: the client's own helper install)
//   installed_driver install-root            (root: the helper installed for the user, no polkit)
//   installed_driver client <port> <dir>     (the user: sign in, connect, lose the helper, recover)
//   installed_driver restarts <port> <dir> <n>  (the user: connected while the test restarts the helper)
//   installed_driver stage <deb> <version> <key>  (the user: stage an update, then quit)
//   installed_driver foreign <key-out>       (the user: pkexec with her own key, product, uninstall)
//   installed_driver status                  (root: does the installed helper answer)
//   installed_driver direct                  (what reaches the targets without the helper)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/json.h"
#include "core/foundation/storage.h"
#include "core/network/native.h"
#include "core/network/native_driver.h"
#include "core/service/envelope.h"
#include "core/service/release.h"
#include "helper/install.h"
#include "testing/child_process.h"
#include "testing/controller_harness.h"
#include "testing/net_servers.h"
#include "testing/signer.h"
#include "testing/v2ray_server.h"

extern char** environ;

namespace kestrune {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kAppRoot[] = "/usr/lib/kestrune";
constexpr char kResources[] = "/usr/lib/kestrune/share/kestrune";
constexpr char kHelper[] = "/usr/lib/kestrune/share/kestrune/native/linux-x64/helper";
constexpr char kNodeAddress[] = "198.18.0.2";
constexpr int kTcpPort = 8080, kOpenPort = 8081, kUdpPort = 9090;
constexpr char kNodePassword[] = "node-password";

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The packaged build's manifest and configuration, as the client reads them.
struct Packaged {
  NativeManifest manifest;
  BuildConfig build;
};

std::optional<Packaged> readPackaged() {
  Packaged p;
  Result<std::string> m = readBounded(std::string(kResources) + "/native-manifest.json", kNativeManifestMaxBytes);
  Result<std::string> b = readBounded(std::string(kResources) + "/build-config.json", 1 << 20);
  if (!m || !b || !DecodeStrict(*m, &p.manifest, m->size()) || !DecodeStrict(*b, &p.build, b->size())) {
    say("error=the packaged manifest or build configuration does not read");
    return std::nullopt;
  }
  return p;
}

// The node namespace: a shadowsocks node, a TCP target that answers with the
// address it sees, a UDP one that does the same, and a DNS responder. It runs
// until it is stopped.
int targets(const std::string& portFile) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  testing::PeerEchoServer tcp, open;
  testing::DnsResponder dns;
  testing::V2RayServer node("installed-node");
  if (!tcp.Start("0.0.0.0", kTcpPort) || !open.Start("0.0.0.0", kOpenPort) || !dns.Start("0.0.0.0", 53)) {
    return say("error=targets did not start"), 1;
  }
  if (!node.Start({.protocol = "shadowsocks",
                   .settings = std::string(R"({"method":"aes-256-gcm","password":")") + kNodePassword +
                               R"(","network":"tcp,udp"})",
                   .listen = "0.0.0.0"})) {
    say("error=the node did not start: " + node.Log());
    return 1;
  }
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{.sin_family = AF_INET, .sin_port = htons(kUdpPort), .sin_addr = {INADDR_ANY}, .sin_zero = {}};
  if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return say("error=udp bind"), 1;
  std::atomic<bool> stopping{false};
  std::jthread udpEcho([&] {
    while (!stopping) {
      pollfd p{udp, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
      char peer[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
      ::sendto(udp, peer, std::strlen(peer), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  if (Status st = AtomicWrite(portFile, std::to_string(node.Port()) + "\n"); !st) return say("error=port file"), 1;
  ::chmod(portFile.c_str(), 0644);
  say("node_port=" + std::to_string(node.Port()));
  int sig = 0;
  sigwait(&stop, &sig);
  stopping = true;
  ::close(udp);
  return 0;
}

// What a TCP target at the node's address answers: the address it saw, ""
// when nothing answered.
std::string tcpPeer(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(uint16_t(port)), .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, kNodeAddress, &to.sin_addr);
  timeval tv{.tv_sec = 3, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string req = "GET / HTTP/1.0\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size())) {
      char buf[1024];
      ssize_t n = 0;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    }
  }
  ::close(fd);
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

// One datagram to addr:port; the reply, "" when none came within 3 s.
std::string udpExchange(const char* addr, int port, const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(uint16_t(port)), .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, addr, &to.sin_addr);
  std::string reply;
  if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) > 0) {
      char buf[1500];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, size_t(n));
    }
  }
  ::close(fd);
  return reply;
}

// TCP, UDP and DNS, each seen to pass the node (the node's own address is
// what the targets see; the namespace refuses them everything from outside),
// and what the one open target sees.
std::string carried() {
  const std::string tcp = tcpPeer(kTcpPort);
  const std::string open = tcpPeer(kOpenPort);
  const std::string udp = udpExchange(kNodeAddress, kUdpPort, "ping");
  const std::string answer = udpExchange("1.1.1.1", 53, testing::DnsQueryFor("probe.kestrune.net", 0x4b52));
  const bool dns = answer.size() > 4 && answer.substr(answer.size() - 4) == std::string("\xc0\x00\x02\x07", 4);
  return "tcp=" + std::string(tcp == kNodeAddress ? "1" : "0") + " udp=" + (udp == kNodeAddress ? "1" : "0") +
         " dns=" + (dns ? "1" : "0") + " tcp_peer=" + (tcp.empty() ? "-" : tcp) + " udp_peer=" + (udp.empty() ? "-" : udp) + " open_peer=" + (open.empty() ? "-" : open);
}

std::shared_ptr<NativeDriver> newDriver(const Packaged& p, std::function<void(std::string_view)> failed,
                                        bool mayPrompt) {
  NativeDriverSetup setup{.manifest = p.manifest,
                          .resources = kResources,
                          .appRoot = kAppRoot,
                          .packaged = true,
                          .endpoint = nativeEndpoint(p.build, p.manifest, kHelper),
                          .failed = std::move(failed)};
  // Only the install step may ask for the administrator: elsewhere a repair
  // would hide a helper that the step should have found working.
  if (!mayPrompt) setup.prompt = [](const Context&, const std::vector<std::string>&) { return Status(Fail(kPermissionRequired)); };
  return std::make_shared<NativeDriver>(std::move(setup));
}

// The client's first connection: the helper is missing or of another build,
// so the driver installs it through the administrator prompt (pkexec).
int install() {
  std::optional<Packaged> p = readPackaged();
  if (!p) return 1;
  auto driver = newDriver(*p, nullptr, true);
  (void)driver->Initialize(Background());
  say(std::string("verified_before=") + (driver->Verified() ? "1" : "0"));
  Status ready = driver->EnsureReady(Background());
  if (!ready) say("error=" + ready.error().Text());
  say(std::string("verified=") + (driver->Verified() ? "1" : "0"));
  return driver->Verified() ? 0 : 1;
}

// The client as the shell builds it (the controller with its stores, the
// panel adapter against a fake panel on the loopback, the helper driver over
// the installed helper): signed in, its failure hook starting the
// controller's recovery as the shell does. With mayPrompt false, a repair
// that would ask the administrator fails instead.
class ClientSession {
 public:
  ClientSession(const Packaged& p, int port, bool mayPrompt) {
    testing::HarnessOptions options{
        // The helper checks the authorisation against the real date.
        .wallMs = wallMs(),
        .helper = true,
        .probe = [](const Context&, const ProxyNode&) -> Result<ProbeResult> {
          return ProbeResult{.Healthy = true, .LatencyMs = 1.0};
        },
        .build = [](BuildConfig& b) { b.ProtocolCapabilities = {"shadowsocks-aead"}; },
    };
    options.driver = [this, p, mayPrompt](NativeDriverSetup& s) {
      s.manifest = p.manifest;
      s.endpoint = nativeEndpoint(p.build, p.manifest, kHelper);
      s.resources = kResources;
      s.appRoot = kAppRoot;
      s.packaged = true;
      if (!mayPrompt) s.prompt = [](const Context&, const std::vector<std::string>&) { return Status(Fail(kPermissionRequired)); };
      // The shell's hook: the controller's recovery, on a worker of its own.
      s.failed = [this](std::string_view code) {
        std::lock_guard g(mu_);
        if (!lostAt_) lostAt_ = wallMs();
        if (live_ != nullptr) {
          workers_.emplace_back([h = live_, c = ErrorCode(code)] { (void)h->Controller().NativeFailure(Background(), c); });
        }
      };
    };
    harness_ = std::make_unique<testing::ControllerHarness>(options);
    const std::string nodes = "ss://" + testing::Base64Std(std::string("aes-256-gcm:") + kNodePassword, false) + "@" +
                              kNodeAddress + ":" + std::to_string(port) + "#Installed\n";
    harness_->Panel().EditAccount(testing::ControllerHarness::kEmail, [&](testing::FakeAccount& a) { a.nodes = nodes; });
  }
  ~ClientSession() {
    std::vector<std::jthread> done;
    {
      std::lock_guard g(mu_);
      live_ = nullptr;
      done.swap(workers_);
    }
  }

  // Opens and starts the controller and signs in; false after saying why.
  bool SignIn() {
    if (Status st = harness_->Open(); !st) return say("error=harness: " + st.error().Text()), false;
    (void)harness_->Start();
    {
      std::lock_guard g(mu_);
      live_ = harness_.get();
    }
    CommandResult r = harness_->Command(harness_->LoginCommand());
    if (!r.OK) return say("error=sign-in: " + r.Error.value_or("")), false;
    say(std::string("helper_ready=") + (r.State.HelperReady ? "1" : "0"));
    return true;
  }
  testing::ControllerHarness& H() { return *harness_; }
  std::optional<int64_t> LostAt() {
    std::lock_guard g(mu_);
    return lostAt_;
  }

 private:
  std::mutex mu_;
  std::optional<int64_t> lostAt_;
  testing::ControllerHarness* live_ = nullptr;
  std::vector<std::jthread> workers_;
  std::unique_ptr<testing::ControllerHarness> harness_;  // last: its workers call the hook above
};

// Signs in, connects through the node, and reports what passes. Then the test
// kills the helper; the client's recovery runs as the shell runs it, and the
// views tell when the connection left "Connected" and whether it came back.
int client(int port, const std::string& dir) {
  std::optional<Packaged> p = readPackaged();
  if (!p) return 1;
  ClientSession session(*p, port, true);
  if (!session.SignIn()) return 1;
  testing::ControllerHarness& h = session.H();
  say("direct " + carried());
  CommandResult r = h.Command(R"({"type":"connect"})");
  if (!r.OK) return say("error=connect: " + r.Error.value_or("")), 1;
  say("view=" + r.State.Connection);
  say("connected " + carried());
  const size_t mark = h.Views().Count();
  // The test kills the helper once this file exists.
  (void)AtomicWrite(dir + "/connected", "1\n");
  std::optional<AppView> left = h.Views().Await([](const AppView& v) { return v.Connection != "Connected"; }, mark,
                                                std::chrono::seconds(60));
  const int64_t leftAt = wallMs();
  if (!left) return say("error=the view never left Connected"), 1;
  say("view_after_loss=" + left->Connection + " at_ms=" + std::to_string(leftAt) +
      " reported_ms=" + std::to_string(session.LostAt().value_or(0)));
  bool lost = false;
  std::optional<AppView> back = h.Views().Await(
      [&lost](const AppView& v) {
        lost = lost || v.Connection != "Connected";
        return lost && v.Connection == "Connected";
      },
      mark, std::chrono::seconds(20));
  say("view_recovered=" + (back ? back->Connection : std::string("none")) +
      " error=" + (h.Views().Views().back().Error.value_or("-")));
  say("recovered " + carried());
  r = h.Command(R"({"type":"disconnect"})");
  say("view_end=" + r.State.Connection);
  say("disconnected " + carried());
  h.Stop();
  return r.OK ? 0 : 1;
}

// Waits for a file the test writes; false after the bound.
bool awaitFile(const std::string& path, std::chrono::seconds bound) {
  const auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Connected without any administrator prompt, the client lets the test do
// something to the helper in each round (ready-N, then done-N in dir) and
// reports whether the connection was lost and whether, within 25 s, it
// stands again with TCP and DNS passing the node.
int restarts(int port, const std::string& dir, int rounds) {
  std::optional<Packaged> p = readPackaged();
  if (!p) return 1;
  ClientSession session(*p, port, false);
  if (!session.SignIn()) return 1;
  testing::ControllerHarness& h = session.H();
  CommandResult r = h.Command(R"({"type":"connect"})");
  say("view=" + r.State.Connection + " error=" + r.Error.value_or("-"));
  if (!r.OK) return 1;
  say("connected " + carried());
  for (int round = 1; round <= rounds; ++round) {
    const size_t mark = h.Views().Count();
    const std::string n = std::to_string(round);
    (void)AtomicWrite(dir + "/ready-" + n, "1\n");
    if (!awaitFile(dir + "/done-" + n, std::chrono::seconds(240))) return say("error=no done-" + n), 1;
    // Time for a heartbeat to notice a loss, then for the recovery.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const auto end = Clock::now() + std::chrono::seconds(25);
    std::string through;
    bool held = false;
    while (Clock::now() < end) {
      if (h.Views().Views().back().Connection == "Connected") {
        through = carried();
        if (through.starts_with("tcp=1 ") && through.find(" dns=1 ") != std::string::npos) {
          held = true;
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!held) through = carried();
    bool lost = false;
    const std::vector<AppView> views = h.Views().Views();
    for (size_t i = mark; i < views.size(); ++i) lost = lost || views[i].Connection != "Connected";
    say("round=" + n + " lost=" + (lost ? "1" : "0") + " view=" + views.back().Connection +
        " error=" + views.back().Error.value_or("-") + " " + through);
  }
  r = h.Command(R"({"type":"disconnect"})");
  say("view_end=" + r.State.Connection);
  h.Stop();
  return 0;
}

// Root installs the helper the way the administrator prompt would, for the
// test's user, straight from the packaged helper (where no polkit runs).
int installAsRoot() {
  std::vector<std::string> args = nativeAdministratorCommand(kHelper, kAppRoot, "");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("PKEXEC_UID", "1000", 1);
  std::fflush(stdout);
  ::execv(argv[0], argv.data());
  return say("error=cannot run the helper"), 1;
}

// A user allowed the product's pkexec action alone tries to make the
// helper trust what she chooses: her own update key (written to keyFile for
// the stage step), another product, an uninstall (of another product, and of
// the helper). Each pkexec is reported as
// "refused_<what>=1" when it failed.
int foreign(const std::string& keyFile) {
  std::optional<Packaged> p = readPackaged();
  if (!p) return 1;
  const testing::Signer hers = testing::Signer::Generate();
  if (Status st = AtomicWrite(keyFile, hers.PrivateKeyPEM()); !st) return say("error=cannot write " + keyFile), 1;
  BuildConfig herBuild = p->build;
  herBuild.UpdateKeys = {{p->build.UpdateKeys.empty() ? std::string("key-1") : p->build.UpdateKeys.begin()->first,
                          hers.PublicKeyPEM()}};
  std::string core;
  for (const NativeComponent& c : p->manifest.Components) {
    if (c.Type == "core" && c.Target == kNativeTarget) core = c.SHA256;
  }
  const struct {
    const char* what;
    std::vector<std::string> args;
  } attempts[] = {
      {"key", {"install", "--app", kAppRoot, "--core-sha256", core, "--build-config",
               encodeBase64URL(EncodeJSON(herBuild).value_or(""))}},
      {"product", {"install", "--app", kAppRoot, "--product-id", "kestrune-canary"}},
      {"uninstall", {"uninstall", "--product-id", "kestrune-canary"}},
      // The helper would run this one: polkit's action must not cover it.
      {"own_uninstall", {"uninstall"}},
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& a : attempts) {
    std::vector<std::string> argv{"/usr/bin/pkexec", kHelper};
    argv.insert(argv.end(), a.args.begin(), a.args.end());
    testing::ChildProcess child;
    std::optional<int> status;
    if (child.Start({.argv = argv, .env = env, .keepStderr = true})) {
      if (auto s = child.Wait(std::chrono::seconds(60)); s && WIFEXITED(*s)) status = WEXITSTATUS(*s);
    }
    std::string said = child.Stderr();
    for (char& c : said) c = c == '\n' ? ' ' : c;
    say(std::string("refused_") + a.what + "=" + (status && *status == 0 ? "0" : "1") +
        " status=" + (status ? std::to_string(*status) : std::string("none")) + " said: " + said.substr(0, 300));
  }
  return 0;
}

// The update path: a release index signed with the build's update key around
// the package, staged with the helper by this process, which then quits; the
// helper installs it once it has gone. Each later version comes in an index
// of a later sequence (the last number of the version, plus one), as the
// helper refuses a new index under a sequence it took before.
int stage(const std::string& deb, const std::string& version, const std::string& keyFile) {
  std::optional<Packaged> p = readPackaged();
  if (!p) return 1;
  Result<std::string> bytes = readBounded(deb, size_t(1) << 30);
  std::optional<std::string> digest = bytes ? sha256Hex(*bytes) : std::nullopt;
  if (!bytes || !digest) return say("error=the package does not read"), 1;
  if (p->build.TrustedUpdateOrigins.empty() || p->build.UpdateKeys.empty()) return say("error=no update origin"), 1;
  const int64_t now = wallMs();
  const Artifact artifact{.ID = p->build.ProductID + "-linux-x64-" + version,
                          .Version = version,
                          .Platform = "linux",
                          .Arch = "x64",
                          .Format = "deb",
                          .MinimumOS = "12",
                          .URL = p->build.TrustedUpdateOrigins[0] + "pkg/" + std::filesystem::path(deb).filename().string(),
                          .Bytes = int64_t(bytes->size()),
                          .SHA256 = *digest,
                          .UnpackedBytes = int64_t(bytes->size()) * 4,
                          .BackupBytes = 1 << 20,
                          .CoreVersion = p->manifest.CoreVersion,
                          .CoreSHA256 = std::string(64, 'c'),
                          .HelperProtocol = 1,
                          .SignatureIdentity = "Kestrune Test Packaging"};
  auto iso = [](int64_t ms) {
    const std::time_t t = ms / 1000;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf);
  };
  const ReleaseIndex index{.SchemaVersion = 1,
                           .ProductID = p->build.ProductID,
                           .Environment = p->build.Environment,
                           .Channel = p->build.Channel,
                           .IssuedAt = iso(now - 3600000),
                           .ExpiresAt = iso(now + 86400000),
                           .ReleaseSequence = 1 + std::atoll(version.substr(version.rfind('.') + 1).c_str()),
                           .Artifacts = {artifact},
                           .WithdrawnIDs = {}};
  Result<std::string> payload = EncodeJSON(index);
  if (!payload) return say("error=index: " + payload.error().Text()), 1;
  const std::string envelope =
      testing::Signer::FromFile(keyFile).Envelope(p->build.UpdateKeys.begin()->first, kReleaseDomain, *payload);
  auto driver = newDriver(*p, nullptr, false);
  (void)driver->Initialize(Background());
  Status st = driver->Install(Background(), artifact, deb, envelope);
  say(std::string("staged=") + (st ? "1" : "0") +
      (st ? "" : " code=" + std::string(CodeOf(st.error())) + " error=" + st.error().Text()));
  return st ? 0 : 1;
}

// Root asks the installed helper "status" as the build it was installed from.
int status() {
  std::optional<Packaged> p = readPackaged();
  if (!p) return 1;
  Result<std::string> text = readBounded("/usr/lib/" + p->build.ProductID + "/install.json", 65536);
  if (!text) return say("answers=0 error=no install record: " + text.error().Text()), 1;
  InstallRecord record;
  if (!DecodeStrict(*text, &record, text->size())) return say("answers=0 error=the install record does not read"), 1;
  NativeManifest installed = p->manifest;
  installed.BuildID = record.BuildID;
  const auto start = Clock::now();
  Result<nativeReply> reply = rpc(nativeEndpoint(p->build, installed, kHelper), Background(), "status", {});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  say(std::string("answers=") + (reply ? "1" : "0") + " packaged_build=" + (installed.BuildID == p->manifest.BuildID ? "1" : "0") +
      " took_ms=" + std::to_string(took) + (reply ? " state=" + reply->State : " error=" + reply.error().Text()));
  return reply ? 0 : 1;
}

}  // namespace
}  // namespace kestrune

int main(int argc, char** argv) {
  using namespace kestrune;
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "targets") return targets(a[1]);
  if (a.size() == 1 && a[0] == "install") return install();
  if (a.size() == 3 && a[0] == "client") return client(std::atoi(a[1].c_str()), a[2]);
  if (a.size() == 4 && a[0] == "restarts") return restarts(std::atoi(a[1].c_str()), a[2], std::atoi(a[3].c_str()));
  if (a.size() == 1 && a[0] == "install-root") return installAsRoot();
  if (a.size() == 4 && a[0] == "stage") return stage(a[1], a[2], a[3]);
  if (a.size() == 1 && a[0] == "status") return status();
  if (a.size() == 2 && a[0] == "foreign") return foreign(a[1]);
  if (a.size() == 1 && a[0] == "direct") return say("direct " + carried()), 0;
  std::fputs("usage: installed_driver targets <port-file> | install | install-root | client <port> <dir> | "
             "restarts <port> <dir> <rounds> | "
             "stage <deb> <version> <update-key> | foreign <key-out> | status | direct\n",
             stderr);
  return 2;
}
