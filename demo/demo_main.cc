// The newcomer's demo: every service the client talks to, on this machine,
// and the client window signed in against them.
//
// Two network namespaces made for the run hold everything that routes: the
// "client" one stands for the user's computer (the panel, the feeds and the
// helper live on its loopback, the window runs in it), the "server" one for
// the internet (the proxy nodes, a target page, DNS, the health targets).
// The machine's own network is never touched. Needs root; ends everything
// it started on Ctrl-C, SIGTERM, SIGHUP, when its terminal closes or when the
// window quits.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.h"
#include "core/foundation/schema.h"
#include "core/service/envelope.h"
#include "core/service/identity.h"
#include "core/service/release.h"
#include "core/network/selfcheck.h"
#include "core/service/trust.h"
#include "demo/app_stage.h"
#include "demo/demo_record.h"
#include "demo/demo_watch.h"
#include "demo/demo_session.h"
#include "demo/demo_terminal.h"
#include "demo/report_collector.h"
#include "helper/install.h"
#include "testing/child_process.h"
#include "testing/fake_doh.h"
#include "testing/fake_panel.h"
#include "testing/https_server.h"
#include "testing/net_servers.h"
#include "testing/netns.h"
#include "testing/rule_feed.h"
#include "testing/signer.h"
#include "testing/test_ca.h"
#include "testing/v2ray_server.h"

namespace kestrune::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::InNamespace;
using testing::NetworkNamespace;

constexpr char kEmail[] = "demo@kestrune.net";
constexpr char kPassword[] = "kestrune-demo";
// Outside every direct range of the baseline rules, so that the rule mode
// sends the target through the node as the global mode does.
constexpr char kClientAddress[] = "192.88.99.1";
constexpr char kServerAddress[] = "192.88.99.2";
// A documentation range that no direct range of the baseline rules holds
// (2001:db8::/32 is one of them).
constexpr char kClient6[] = "3fff:99::1";
constexpr char kServer6[] = "3fff:99::2";
constexpr int kTargetPort = 8080;  // TCP, IPv4 and IPv6: answers with the peer's address
constexpr int kEchoPort = 9000;    // UDP, IPv4 and IPv6: answers with the peer's address
constexpr char kResolver[] = "1.1.1.1";  // where the helper sends DNS through the node
constexpr char kResolver6[] = "2606:4700:4700::1111";  // the one its probe asks over IPv6
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kGiB = int64_t(1) << 30;

// A node's id is a digest of its link, port included: fixed ports (free in
// the demo's own server namespace) keep a node picked in one run there in
// the next.
struct Node {
  const char* name;
  const char* password;  // empty: a node that does not answer
  int port;              // for one that does not answer, one nothing listens on
};
constexpr Node kNodes[] = {
    {"🇭🇰 香港 01", "demo-hk-01", 20001},
    {"🇯🇵 日本 01", "demo-jp-01", 20002},
    {"🇸🇬 新加坡 01", "demo-sg-01", 20003},
    {"🇺🇸 美国 01", "", 9},
};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void say(const std::string& line) { std::cout << line << std::endl; }
int fail(const std::string& why) {
  std::cerr << "kestrune-demo: " << why << std::endl;
  return 1;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The build's URLs are https URLs with a port; the core's parser reads them.
CanonicalURL urlOf(std::string_view text) { return HTTPSURL(text).value_or(CanonicalURL{}); }
uint16_t portOf(std::string_view url) { return uint16_t(std::atoi(urlOf(url).Port.c_str())); }
std::string hostOf(std::string_view url) { return std::string(urlOf(url).Hostname()); }
std::string pathOf(std::string_view url) { return urlOf(url).Path; }

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The user the window runs as: whoever called sudo, else root.
struct Person {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name = "root";
  std::string home = "/root";
};
Person caller() {
  Person p;
  const char* sudoUid = std::getenv("SUDO_UID");
  if (sudoUid == nullptr) return p;
  const passwd* pw = ::getpwuid(uid_t(std::atoi(sudoUid)));
  if (pw == nullptr) return p;
  return {pw->pw_uid, pw->pw_gid, pw->pw_name, pw->pw_dir};
}

// The accessibility bus of the caller's session, asked as the window's user;
// empty when there is none the window could reach (an abstract socket belongs
// to this machine's network namespace, not the client's).
std::string accessibilityBus(const Person& person) {
  const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (session == nullptr || *session == '\0') return "";
  std::vector<std::string> argv{"env", std::string("DBUS_SESSION_BUS_ADDRESS=") + session};
  if (person.uid != 0) {
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(person.uid),
                             "--regid=" + std::to_string(person.gid), "--init-groups", "--"});
  }
  argv.insert(argv.end(), {"gdbus", "call", "--session", "--timeout", "3", "--dest", "org.a11y.Bus", "--object-path",
                           "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"});
  std::string out;
  if (!testing::RunCommand(argv, &out)) return "";
  // ('unix:path=/run/user/1000/at-spi/bus_0,guid=...',)
  const size_t open = out.find("('");
  const size_t close = out.rfind("',)");
  if (open == std::string::npos || close == std::string::npos || close <= open + 2) return "";
  const std::string address = out.substr(open + 2, close - open - 2);
  return address.starts_with("unix:path=") ? address : "";
}

