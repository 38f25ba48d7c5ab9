#include "shell/app/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <thread>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

namespace kestrune {
namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";

Error ioError(const std::string& what) { return Error::IO(errno, what); }

constexpr char kShown = '1';
constexpr std::string_view kRequest = "show\n";
constexpr std::chrono::milliseconds kRetryEvery{100};
// How long the first waits for the request of a launch that has connected;
// past it, the launch finds the connection closed and asks again.
constexpr std::chrono::milliseconds kRequestWait{5000};
// Whether the holder of the lock agreed to show its window. Its answer is
// awaited until the launch's own deadline: asking again before it came would
// leave requests behind that a busy first answers later, one show each.
bool askToShow(const sockaddr_un& addr, int waitMs) {
  int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0) return false;
  bool shown = false;
  if (connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      send(c, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == ssize_t(kRequest.size())) {
    pollfd p{c, POLLIN, 0};
    int n = 0;
    do {
      n = poll(&p, 1, waitMs);
    } while (n < 0 && errno == EINTR);
    char b = 0;
    shown = n == 1 && recv(c, &b, 1, 0) == 1 && b == kShown;
  }
  close(c);
  return shown;
}

bool socketAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

Result<std::string> ensureDataDir(std::string_view configHome, std::string_view appId) {
  if (configHome.empty() || appId.empty()) {
    return std::unexpected(Error::Other(ErrorKind::IO, "no user configuration directory"));
  }
  std::filesystem::path dir = std::filesystem::path(configHome) / appId;
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(ioError(partial.string()));
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return std::unexpected(ioError(dir.string()));
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return std::unexpected(ioError(dir.string()));
  }
  return dir.string();
}

bool startsHidden(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--hidden") return true;
  }
  return false;
}

SingleInstance::~SingleInstance() {
  if (worker_.joinable()) {
    char b = 1;
    [[maybe_unused]] ssize_t n = write(stop_[1], &b, 1);
    worker_.join();
  }
  for (int fd : {listenFd_, stop_[0], stop_[1], lockFd_}) {
    if (fd >= 0) close(fd);
  }
}

Result<InstanceRole> SingleInstance::Acquire(const std::string& dataDir, std::function<void()> onShow,
                                             std::chrono::milliseconds wait) {
  return Acquire(
      dataDir,
      std::function<bool()>([onShow = std::move(onShow)] {
        if (onShow) onShow();
        return true;
      }),
      wait);
}

Result<InstanceRole> SingleInstance::Acquire(const std::string& dataDir, std::function<bool()> onShow,
                                             std::chrono::milliseconds wait) {
  std::string lockPath = dataDir + "/" + kLockName;
  std::string sockPath = dataDir + "/" + kSocketName;
  int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(ioError(lockPath));
  sockaddr_un addr{};
  bool addressable = socketAddress(sockPath, addr);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) {
      close(fd);
      errno = err;
      return std::unexpected(ioError(lockPath));
    }
    // Another launch holds it: ask it to show itself. One that is quitting or
    // still starting says no; then ask again until it says yes or has gone.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if ((addressable && askToShow(addr, int(std::clamp<int64_t>(left.count(), 1, INT32_MAX)))) ||
        std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      return InstanceRole::Second;
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
  lockFd_ = fd;
  onShow_ = std::move(onShow);
  if (!addressable) return InstanceRole::First;  // a later launch cannot reach us; it still leaves
  unlink(sockPath.c_str());  // a leftover of a process that held the lock before
  int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (l < 0) return std::unexpected(ioError("socket"));
  if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(l, 8) != 0 ||
      pipe2(stop_, O_CLOEXEC) != 0) {
    Error e = ioError(sockPath);
    close(l);
    return std::unexpected(e);
  }
  chmod(sockPath.c_str(), 0600);
  listenFd_ = l;
  worker_ = std::jthread([this] { serve(); });
  return InstanceRole::First;
}

bool SingleInstance::readRequest(int c) {
  char buf[kRequest.size()];
  size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + kRequestWait;
  while (got < kRequest.size()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{c, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    int n = poll(fds, 2, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents != 0) return false;
    ssize_t r = recv(c, buf + got, kRequest.size() - got, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    got += size_t(r);
  }
  return std::string_view(buf, got) == kRequest;
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only our own user can reach the socket (0700 directory). The window is
    // shown only once the whole request has come: a launch whose request had
    // not yet been sent when the answer came would find the connection closed
    // and ask again, and get a second show. No answer means "not now": the
    // launch asks again.
    if (readRequest(c) && onShow_ && onShow_()) {
      [[maybe_unused]] ssize_t n = send(c, &kShown, 1, MSG_NOSIGNAL);
    }
    close(c);
  }
}

}  // namespace kestrune
