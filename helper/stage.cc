/*
 * Copies an update artifact and its envelope into a private directory, and loads or stores a JSON
 * release watermark there. Every file is written through writeNamed: an exclusively created
 * dot-file is filled, fsynced and renamed to its final name, and then flushDir syncs the directory
 * so the rename persists. privateDir runs before each write. Reads use O_NOFOLLOW and check type
 * and size with fstat on the open descriptor.
 */
#include "helper/stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/foundation/json.h"


namespace kestrune {

namespace {

Error storageError(std::string text) { return Error::Wrap(std::move(text), Error::App(kStorageFailed)); }

// Owns one descriptor and closes it at scope exit, so every early return in this file releases
// what it opened; a negative value means there is nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Fills a fresh temporary file in dir with what `fill` writes, flushes it and
// names it; the name stays free until the copy is whole.
template <typename Fill>
Status writeNamed(const std::string& dir, const std::string& name, Fill fill) {
  // The leading dot keeps the temporary name apart from any final name, since ValidArtifactID
  // refuses ids that start with '.'.
  const std::string tmp = dir + "/." + name + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL, together with the unlink above, means this call creates a fresh file, never reusing a
  // leftover one or following a planted link.
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return Fail(storageError("cannot create " + tmp));
  if (!fill(out.get()) || ::fsync(out.get()) != 0) {
    ::unlink(tmp.c_str());
    return Fail(storageError("cannot write " + tmp));
  }
  if (::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Fail(storageError("cannot name " + name));
  }
  return Ok();
}

// Makes dir if needed and requires it to be a directory of ours that nobody
// else may enter.
Status privateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(storageError("cannot make " + dir));
  struct stat ds {};
  // lstat rather than stat, so a symlink standing in dir's place fails S_ISDIR instead of being
  // followed.
  if (::lstat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode) || ds.st_uid != ::geteuid()) {
    return Fail(storageError(dir + " is not our directory"));
  }
  // chmod runs only when the permission bits differ; for example, an existing 0755 directory is
  // tightened to 0700.
  if ((ds.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return Fail(storageError("cannot close " + dir));
  return Ok();
}

Status flushDir(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0 || ::fsync(d.get()) != 0) return Fail(storageError("cannot flush " + dir));
  return Ok();
}

constexpr size_t kWatermarkMaxBytes = 4096;

}  // namespace

bool ValidArtifactID(std::string_view id) {
  // Refusing a leading dot rules out ".", ".." and hidden names; the loop below lets no '/'
  // through, so an id can never leave dir.
  if (id.empty() || id.size() > 128 || id.front() == '.') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status StageUpdate(const std::string& dir, std::string_view artifactId, const std::string& artifactPath,
                   std::string_view envelope, int64_t maxBytes) {
  if (!ValidArtifactID(artifactId) || artifactPath.empty() || artifactPath.front() != '/' ||
      artifactPath.find('\0') != std::string::npos || envelope.empty() || envelope.size() > kStageEnvelopeMaxBytes) {
    return Fail(kInvalidInput);
  }
  // O_NOFOLLOW refuses a link as the last part; O_NONBLOCK keeps a FIFO from
  // holding the helper before fstat sees it is no regular file.
  Fd in(::open(artifactPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return Fail(Error::Wrap("cannot open the artifact", Error::App(kUpdateVerifyFailed)));
  struct stat st {};
  // st_size <= 0 also rejects empty files, and the size taken here is the length the copy below
  // must match exactly.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > maxBytes) {
    return Fail(Error::Wrap("the artifact is not a regular file within the size bound", Error::App(kUpdateVerifyFailed)));
  }

  if (Status st = privateDir(dir); !st) return st;

  const std::string id(artifactId);
  // Set only by the copy callback, so an artifact that grew maps to kUpdateVerifyFailed while
  // other copy failures keep writeNamed's storage error.
  bool tooLong = false;
  Status copied = writeNamed(dir, id + ".deb", [&](int out) {
    char buf[1 << 16];
    int64_t total = 0;
    for (;;) {
      const ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return total == st.st_size;  // a file cut meanwhile is not the one checked
      total += n;
      if (total > st.st_size || total > maxBytes) {
        tooLong = true;
        return false;
      }
      if (!writeAll(out, buf, size_t(n))) return false;
    }
  });
  if (!copied) {
    if (tooLong) return Fail(Error::Wrap("the artifact grew while copied", Error::App(kUpdateVerifyFailed)));
    return copied;
  }
  // The envelope is named only after the artifact copy is complete, so an envelope present in dir
  // implies its .deb is already in place.
  Status env = writeNamed(dir, id + ".envelope", [&](int out) { return writeAll(out, envelope.data(), envelope.size()); });
  if (!env) return env;
  return flushDir(dir);
}

Result<std::optional<Watermark>> LoadReleaseWatermark(const std::string& stateDir) {
  const std::string path = stateDir + "/" + std::string(kReleaseWatermarkFile);
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file is not an error; it means no index has been accepted yet.
    if (errno == ENOENT) return std::optional<Watermark>();
    return std::unexpected(storageError("cannot open " + path));
  }
  struct stat st {};
  // The 022 mask rejects group- or world-writable files: mode 0644 passes, while 0664 fails.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 ||
      st.st_size <= 0 || size_t(st.st_size) > kWatermarkMaxBytes) {
    return std::unexpected(storageError(path + " is not our file"));
  }
  std::string text(size_t(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  Watermark w;
  // A short read, malformed JSON or a Version below 1 each count as unreadable, never as "no
  // watermark".
  if (got != text.size() || !DecodeStrict(text, &w, kWatermarkMaxBytes) || w.Version < 1) {
    return std::unexpected(storageError(path + " does not read back"));
  }
  return std::optional<Watermark>(std::move(w));
}

Status StoreReleaseWatermark(const std::string& stateDir, const Watermark& watermark) {
  Result<std::string> text = EncodeJSON(watermark);
  if (!text) return Fail(storageError("cannot write the release watermark"));
  if (Status st = privateDir(stateDir); !st) return st;
  Status st = writeNamed(stateDir, std::string(kReleaseWatermarkFile),
                         [&](int out) { return writeAll(out, text->data(), text->size()); });
  if (!st) return st;
  return flushDir(stateDir);
}

}  // namespace kestrune
