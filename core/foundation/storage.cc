#include "core/foundation/storage.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

namespace kestrune {
namespace {

Error ioError(std::string_view op, const std::string& path, int err) {
  return Error::IO(err, std::string(op) + " " + path + ": " + std::generic_category().message(err));
}

std::unexpected<Error> failIO(std::string_view op, const std::string& path, int err) {
  return std::unexpected<Error>(ioError(op, path, err));
}

// Directory part and base name, as the path is written.
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isDirectory(FileSystem& fs, const std::string& path) {
  struct stat st{};
  return fs.Stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the entries of dir (a rename, a new directory) durable.
Status syncDirectory(FileSystem& fs, const std::string& dir) {
  const int fd = fs.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failIO("open", dir, errno);
  const int rc = fs.Fsync(fd);
  const int err = errno;
  fs.Close(fd);
  if (rc != 0) return failIO("fsync", dir, err);
  return Ok();
}

// The directory and its missing parents, each created with mode 0700 and
// flushed into its parent, so that a save reported done survives a power
// cut. An existing link to a directory counts as the directory.
Status makeDirs(FileSystem& fs, const std::string& dir) {
  struct stat st{};
  if (fs.Stat(dir, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return failIO("mkdir", dir, ENOTDIR);
  }
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status up = makeDirs(fs, trimmed.substr(0, slash)); !up) return up;
  }
  if (fs.Mkdir(trimmed, 0700) != 0) {
    const int err = errno;
    // Another writer may have created it meanwhile, and flushes it.
    if (isDirectory(fs, trimmed)) return Ok();
    return failIO("mkdir", trimmed, err);
  }
  return syncDirectory(fs, dirOf(trimmed));
}

// Whether name is one of the temporary files of the file base: base, a full
// stop, decimal digits, ".tmp".
bool isTempName(std::string_view name, std::string_view base) {
  constexpr std::string_view kTail = ".tmp";
  if (name.size() <= base.size() + 1 + kTail.size()) return false;
  if (!name.starts_with(base) || name[base.size()] != '.' || !name.ends_with(kTail)) return false;
  const std::string_view digits = name.substr(base.size() + 1, name.size() - base.size() - 1 - kTail.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// From the secure source: a seeded generator repeats itself in every forked
// child, and their leftovers would then block the parent's own names.
std::optional<uint64_t> tempSuffix() {
  uint64_t n = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&n), sizeof n) != 1) return std::nullopt;
  return n;
}

// Removes the temporary file when the operation ends, unless the rename has
// already taken it. A second descriptor holds a lock on it until then, which
// tells a live temporary file from one whose writer died.
class TempFile {
 public:
  explicit TempFile(FileSystem& fs) : fs_(fs) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    CloseQuietly();
    if (!path_.empty() && !renamed_) fs_.Unlink(path_);
    if (lockFd_ >= 0) fs_.Close(lockFd_);
  }

