#include "core/foundation/storage.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>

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

// The directory and its missing parents, each created with mode 0700. An
// existing link to a directory counts as the directory.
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
    // Another writer may have created it meanwhile.
    if (isDirectory(fs, trimmed)) return Ok();
    return failIO("mkdir", trimmed, err);
  }
  return Ok();
}

uint32_t tempSuffix() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

// Removes the temporary file when the operation ends, unless the rename has
// already taken it.
class TempFile {
 public:
  explicit TempFile(FileSystem& fs) : fs_(fs) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    CloseQuietly();
    if (!path_.empty() && !renamed_) fs_.Unlink(path_);
  }

  Status Create(const std::string& dir, const std::string& base) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string candidate = dir + "/" + base + ".";
      std::array<char, 16> digits{};
      auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), tempSuffix());
      (void)ec;
      candidate.append(digits.data(), end);
      candidate += ".tmp";
      const int fd = fs_.Open(candidate,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(candidate);
        return Ok();
      }
      if (errno != EEXIST) return failIO("create", candidate, errno);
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

  FileSystem& fs_;
  int fd_ = -1;
  std::string path_;
  bool renamed_ = false;
};

// Makes a rename in dir durable.
Status syncDirectory(FileSystem& fs, const std::string& dir) {
  const int fd = fs.Open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failIO("open", dir, errno);
  const int rc = fs.Fsync(fd);
  const int err = errno;
  fs.Close(fd);
  if (rc != 0) return failIO("fsync", dir, err);
  return Ok();
}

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

Result<std::string> readBounded(const std::string& path, size_t cap, FileSystem& fs) {
  const int fd = fs.Open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failIO("open", path, errno);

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
  if (failed || out.size() > cap) return Fail(kStorageFailed);
  return out;
}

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
