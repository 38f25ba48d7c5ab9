/*
 * Runs dpkg, dpkg-deb and dpkg-query as child processes to read a package's fields, read the
 * installed version, compare versions and install, and turns each tool's exit status and output
 * into errors tagged UPDATE_VERIFY_FAILED or COMPONENTS_UNAVAILABLE. PendingInstall pairs the
 * client's pidfd with an eventfd and polls both on a thread started in its constructor. If the
 * client ends first, that thread runs InstallDeb and reports to done. If the destructor writes the
 * eventfd first, the update is discarded. In both cases the thread unlinks the staged files, and
 * the destructor joins it before closing either descriptor.
 */
#include "helper/update_install.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "helper/process.h"

namespace kestrune {

namespace {

constexpr const char* kDpkg = "/usr/bin/dpkg";
constexpr const char* kDpkgDeb = "/usr/bin/dpkg-deb";
constexpr const char* kDpkgQuery = "/usr/bin/dpkg-query";

// Keeps the final max bytes. For example, 3000 bytes with max 512 yields bytes 2488 to 2999.
// Shorter text is copied whole.
std::string lastLines(std::string_view text, size_t max = 2048) {
  return std::string(text.size() > max ? text.substr(text.size() - max) : text);
}


// A failure to run or a nonzero exit means dpkg-deb could not read the file as a package.
Result<std::string> debField(const std::string& path, const char* field) {
  std::string out;
  Result<int> status = RunProgram({kDpkgDeb, "--field", path, field}, &out, 4096);
  if (!status || *status != 0) {
    return std::unexpected(Error::Wrap("not a package: " + lastLines(out, 512), Error::App(kUpdateVerifyFailed)));
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // A missing field leaves nothing after trimming, and a value still holding a newline spans
  // several lines. Both are refused, so callers only ever get one line.
  if (out.empty() || out.find('\n') != std::string::npos) {
    return std::unexpected(Error::Wrap(std::string("no ") + field, Error::App(kUpdateVerifyFailed)));
  }
  return out;
}

}  // namespace

Result<std::string> DebPackageName(const std::string& path) { return debField(path, "Package"); }
Result<std::string> DebVersion(const std::string& path) { return debField(path, "Version"); }

Result<std::optional<std::string>> InstalledVersion(const std::string& package, const std::string& installRoot) {
  std::vector<std::string> argv{kDpkgQuery};
  if (!installRoot.empty()) argv.push_back("--admindir=" + installRoot + "/var/lib/dpkg");
  // The format prints "state<TAB>version" on one line, e.g. "installed\t1.4.9".
  argv.insert(argv.end(), {"--showformat=${db:Status-Status}\t${Version}\n", "--show", "--", package});
  std::string out;
  Result<int> status = RunProgram(argv, &out, 4096);
  if (!status) return std::unexpected(Error::Wrap("dpkg-query did not run", Error::App(kComponentsUnavailable)));
  // 1: dpkg has never heard of it.
  if (*status == 1 && out.find('\t') == std::string::npos) return std::optional<std::string>();
  // Any other nonzero exit, or exit 1 with a tab in the output, is a query that went wrong, not an
  // absent package.
  if (*status != 0) return std::unexpected(Error::Wrap(lastLines(out, 512), Error::App(kComponentsUnavailable)));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const size_t tab = out.find('\t');
  // Exactly one line with a tab is expected. Anything else is output this parser cannot trust.
  if (tab == std::string::npos || out.find('\n') != std::string::npos) {
    return std::unexpected(Error::Wrap("dpkg-query: " + lastLines(out, 512), Error::App(kComponentsUnavailable)));
  }
  // Removed with its configuration kept, or never unpacked: nothing to downgrade.
  const std::string state = out.substr(0, tab);
  if (state == "not-installed" || state == "config-files") return std::optional<std::string>();
  // The text after the tab: "installed\t1.4.9" yields "1.4.9".
  return std::optional<std::string>(out.substr(tab + 1));
}

Result<bool> NewerVersion(const std::string& candidate, const std::string& installed) {
  std::string out;
  // lt-nl / gt would treat an empty version specially; both sides are never empty here.
  if (candidate.empty() || installed.empty()) return std::unexpected(Error::App(kUpdateVerifyFailed));
  // The exit status is 0 when the relation holds and 1 when it does not. So "1.5.0" gt "1.4.9"
  // gives true, and "1.5.0" gt "1.5.0" gives false.
  Result<int> status = RunProgram({kDpkg, "--compare-versions", candidate, "gt", installed}, &out, 4096);
  // Any other status, or any output at all, is taken as dpkg objecting to one of the versions.
  if (!status || (*status != 0 && *status != 1) || !out.empty()) {
    return std::unexpected(Error::Wrap("not a version: " + lastLines(out, 512), Error::App(kUpdateVerifyFailed)));
  }
  return *status == 0;
}

Status InstallDeb(const std::string& path, const std::string& installRoot) {
  std::vector<std::string> argv{kDpkg};
  // Root, admin directory and log all move together, so a test install never writes the machine's
  // own dpkg database.
  if (!installRoot.empty()) {
    argv.push_back("--root=" + installRoot);
    argv.push_back("--admindir=" + installRoot + "/var/lib/dpkg");
    argv.push_back("--log=" + installRoot + "/var/log/dpkg.log");
  }
  argv.push_back("--install");
  argv.push_back(path);
  std::string out;
  Result<int> status = RunProgram(argv, &out);
  if (!status) return Fail(Error::Wrap("dpkg did not run", Error::App(kComponentsUnavailable)));
  if (*status != 0) return Fail(Error::Wrap(lastLines(out), Error::App(kComponentsUnavailable)));
  return Ok();
}

void LogUpdateRefused(std::string_view artifactId, const Error& why) {
  const AppError* app = why.FindApp();
  std::string text = why.Text();
  // One line, whatever dpkg said.
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  // %.*s prints the view without needing a terminator. The space after the id is printed only when
  // there is an id, and the code is empty when why carries no app error.
  std::fprintf(stderr, "helper: update %.*s%srefused (%s): %s\n", int(artifactId.size()), artifactId.data(),
               artifactId.empty() ? "" : " ", app != nullptr ? app->Code.c_str() : "", text.c_str());
}

PendingInstall::PendingInstall(int clientPidfd, std::string artifactId, std::string deb, std::vector<std::string> files,
                               std::string installRoot, std::function<void(InstallOutcome)> done)
    : client_(clientPidfd),
      cancel_(::eventfd(0, EFD_CLOEXEC)),
      artifactId_(std::move(artifactId)),
      deb_(std::move(deb)),
      files_(std::move(files)),
      installRoot_(std::move(installRoot)),
      done_(std::move(done)) {
  // Started last, once every member the thread reads is set.
  thread_ = std::jthread([this] { run(); });
}

PendingInstall::~PendingInstall() {
  const uint64_t one = 1;
  // Wakes the poll in run. If run is already inside InstallDeb, the join below waits for dpkg to
  // finish.
  if (cancel_ >= 0) (void)!::write(cancel_, &one, sizeof one);
  thread_.join();
  // Closed only after the join, since the thread polls both descriptors until then.
  if (client_ >= 0) ::close(client_);
  if (cancel_ >= 0) ::close(cancel_);
}

void PendingInstall::run() {
  bool clientGone = false;
  // If eventfd failed, cancel_ is negative and the loop never runs, so the update is discarded at
  // once.
  while (client_ >= 0 && cancel_ >= 0) {
    pollfd p[2] = {{client_, POLLIN, 0}, {cancel_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Cancel is checked first, so a cancel and a client exit seen in the same wake-up discard the
    // update.
    if (p[1].revents != 0) break;
    if (p[0].revents != 0) {
      clientGone = true;
      break;
    }
  }
  InstallOutcome outcome{.ArtifactID = artifactId_};
  if (clientGone) {
    Status st = InstallDeb(deb_, installRoot_);
    outcome.Installed = st.has_value();
    if (!st) outcome.Detail = st.error().Text();
  }
  for (const std::string& f : files_) ::unlink(f.c_str());
  if (clientGone) {
    std::fprintf(stderr, "helper: update %s %s%s\n", artifactId_.c_str(),
                 outcome.Installed ? "installed" : "not installed: ", outcome.Detail.c_str());
    // done_ runs on this worker thread, not on the thread that built the PendingInstall.
    if (done_) done_(std::move(outcome));
  } else {
    std::fprintf(stderr, "helper: update %s discarded\n", artifactId_.c_str());
  }
}

}  // namespace kestrune
