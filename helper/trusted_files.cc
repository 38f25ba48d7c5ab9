/*
 * Opens directories and files that root will install or run. It walks from "/" or an open
 * directory one name at a time with openat, without following links, and checks each step with
 * fstat for root ownership and no group or other write. The same descriptor is then read from
 * offset zero through SHA-256 by stream. ReadAll, DigestOf and CopyVerified differ only in the
 * sink that receives each chunk. FileHandle owns every descriptor and closes it when replaced or
 * destroyed.
 */
#include "helper/trusted_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace kestrune {

namespace {

// Every refusal by the path and file checks carries the kComponentsUnavailable code.
Error unavailable(std::string text) { return Error::Wrap(std::move(text), Error::App(kComponentsUnavailable)); }

// Root's, and nobody else may write it; a sticky directory of root's keeps
// root's entries in place even when everyone may add to it.
bool rootOnly(const struct stat& st, bool stickyAllowed) {
  if (st.st_uid != 0) return false;
  // 022 is the group and other write bits; with neither set, root's entry is accepted.
  if ((st.st_mode & 022) == 0) return true;
  // For example, a root-owned /tmp with mode 01777 has 022 set, yet passes as a sticky directory
  // when the caller allows it.
  return stickyAllowed && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// Empty names are skipped, so "a//b/" gives "a" and "b", and "" or "/" gives none.
std::vector<std::string> namesOf(std::string_view path) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (end > at) names.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

// dir is replaced by each child as it is opened, so only the last one is returned. With no names,
// the starting directory itself is returned. shown builds the path used in error messages.
Result<FileHandle> walk(FileHandle dir, std::string shown, const std::vector<std::string>& names, bool stickyAbove) {
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    shown += (shown.ends_with('/') ? "" : "/") + name;
    // ".." would step to a directory other than the one just checked, so neither form is walked.
    if (name == "." || name == "..") return std::unexpected(unavailable(shown + ": not a plain path"));
    FileHandle next(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The last name never gets the sticky exception. For "/tmp/x", tmp may be sticky, but x must
    // not be writable by group or others.
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0 || !rootOnly(st, stickyAbove && i + 1 < names.size())) {
      return std::unexpected(unavailable(shown + " is not root's alone: a link, missing, or writable by others than root"));
    }
    dir = std::move(next);
  }
  return dir;
}

struct DigestContext {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reads the file from its start to its end through SHA-256, handing each
// chunk to sink (which may refuse it).
template <typename Sink>
Result<std::string> stream(const FileHandle& file, Sink sink) {
  // Seeking to the start first lets the same handle be read again. For example, it can be digested
  // and later copied in full.
  if (::lseek(file.get(), 0, SEEK_SET) != 0) return std::unexpected(Error::IO(errno, "seek"));
  std::unique_ptr<EVP_MD_CTX, DigestContext> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::unexpected(Error::IO(EIO, "sha256"));
  size_t total = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::IO(errno, "read"));
    if (n == 0) break;
    total += size_t(n);
    // The size is checked before the chunk reaches the digest or the sink. A file that reaches
    // kExecutableMaxBytes is refused on the chunk that gets there.
    if (total >= kExecutableMaxBytes) return std::unexpected(Error::IO(EFBIG, "too large"));
    if (EVP_DigestUpdate(ctx.get(), buf, size_t(n)) != 1 || !sink(buf, size_t(n))) {
      return std::unexpected(Error::IO(EIO, "copy"));
    }
  }
  unsigned char md[32];
  unsigned int len = 0;
  // SHA-256 gives 32 bytes; any other length is treated as a failure.
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 32) return std::unexpected(Error::IO(EIO, "sha256"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lower-case hex digits, high half first, so 0xa5 gives "a5" and the
  // result is 64 characters.
  for (unsigned char b : md) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this guard, a self-move would close the descriptor it then keeps.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::optional<std::string> PlainAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::string plain;
  for (const std::string& name : namesOf(path)) {
    if (name == "." || name == "..") return std::nullopt;
    plain += "/" + name;
  }
  // A path with no names, such as "/" or "//", becomes "/".
  return plain.empty() ? std::string("/") : plain;
}

Result<FileHandle> OpenRootOnlyDir(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::unexpected(unavailable(path + " is not an absolute path"));
  FileHandle root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  // "/" gets no sticky exception; only directories below it may be sticky.
  if (root.get() < 0 || ::fstat(root.get(), &st) != 0 || !rootOnly(st, false)) {
    return std::unexpected(unavailable("/ is writable by others than root"));
  }
  return walk(std::move(root), "/", namesOf(path), true);
}

Result<FileHandle> OpenRootOnlyDirAt(const FileHandle& dir, std::string_view relative) {
  // The duplicate is the one that walk consumes and closes, so the caller's dir stays open.
  FileHandle start(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (start.get() < 0) return std::unexpected(Error::IO(errno, "dup"));
  return walk(std::move(start), ".", namesOf(relative), false);
}

Result<FileHandle> OpenRootOnlyFileAt(const FileHandle& dir, const std::string& name, size_t maxBytes) {
  // O_NONBLOCK: a FIFO put there must not hold root before fstat sees it.
  FileHandle file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // S_ISREG turns away FIFOs, devices and directories. A size equal to maxBytes is refused too.
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !rootOnly(st, false) ||
      size_t(st.st_size) >= maxBytes) {
    return std::unexpected(unavailable(name + " is not root's alone: a link, missing, too large, or writable by others"));
  }
  return file;
}

Result<std::string> ReadAll(const FileHandle& file, size_t maxBytes) {
  std::string out;
  Result<std::string> digest = stream(file, [&](const char* p, size_t n) {
    // A total of exactly maxBytes is kept. One byte more makes the sink refuse, which stream
    // reports as a copy error.
    if (out.size() + n > maxBytes) return false;
    out.append(p, n);
    return true;
  });
  if (!digest) return std::unexpected(digest.error());
  return out;
}

// The sink accepts every chunk, so only the digest remains.
Result<std::string> DigestOf(const FileHandle& file) {
  return stream(file, [](const char*, size_t) { return true; });
}

Status CopyVerified(const FileHandle& file, std::string_view sha256, const std::string& to, mode_t mode) {
  const std::string tmp = to + ".new";
  ::unlink(tmp.c_str());
  // O_EXCL with O_NOFOLLOW refuses any existing entry or link, so the copy always goes to a new
  // file. Mode 0700 holds until the final mode is set after verification.
  FileHandle out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (out.get() < 0) return Fail(Error::Wrap("cannot create " + tmp, Error::App(kStorageFailed)));
  Result<std::string> digest = stream(file, [&](const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(out.get(), p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  });
  // The comparison is exact, so the expected digest must be in the same lower-case hex form that
  // stream produces.
  if (!digest || *digest != sha256) {
    ::unlink(tmp.c_str());
    if (!digest) return Fail(Error::Wrap("cannot copy to " + to, Error::App(kStorageFailed)));
    return Fail(unavailable(to + ": the copy's digest differs from the one expected"));
  }
  // The owner, the mode and fsync all come before rename. Because the temporary file sits beside
  // `to` on the same filesystem, the new content appears under `to` only once it is whole and
  // verified, and a running copy keeps its old file.
  if (::fchown(out.get(), 0, 0) != 0 || ::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0 ||
      ::rename(tmp.c_str(), to.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Fail(Error::Wrap("cannot install " + to, Error::App(kStorageFailed)));
  }
  return Ok();
}

}  // namespace kestrune
