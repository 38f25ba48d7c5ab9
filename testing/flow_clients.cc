/*
 * Clients for the flow network's targets and a way to act as another user. TcpPeer connects
 * without blocking, sends one HTTP/1.0 request, half-closes and returns what follows the headers.
 * RunAsUser forks a child that switches to a uid and runs fn, and the child writes the result back
 * through a pipe. OpenDescriptors counts a process's entries under /proc.
 */
#include "testing/flow_clients.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "testing/net_servers.h"

namespace kestrune::testing {

namespace {

// True only when poll reports one of the asked events within ms; a timeout or an error gives
// false.
bool await(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) > 0 && (p.revents & events) != 0;
}

}  // namespace

std::string TcpPeer(const std::string& host, int port) {
  sockaddr_storage to{};
  const socklen_t toLength = NumericSocketAddress(host, port, &to);
  if (toLength == 0) return "";
  const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  std::string reply;
  const int c = ::connect(fd, reinterpret_cast<sockaddr*>(&to), toLength);
  int err = 0;
  socklen_t len = sizeof err;
  // A non-blocking connect either succeeds at once or reports EINPROGRESS; in that case the socket
  // must become writable within 2 s and SO_ERROR must read 0.
  if ((c == 0 || (errno == EINPROGRESS && await(fd, POLLOUT, 2000))) &&
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    // Half-closed at once, so the core ends the relay when the target does.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()) && ::shutdown(fd, SHUT_WR) == 0) {
      // Reads until 2 s pass with no data, the peer closes (recv gives 0) or recv fails.
      while (await(fd, POLLIN, 2000)) {
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, size_t(n));
      }
    }
  }
  ::close(fd);
  // Only the part after the first blank line is returned; a reply with no blank line gives "".
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

bool BecomeUser(uid_t uid) {
  // Groups are set before the uid, since once setuid drops root the process can no longer change
  // them; getuid confirms the switch.
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid_t(uid)) == 0 && ::setuid(uid) == 0 && ::getuid() == uid;
}

std::string RunAsUser(uid_t uid, const std::function<std::string()>& fn) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Exit status 2 marks a failed switch and 3 a short write; the parent reports any status other
    // than 0.
    if (!BecomeUser(uid)) ::_exit(2);
    const std::string result = fn();
    const bool written = ::write(out[1], result.data(), result.size()) == ssize_t(result.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(out[1]);
  std::string result;
  char buf[4096];
  // The parent closed its write end first, so read returns 0 once the child exits instead of
  // waiting forever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) result.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: " + std::to_string(status);
  return result;
}

int OpenDescriptors(pid_t pid) {
  std::error_code ec;
  int n = 0;
  // An error, such as the directory vanishing when the process ends, stops the count and returns
  // what was counted so far.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace kestrune::testing
