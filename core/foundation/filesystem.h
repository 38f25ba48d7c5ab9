// The file operations the stores make, behind one interface so that a test
// can fail or watch a single call:
//
//   class FailingReads : public ForwardingFileSystem {
//     ssize_t Read(int, void*, size_t) override { errno = EIO; return -1; }
//   };
//   auto store = NewJSONStore<Preferences>(path, 16384, std::make_shared<FailingReads>());
//
// Every call has the shape of the system call it stands for: -1 (or a null
// result) leaves the cause in errno. Implementations must be safe for
// concurrent use; the system's is.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrune {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int Open(const std::string& path, int flags, mode_t mode = 0) = 0;
  virtual int Close(int fd) = 0;
  virtual ssize_t Read(int fd, void* buf, size_t n) = 0;
  virtual ssize_t Write(int fd, const void* buf, size_t n) = 0;
  virtual ssize_t Pwrite(int fd, const void* buf, size_t n, off_t offset) = 0;
  virtual int Ftruncate(int fd, off_t length) = 0;
  virtual int Fstat(int fd, struct stat* st) = 0;
  virtual int Fchmod(int fd, mode_t mode) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Flock(int fd, int op) = 0;
  virtual int Stat(const std::string& path, struct stat* st) = 0;
  // The entry itself: a symbolic link is not followed.
  virtual int Lstat(const std::string& path, struct stat* st) = 0;
  virtual int Mkdir(const std::string& path, mode_t mode) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // As Rename, but fails with EEXIST rather than replace an entry at `to`.
  virtual int RenameNoReplace(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;
  // The names in dir, without "." and "..".
  virtual int ListDir(const std::string& dir, std::vector<std::string>* names) = 0;
};

// The real file system; lives for the whole process.
FileSystem& SystemFileSystem();
// The same, for holders that share ownership of their file system.
std::shared_ptr<FileSystem> SharedSystemFileSystem();

// Hands every call to another file system (the real one unless told
// otherwise); a test overrides only the calls it means to change. Safe for
// concurrent use when the overrides are.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& base = SystemFileSystem()) : base_(base) {}

  int Open(const std::string& path, int flags, mode_t mode = 0) override { return base_.Open(path, flags, mode); }
  int Close(int fd) override { return base_.Close(fd); }
  ssize_t Read(int fd, void* buf, size_t n) override { return base_.Read(fd, buf, n); }
  ssize_t Write(int fd, const void* buf, size_t n) override { return base_.Write(fd, buf, n); }
  ssize_t Pwrite(int fd, const void* buf, size_t n, off_t offset) override {
    return base_.Pwrite(fd, buf, n, offset);
  }
  int Ftruncate(int fd, off_t length) override { return base_.Ftruncate(fd, length); }
  int Fstat(int fd, struct stat* st) override { return base_.Fstat(fd, st); }
  int Fchmod(int fd, mode_t mode) override { return base_.Fchmod(fd, mode); }
  int Fsync(int fd) override { return base_.Fsync(fd); }
  int Flock(int fd, int op) override { return base_.Flock(fd, op); }
  int Stat(const std::string& path, struct stat* st) override { return base_.Stat(path, st); }
  int Lstat(const std::string& path, struct stat* st) override { return base_.Lstat(path, st); }
  int Mkdir(const std::string& path, mode_t mode) override { return base_.Mkdir(path, mode); }
  int Rename(const std::string& from, const std::string& to) override { return base_.Rename(from, to); }
  int RenameNoReplace(const std::string& from, const std::string& to) override {
    return base_.RenameNoReplace(from, to);
  }
  int Unlink(const std::string& path) override { return base_.Unlink(path); }
  int ListDir(const std::string& dir, std::vector<std::string>* names) override {
    return base_.ListDir(dir, names);
  }

 private:
  FileSystem& base_;
};

}  // namespace kestrune
