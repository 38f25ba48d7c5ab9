/*
 * Helps tests run commands, manage named network namespaces and switch a single thread's network
 * or mount namespace. Commands run through ChildProcess with a fixed locale and PATH.
 * NetworkNamespace names carry the pid and a process-wide counter, so RemoveStaleNamespaces can
 * later find those whose process has died. InNamespace and PrivateHosts keep a descriptor of the
 * thread's previous namespace and go back to it in their destructors, aborting if that fails.
 */
#include "testing/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/child_process.h"

namespace kestrune::testing {

namespace {

// Shared by namespace names and hosts file names. It is atomic so that concurrent constructions
// get distinct numbers.
std::atomic<int> counter{0};

}  // namespace

bool RunCommand(const std::vector<std::string>& args, std::string* output) {
  ChildProcess child;
  std::vector<std::string> argv = args;
  // The directories are tried in order. Once one matches, argv[0] contains a slash and the later
  // ones are skipped.
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    if (!argv.empty() && argv[0].find('/') == std::string::npos && ::access((dir + argv[0]).c_str(), X_OK) == 0) {
      argv[0] = dir + argv[0];
    }
  }
  if (!child.Start({.argv = argv, .env = {"LANG=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, .keepStdout = true})) {
    if (output) *output = child.Error();
    return false;
  }
  // A command gets 20 s. On both success and failure, output receives the child's stderr.
  const auto status = child.Wait(std::chrono::seconds(20));
  if (output) *output = child.Stderr();
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// For example "kestrune-t1234-0-client" for pid 1234, the first object, role "client".
NetworkNamespace::NetworkNamespace(std::string_view role)
    : name_(std::string(kNamespacePrefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
            std::string(role)) {}

NetworkNamespace::~NetworkNamespace() {
  if (created_) RunCommand({"ip", "netns", "del", name_});
}

bool NetworkNamespace::Create() {
  if (!RunCommand({"ip", "netns", "add", name_}, &error_)) return false;
  created_ = true;
  // created_ is set before the loopback step, so the destructor deletes the namespace even if that
  // step fails.
  return Run({"ip", "link", "set", "lo", "up"});
}

bool NetworkNamespace::Run(const std::vector<std::string>& args, std::string* output) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), args.begin(), args.end());
  std::string out;
  const bool ok = RunCommand(full, &out);
  // error_ is mutable so that this const method can keep the last failure for Error().
  if (!ok) error_ = out;
  if (output) *output = std::move(out);
  return ok;
}

InNamespace::InNamespace(const NetworkNamespace& ns) {
  // Namespaces are per thread, so the thread's own entry is saved to return to.
  previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = ::open(("/run/netns/" + ns.Name()).c_str(), O_RDONLY | O_CLOEXEC);
  // When the join fails, the destructor only closes previous_ and does not call setns.
  joined_ = previous_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

InNamespace::~InNamespace() {
  // A thread left in the test namespace would send the rest of the run's
  // traffic there; better to stop at once.
  if (joined_ && ::setns(previous_, CLONE_NEWNET) != 0) std::abort();
  if (previous_ >= 0) ::close(previous_);
}

void RemoveStaleNamespaces() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kNamespacePrefix)) continue;
    // atoi stops at the first dash: "1234-0-client" gives 1234. A name that does not parse gives 0
    // and is skipped.
    const int pid = std::atoi(name.c_str() + kNamespacePrefix.size());
    // Only ESRCH counts as gone. A process that exists but cannot be signalled (EPERM) keeps its
    // namespace.
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) RunCommand({"ip", "netns", "del", name});
  }
  // What `ip netns exec` mounts over /etc for namespaces that are gone.
  for (const auto& entry : std::filesystem::directory_iterator("/etc/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kNamespacePrefix) && !std::filesystem::exists("/run/netns/" + name)) {
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

PrivateHosts::PrivateHosts(std::string_view hosts)
    : file_("/tmp/kestrune-hosts-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)) {
  std::ofstream(file_) << hosts;
  previous_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  // The thread's own mount namespace, whose mounts reach no other.
  mounted_ = previous_ >= 0 && ::unshare(CLONE_NEWNS) == 0 &&
             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             ::mount(file_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

PrivateHosts::~PrivateHosts() {
  if (previous_ >= 0) {
    if (::setns(previous_, CLONE_NEWNS) != 0) std::abort();  // the thread would go on in the wrong namespace
    ::close(previous_);
  }
  // The file is removed only after the thread has left the namespace that mounts it.
  std::filesystem::remove(file_);
}

}  // namespace kestrune::testing