class Demo {
 public:
  Demo(std::string buildRoot, std::string source, std::string configHome, DemoRecord& record, std::string tmpDir,
       TerminalWatch terminal)
      : buildRoot_(std::move(buildRoot)),
        source_(std::move(source)),
        configHome_(std::move(configHome)),
        record_(record),
        callerTmpDir_(std::move(tmpDir)),
        terminal_(std::move(terminal)) {}
  ~Demo() { End(); }

  int Run(const std::vector<std::string>& clientArgs);

 private:
  bool Check();
  bool Stage();
  bool Networks();
  bool ServerSide();
  bool ClientSide();
  bool InstallHelper();
  bool StartWindow(const std::vector<std::string>& clientArgs);
  int Wait();
  void End();

  bool helperRun(const std::string& action, std::string* out);
  // Adds what was just started to the record a killed demo leaves.
  void remember(const std::vector<pid_t>& groups);

  // The build tree, and the root's own copy of it that the window and the
  // helper's install run from (a checkout is its user's, and the helper
  // installs only from a tree nobody but root can change).
  const std::string buildRoot_;
  const std::string appRoot_ = kDemoAppRoot;
  bool staged_ = false;
  const std::string source_;
  const std::string configHome_;
  DemoRecord& record_;
  const std::string callerTmpDir_;  // the caller's TMPDIR, for the window; empty: none
  const TerminalWatch terminal_;    // the terminal it was started from, if any
  Person person_ = caller();
  BuildConfig build_;
  std::string error_;

  testing::TestCA ca_{"Kestrune Demo CA"};
  NetworkNamespace server_{DemoNamespaceRole(record_.started, "server")};
  NetworkNamespace client_{DemoNamespaceRole(record_.started, "client")};
  bool helperInstalled_ = false;

  // Server side: the internet.
  testing::DnsResponder dns_, dns6_;
  testing::PeerEchoServer target_, target6_;
  testing::UdpEchoServer echo_, echo6_;
  std::vector<std::unique_ptr<testing::V2RayServer>> nodes_;
  std::vector<std::unique_ptr<testing::HttpsServer>> health_;
  // Client side: the operator's services.
  std::unique_ptr<testing::FakePanel> panel_;
  std::unique_ptr<testing::HttpsServer> web_;
  std::unique_ptr<testing::RuleFeed> feed_;
  std::unique_ptr<ReportCollector> reports_;
  std::unique_ptr<testing::FakeDoH> reference_;  // the self-check's reference host and resolver
  // The window's own bus and keyring; declared before it, so it goes after.
  std::unique_ptr<DemoSession> session_;
  testing::ChildProcess window_;
};

