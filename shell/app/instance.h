// Start-up pieces of the application process: the per-user data directory,
// the "--hidden" argument, and the single-instance lock with which a second
// launch hands over to the first (which shows its window) and leaves.
//
//   auto dir = ensureDataDir(userConfigDir(), build.AppID);
//   SingleInstance instance;
//   auto role = instance.Acquire(*dir, [&] { shell.Show(); });
//   if (role && *role == InstanceRole::Second) return 0;
//
// SingleInstance is not for concurrent use; onShow runs on its own worker.
#pragma once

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

class SingleInstance {
 public:
  SingleInstance() = default;
  // Stops listening and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // First: this process holds the lock in dataDir and calls onShow whenever a
  // later launch asks. Second: another process holds it and was asked to show
  // its window.
  [[nodiscard]] Result<InstanceRole> Acquire(const std::string& dataDir, std::function<void()> onShow);

 private:
  void serve();

  int lockFd_ = -1;
  int listenFd_ = -1;
  int stop_[2] = {-1, -1};
  std::function<void()> onShow_;
  std::jthread worker_;
};

}  // namespace kestrune
