// Small helpers shared by the application's tests.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

namespace kestrune::apptest {

// Counts calls made on other threads; waits for a count with a generous bound.
struct HitCounter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void hit() {
    std::lock_guard lk(mu);
    ++n;
    cv.notify_all();
  }
  bool await(int want, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, bound, [&] { return n >= want; });
  }
  int get() {
    std::lock_guard lk(mu);
    return n;
  }
};

// A fresh directory under the system's temporary directory.
inline std::filesystem::path tempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  return mkdtemp(pattern.data());
}

}  // namespace kestrune::apptest
