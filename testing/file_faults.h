// A file system that fails the reads of chosen files, as a disk or a
// process out of descriptors does, a given number of times:
//
//   auto files = std::make_shared<testing::ReadFaults>();
//   files->Fail(dir + "/policy.json", EIO, 1);   // the next open for reading fails
//   auto store = NewJSONStore<PolicyRecord>(dir + "/policy.json", 1 << 20, files);
//
// Safe for concurrent use.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/foundation/filesystem.h"

namespace kestrune::testing {

class ReadFaults final : public ForwardingFileSystem {
 public:
  // The next `times` opens of path for reading fail with err.
  void Fail(const std::string& path, int err, int times) {
    std::lock_guard g(mu_);
    faults_[path] = {err, times};
  }
  // How many reads of path were refused so far.
  int Refused(const std::string& path) {
    std::lock_guard g(mu_);
    return refused_[path];
  }

  int Open(const std::string& path, int flags, mode_t mode = 0) override {
    if ((flags & O_ACCMODE) == O_RDONLY && (flags & O_DIRECTORY) == 0) {
      std::lock_guard g(mu_);
      auto it = faults_.find(path);
      if (it != faults_.end() && it->second.second > 0) {
        --it->second.second;
        ++refused_[path];
        errno = it->second.first;
        return -1;
      }
    }
    return ForwardingFileSystem::Open(path, flags, mode);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, int>> faults_;  // errno and times left
  std::map<std::string, int> refused_;
};

}  // namespace kestrune::testing