bool Demo::Check() {
  if (!ReadDemoBuild(buildRoot_, &build_, &error_)) return false;
  if (!fs::exists(buildRoot_ + "/bin/kestrune")) {
    error_ = "the client is missing under " + buildRoot_ + ": run make build first";
    return false;
  }
  if (build_.Environment != "test" || build_.APIEndpoints.empty() || build_.TrustedWebOrigins.empty() ||
      build_.PolicyURLs.empty() || build_.UpdateFeedURLs.empty() || build_.TrustedResourceOrigins.empty()) {
    error_ = "the embedded configuration is not the loopback test one";
    return false;
  }
  return true;
}

void Demo::remember(const std::vector<pid_t>& groups) {
  for (pid_t pid : groups) {
    if (pid > 0) record_.groups.push_back({pid, ProcessStart(pid)});
  }
  if (!record_.Save(kDemoRecordPath)) std::cerr << "kestrune-demo: cannot write " << kDemoRecordPath << "\n";
}

bool Demo::Stage() {
  if (Status st = StageAppRoot(buildRoot_, appRoot_); !st) {
    error_ = "preparing " + appRoot_ + " from the build failed: " + st.error().Text();
    return false;
  }
  staged_ = true;
  return true;
}

bool Demo::helperRun(const std::string& action, std::string* out) {
  std::vector<std::string> args{"env", std::string(kNamespaceOnlyVariable) + "=1",
                                "PKEXEC_UID=" + std::to_string(person_.uid), DemoHelperUnder(appRoot_), action};
  // The app root alone: the helper takes what it trusts from there.
  if (action == "install") args.insert(args.end(), {"--app", appRoot_});
  args.insert(args.end(), {"--product-id", build_.ProductID});
  return client_.Run(args, out);
}

bool Demo::Networks() {
  const std::string c = std::string(kClientAddress) + "/30";
  const std::string s = std::string(kServerAddress) + "/30";
  const bool ok =
      server_.Create() && client_.Create() &&
      client_.Run({"ip", "link", "add", "kc", "type", "veth", "peer", "name", "ks", "netns", server_.Name()}) &&
      client_.Run({"ip", "addr", "add", c, "dev", "kc"}) && client_.Run({"ip", "link", "set", "kc", "up"}) &&
      client_.Run({"ip", "route", "add", "default", "via", kServerAddress}) &&
      server_.Run({"ip", "addr", "add", s, "dev", "ks"}) && server_.Run({"ip", "link", "set", "ks", "up"}) &&
      server_.Run({"ip", "addr", "add", std::string(kResolver) + "/32", "dev", "lo"}) &&
      client_.Run({"ip", "addr", "add", std::string(kClient6) + "/64", "dev", "kc", "nodad"}) &&
      client_.Run({"ip", "-6", "route", "add", "default", "via", kServer6}) &&
      server_.Run({"ip", "addr", "add", std::string(kServer6) + "/64", "dev", "ks", "nodad"}) &&
      server_.Run({"ip", "addr", "add", std::string(kResolver6) + "/128", "dev", "lo"}) &&
      // The targets answer only what comes from the server side: a direct
      // request from the client is refused, one through a node is not.
      server_.Run({"nft", "add table inet demo; add chain inet demo input { type filter hook input priority 0; }; "
                          "add rule inet demo input iifname \"ks\" tcp dport " +
                              std::to_string(kTargetPort) + " reject with tcp reset; "
                          "add rule inet demo input iifname \"ks\" udp dport " + std::to_string(kEchoPort) + " reject"});
  for (const NetworkNamespace* ns : {&server_, &client_}) {
    if (uint64_t inode = NamespaceInode("/run/netns/" + ns->Name())) record_.namespaces.push_back({inode, ns->Name()});
  }
  remember({});
  if (!ok) {
    error_ = "setting up the namespaces failed: " + server_.Error() + client_.Error();
    return false;
  }
  // What `ip netns exec` puts over /etc/ssl for the client side: the demo CA
  // as the only root, for the window and the helper alike.
  const fs::path ssl = fs::path("/etc/netns") / client_.Name() / "ssl";
  std::error_code ec;
  fs::create_directories(ssl / "certs", ec);
  fs::copy_file("/etc/ssl/openssl.cnf", ssl / "openssl.cnf", ec);
  std::ofstream(ssl / "certs" / "ca-certificates.crt") << ca_.CertPem();
  // And over /etc/hosts: the machine's, with the self-check's reference host
  // and resolver on the client side's loopback, where the demo serves both.
  std::ofstream(ssl.parent_path() / "hosts") << readFile("/etc/hosts").value_or("127.0.0.1 localhost\n") << "\n127.0.0.1 "
                                             << kSelfCheckReferenceHost << " " << kSelfCheckDoHResolver << "\n";
  return true;
}

