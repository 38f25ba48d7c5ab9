// Running the companion executables: the file check before each start, the
// client's process id for the helper's probe mode, and a child in a process
// group of its own that is signalled as a group and never after it was reaped.
//
//   if (Status st = verifyNativeExecutable(path, digest, 104857600); !st) return st;
//   Result<std::unique_ptr<NativeChild>> child = NativeChild::Start({.argv = {path, "run"}, .env = env});
//   std::thread waiter([&] { (*child)->Wait(); });   // one thread waits
//   terminateNativeChild(**child, false);             // any thread signals
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"

namespace kestrune {

// The largest helper executable the client hashes and starts.
inline constexpr int64_t kHelperSizeLimit = 67'108'864;

// COMPONENTS_UNAVAILABLE at the first unmet condition: a 64-character
// expected digest; the path itself (not followed) a regular file, smaller than
// sizeLimit, writable by neither group nor others; opened without following a
// link and still the same file; its SHA-256 over fewer than sizeLimit bytes
// equal, in lower-case hex, to the expected text.
[[nodiscard]] Status verifyNativeExecutable(const std::string& path, std::string_view expectedSHA256,
                                            int64_t sizeLimit);

// The client's own process id in decimal.
std::string probeParentID();

struct NativeSpawn {
  std::vector<std::string> argv{};  // argv[0] is the program's path
  std::vector<std::string> env{};   // exactly these, nothing inherited
  std::string cwd{};                // empty: the caller's own
  int stdinFd = -1;                 // dup'ed to standard input; -1: /dev/null
  int stdoutFd = -1;                // -1: /dev/null
  int stderrFd = -1;                // -1: /dev/null
  // SIGKILL once the spawning thread's process ends: a child that must not
  // outlive the client (it holds no state worth a clean end).
  bool endWithParent = false;
};

// Starts the program in a new process group (its id is the child's), with
// default signal dispositions and an empty signal mask. The caller reaps it.
// COMPONENTS_UNAVAILABLE when the program cannot be started.
[[nodiscard]] Result<pid_t> spawnInGroup(const NativeSpawn& spec);

// One child in a new process group (its id is the child's). Wait is called by
// one thread; SignalGroup and terminateNativeChild by any.
class NativeChild {
 public:
  // spawnInGroup, then the child is this object's to reap.
  [[nodiscard]] static Result<std::unique_ptr<NativeChild>> Start(const NativeSpawn& spec);
  // Reaps the child when no Wait did, blocking until it ends.
  ~NativeChild();
  NativeChild(const NativeChild&) = delete;
  NativeChild& operator=(const NativeChild&) = delete;

  pid_t Pid() const { return pid_; }
  // Blocks until the child has ended, reaps it and gives its wait status.
  int Wait();
  // The wait status once reaped.
  std::optional<int> Status() const;
  // Sends sig to the whole group; false (nothing sent) once the child was
  // reaped, when its id may already name another process group.
  bool SignalGroup(int sig);

 private:
  explicit NativeChild(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  mutable std::mutex mu_;  // held only around a non-blocking reap and a kill
  std::optional<int> status_{};
};

// SIGTERM, or SIGKILL when forced, to the child's whole process group.
void terminateNativeChild(NativeChild& child, bool force);

}  // namespace kestrune
