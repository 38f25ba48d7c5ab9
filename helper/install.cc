#include "helper/install.h"

#include <fcntl.h>
#include <poll.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/foundation/schema.h"
#include "core/foundation/storage.h"
#include "core/network/native.h"
#include "core/network/native_driver.h"
#include "core/service/envelope.h"
#include "core/service/identity.h"
#include "helper/connection.h"
#include "helper/identity_key.h"
#include "helper/launcher.h"
#include "helper/process.h"
#include "helper/server.h"
#include "helper/trusted_files.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::string_view kSystemdDir = "/run/systemd/system";

Error installError(std::string_view code, std::string text) { return Error::Wrap(std::move(text), Error::App(code)); }

std::optional<uid_t> parseUID(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v >= 0xffffffffu) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  return uid_t(v);
}

// Runs a program to its end; true on exit status 0.
bool run(const std::vector<std::string>& argv) {
  Result<int> status = RunProgram(argv);
  return status && *status == 0;
}

Status writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  RemoveStaleTemporaryFiles(path);  // left by an install that was killed
  if (Status st = AtomicWrite(path, bytes); !st) return Fail(installError(kStorageFailed, "cannot write " + path));
  if (::chown(path.c_str(), 0, 0) != 0 || ::chmod(path.c_str(), mode) != 0) {
    return Fail(installError(kStorageFailed, "cannot set the owner of " + path));
  }
  return Ok();
}

Status makeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(installError(kStorageFailed, "mkdir " + path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::chown(path.c_str(), 0, 0) != 0 ||
      ::chmod(path.c_str(), mode) != 0) {
    return Fail(installError(kStorageFailed, path + " is not a directory of ours"));
  }
  return Ok();
}

std::string exeOf(pid_t pid) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : p.string();
}

// The daemon's supervisor, detached from whoever installed it: its own
// session, standard streams on /dev/null and its log, no descriptor of the
// installer's.
Status startDetached(const HelperPaths& paths) {
  const std::string program = paths.root + "/helper";
  const std::string log = paths.run + "/helper.log";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out >= 0 ? out : null, STDOUT_FILENO);
    ::dup2(out >= 0 ? out : null, STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    if (::chdir("/") != 0) ::_exit(126);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("supervise"), nullptr};
    char* env[] = {const_cast<char*>("LANG=C"), const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    ::execve(argv[0], argv, env);
    ::_exit(127);
  }
  if (pid < 0) return Fail(installError(kComponentsUnavailable, "fork"));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return Ok();
}

}  // namespace

// The supervisor here too: it restarts a daemon at once, where systemd would
// leave a second; systemd restarts the supervisor. The socket is the socket
// unit's, so that requests made meanwhile wait in its queue.
//
// The sandbox is what the helper's duties leave: it changes the machine's
// nftables and routes and runs the core (CAP_NET_ADMIN, CAP_NET_BIND_SERVICE),
// reads the update the client staged (a user's home, read-only), and installs
// a verified update with dpkg, which writes /usr, /etc and /var and runs
// package scripts and triggers (file owners and modes, users of their own).
// Without CAP_SYS_RESOURCE the helper can give the core no more descriptors
// than its own hard limit, so the unit sets that; the helper keeps the soft.
std::string HelperServiceUnit(const HelperPaths& paths, std::string_view productId) {
  return "[Unit]\nDescription=" + std::string(productId) + " privileged helper\n"
         "Requires=" + paths.socketUnitName + "\nAfter=" + paths.socketUnitName + " network.target\n\n"
         "[Service]\nExecStart=" + paths.root + "/helper supervise\nRestart=always\nRestartSec=1\n"
         "LimitNOFILE=1024:" + std::to_string(kCoreOpenFiles) + "\n"
         "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_CHOWN CAP_DAC_OVERRIDE CAP_FOWNER "
         "CAP_FSETID CAP_SETUID CAP_SETGID\n"
         "NoNewPrivileges=yes\nPrivateTmp=yes\nPrivateDevices=yes\nProtectHome=read-only\n"
         "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\nProtectControlGroups=yes\n"
         "ProtectClock=yes\nProtectHostname=yes\nRestrictNamespaces=yes\nRestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\nLockPersonality=yes\nMemoryDenyWriteExecute=yes\n"
         "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6\nSystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\nSystemCallErrorNumber=EPERM\n\n"
         "[Install]\nWantedBy=multi-user.target\nAlso=" + paths.socketUnitName + "\n";
}

