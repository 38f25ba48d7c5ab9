// Start-up pieces of the application process: the per-user data directory,
// the "--hidden" argument, and the single-instance lock with which a second
// launch hands over to the first (which shows its window) and leaves.
//
//   auto dir = ensureDataDir(userConfigDir(), build.AppID);
//   SingleInstance instance;
//   auto role = instance.Acquire(*dir, [&] { return shell.Show(); });
//   if (role && *role == InstanceRole::Second) return 0;
//
// The first answers whether it will show its window. One that is quitting
// (or not up yet) says no, and the later launch waits, asking again, until it
// says yes or its process has gone and the lock is free: a launch during a
// quit gets a window, from the old process if the quit fails, else its own.
//
// SingleInstance is not for concurrent use; onShow runs on its own worker.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/foundation/errors.h"

namespace kestrune {

// configHome joined with appId, created with any missing parents at mode
// 0700. An empty configHome or appId is an error.
Result<std::string> ensureDataDir(std::string_view configHome, std::string_view appId);

// Whether one of the arguments after the program name is exactly "--hidden".
bool startsHidden(const std::vector<std::string>& argv);

enum class InstanceRole { First, Second };

// How long a later launch waits for a first that is quitting: its stop (30 s),
// the shutdown hook's stop (5 s) and the bounded exit, with room to spare.
inline constexpr std::chrono::seconds kHandoverWait{45};

class SingleInstance {
 public:
  SingleInstance() = default;
  // Stops listening and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // First: this process holds the lock in dataDir and calls onShow whenever a
  // later launch asks; onShow answers whether the window will be shown.
  // Second: another process holds it and agreed to show its window, or did
  // not within `wait`.
  [[nodiscard]] Result<InstanceRole> Acquire(const std::string& dataDir, std::function<bool()> onShow,
                                             std::chrono::milliseconds wait = kHandoverWait);
  // The same with a first that always shows its window.
  [[nodiscard]] Result<InstanceRole> Acquire(const std::string& dataDir, std::function<void()> onShow,
                                             std::chrono::milliseconds wait = kHandoverWait);

 private:
  void serve();
  // Whether the connection brought the request, whole, in time.
  bool readRequest(int c);

  int lockFd_ = -1;
  int listenFd_ = -1;
  int stop_[2] = {-1, -1};
  std::function<bool()> onShow_;
  std::jthread worker_;
};

}  // namespace kestrune