// Health targets: the build's URLs answered on the loopback of the side that
// is running, so that both a direct check and one through a node find them.
bool startHealth(const BuildConfig& build, const testing::TestCA& ca,
                 std::vector<std::unique_ptr<testing::HttpsServer>>* into) {
  for (const HealthTarget& t : build.HealthTargets) {
    auto server = std::make_unique<testing::HttpsServer>(ca.IssueServer());
    server->Route("GET", pathOf(t.URL), testing::Response{.status = int(t.Status)});
    if (!server->Start(portOf(t.URL))) return false;
    into->push_back(std::move(server));
  }
  return true;
}

bool Demo::ServerSide() {
  InNamespace in(server_);
  if (!in.Joined() || !dns_.Start("0.0.0.0", 53) || !dns6_.Start("::", 53) || !target_.Start("0.0.0.0", kTargetPort) ||
      !target6_.Start("::", kTargetPort) || !echo_.Start("0.0.0.0", kEchoPort) || !echo6_.Start("::", kEchoPort) ||
      !startHealth(build_, ca_, &health_)) {
    error_ = "starting the server side failed";
    return false;
  }
  for (const Node& n : kNodes) {
    if (n.password[0] == '\0') continue;
    auto node = std::make_unique<testing::V2RayServer>("demo-node");
    const std::string settings =
        std::string(R"({"method":"aes-256-gcm","password":")") + n.password + R"(","network":"tcp,udp"})";
    if (!node->Launch({.protocol = "shadowsocks", .settings = settings, .listen = "0.0.0.0", .port = n.port})) {
      error_ = "starting a node failed: " + node->Log();
      return false;
    }
    nodes_.push_back(std::move(node));
  }
  std::vector<pid_t> started;
  for (auto& node : nodes_) started.push_back(node->Pid());
  remember(started);
  for (auto& node : nodes_) {
    if (!node->AwaitReady()) {
      error_ = "a node did not start: " + node->Log();
      return false;
    }
  }
  return true;
}

bool Demo::ClientSide() {
  InNamespace in(client_);
  if (!in.Joined()) return false;
  const int64_t now = nowMs();

  // The account: a plan with most of its month and traffic left.
  std::string list;
  for (const Node& n : kNodes) {
    const std::string password = n.password[0] == '\0' ? "unused" : n.password;
    list += "ss://" + testing::Base64Std("aes-256-gcm:" + password, false) + "@" + kServerAddress + ":" +
            std::to_string(n.port) + "#" + percentEncode(n.name) + "\n";
  }
  panel_ = std::make_unique<testing::FakePanel>(ca_);
  panel_->PutPlan({.id = 1, .name = "标准套餐"});
  panel_->PutAccount({.email = kEmail,
                      .password = kPassword,
                      .planId = 1,
                      .expiredAt = (now + 25 * kDay) / 1000,
                      .transferEnable = 200 * kGiB,
                      .upload = 3 * kGiB,
                      .download = 38 * kGiB,
                      .nodes = testing::Base64Std(list, true)});
  // The first endpoint is the panel; the second origin serves the node lists.
  const uint16_t panelPort = portOf(build_.APIEndpoints.front().BaseURL);
  const uint16_t listPort = build_.APIEndpoints.size() > 1 ? portOf(build_.APIEndpoints[1].BaseURL) : 0;
  if (listPort != 0) panel_->UseSubscriptionHost(hostOf(build_.APIEndpoints[1].BaseURL));
  if (!panel_->Start(panelPort, listPort)) {
    error_ = "the panel could not listen on its ports";
    return false;
  }

  // The operator's web pages that the links open.
  web_ = std::make_unique<testing::HttpsServer>(ca_.IssueServer());
  const auto page = [](std::string title) {
    return testing::Response{.headers = {{"Content-Type", "text/html; charset=utf-8"}},
                             .body = "<!doctype html><meta charset=utf-8><title>" + title + "</title><h1>" + title +
                                     "</h1><p>Kestrune Network demo</p>"};
  };
  web_->Route("GET", "/", page("Kestrune Network"));
  web_->Route("GET", "/renew", page("续费（演示）"));
  web_->Route("GET", "/help", page("帮助（演示）"));
  if (!web_->Start(portOf(build_.TrustedWebOrigins.front()))) {
    error_ = "the web pages could not listen on their port";
    return false;
  }

  // The signed feeds: a policy naming the baseline rules as its rule
  // resource, and a release index with nothing newer than this build.
  feed_ = std::make_unique<testing::RuleFeed>(ca_);
  if (!feed_->Start(portOf(build_.TrustedResourceOrigins.front()))) {
    error_ = "the feeds could not listen on their port";
    return false;
  }
  std::optional<std::string> rules = readFile(source_ + "/assets/baseline-rules.json");
  if (!rules) {
    error_ = "cannot read the baseline rules";
    return false;
  }
  const std::string origin = build_.TrustedResourceOrigins.front();
  // The resource ends within the policy's own two days, as the client requires.
  Resource resource = feed_->Publish("/rules/baseline.json", "baseline", 1, *rules, now + 47 * 3'600'000, "localhost");
  Policy policy = feed_->PolicyFor(build_, resource, now);
  policy.UI.ShowTrafficSummary = true;
  policy.UI.Announcement = Announcement{.ID = "demo", .Text = "这是本机演示环境：面板、线路和规则都运行在两个临时网络命名空间里。"};
  feed_->Serve(pathOf(build_.PolicyURLs.front()), testing::Response{.body = feed_->Sign(policy)});
  // The index lists this very build, so an update check finds nothing newer.
  std::optional<std::string> version = readFile(source_ + "/assets/version.txt");
  std::optional<std::string> client = readFile(appRoot_ + "/bin/kestrune");
  std::optional<std::string> core = readFile(appRoot_ + "/share/kestrune/native/linux-x64/xray");
  if (!version || !client || !core) {
    error_ = "cannot read the running build's version and files: run make build first";
    return false;
  }
  std::string running = *version;
  while (!running.empty() && std::isspace(static_cast<unsigned char>(running.back()))) running.pop_back();
  const Artifact thisBuild{.ID = build_.ProductID + "-" + running + "-linux-x64",
                           .Version = running,
                           .Platform = "linux",
                           .Arch = "x64",
                           .Format = "deb",
                           .MinimumOS = "12",
                           .URL = origin + "updates/" + build_.ProductID + "_" + running + "_amd64.deb",
                           .Bytes = int64_t(client->size()),
                           .SHA256 = sha256Hex(*client).value_or(""),
                           .UnpackedBytes = int64_t(client->size()),
                           .BackupBytes = 0,
                           .CoreVersion = "4.34.0",
                           .CoreSHA256 = sha256Hex(*core).value_or(""),
                           .HelperProtocol = 1,
                           .SignatureIdentity = "kestrune-demo"};
  ReleaseIndex index{.SchemaVersion = 1,
                     .ProductID = build_.ProductID,
                     .Environment = build_.Environment,
                     .Channel = build_.Channel,
                     .IssuedAt = testing::RFC3339Ms(now - 3'600'000),
                     .ExpiresAt = testing::RFC3339Ms(now + kDay),
                     // Each demo signs a new index: a later one must carry a higher sequence.
                     .ReleaseSequence = now / 1000,
                     .Artifacts = {thisBuild},
                     .WithdrawnIDs = {}};
  Result<std::string> payload = EncodeJSON(index);
  testing::Signer updates = testing::Signer::FromFile(source_ + "/testing/keys/update-test-key.pem");
  feed_->Serve(pathOf(build_.UpdateFeedURLs.front()),
               testing::Response{.body = updates.Envelope("key-1", kReleaseDomain, payload ? *payload : "")});
  // Problem reports go to the update feed's host; they are kept beside the
  // window's data.
  reports_ = std::make_unique<ReportCollector>(configHome_ + "/reports", person_.uid, person_.gid);
  feed_->Server().Route("POST", kReportPath, reports_->Handler());

  if (!startHealth(build_, ca_, &health_)) {
    error_ = "the health targets could not listen on their ports";
    return false;
  }

  // A problem report's first check asks a public reference host, and each
  // check a public resolver over HTTPS: both answer here, under their names,
  // as this side's own services do.
  const std::string referenceHost(kSelfCheckReferenceHost), resolver(kSelfCheckDoHResolver);
  reference_ = std::make_unique<testing::FakeDoH>(ca_.Issue(
      {.commonName = referenceHost, .dnsNames = {referenceHost, resolver}, .ipAddresses = {"127.0.0.1"}}));
  for (const std::string& name : {referenceHost, resolver, std::string("localhost")}) {
    reference_->Put(name, {{1, "127.0.0.1"}});
  }
  reference_->Server().Route("GET", "/", testing::Response{.status = 200});
  if (!reference_->Start(443)) {
    error_ = "the self-check's reference host could not listen on port 443";
    return false;
  }
  return true;
}

bool Demo::InstallHelper() {
  std::string out;
  if (!helperRun("install", &out)) {
    error_ = "installing the helper in the client namespace failed: " + out + client_.Error();
    return false;
  }
  helperInstalled_ = true;
  return true;
}

bool Demo::StartWindow(const std::vector<std::string>& clientArgs) {
  // A data directory of the demo's own, so a real one is never mixed in.
  const std::string config = configHome_;
  std::error_code ec;
  fs::create_directories(config, ec);
  if (::chown(config.c_str(), person_.uid, person_.gid) != 0) {
    error_ = "cannot prepare " + config;
    return false;
  }
  // The session key goes into a keyring of the demo's own: the user's keyring
  // may hold a real installation's key under the same name.
  session_ = std::make_unique<DemoSession>(person_.uid, person_.gid);
  const bool started = session_->Start(config + "/keyring", &error_);
  remember(session_->Pids());
  if (!started) return false;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("XDG_CONFIG_HOME=") && !v.starts_with("HOME=") && !v.starts_with("SUDO_") &&
        !v.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !v.starts_with("TMPDIR=")) {
      env.emplace_back(v);
    }
  }
  // The demo's own temporary directory is root's; the window keeps the caller's.
  if (!callerTmpDir_.empty()) env.push_back("TMPDIR=" + callerTmpDir_);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session_->BusAddress());
  // That bus has no accessibility bus on it: the caller's is handed over when
  // there is one; else the bridge stays off, as it would only warn of none.
  if (std::getenv("AT_SPI_BUS_ADDRESS") == nullptr) {
    const std::string a11y = accessibilityBus(person_);
    env.push_back(a11y.empty() ? "NO_AT_BRIDGE=1" : "AT_SPI_BUS_ADDRESS=" + a11y);
  }
  env.push_back("XDG_CONFIG_HOME=" + config);
  env.push_back("HOME=" + person_.home);
  std::vector<std::string> argv{"/usr/bin/ip", "netns", "exec", client_.Name()};
  if (person_.uid != 0) {
    argv.insert(argv.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(person_.uid),
                             "--regid=" + std::to_string(person_.gid), "--init-groups", "--"});
  }
  argv.push_back(appRoot_ + "/bin/kestrune");
  argv.insert(argv.end(), clientArgs.begin(), clientArgs.end());
  const bool running = window_.Start({.argv = argv, .env = env, .keepStderr = true});
  remember({window_.Pid()});
  if (!running) {
    error_ = "the window did not start: " + window_.Error();
    return false;
  }
  return true;
}