std::string HelperSocketUnit(const HelperPaths& paths, std::string_view productId, std::optional<uid_t> installer) {
  const HelperSocketAccess access = HelperSocketAccessFor(installer);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(access.mode));
  return "[Unit]\nDescription=" + std::string(productId) + " privileged helper socket\n\n"
         "[Socket]\nListenStream=" + paths.systemdSocket() + "\nSocketUser=root\nSocketGroup=" +
         std::to_string(access.group) + "\nSocketMode=" + mode + "\nDirectoryMode=0755\nBacklog=64\n"
         "RemoveOnStop=yes\n\n"
         "[Install]\nWantedBy=sockets.target\n";
}

namespace {

bool systemdRuns() {
  struct stat st {};
  return ::lstat(std::string(kSystemdDir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The supervisor first: it would start the daemon again.
void endDetached(const HelperPaths& paths) {
  EndRecordedProcess(paths.run + "/" + std::string(kSupervisorPidFile), paths.root + "/helper", false);
  EndRecordedProcess(paths.run + "/" + std::string(kDaemonPidFile), paths.root + "/helper", false);
}

// systemctl with the helper's units that exist (an older install has no
// socket unit, and systemctl refuses a unit it does not know).
void withUnits(const HelperPaths& paths, std::vector<std::string> argv) {
  if (!systemdRuns()) return;
  const size_t before = argv.size();
  if (fs::exists(paths.unit)) argv.push_back(paths.unitName);
  if (fs::exists(paths.socketUnit)) argv.push_back(paths.socketUnitName);
  if (argv.size() > before) run(argv);
}

// The socket unit too: it would start the old helper again meanwhile.
void stopService(const HelperPaths& paths) {
  withUnits(paths, {"/usr/bin/systemctl", "stop"});
  endDetached(paths);
}

// A unit of ours that ended failed (a helper that crashed until its start
// limit, a replacement that failed) stays listed, with no file behind it,
// until its state is reset: said here with systemd's reason, then reset.
void resetFailed(const HelperPaths& paths) {
  for (const std::string& unit : {paths.unitName, paths.socketUnitName, paths.upgradeUnitName}) {
    Result<int> failed = RunProgram({"/usr/bin/systemctl", "is-failed", "--quiet", unit});
    if (!failed || *failed != 0) continue;
    std::string result;
    (void)RunProgram({"/usr/bin/systemctl", "show", "--property=Result", "--value", unit}, &result, 256);
    while (!result.empty() && result.back() == '\n') result.pop_back();
    std::fprintf(stderr, "helper: %s had failed (%s); its failed state is reset\n", unit.c_str(), result.c_str());
    run({"/usr/bin/systemctl", "reset-failed", unit});
  }
}

// A replacement that a package's postinst left waiting for its dpkg would
// install the helper again after an uninstall, from a package that is going
// away: it is stopped first (a start still queued is cancelled), and said.
void stopUpgrade(const HelperPaths& paths) {
  std::string state;
  (void)RunProgram({"/usr/bin/systemctl", "show", "--property=ActiveState", "--value", paths.upgradeUnitName}, &state,
                   256);
  while (!state.empty() && state.back() == '\n') state.pop_back();
  if (state == "active" || state == "activating" || state == "deactivating" || state == "reloading") {
    std::fprintf(stderr, "helper: %s was still to replace the helper; it is stopped\n", paths.upgradeUnitName.c_str());
  }
  std::string said;  // systemctl's complaint about a unit it does not know
  (void)RunProgram({"/usr/bin/systemctl", "stop", paths.upgradeUnitName}, &said, 4096);
}

Status awaitReady(const HelperPaths& paths, std::string_view productId, std::string_view buildId) {
  BuildConfig build;
  build.ProductID = std::string(productId);
  NativeManifest manifest;
  manifest.BuildID = std::string(buildId);
  NativeEndpoint helper = nativeEndpoint(build, manifest, paths.root + "/helper");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    Result<nativeReply> r = rpc(helper, Background(), "status", {});
    if (r && r->Ready) return Ok();
    std::this_thread::sleep_for(milliseconds(50));
  }
  return Fail(installError(kComponentsUnavailable, "the helper did not answer ready"));
}

}  // namespace

HelperPaths PathsFor(std::string_view productId) {
  BuildConfig build;
  build.ProductID = std::string(productId);
  HelperPaths p;
  p.root = HelperRoot(build, "", "linux");
  p.run = "/var/run/" + std::string(productId);
  p.state = "/var/lib/" + std::string(productId);
  p.unitName = std::string(productId) + "-helper.service";
  p.unit = "/etc/systemd/system/" + p.unitName;
  p.socketUnitName = std::string(productId) + "-helper.socket";
  p.socketUnit = "/etc/systemd/system/" + p.socketUnitName;
  p.upgradeUnitName = std::string(productId) + "-helper-upgrade.service";
  return p;
}

std::string HelperPaths::systemdSocket() const {
  return (run.starts_with("/var/run/") ? run.substr(4) : run) + "/helper.sock";
}

Result<std::optional<uid_t>> InstallerFromEnvironment(const Getenv& env) {
  for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* value = env(name);
    if (value == nullptr) continue;
    std::optional<uid_t> uid = parseUID(value);
    if (!uid) return Fail(kInvalidInput);
    if (*uid == 0) return std::optional<uid_t>();
    return std::optional<uid_t>(*uid);
  }
  return std::optional<uid_t>();
}

Status PromptedInstallAllowed(std::string_view self, std::string_view appRoot, const Getenv& env) {
  if (env("PKEXEC_UID") == nullptr || self != kPackagedHelper || appRoot == kPackagedAppRoot) return Ok();
  return Fail(installError(kPermissionRequired, "the product's action installs the helper from " +
                                                    std::string(kPackagedAppRoot) + " alone, not from " +
                                                    std::string(appRoot) + ": that is an administrator's to install"));
}

bool HostNamespaceDecision(bool inInitialNamespace, const Getenv& env) {
  const char* marker = env(std::string(kNamespaceOnlyVariable).c_str());
  // Any value at all counts: a test that sets it wrongly must still be safe.
  return inInitialNamespace && marker == nullptr;
}

Result<std::string> FileSHA256(const std::string& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(Error::IO(errno, "open " + path));
  Result<std::string> digest = DigestOf(file);
  if (!digest) return std::unexpected(Error::IO(EIO, "read " + path));
  return digest;
}

void EndRecordedProcess(const std::string& pidFile, std::string_view program, bool group) {
  Result<std::string> text = readBounded(pidFile, 32);
  ::unlink(pidFile.c_str());
  if (!text) return;
  std::string_view t = *text;
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  std::optional<uid_t> pid = parseUID(t);
  if (!pid || *pid <= 1) return;
  // Only when the id still names what we started: it may have been reused.
  const std::string exe = exeOf(pid_t(*pid));
  const bool ours = exe.starts_with(program) || (group && exe == kDefaultCorePath);
  if (!ours) return;
  const pid_t target = group ? -pid_t(*pid) : pid_t(*pid);
  ::kill(target, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end && ::kill(pid_t(*pid), 0) == 0 && exeOf(pid_t(*pid)) == exe) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  if (::kill(pid_t(*pid), 0) == 0 && exeOf(pid_t(*pid)) == exe) ::kill(target, SIGKILL);
}

namespace {

// A regular file read without following a link; when rootOnly, refused
// unless root's and closed to writers besides root.
Result<std::string> readPlainFile(const std::string& path, size_t max, bool rootOnly) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(Error::IO(errno, "open " + path));
  struct stat st {};
  const bool plain = ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && size_t(st.st_size) <= max;
  if (!plain || (rootOnly && (st.st_uid != 0 || (st.st_mode & 022) != 0))) {
    return std::unexpected(installError(kComponentsUnavailable, path + " is not root's alone"));
  }
  return ReadAll(file, max);
}

}  // namespace

