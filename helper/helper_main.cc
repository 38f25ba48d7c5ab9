// The privileged helper: `install --app <root> [--product-id <id>]` (all it
// trusts from the app root; a product id given must be the app root's),
// `uninstall [--product-id <id>]`, `upgrade [--after <pid>]` (the package's
// scripts: the installed helper replaced by this one), `serve` (the daemon, started by systemd or
// by `supervise`, the detached start's supervisor, which hands it its socket
// with `--socket-fd 3`) and `probe-core <client pid>` (the probe mode, run as
// the client's user).
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/foundation/storage.h"
#include "core/service/http.h"
#include "helper/daemon.h"
#include "helper/identity_key.h"
#include "helper/install.h"
#include "helper/probe_core.h"
#include "helper/process.h"
#include "helper/server.h"
#include "helper/supervisor.h"
#include "helper/upgrade.h"

namespace {

using namespace kestrune;

constexpr std::string_view kHelperVersion = "1";

// What older clients sent with install: the launcher's digest and the build
// configuration. Root takes both from the app root; a command that states
// them is refused rather than half believed.
constexpr std::string_view kRefusedInstallOptions[] = {"--core-sha256", "--build-config"};

std::string selfPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

int fail(std::string_view what, const Error& err) {
  std::fprintf(stderr, "helper: %.*s: %s\n", int(what.size()), what.data(), err.Text().c_str());
  return 1;
}

int usage() {
  std::fputs("usage: helper install --app <root> [--product-id <id>] | uninstall [--product-id <id>] | "
             "upgrade [--after <dpkg pid>] [--product-id <id>] | serve [--socket-fd 3] | supervise | probe-core <pid>\n",
             stderr);
  return 2;
}

// --product-id overrides the product this build was configured for.
std::optional<std::string> option(const std::vector<std::string_view>& args, std::string_view name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return std::string(args[i + 1]);
  }
  return std::nullopt;
}

// Each option at most once, and only those named.
bool onlyOptions(const std::vector<std::string_view>& args, std::initializer_list<std::string_view> names) {
  if (args.size() % 2 != 0) return false;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (std::find(names.begin(), names.end(), args[i]) == names.end()) return false;
    for (size_t j = 0; j < i; j += 2) {
      if (args[j] == args[i]) return false;
    }
  }
  return true;
}

// SIGTERM, SIGINT and SIGHUP, blocked for the thread that waits for them.
sigset_t blockedSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return signals;
}

// The process recorded in the file ends first, unless it is this one; then
// this one is recorded.
Status recordSelf(const std::string& pidFile, const std::string& program) {
  if (Result<std::string> old = readBounded(pidFile, 32); old && *old != std::to_string(::getpid()) + "\n") {
    EndRecordedProcess(pidFile, program, false);
  }
  return AtomicWrite(pidFile, std::to_string(::getpid()) + "\n");
}

// Where a handed-over socket is bound: systemd binds it under /run.
std::string boundPath(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) return {};
  const size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  return std::string(addr.sun_path, ::strnlen(addr.sun_path, n));
}