int Demo::Wait() {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGHUP);
  for (;;) {
    timespec tick{0, 200'000'000};
    const int sig = sigtimedwait(&quit, nullptr, &tick);
    if (sig > 0) {
      say("\nEnding the demo…");
      return 0;
    }
    // A closed terminal's hang-up reaches only the terminal's own program
    // (make waits for its recipe and passes nothing on).
    if (terminal_.Gone()) {
      say("\nThe terminal has closed; ending the demo…");
      return 0;
    }
    if (std::optional<int> status = window_.Wait(0ms)) {
      say("The window has quit; ending the demo…");
      const std::string said = window_.Stderr();
      if (!said.empty()) std::cerr << said;
      return WIFEXITED(*status) ? WEXITSTATUS(*status) : 1;
    }
  }
}

void Demo::End() {
  // The window quits as on any SIGTERM: disconnected, saved, gone.
  if (window_.Pid() > 0 && window_.Running()) {
    ::kill(window_.Pid(), SIGTERM);
    (void)window_.Wait(15s);
  }
  window_.Stop();
  session_.reset();
  if (helperInstalled_) {
    std::string out;
    if (!helperRun("uninstall", &out)) std::cerr << "kestrune-demo: uninstalling the helper failed: " << out << "\n";
    helperInstalled_ = false;
  }
  panel_.reset();
  web_.reset();
  feed_.reset();
  reports_.reset();
  reference_.reset();
  health_.clear();
  nodes_.clear();
  target_.Stop();
  target6_.Stop();
  echo_.Stop();
  echo6_.Stop();
  dns_.Stop();
  dns6_.Stop();
  std::error_code ec;
  fs::remove_all(fs::path("/etc/netns") / client_.Name(), ec);
  if (staged_ && !RemoveAppRoot(appRoot_)) std::cerr << "kestrune-demo: removing " << appRoot_ << " failed\n";
  staged_ = false;
}

