/*
 * Implements FileSystem by passing each call straight to the matching POSIX call, so return values
 * and errno are the system's own. RenameNoReplace falls back to link then unlink where renameat2's
 * no-replace flag is unsupported. ListDir collects directory names while telling a readdir error
 * apart from the end of the listing. One process-wide instance is reachable by reference or
 * through a shared_ptr that owns nothing.
 */
#include "core/foundation/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestrune {
namespace {

class SystemFS final : public FileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override { return ::open(path.c_str(), flags, mode); }
  int Close(int fd) override { return ::close(fd); }
  ssize_t Read(int fd, void* buf, size_t n) override { return ::read(fd, buf, n); }
  ssize_t Write(int fd, const void* buf, size_t n) override { return ::write(fd, buf, n); }
  ssize_t Pwrite(int fd, const void* buf, size_t n, off_t offset) override {
    return ::pwrite(fd, buf, n, offset);
  }
  int Ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int Fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int Fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int Fsync(int fd) override { return ::fsync(fd); }
  int Flock(int fd, int op) override { return ::flock(fd, op); }
  int Stat(const std::string& path, struct stat* st) override { return ::stat(path.c_str(), st); }
  int Lstat(const std::string& path, struct stat* st) override { return ::lstat(path.c_str(), st); }
  int Mkdir(const std::string& path, mode_t mode) override { return ::mkdir(path.c_str(), mode); }
  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str());
  }
  int RenameNoReplace(const std::string& from, const std::string& to) override {
    // With RENAME_NOREPLACE the kernel refuses with EEXIST if to exists. EINVAL or ENOSYS mean the
    // flag or the call is unsupported; any other errno is a real failure and is returned as is.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a second link, then the old name goes.
    // link() does not follow a symbolic link at `from`; a directory cannot
    // be linked and stays where it is.
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    // link has already failed with EEXIST if to existed, so no entry is replaced. If unlink fails,
    // both names stay linked to the file and -1 is returned.
    return ::unlink(from.c_str());
  }
  int Unlink(const std::string& path) override { return ::unlink(path.c_str()); }

  int ListDir(const std::string& dir, std::vector<std::string>* names) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return -1;
    // Cleared only after opendir succeeds, so an opendir failure leaves names as it was.
    names->clear();
    // readdir returns null both at the end and on error; resetting errno to 0 before each call
    // tells the two apart.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
      errno = 0;
    }
    // closedir may change errno, so the readdir error is saved and restored for the caller.
    const int err = errno;
    ::closedir(d);
    errno = err;
    return err == 0 ? 0 : -1;
  }
};

}  // namespace

FileSystem& SystemFileSystem() {
  // A function-local static, built once on first use even with concurrent callers, that lives
  // until exit.
  static SystemFS fs;
  return fs;
}

std::shared_ptr<FileSystem> SharedSystemFileSystem() {
  // Owns nothing: the system file system outlives every holder.
  static const std::shared_ptr<FileSystem> shared(&SystemFileSystem(), [](FileSystem*) {});
  return shared;
}

}  // namespace kestrune