int serve(int socketFd) {
  if (::geteuid() != 0) return fail("serve", Error::App(kPermissionRequired));
  const std::string self = selfPath();
  const std::string root = std::filesystem::path(self).parent_path().string();
  Result<InstallRecord> record = ReadInstallRecord(root);
  if (!record) return fail("install record", record.error());
  Result<std::string> pem = readBounded(root + "/" + std::string(kHelperPrivateKeyFile), kHelperKeyFileMaxBytes);
  if (!pem) return fail("identity", pem.error());
  Result<HelperKey> key = HelperKey::FromPrivatePEM(*pem);
  if (!key) return fail("identity", key.error());

  const HelperPaths paths = PathsFor(record->ProductID);
  ::mkdir(paths.run.c_str(), 0755);
  // One daemon per product: an earlier one and a core it left go first.
  const std::string pidFile = paths.run + "/" + std::string(kDaemonPidFile);
  const std::string coreFile = paths.run + "/" + std::string(kCorePidFile);
  EndRecordedProcess(coreFile, root + "/xray", true);
  // What writes of a killed daemon left beside its files.
  RemoveStaleTemporaryFiles(pidFile);
  RemoveStaleTemporaryFiles(coreFile);
  if (Status st = recordSelf(pidFile, root + "/helper"); !st) return fail("pid file", st.error());

  sigset_t signals = blockedSignals();

  ConnectionOptions connection{.productId = record->ProductID, .launcher = root + "/xray",
                               .hostNamespaceAllowed = record->HostNamespace};
  auto steps = NewAppliedConnection(connection, [coreFile](pid_t group) {
    if (group > 0) {
      (void)AtomicWrite(coreFile, std::to_string(group) + "\n");
    } else {
      ::unlink(coreFile.c_str());
    }
  });
  DaemonOptions options{.productId = record->ProductID, .buildId = record->BuildID,
                        .version = std::string(kHelperVersion), .stagingDir = paths.staging(),
                        .stateDir = paths.state};
  if (record->Installer) options.installer = uid_t(*record->Installer);
  if (Result<BuildConfig> build = ReadInstalledBuildConfig(root); build && build->ProductID == record->ProductID) {
    options.build = std::move(*build);
  } else {
    std::fputs("helper: no usable build configuration: updates are refused\n", stderr);
  }
  HelperDaemon daemon(options, std::move(*key), std::move(steps), NewDirectHTTPSTransport());
  if (Status st = daemon.Start(); !st) std::fprintf(stderr, "helper: clean-up at start: %s\n", st.error().Text().c_str());
  // The staging directory's parent: root's alone.
  ::mkdir(paths.state.c_str(), 0700);

  const std::string socketPath =
      socketFd >= 0 && boundPath(socketFd) == paths.systemdSocket() ? paths.systemdSocket() : paths.socket();
  HelperServer server(daemon, ServerOptions{.socketPath = socketPath, .installer = options.installer,
                                            .socketFd = socketFd});
  if (Status st = server.Listen(); !st) return fail("listen", st.error());
  std::jthread signalWaiter([&server, &daemon, &signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    daemon.StopAsked();
    server.Shutdown();
  });
  server.Serve();
  daemon.Shutdown();
  if (socketFd < 0) ::unlink(paths.socket().c_str());  // a supervisor's socket stays for the next daemon
  ::unlink(pidFile.c_str());
  ::kill(::getpid(), SIGTERM);  // ends the waiter when the server ended on its own
  return 0;
}