int Demo::Run(const std::vector<std::string>& clientArgs) {
  if (!Check() || !Stage()) return fail(error_);
  say("Starting the demo services (two network namespaces; this machine's own network is left alone)…");
  if (!Networks() || !ServerSide() || !ClientSide() || !InstallHelper() || !StartWindow(clientArgs)) {
    return fail(error_);
  }
  say("");
  say("  Kestrune Network demo is running.");
  say("  Sign in with   e-mail:   " + std::string(kEmail));
  say("                 password: " + std::string(kPassword));
  say("");
  // Whoever started the demo through sudo has it; root without it may not.
  const std::string sudo = person_.uid == 0 ? "" : "sudo ";
  say("  The client and its helper run in the namespace " + client_.Name() + ".");
  say("  Connected, a page there travels through the node; try, in another terminal:");
  say("    " + sudo + "ip netns exec " + client_.Name() + " curl -s http://" + kServerAddress + ":" +
      std::to_string(kTargetPort) + "/");
  say("  It prints the node's address when connected and fails when not. IPv6 and UDP");
  say("  travel the same way:");
  say("    " + sudo + "ip netns exec " + client_.Name() + " curl -s http://[" + kServer6 + "]:" +
      std::to_string(kTargetPort) + "/");
  say("    " + sudo + "ip netns exec " + client_.Name() + " bash -c 'exec 3<>/dev/udp/" + kServerAddress + "/" +
      std::to_string(kEchoPort) + "; echo hello >&3; timeout 2 head -n1 <&3'");
  say("  (the UDP echo answers with the address it saw and what it got).");
  say("");
  if (person_.uid == 0) {
    say("  The window runs as root (no sudo user started the demo): the links (注册账号,");
    say("  忘记密码, 续费, 使用帮助) open no browser, since Chromium refuses to run as root.");
    say("  Start it as your own user (make run asks sudo) to follow them.");
    say("");
  }
  say("  Ctrl-C ends the demo and everything it started; so does closing this terminal.");
  return Wait();
}

}  // namespace
}  // namespace kestrune::demo

