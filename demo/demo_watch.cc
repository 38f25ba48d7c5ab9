#include "demo/demo_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>

#include "core/foundation/json.h"
#include "demo/app_stage.h"
#include "demo/demo_record.h"
#include "helper/install.h"
#include "testing/netns.h"

namespace kestrune::demo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string DemoHelperUnder(const std::string& root) { return root + "/share/kestrune/native/linux-x64/helper"; }

bool ReadDemoBuild(const std::string& buildRoot, BuildConfig* build, std::string* error) {
  const std::string config = buildRoot + "/share/kestrune/build-config.json";
  std::optional<std::string> text = readFile(config);
  if (!text || !DecodeStrict(*text, build, size_t(1) << 20)) {
    *error = "cannot read " + config + ": run make build first";
    return false;
  }
  if (!fs::exists(DemoHelperUnder(buildRoot))) {
    *error = "the helper is missing under " + buildRoot + ": run make build first";
    return false;
  }
  return true;
}

namespace {

// What an earlier demo left once its processes are gone: its helper (one
// installed for namespaces only is a demo's or a test's: no demo runs, we
// hold the lock; one that may change this machine's own network is a real
// installation and stops us), its namespaces' names and its stage.
bool endLeftovers(const std::string& buildRoot, std::string* error) {
  BuildConfig build;
  if (!ReadDemoBuild(buildRoot, &build, error)) return false;
  const HelperPaths paths = PathsFor(build.ProductID);
  if (fs::exists(paths.root)) {
    Result<InstallRecord> record = ReadInstallRecord(paths.root);
    if (!record || record->HostNamespace) {
      *error = build.Name + " is installed on this machine (" + paths.root +
               "); the demo would replace its helper. Uninstall it first.";
      return false;
    }
    std::string out;
    const std::string namespaceOnly = std::string(kNamespaceOnlyVariable) + "=1";
    if (!testing::RunCommand({"env", namespaceOnly, DemoHelperUnder(buildRoot), "uninstall", "--product-id", build.ProductID},
                             &out) ||
        fs::exists(paths.root)) {
      *error = "removing the helper an earlier demo left failed: " + out;
      return false;
    }
  }
  testing::RemoveStaleNamespaces();
  if (!RemoveAppRoot(kDemoAppRoot)) {
    *error = std::string("removing ") + kDemoAppRoot + ", left by an earlier demo, failed";
    return false;
  }
  return true;
}

}  // namespace

bool EndEarlierDemo(const std::string& buildRoot, std::string* error, const std::string& recordPath) {
  DemoRecord left;
  switch (DemoRecord::Read(recordPath, &left)) {
    case RecordRead::Damaged:
      // Ending only the part that reads would leave the rest running with
      // nothing to find it by; guessing could end strangers.
      *error = recordPath + ", the record of an earlier demo, does not read whole (cut short, or changed since it "
               "was written), so what that demo started cannot be known and nothing is ended or removed.";
      return false;
    case RecordRead::Whole:
      if (!EndRecorded(left)) {
        *error = "processes an earlier demo started do not end";
        return false;
      }
      break;
    case RecordRead::Absent:
      break;
  }
  if (!endLeftovers(buildRoot, error)) return false;
  // Kept, its numbers would name whatever the kernel gives them to next.
  ::unlink(recordPath.c_str());
  return true;
}

// A second demo would take the first one's helper for a leftover. The lock
// is held by the demo and its watchdog (the descriptor is shared by the fork).
int TakeDemoLock(std::string* error) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  bool told = false;
  for (;;) {
    const int fd = ::open(kDemoLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      *error = std::string("cannot open ") + kDemoLockPath;
      return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The demo before removes the file as it ends: a lock on a file no
      // longer there locks nothing.
      struct stat held {}, named {};
      if (::fstat(fd, &held) == 0 && ::stat(kDemoLockPath, &named) == 0 && held.st_ino == named.st_ino &&
          held.st_dev == named.st_dev) {
        return fd;
      }
      ::close(fd);
      continue;
    }
    ::close(fd);
    // No record: a demo that is starting has yet to write one, a watchdog
    // that has ended everything has just removed it; the next look tells.
    std::optional<DemoRecord> holder = DemoRecord::Load(kDemoRecordPath);
    if (holder && holder->DemoAlive()) {
      *error = "another demo is running; end it first (Ctrl-C)";
      return -1;
    }
    if (std::chrono::steady_clock::now() >= end) {
      *error = holder ? "an earlier demo that was killed is still being ended; try again in a moment"
                      : "another demo is running; end it first (Ctrl-C)";
      return -1;
    }
    if (holder && !told) std::cout << "An earlier demo was killed and is still being ended; waiting…" << std::endl;
    told = told || holder.has_value();
    std::this_thread::sleep_for(100ms);
  }
}

// A process of its own, so that it outlives a killed demo.
pid_t StartDemoWatchdog(const std::string& buildRoot, int* tell) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return -1;
  }
  if (pid > 0) {
    ::close(p[0]);
    *tell = p[1];
    return pid;
  }
  ::close(p[1]);
  // Ctrl-C in the terminal is the demo's to handle, not ours.
  ::setpgid(0, 0);
  ::signal(SIGPIPE, SIG_IGN);
  char c = 0;
  ssize_t n = 0;
  while ((n = ::read(p[0], &c, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1) ::_exit(0);  // the demo ended everything itself
  ::unsetenv("TMPDIR");     // the demo's own goes with what it started
  std::string error;
  if (!EndEarlierDemo(buildRoot, &error)) {
    std::cerr << "kestrune-demo: the demo was killed; ending what it started failed: " << error << std::endl;
    ::_exit(1);
  }
  // The record is gone with what it named; the lock goes last, while no
  // other demo can have written a record of its own.
  ::unlink(kDemoLockPath);
  ::_exit(0);
}

}  // namespace kestrune::demo