  Status Create(const std::string& dir, const std::string& base) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::optional<uint64_t> suffix = tempSuffix();
      if (!suffix) return Fail(Error::Other(ErrorKind::Internal, "secure random source failed"));
      std::string candidate = dir + "/" + base + ".";
      std::array<char, 24> digits{};
      auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), *suffix);
      (void)ec;
      candidate.append(digits.data(), end);
      candidate += ".tmp";
      const int fd = fs_.Open(candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno != EEXIST) return failIO("create", candidate, errno);
        continue;
      }
      Result<bool> locked = Lock(candidate);
      if (!locked) {
        fs_.Close(fd);
        fs_.Unlink(candidate);
        return Fail(locked.error());
      }
      if (!*locked) {
        fs_.Close(fd);
        continue;
      }
      fd_ = fd;
      path_ = std::move(candidate);
      return Ok();
    }
    return failIO("create", dir + "/" + base + ".*.tmp", EEXIST);
  }

  // Mode, content and flush; the first failure stops the sequence.
  Status Fill(std::string_view bytes) {
    if (fs_.Fchmod(fd_, 0600) != 0) return failIO("chmod", path_, errno);
    while (!bytes.empty()) {
      const ssize_t n = fs_.Write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return failIO("write", path_, errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (fs_.Fsync(fd_) != 0) return failIO("fsync", path_, errno);
    return Ok();
  }

  Status Close() {
    const int fd = fd_;
    fd_ = -1;
    // No retry on EINTR: on Linux the descriptor is gone either way.
    if (fs_.Close(fd) != 0) return failIO("close", path_, errno);
    return Ok();
  }

  Status RenameTo(const std::string& target) {
    if (fs_.Rename(path_, target) != 0) return failIO("rename", path_, errno);
    renamed_ = true;
    return Ok();
  }

 private:
  void CloseQuietly() {
    if (fd_ >= 0) fs_.Close(fd_);
    fd_ = -1;
  }

  // Takes the lock on the fresh file; false when a clean-up removed the file
  // before the lock was ours (the caller picks another name).
  Result<bool> Lock(const std::string& candidate) {
    const int lock = fs_.Open(candidate, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (lock < 0) {
      if (errno == ENOENT) return false;
      return failIO("open", candidate, errno);
    }
    struct stat st{};
    int rc;
    while ((rc = fs_.Flock(lock, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0 || fs_.Fstat(lock, &st) != 0) {
      const int err = errno;
      fs_.Close(lock);
      return failIO("lock", candidate, err);
    }
    if (st.st_nlink == 0) {
      fs_.Close(lock);
      return false;
    }
    lockFd_ = lock;
    return true;
  }

  FileSystem& fs_;
  int fd_ = -1;
  int lockFd_ = -1;
  std::string path_;
  bool renamed_ = false;
};

}  // namespace

Status AtomicWrite(const std::string& path, std::string_view bytes, const StillValid& stillValid,
                   FileSystem& fs) {
  const std::string dir = dirOf(path);
  if (Status st = makeDirs(fs, dir); !st) return st;

  TempFile tmp(fs);
  if (Status st = tmp.Create(dir, baseOf(path)); !st) return st;
  Status filled = tmp.Fill(bytes);
  Status closed = tmp.Close();
  if (!filled) return filled;
  if (!closed) return closed;

  if (stillValid && !stillValid()) return Fail(kCancelled);

  if (Status st = tmp.RenameTo(path); !st) return st;
  // The new content is in place even when this fails.
  return syncDirectory(fs, dir);
}

namespace {

// Errors of opening that no later attempt mends: what is there is no file
// to read. A refused permission is not one: the file may be good, and its
// owner can give the access back.
bool lastingOpenError(int err) { return err == ELOOP || err == EISDIR || err == ENXIO || err == ENODEV; }

}  // namespace

Result<std::string> readBounded(const std::string& path, size_t cap, FileSystem& fs, ReadFault* fault) {
  ReadFault ignored = ReadFault::None;
  ReadFault& why = fault != nullptr ? *fault : ignored;
  why = ReadFault::None;
  // Without blocking: a FIFO at the path would otherwise hold the caller
  // (and its store's lock) until some writer comes.
  const int fd = fs.Open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    why = err == ENOENT ? ReadFault::Missing : lastingOpenError(err) ? ReadFault::Unusable : ReadFault::Transient;
    return failIO("open", path, err);
  }
  struct stat st{};
  const bool statted = fs.Fstat(fd, &st) == 0;
  if (!statted || !S_ISREG(st.st_mode)) {
    why = statted ? ReadFault::Unusable : ReadFault::Transient;
    fs.Close(fd);
    return Fail(kStorageFailed);
  }

  // One byte past the cap tells an oversized file apart; grow in steps so that
  // a large cap costs nothing for a small file.
  const size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  constexpr size_t kStep = 64 * 1024;
  std::string out;
  bool failed = false;
  while (out.size() < limit) {
    const size_t have = out.size();
    const size_t want = std::min(kStep, limit - have);
    out.resize(have + want);
    const ssize_t n = fs.Read(fd, out.data() + have, want);
    if (n < 0) {
      out.resize(have);
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    out.resize(have + static_cast<size_t>(n));
    if (n == 0) break;
  }
  fs.Close(fd);
  if (failed || out.size() > cap) {
    why = failed ? ReadFault::Transient : ReadFault::Unusable;
    return Fail(kStorageFailed);
  }
  return out;
}

Result<std::string> SetAsideFile(const std::string& path, FileSystem& fs) {
  // Private before it moves, whatever mode it had, so no crash can leave it
  // under its new name with the old mode; a link is moved as it is.
  struct stat st{};
  if (fs.Lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    const int fd = fs.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      (void)fs.Fchmod(fd, 0600);
      fs.Close(fd);
    }
  }
  const std::string first = path + ".unreadable";
  std::string moved;
  for (int n = 1; n <= kSetAsideNames; ++n) {
    const std::string name = n == 1 ? first : first + "." + std::to_string(n);
    if (fs.RenameNoReplace(path, name) == 0) {
      moved = name;
      break;
    }
    if (errno != EEXIST) return failIO("rename", path, errno);
  }
  if (moved.empty()) {
    moved = first + "." + std::to_string(kSetAsideNames);
    if (fs.Rename(path, moved) != 0) {
      const int err = errno;
      if (err != EISDIR && err != ENOTEMPTY && err != EEXIST && err != ENOTDIR) return failIO("rename", path, err);
      // Something that is no file holds the last name: the earlier ones are
      // kept and this one goes, so that saves are not refused for good.
      if (fs.Unlink(path) != 0) return failIO("unlink", path, errno);
      moved = path;
    }
  }
  if (Status st = syncDirectory(fs, dirOf(path)); !st) return std::unexpected(st.error());
  return moved;
}

void RemoveStaleTemporaryFiles(const std::string& path, FileSystem& fs) {
  const std::string dir = dirOf(path);
  const std::string base = baseOf(path);
  std::vector<std::string> names;
  if (fs.ListDir(dir, &names) != 0) return;
  for (const std::string& name : names) {
    if (name == base || !isTempName(name, base)) continue;
    const std::string full = dir + "/" + name;
    const int fd = fs.Open(full, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;  // a link among them, or gone meanwhile
    struct stat st{};
    // A live writer holds the lock until its rename or its own removal.
    if (fs.Fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fs.Flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fs.Unlink(full);
    }
    fs.Close(fd);
  }
}

Status MakeDirs(const std::string& dir, FileSystem& fs) { return makeDirs(fs, dir); }

int ErrnoOf(const Error& err) { return err.Kind() == ErrorKind::IO ? err.Errno() : 0; }

bool IsNotFound(const Error& err) { return ErrnoOf(err) == ENOENT; }

namespace detail {

std::string newUUIDFrom(int (*source)(unsigned char* buf, int num)) {
  std::array<unsigned char, 16> b{};
  if (source(b.data(), static_cast<int>(b.size())) != 1) {
    std::fputs("fatal: secure random source failed\n", stderr);
    std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace detail

std::string newUUID() { return detail::newUUIDFrom(&RAND_bytes); }

}  // namespace kestrune
