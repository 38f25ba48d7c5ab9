#include "helper/install.h"

#include <fcntl.h>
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
#include "core/service/identity.h"
#include "helper/connection.h"
#include "helper/identity_key.h"
#include "helper/launcher.h"
#include "helper/process.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr size_t kExecutableMaxBytes = size_t(64) << 20;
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

// A copy that replaces the target in one step, also while it runs.
Status copyExecutable(const std::string& from, const std::string& to) {
  const std::string tmp = to + ".new";
  std::error_code ec;
  fs::remove(tmp, ec);
  if (!fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec) || ::chown(tmp.c_str(), 0, 0) != 0 ||
      ::chmod(tmp.c_str(), 0755) != 0 || ::rename(tmp.c_str(), to.c_str()) != 0) {
    fs::remove(tmp, ec);
    return Fail(installError(kStorageFailed, "cannot install " + to));
  }
  return Ok();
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

// The daemon, detached from whoever installed it: its own session, standard
// streams on /dev/null and its log, no descriptor of the installer's.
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
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("serve"), nullptr};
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

std::string unitText(const HelperPaths& paths, std::string_view productId) {
  return "[Unit]\nDescription=" + std::string(productId) + " privileged helper\nAfter=network.target\n\n"
         "[Service]\nExecStart=" + paths.root + "/helper serve\nRestart=always\nRestartSec=1\n\n"
         "[Install]\nWantedBy=multi-user.target\n";
}

