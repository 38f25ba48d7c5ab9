/*
 * Probes, in one batch, which numeric addresses of each server accept a TCP connection on its
 * port, and returns each server's list cut to those that did. All sockets are opened non-blocking
 * up front and waited on together with poll until every one finishes or the shared bound runs out.
 * A socket still pending at the end counts as not answering.
 */
#include "helper/node_reach.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "helper/socket_address.h"

namespace kestrune {

std::vector<std::vector<std::string>> AnsweringAddresses(const std::vector<ReachQuery>& servers,
                                                         std::chrono::milliseconds bound, int mark) {
  struct Asked {
    size_t server;
    size_t address;
  };
  std::vector<pollfd> waiting;
  std::vector<Asked> which;  // of each waiting socket
  std::vector<std::vector<bool>> answered;
  answered.reserve(servers.size());
  for (size_t s = 0; s < servers.size(); ++s) {
    const ReachQuery& q = servers[s];
    answered.emplace_back(q.addresses.size(), false);
    // With fewer than two addresses there is nothing to choose between: none is probed, so the
    // output keeps the list as given.
    if (q.addresses.size() < 2) continue;
    for (size_t i = 0; i < q.addresses.size(); ++i) {
      const std::optional<sockaddr_storage> to = NumericAddress(q.addresses[i], q.port);
      if (!to) continue;
      const int fd = ::socket(to->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (mark != 0) (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
      // A connect that completes at once counts as answered without waiting.
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&*to), AddressLength(*to)) == 0) {
        answered[s][i] = true;
        ::close(fd);
      } else if (errno == EINPROGRESS) {
        waiting.push_back({fd, POLLOUT, 0});
        which.push_back({s, i});
      } else {
        ::close(fd);
      }
    }
  }
  const auto end = std::chrono::steady_clock::now() + bound;
  size_t open = waiting.size();
  while (open > 0) {
    // The wait is recomputed from the fixed end on every pass, so a poll cut short by a signal
    // never stretches the bound.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    const int r = ::poll(waiting.data(), waiting.size(), int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A timeout (zero) or any other poll failure ends the wait.
    if (r <= 0) break;
    for (size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].fd < 0 || waiting[k].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      // Writable means the connect has finished, and SO_ERROR tells success from refusal.
      answered[which[k].server][which[k].address] =
          ::getsockopt(waiting[k].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      ::close(waiting[k].fd);
      waiting[k].fd = -1;  // poll skips it from now on
      --open;
    }
  }
  for (const pollfd& p : waiting) {
    if (p.fd >= 0) ::close(p.fd);
  }
  std::vector<std::vector<std::string>> out;
  out.reserve(servers.size());
  for (size_t s = 0; s < servers.size(); ++s) {
    std::vector<std::string> kept;
    for (size_t i = 0; i < servers[s].addresses.size(); ++i) {
      if (answered[s][i]) kept.push_back(servers[s].addresses[i]);
    }
    // Addresses {A, B} where only B answers give {B}, while none answering gives {A, B} back
    // whole.
    out.push_back(kept.empty() ? servers[s].addresses : std::move(kept));
  }
  return out;
}

}  // namespace kestrune