Result<InstallRecord> ReadInstallRecord(const std::string& root) {
  Result<std::string> text = readPlainFile(root + "/" + std::string(kInstallRecordFile), 65536, false);
  if (!text) return std::unexpected(text.error());
  InstallRecord record;
  if (Status st = DecodeStrict(*text, &record, 65536); !st) return std::unexpected(st.error());
  return record;
}

Result<BuildConfig> ReadInstalledBuildConfig(const std::string& root) {
  Result<std::string> text = readPlainFile(root + "/" + std::string(kBuildConfigFile), kBuildConfigMaxBytes, true);
  if (!text) return std::unexpected(text.error());
  BuildConfig build;
  if (Status dec = DecodeStrict(*text, &build, kBuildConfigMaxBytes); !dec) return std::unexpected(dec.error());
  if (Status valid = build.Validate(); !valid) return std::unexpected(valid.error());
  return build;
}

Status Install(const InstallRequest& request) {
  if (::geteuid() != 0) return Fail(installError(kPermissionRequired, "install needs root"));
  Result<std::optional<uid_t>> installer = InstallerFromEnvironment(request.env);
  if (!installer) return Fail(installError(kInvalidInput, "PKEXEC_UID or SUDO_UID is not a user id"));

  // Whoever could change the app root could change what root installs from
  // it: only a tree of root's alone is read, and only through what was opened.
  // Whoever runs the command (pkexec may let a user run it) names nothing
  // but the app root.
  // One spelling stored, whatever the command said: upgrade finds the
  // installed helper by it.
  const std::optional<std::string> appRoot = PlainAbsolutePath(request.appRoot);
  if (!appRoot) return Fail(installError(kInvalidInput, request.appRoot + " is not a plain absolute path"));
  if (Status st = PromptedInstallAllowed(request.self, *appRoot, request.env); !st) return st;
  Result<FileHandle> app = OpenRootOnlyDir(*appRoot);
  if (!app) return Fail(app.error());
  Result<FileHandle> resources = OpenRootOnlyDirAt(*app, "share/kestrune");
  if (!resources) return Fail(resources.error());
  Result<FileHandle> nativeDir = OpenRootOnlyDirAt(*resources, "native/" + std::string(kNativeTarget));
  if (!nativeDir) return Fail(nativeDir.error());

  // The build this helper belongs to, and proof that we are its helper.
  Result<FileHandle> manifestFile = OpenRootOnlyFileAt(*resources, "native-manifest.json", kNativeManifestMaxBytes);
  Result<std::string> manifestText = manifestFile ? ReadAll(*manifestFile, kNativeManifestMaxBytes)
                                                  : Result<std::string>(std::unexpected(manifestFile.error()));
  NativeManifest manifest;
  if (!manifestText || !DecodeStrict(*manifestText, &manifest, kNativeManifestMaxBytes) ||
      manifest.BuildID.size() != 64) {
    return Fail(installError(kComponentsUnavailable, "no readable native manifest under " + *appRoot));
  }
  std::string helperDigest, coreDigest;
  for (const NativeComponent& c : manifest.Components) {
    if (c.Target == kNativeTarget && c.Type == "helper") helperDigest = c.SHA256;
    if (c.Target == kNativeTarget && c.Type == "core") coreDigest = c.SHA256;
  }
  FileHandle self(::open(request.self.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  Result<std::string> own = self.get() >= 0 ? DigestOf(self) : Result<std::string>(std::unexpected(Error::IO(errno, "open")));
  if (!own || *own != helperDigest) return Fail(installError(kComponentsUnavailable, "helper digest differs from the manifest"));

  // The build configuration of this app root: its product and its update
  // keys, which decide what the helper later installs as root.
  Result<FileHandle> buildFile = OpenRootOnlyFileAt(*resources, std::string(kBuildConfigFile), kBuildConfigMaxBytes);
  Result<std::string> buildText = buildFile ? ReadAll(*buildFile, kBuildConfigMaxBytes)
                                            : Result<std::string>(std::unexpected(buildFile.error()));
  BuildConfig build;
  if (!buildText || !DecodeStrict(*buildText, &build, kBuildConfigMaxBytes) || !build.Validate()) {
    return Fail(installError(kComponentsUnavailable, "no valid build configuration under " + *appRoot));
  }
  const std::string productId = build.ProductID;
  if (!ValidTableName(productId)) return Fail(installError(kInvalidInput, "product id"));
  if (request.productId && *request.productId != productId) {
    return Fail(installError(kInvalidInput, "the product id " + *request.productId + " is not the app root's (" +
                                                productId + ")"));
  }
  Result<FileHandle> launcher = OpenRootOnlyFileAt(*nativeDir, "xray", kExecutableMaxBytes);
  if (!launcher) return Fail(installError(kComponentsUnavailable, "launcher: " + launcher.error().Text()));
  Result<std::string> core = DigestOf(*launcher);
  if (!core || coreDigest.size() != 64 || *core != coreDigest) {
    return Fail(installError(kComponentsUnavailable, "launcher digest differs from the manifest"));
  }

  Result<bool> initial = InInitialNetworkNamespace();
  if (!initial) return Fail(installError(kComponentsUnavailable, "cannot tell the network namespace"));

  const HelperPaths paths = PathsFor(productId);
  stopService(paths);
  if (Status st = makeDir(paths.root, 0755); !st) return st;
  // Copied through the descriptors just checked, and checked again on the way.
  if (Status st = CopyVerified(self, helperDigest, paths.root + "/helper", 0755); !st) return st;
  if (Status st = CopyVerified(*launcher, coreDigest, paths.root + "/xray", 0755); !st) return st;

  Result<HelperKey> key = HelperKey::Generate();
  if (!key) return Fail(installError(kComponentsUnavailable, key.error().Text()));
  Result<std::string> priv = key->PrivatePEM();
  Result<std::string> pub = key->PublicPEM();
  if (!priv || !pub) return Fail(installError(kComponentsUnavailable, "cannot write the identity"));
  if (Status st = writeFile(paths.root + "/" + std::string(kHelperPrivateKeyFile), *priv, 0600); !st) return st;
  if (Status st = writeFile(paths.root + "/" + std::string(kHelperPublicKeyFile), *pub, 0644); !st) return st;

  InstallRecord record{.ProductID = productId, .BuildID = manifest.BuildID,
                       .HostNamespace = HostNamespaceDecision(*initial, request.env), .AppRoot = *appRoot};
  if (*installer) record.Installer = int64_t(**installer);
  Result<std::string> recordText = EncodeJSON(record);
  if (!recordText) return Fail(installError(kInvalidInput, "install record"));
  if (Status st = writeFile(paths.root + "/" + std::string(kInstallRecordFile), *recordText, 0644); !st) return st;
  if (Status st = writeFile(paths.root + "/" + std::string(kBuildConfigFile), *buildText, 0644); !st) return st;
  if (Status st = makeDir(paths.run, 0755); !st) return st;

  // A systemd unit only where systemd runs and for a real install: a test's
  // helper lives in its namespace and dies with the test.
  if (systemdRuns() && record.HostNamespace) {
    std::optional<uid_t> access;
    if (record.Installer) access = uid_t(*record.Installer);
    if (Status st = writeFile(paths.socketUnit, HelperSocketUnit(paths, productId, access), 0644); !st) return st;
    if (Status st = writeFile(paths.unit, HelperServiceUnit(paths, productId), 0644); !st) return st;
    if (!run({"/usr/bin/systemctl", "daemon-reload"}) ||
        !run({"/usr/bin/systemctl", "enable", paths.socketUnitName, paths.unitName}) ||
        !run({"/usr/bin/systemctl", "restart", paths.socketUnitName}) ||
        !run({"/usr/bin/systemctl", "restart", paths.unitName})) {
      return Fail(installError(kComponentsUnavailable, "systemctl failed"));
    }
  } else if (Status st = startDetached(paths); !st) {
    return st;
  }
  return awaitReady(paths, productId, manifest.BuildID);
}

Status Uninstall(std::string_view productId) {
  if (::geteuid() != 0) return Fail(installError(kPermissionRequired, "uninstall needs root"));
  if (!ValidProductID(productId) || !ValidTableName(productId)) return Fail(installError(kInvalidInput, "product id"));
  const HelperPaths paths = PathsFor(productId);
  std::error_code ec;
  if (systemdRuns()) stopUpgrade(paths);
  if (systemdRuns() && (fs::exists(paths.unit) || fs::exists(paths.socketUnit))) {
    withUnits(paths, {"/usr/bin/systemctl", "disable", "--now", "--quiet"});
    fs::remove(paths.unit, ec);
    fs::remove(paths.socketUnit, ec);
    run({"/usr/bin/systemctl", "daemon-reload"});
  }
  if (systemdRuns()) resetFailed(paths);
  // The daemon takes its connection down when it ends; a core it left
  // behind and its table go here in any case.
  endDetached(paths);
  EndRecordedProcess(paths.run + "/" + std::string(kCorePidFile), paths.root + "/xray", true);
  // The table, the policy routes and the diverted flows, where the helper
  // was allowed to make them (the machine's own namespace only after a real
  // install), each whether or not the others are still there: a helper that
  // crashed may have left any of them.
  Result<InstallRecord> record = ReadInstallRecord(paths.root);
  Result<bool> initial = InInitialNetworkNamespace();
  if (initial && (!*initial || (record && record->HostNamespace))) {
    ConnectionOptions options;
    options.productId = std::string(productId);
    options.hostNamespaceAllowed = *initial;
    ConnectionApplier left(std::move(options));
    if (Status st = left.Cleanup(); !st) std::fprintf(stderr, "helper: %s\n", st.error().Text().c_str());
  }
  fs::remove_all(paths.root, ec);
  fs::remove_all(paths.run, ec);
  fs::remove_all(paths.state, ec);
  return Ok();
}

}  // namespace kestrune
