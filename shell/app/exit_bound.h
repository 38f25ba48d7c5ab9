// Bounds what is left of the process once the quit has passed and the event
// loop has ended: tearing the components down joins their workers, and one
// stuck in a call that does not heed its scope (a key storage prompt, a
// helper that stopped answering) would keep a process without a window
// alive, holding the single-instance lock a relaunch waits for.
//
//   int rc = shell.Run();
//   exitBound.emplace(kExitLimit);   // then tear everything down
//
// When the limit passes first, the process ends at once with its own status
// and one line on standard error, without running destructors: the workers still running are left to
// the exit. That is safe because by then the controller has stopped (the
// network is back to normal) and nothing those workers use is freed under
// them; a file write cut short leaves only a temporary file, which the stores
// remove at the next start.
//
// Not for concurrent use; the action runs on the bound's own worker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace kestrune {

inline constexpr std::chrono::seconds kExitLimit{5};
// A cut teardown is neither a clean end (0) nor a failed start (1).
inline constexpr int kExitCutStatus = 3;
inline constexpr std::string_view kExitCutLine = "客户端未能在限定时间内完成退出，已强制结束。";

class ExitBound {
 public:
  // Ends the process with kExitCutStatus (_exit) after writing kExitCutLine
  // to standard error, when still alive after `limit`.
  explicit ExitBound(std::chrono::milliseconds limit);
  // Runs `expired` instead (tests).
  ExitBound(std::chrono::milliseconds limit, std::function<void()> expired);
  // Disarms it: the exit finished in time.
  ~ExitBound();
  ExitBound(const ExitBound&) = delete;
  ExitBound& operator=(const ExitBound&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::jthread worker_;
};

}  // namespace kestrune