int supervise() {
  if (::geteuid() != 0) return fail("supervise", Error::App(kPermissionRequired));
  const std::string self = selfPath();
  const std::string root = std::filesystem::path(self).parent_path().string();
  Result<InstallRecord> record = ReadInstallRecord(root);
  if (!record) return fail("install record", record.error());
  const HelperPaths paths = PathsFor(record->ProductID);
  ::mkdir(paths.run.c_str(), 0755);
  const std::string pidFile = paths.run + "/" + std::string(kSupervisorPidFile);
  if (Status st = recordSelf(pidFile, root + "/helper"); !st) return fail("pid file", st.error());
  sigset_t signals = blockedSignals();

  std::optional<uid_t> installer;
  if (record->Installer) installer = uid_t(*record->Installer);
  // Under systemd the socket unit holds the socket, across restarts of this
  // service too; the detached start holds its own.
  const std::optional<int> held = SocketFromServiceManager([](const char* n) { return std::getenv(n); }, ::getpid());
  Result<int> socket = held ? Result<int>(*held) : ListenHelperSocket(paths.socket(), installer);
  if (!socket) return fail("listen", socket.error());
  const ConnectionOptions connection{.productId = record->ProductID, .launcher = root + "/xray",
                                     .hostNamespaceAllowed = record->HostNamespace};
  const std::string coreFile = paths.run + "/" + std::string(kCorePidFile);
  Supervisor supervisor(SupervisorOptions{
      .argv = {self, "serve", "--socket-fd", std::to_string(kSupervisedSocketFd)},
      .env = {"LANG=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"},
      .socketFd = *socket,
      // The rules go first: they send the machine's traffic to a core that
      // lost its daemon.
      .cleanUp =
          [&] {
            ConnectionApplier applier(connection);
            if (Status st = applier.Cleanup(); !st) {
              std::fprintf(stderr, "helper: clean-up after the daemon: %s\n", st.error().Text().c_str());
            }
            EndRecordedProcess(coreFile, root + "/xray", true);
          },
  });
  std::jthread signalWaiter([&supervisor, &signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    supervisor.Stop();
  });
  supervisor.Run();
  ::close(*socket);
  if (!held) ::unlink(paths.socket().c_str());
  ::unlink(pidFile.c_str());
  ::kill(::getpid(), SIGTERM);  // ends the waiter, should Run have ended on its own
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string_view command = args.front();
  args.erase(args.begin());
  auto env = [](const char* name) -> const char* { return std::getenv(name); };

  // pkexec lets whoever an administrator allowed the product's action run
  // this program as root. The action names the install alone; should a rule
  // allow more, still no daemon, supervisor or core runs that way, and no
  // other product's directories are touched. (An administrator's package
  // manager started with pkexec runs the package's uninstall and upgrade.)
  if (env("PKEXEC_UID") != nullptr) {
    const std::optional<std::string> product = option(args, "--product-id");
    const bool ownProduct = !product || *product == KESTRUNE_PRODUCT_ID;
    if (command == "serve" || command == "supervise" || command == "probe-core" ||
        ((command == "uninstall" || command == "upgrade") && !ownProduct)) {
      std::fprintf(stderr, "helper: %.*s is refused under pkexec\n", int(command.size()), command.data());
      return 2;
    }
  }
  if (command == "install") {
    for (std::string_view refused : kRefusedInstallOptions) {
      if (std::find(args.begin(), args.end(), refused) != args.end()) {
        std::fprintf(stderr, "helper: install: %.*s is refused: the helper trusts only what the app root holds\n",
                     int(refused.size()), refused.data());
        return 2;
      }
    }
    std::optional<std::string> app = option(args, "--app");
    if (!app || !onlyOptions(args, {"--app", "--product-id"}) || app->empty() || app->front() != '/') return usage();
    InstallRequest request{.appRoot = *app, .productId = option(args, "--product-id"), .self = selfPath(), .env = env};
    if (Status st = Install(request); !st) return fail("install", st.error());
    return 0;
  }
  if (command == "uninstall") {
    if (!onlyOptions(args, {"--product-id"})) return usage();
    if (Status st = Uninstall(option(args, "--product-id").value_or(KESTRUNE_PRODUCT_ID)); !st) {
      return fail("uninstall", st.error());
    }
    return 0;
  }
  if (command == "upgrade") {
    // Run by the package's scripts as root: --after names the dpkg to wait for.
    if (!onlyOptions(args, {"--product-id", "--after"})) return usage();
    // Read before anything waits: dpkg may remove the program meanwhile.
    const std::string self = selfPath();
    int after = -1;
    if (std::optional<std::string> pid = option(args, "--after")) {
      std::optional<pid_t> parsed = ParseProbeParent(*pid);
      if (!parsed) return usage();
      after = OpenPidfd(*parsed);  // -1: it has ended already
    }
    Result<UpgradeOutcome> done = Upgrade(option(args, "--product-id").value_or(KESTRUNE_PRODUCT_ID), self, after);
    if (after >= 0) ::close(after);
    if (!done) return fail("upgrade", done.error());
    // Said either way: the package's log (or the journal) shows whether root
    // now runs this build's helper.
    std::printf("helper: upgrade: %s\n", done->Why.c_str());
    return 0;
  }
  if (command == "serve") {
    if (args.empty()) return serve(-1);
    const std::string fd = std::to_string(kSupervisedSocketFd);
    return args.size() == 2 && args[0] == "--socket-fd" && args[1] == fd ? serve(kSupervisedSocketFd) : usage();
  }
  if (command == "supervise") return args.empty() ? supervise() : usage();
  if (command == "probe-core") {
    if (args.size() != 1) return usage();
    std::optional<pid_t> parent = ParseProbeParent(args[0]);
    if (!parent) return usage();
    return RunProbeCore(std::filesystem::path(selfPath()).parent_path().string() + "/xray", *parent);
  }
  return usage();
}