bool systemdRuns() {
  struct stat st {};
  return ::lstat(std::string(kSystemdDir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void stopService(const HelperPaths& paths) {
  if (systemdRuns() && fs::exists(paths.unit)) run({"/usr/bin/systemctl", "stop", paths.unitName});
  EndRecordedProcess(paths.run + "/" + std::string(kDaemonPidFile), paths.root + "/helper", false);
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
  return p;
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

bool HostNamespaceDecision(bool inInitialNamespace, const Getenv& env) {
  const char* marker = env(std::string(kNamespaceOnlyVariable).c_str());
  // Any value at all counts: a test that sets it wrongly must still be safe.
  return inInitialNamespace && marker == nullptr;
}

Result<std::string> FileSHA256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::IO(errno, "open " + path));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  size_t total = 0;
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    total += size_t(n);
    ok = total < kExecutableMaxBytes && EVP_DigestUpdate(ctx, buf, size_t(n)) == 1;
  }
  unsigned char md[32];
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1 && len == 32;
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  if (!ok) return std::unexpected(Error::IO(EIO, "read " + path));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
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

Result<InstallRecord> ReadInstallRecord(const std::string& root) {
  Result<std::string> text = readBounded(root + "/" + std::string(kInstallRecordFile), 65536);
  if (!text) return std::unexpected(text.error());
  InstallRecord record;
  if (Status st = DecodeStrict(*text, &record, 65536); !st) return std::unexpected(st.error());
  return record;
}

Result<BuildConfig> ReadInstalledBuildConfig(const std::string& root) {
  constexpr size_t kMax = size_t(1) << 20;
  const std::string path = root + "/" + std::string(kBuildConfigFile);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::IO(errno, "open " + path));
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0 &&
                    st.st_size > 0 && size_t(st.st_size) <= kMax;
  std::string text;
  if (ours) {
    text.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!ours) return std::unexpected(installError(kComponentsUnavailable, path + " is not root's alone"));
  BuildConfig build;
  if (Status dec = DecodeStrict(text, &build, kMax); !dec) return std::unexpected(dec.error());
  if (Status valid = build.Validate(); !valid) return std::unexpected(valid.error());
  return build;
}

Status Install(const InstallRequest& request) {
  if (::geteuid() != 0) return Fail(installError(kPermissionRequired, "install needs root"));
  if (!ValidProductID(request.productId) || !ValidTableName(request.productId)) {
    return Fail(installError(kInvalidInput, "product id"));
  }
  Result<std::optional<uid_t>> installer = InstallerFromEnvironment(request.env);
  if (!installer) return Fail(installError(kInvalidInput, "PKEXEC_UID or SUDO_UID is not a user id"));

  // The build this helper belongs to, and proof that we are its helper.
  const std::string resources = request.appRoot + "/share/kestrune";
  Result<std::string> manifestText = readBounded(resources + "/native-manifest.json", kNativeManifestMaxBytes);
  NativeManifest manifest;
  if (!manifestText || !DecodeStrict(*manifestText, &manifest, kNativeManifestMaxBytes) ||
      manifest.BuildID.size() != 64) {
    return Fail(installError(kComponentsUnavailable, "no readable native manifest under " + resources));
  }
  std::string helperDigest, coreDigest;
  for (const NativeComponent& c : manifest.Components) {
    if (c.Target != kNativeTarget) continue;
    if (c.Type == "helper") helperDigest = c.SHA256;
    if (c.Type == "core") coreDigest = c.SHA256;
  }
  const std::string launcher = resources + "/native/" + std::string(kNativeTarget) + "/xray";
  Result<std::string> own = FileSHA256(request.self);
  Result<std::string> core = FileSHA256(launcher);
  if (!own || *own != helperDigest) return Fail(installError(kComponentsUnavailable, "helper digest differs from the manifest"));
  if (!core || *core != coreDigest) return Fail(installError(kComponentsUnavailable, "launcher digest differs from the manifest"));
  Result<std::string> buildText = readBounded(resources + "/" + std::string(kBuildConfigFile), size_t(1) << 20);
  BuildConfig build;
  if (!buildText || !DecodeStrict(*buildText, &build, size_t(1) << 20) || !build.Validate()) {
    return Fail(installError(kComponentsUnavailable, "no build configuration under " + resources));
  }

  Result<bool> initial = InInitialNetworkNamespace();
  if (!initial) return Fail(installError(kComponentsUnavailable, "cannot tell the network namespace"));

  const HelperPaths paths = PathsFor(request.productId);
  stopService(paths);
  if (Status st = makeDir(paths.root, 0755); !st) return st;
  if (Status st = copyExecutable(request.self, paths.root + "/helper"); !st) return st;
  if (Status st = copyExecutable(launcher, paths.root + "/xray"); !st) return st;

  Result<HelperKey> key = HelperKey::Generate();
  if (!key) return Fail(installError(kComponentsUnavailable, key.error().Text()));
  Result<std::string> priv = key->PrivatePEM();
  Result<std::string> pub = key->PublicPEM();
  if (!priv || !pub) return Fail(installError(kComponentsUnavailable, "cannot write the identity"));
  if (Status st = writeFile(paths.root + "/" + std::string(kHelperPrivateKeyFile), *priv, 0600); !st) return st;
  if (Status st = writeFile(paths.root + "/" + std::string(kHelperPublicKeyFile), *pub, 0644); !st) return st;

  InstallRecord record{.ProductID = request.productId, .BuildID = manifest.BuildID,
                       .HostNamespace = HostNamespaceDecision(*initial, request.env), .AppRoot = request.appRoot};
  if (*installer) record.Installer = int64_t(**installer);
  Result<std::string> recordText = EncodeJSON(record);
  if (!recordText) return Fail(installError(kInvalidInput, "install record"));
  if (Status st = writeFile(paths.root + "/" + std::string(kInstallRecordFile), *recordText, 0644); !st) return st;
  if (Status st = writeFile(paths.root + "/" + std::string(kBuildConfigFile), *buildText, 0644); !st) return st;
  if (Status st = makeDir(paths.run, 0755); !st) return st;

  // A systemd unit only where systemd runs and for a real install: a test's
  // helper lives in its namespace and dies with the test.
  if (systemdRuns() && record.HostNamespace) {
    if (Status st = writeFile(paths.unit, unitText(paths, request.productId), 0644); !st) return st;
    if (!run({"/usr/bin/systemctl", "daemon-reload"}) || !run({"/usr/bin/systemctl", "enable", paths.unitName}) ||
        !run({"/usr/bin/systemctl", "restart", paths.unitName})) {
      return Fail(installError(kComponentsUnavailable, "systemctl failed"));
    }
  } else if (Status st = startDetached(paths); !st) {
    return st;
  }
  return awaitReady(paths, request.productId, manifest.BuildID);
}

Status Uninstall(std::string_view productId) {
  if (::geteuid() != 0) return Fail(installError(kPermissionRequired, "uninstall needs root"));
  if (!ValidProductID(productId) || !ValidTableName(productId)) return Fail(installError(kInvalidInput, "product id"));
  const HelperPaths paths = PathsFor(productId);
  std::error_code ec;
  if (systemdRuns() && fs::exists(paths.unit)) {
    run({"/usr/bin/systemctl", "disable", "--now", paths.unitName});
    fs::remove(paths.unit, ec);
    run({"/usr/bin/systemctl", "daemon-reload"});
  }
  // The daemon takes its connection down when it ends; a core it left
  // behind and its table go here in any case.
  EndRecordedProcess(paths.run + "/" + std::string(kDaemonPidFile), paths.root + "/helper", false);
  EndRecordedProcess(paths.run + "/" + std::string(kCorePidFile), paths.root + "/xray", true);
  // The table, where the helper was allowed to make it: the machine's own
  // namespace only after a real install.
  Result<InstallRecord> record = ReadInstallRecord(paths.root);
  Result<bool> initial = InInitialNetworkNamespace();
  if (initial && (!*initial || (record && record->HostNamespace))) {
    run({"/usr/sbin/nft", "delete", "table", "inet", std::string(productId)});
  }
  fs::remove_all(paths.root, ec);
  fs::remove_all(paths.run, ec);
  fs::remove_all(paths.state, ec);
  return Ok();
}

}  // namespace kestrune
