// Reading files that root is about to install or run: every directory on the
// way opened without following a link and shown to be root's alone, and each
// file hashed and copied through the one descriptor it was opened as, so that
// nobody else can swap or change what was checked.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/errors.h"

namespace kestrune {

// What an executable to verify may weigh: the shipped ones are a few MiB
// stripped, but builds with debug information and sanitizers pass 64 MiB.
inline constexpr size_t kExecutableMaxBytes = size_t(256) << 20;

// An owned descriptor; -1 when empty.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The one spelling of an absolute path that the walks below accept: its names
// joined by single slashes, with none at the end ("/usr//lib/x/" is
// "/usr/lib/x"). None for a relative path or one with "." or "..".
std::optional<std::string> PlainAbsolutePath(std::string_view path);

// The directory at the absolute path, walked from "/" one name at a time.
// Each must be a directory (never a link) owned by root that neither group
// nor others may write; a directory above the last may instead be a sticky
// one of root's (as /tmp), where nobody else can replace root's entries.
// COMPONENTS_UNAVAILABLE naming the first that fails.
[[nodiscard]] Result<FileHandle> OpenRootOnlyDir(const std::string& path);
// The same below an open directory, for a relative path; no sticky exception.
[[nodiscard]] Result<FileHandle> OpenRootOnlyDirAt(const FileHandle& dir, std::string_view relative);

// A regular file in dir (never a link) owned by root that neither group nor
// others may write, smaller than maxBytes, open for reading.
[[nodiscard]] Result<FileHandle> OpenRootOnlyFileAt(const FileHandle& dir, const std::string& name, size_t maxBytes);

// Its whole content from the start, at most maxBytes.
[[nodiscard]] Result<std::string> ReadAll(const FileHandle& file, size_t maxBytes);

// The lower-case hex SHA-256 of everything from the start; refused at
// kExecutableMaxBytes.
[[nodiscard]] Result<std::string> DigestOf(const FileHandle& file);

// Copies the file from its start to `to` (root's, mode), replacing it in one
// step, also while it runs, and only when the bytes copied have the expected
// digest; COMPONENTS_UNAVAILABLE otherwise, STORAGE_FAILED when the copy
// cannot be made.
[[nodiscard]] Status CopyVerified(const FileHandle& file, std::string_view sha256, const std::string& to, mode_t mode);

}  // namespace kestrune
