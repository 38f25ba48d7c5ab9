/*
 * Checks, without changing anything, whether an install through pkexec's administrator prompt can
 * be tried. pkexec must be an executable regular file that is set-user-ID root unless the caller
 * is root; a system bus socket must accept a connection; polkit's service file must be readable;
 * and the app root must be changeable only by root. checkAdministratorInstall runs these checks in
 * that order and stops at the first that fails. promptUnavailableText recognises pkexec's messages
 * for a prompt that could not be shown.
 */
#include "core/network/install_precheck.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace kestrune {

InstallHost thisInstallHost() {
  InstallHost host;
  // The effective user ID is the one that decides whether pkexec must raise privileges itself.
  host.root = ::geteuid() == 0;
  return host;
}

namespace {

bool pkexecUsable(const InstallHost& host) {
  struct stat st {};
  // stat follows links, so a link to a suitable pkexec passes.
  if (::stat(host.pkexec.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) return false;
  // Run by anyone but root it works only as root's set-user-ID program.
  return host.root || (st.st_uid == 0 && (st.st_mode & S_ISUID) != 0 && (st.st_mode & S_IXOTH) != 0);
}

bool listening(const std::string& socketPath) {
  sockaddr_un a{};
  // sun_path needs room for the terminating NUL; a{} zeroes it, so the copy below stays
  // terminated.
  if (socketPath.size() >= sizeof a.sun_path) return false;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, socketPath.data(), socketPath.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Success only shows that something accepted the connection; the socket is closed at once.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool rootOnlyPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::string at;
  size_t from = 0;
  for (;;) {
    struct stat st {};
    // lstat makes a symbolic link fail S_ISDIR. Each component, starting at "/", must be a
    // directory owned by root.
    if (::lstat(at.empty() ? "/" : at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
    // Skipping every '/' means repeated and trailing slashes add no component, so "/opt/app/" ends
    // after "app".
    size_t next = path.find_first_not_of('/', from);
    const bool last = next == std::string_view::npos;
    const bool sticky = (st.st_mode & S_ISVTX) != 0;
    // Group or other write (022) is allowed only on a sticky directory above the target, such as a
    // 01777 /tmp, and never on the target itself.
    if ((st.st_mode & 022) != 0 && (last || !sticky)) return false;
    if (last) return true;
    const size_t end = path.find('/', next);
    const std::string_view name = path.substr(next, end == std::string_view::npos ? path.size() - next : end - next);
    // "." and ".." are refused outright rather than resolved, so "/a/b/.." fails even when it
    // names a root-only directory.
    if (name == "." || name == "..") return false;
    at += "/";
    at += name;
    from = end == std::string_view::npos ? path.size() : end;
  }
}

Status checkAdministratorInstall(const InstallHost& host, const std::string& appRoot) {
  if (!pkexecUsable(host) || !listening(host.systemBus) || ::access(host.polkitService.c_str(), R_OK) != 0 ||
      !rootOnlyPath(appRoot)) {
    return Fail(kComponentsUnavailable);
  }
  return Ok();
}

bool promptUnavailableText(std::string_view text) {
  // pkexec's own texts, which it does not translate.
  return text.find("Error getting authority") != std::string_view::npos ||
         text.find("No authentication agent found") != std::string_view::npos;
}

}  // namespace kestrune