int main(int argc, char** argv) {
  // Before anything: the terminal, and who holds it, as they are at start.
  const kestrune::demo::TerminalWatch terminal = kestrune::demo::TerminalWatch::AtStart();
  // Before any thread: the signals wait for the demo's loop, which ends
  // everything in order.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  if (::geteuid() != 0) {
    std::cerr << "kestrune-demo: needs root for its network namespaces and the helper (make run asks sudo)\n";
    return 1;
  }
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::cerr << "kestrune-demo: no display. Run it under a virtual one: xvfb-run -a make run\n";
    return 1;
  }
  // kestrune-demo [--config-home DIR] [client arguments...]
  std::string configHome = std::string(KESTRUNE_APP_ROOT) + "/demo-config";
  int first = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--config-home") {
    configHome = argv[2];
    first = 3;
  }
  std::vector<std::string> clientArgs(argv + first, argv + argc);
  namespace demo = kestrune::demo;
  const std::string buildRoot = KESTRUNE_APP_ROOT;
  std::string error;
  const int lock = demo::TakeDemoLock(&error);
  if (lock < 0) return demo::fail(error);
  // What a demo killed together with its watchdog left.
  if (!demo::EndEarlierDemo(buildRoot, &error)) {
    if (demo::DemoRecord left; demo::DemoRecord::Read(demo::kDemoRecordPath, &left) == demo::RecordRead::Damaged) {
      // Found by their names, not by the record: the script lists them and ends them.
      const std::string script = std::string(KESTRUNE_SOURCE_DIR) + "/scripts/demo_left.sh";
      error += " " + script + " check lists what killed demos left here; " + script + " end ends and removes it.";
    }
    return demo::fail(error);
  }
  // Every temporary file of this run goes into one directory of its own, so
  // that a killed run's are found (the users it runs things as pass through).
  const char* callerTmp = std::getenv("TMPDIR");
  const std::string callerTmpDir = callerTmp != nullptr ? callerTmp : "";
  std::string tmpDir = "/tmp/kestrune-demo-" + std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::remove_all(tmpDir, ec);
  if (::mkdir(tmpDir.c_str(), 0711) != 0 || ::chmod(tmpDir.c_str(), 0711) != 0) {
    return demo::fail("cannot make " + tmpDir);
  }
  ::setenv("TMPDIR", tmpDir.c_str(), 1);
  demo::DemoRecord record{.pid = ::getpid(), .started = demo::ProcessStart(::getpid()), .tmpDir = tmpDir};
  if (!record.Save(demo::kDemoRecordPath)) return demo::fail(std::string("cannot write ") + demo::kDemoRecordPath);
  int tell = -1;
  const pid_t watchdog = demo::StartDemoWatchdog(buildRoot, &tell);
  if (watchdog < 0) return demo::fail("cannot start the demo's watchdog");
  int rc = 0;
  {
    demo::Demo run(buildRoot, KESTRUNE_SOURCE_DIR, configHome, record, callerTmpDir, terminal);
    rc = run.Run(clientArgs);
  }
  // Everything has ended in order: the watchdog has nothing to do.
  std::filesystem::remove_all(tmpDir, ec);
  ::unlink(demo::kDemoRecordPath);
  ::unlink(demo::kDemoLockPath);
  const char done = 1;
  [[maybe_unused]] const ssize_t n = ::write(tell, &done, 1);
  ::close(tell);
  while (::waitpid(watchdog, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::close(lock);
  return rc;
}
