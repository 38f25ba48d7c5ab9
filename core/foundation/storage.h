// Small state files: atomic replacement, reads with a byte cap, random
// identifiers, and the JSON file store every record file goes through.
//
//   auto prefs = NewJSONStore<Preferences>(dataDir + "/preferences.json", 16384);
//   Result<std::optional<Preferences>> got = prefs->Load();   // nullopt: no file yet
//   Status st = prefs->Save(p, [&] { return generation == captured; });
//   // st fails with CANCELLED (old file kept) or STORAGE_FAILED, nothing else.
//
// File system failures of AtomicWrite and readBounded are IO errors that keep
// their errno; IsNotFound tells a missing file apart.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/foundation/errors.h"
#include "core/foundation/filesystem.h"
#include "core/foundation/json.h"

namespace kestrune {

// Asked just before new content takes effect; false cancels. An empty
// function counts as always true.
using StillValid = std::function<bool()>;

// Replaces the file at path with bytes so that readers see the old content or
// the new, never a mixture: a fresh "<base>.<n>.tmp" beside it (mode 0600,
// flushed, locked while it lives), the still-valid check, a rename, then a
// flush of the directory. Missing directories are created with mode 0700,
// each flushed into its parent. A link at path is replaced, never written
// through. Returns CANCELLED when the check answers false (the target
// untouched), otherwise the file system's own error.
[[nodiscard]] Status AtomicWrite(const std::string& path, std::string_view bytes,
                                 const StillValid& stillValid = {}, FileSystem& fs = SystemFileSystem());

// The directory and its missing parents, each made with mode 0700 and flushed
// into its parent. An existing link to a directory counts as the directory.
[[nodiscard]] Status MakeDirs(const std::string& dir, FileSystem& fs = SystemFileSystem());

// Why readBounded gave no content.
enum class ReadFault {
  None,
  Missing,    // nothing at the path
  Transient,  // the file could not be read just now (EIO, EMFILE...); a later read may work
  Unusable,   // what is there never reads as the file: no regular file, longer than the cap, no access
};

// The whole file, at most cap bytes. Opening errors come back as they are;
// something other than a regular file (never waited for), a read error or a
// longer file is STORAGE_FAILED. fault, when given, tells which.
[[nodiscard]] Result<std::string> readBounded(const std::string& path, size_t cap,
                                              FileSystem& fs = SystemFileSystem(), ReadFault* fault = nullptr);

// How many names a file set aside may take: "<path>.unreadable", then
// "<path>.unreadable.2" up to this number.
inline constexpr int kSetAsideNames = 16;

// Moves what is at path (a link itself, never its target) to the first free
// name of "<path>.unreadable", "<path>.unreadable.2", ... in the same
// directory, replacing nothing, so the evidence of earlier failures stays.
// Once every name is taken, the 17th and later files replace the last name,
// so the earliest fifteen are kept; where even that name cannot be taken
// (a directory sits there) the file is removed, its own path returned, so
// the store is not shut for good. A regular file gets mode 0600 before it
// moves; the directory is flushed. Returns the new path, or the file
// system's error (IsNotFound: nothing was there).
[[nodiscard]] Result<std::string> SetAsideFile(const std::string& path, FileSystem& fs = SystemFileSystem());

// Removes what AtomicWrite left of earlier writes to path when its writer
// died: regular files named "<base>.<digits>.tmp" in path's directory that no
// live writer holds. Links, the target and anything else stay. Best effort.
void RemoveStaleTemporaryFiles(const std::string& path, FileSystem& fs = SystemFileSystem());

// The errno an IO error of AtomicWrite or readBounded carries; 0 for any
// other error.
int ErrnoOf(const Error& err);
// Whether the error is the file system saying the file does not exist.
bool IsNotFound(const Error& err);

// A random version-4 UUID in lower-case hex, 36 characters. Stops the process
// when the secure random source fails: there is no weaker fallback.
std::string newUUID();

namespace detail {
// newUUID over a given source with RAND_bytes' contract (1 on success).
std::string newUUIDFrom(int (*source)(unsigned char* buf, int num));
}  // namespace detail

// ---------------------------------------------------------------------------
// Record stores.

// A store of one record type: the record, no record (no file yet), or an
// AppError (STORAGE_FAILED; CANCELLED from Save).
template <typename T>
class ValueStore {
 public:
  virtual ~ValueStore() = default;
  [[nodiscard]] virtual Result<std::optional<T>> Load() = 0;
  [[nodiscard]] virtual Status Save(const T& record, StillValid stillValid = {}) = 0;
  // After a Load that found a file that will never read as a record: moves it
  // aside with its bytes intact (SetAsideFile) and lets saves go on, so the
  // caller can start again from its defaults. The path it went to; nothing
  // when the last load did not fail that way; STORAGE_FAILED when it could
  // not be moved.
  [[nodiscard]] virtual Result<std::optional<std::string>> SetAside() { return std::optional<std::string>(); }
  // The file's path when the last load could not read it now (a read error,
  // no permission): it stays, and is read again at the next load.
  virtual std::optional<std::string> Unread() { return std::nullopt; }
  // After such a load, from a caller that holds a verified copy of what the
  // file held: the next save may replace the file (none otherwise does).
  virtual void ReplaceUnread() {}
};

// A load as start-up makes it: a file that does not decode is set aside and
// counts as no record (SetAside holds where it went); any other failure is
// the load's, with the file left where it is (Unread names it when it could
// not be read now).
template <typename T>
struct StoredRecord {
  Result<std::optional<T>> Record;
  std::optional<std::string> SetAside{};
  std::optional<std::string> Unread{};
};

template <typename T>
StoredRecord<T> LoadOrSetAside(ValueStore<T>& store) {
  StoredRecord<T> out{store.Load()};
  if (out.Record) return out;
  out.Unread = store.Unread();
  Result<std::optional<std::string>> moved = store.SetAside();
  if (moved && *moved) {
    out.Record = std::optional<T>();
    out.SetAside = std::move(**moved);
  }
  return out;
}

// The record of "rules.json"; defined by the rule-resource unit.
struct ResourceCache;
// The rule cache's store: the same operations over ResourceCache.
using ResourceStore = ValueStore<ResourceCache>;

// Canonical JSON in one file, read back strictly. One lock orders every load
// and save of the store, file operations and the still-valid check included
// (so the check must not call back into the same store). Keeps no copy of the
// record between calls. Creating the store and every load remove the stale
// temporary files of its file. After a failed load no save replaces the file
// that failed, since it may still hold what the user had: saves go on once a
// load succeeds, once the file is gone (its caller removed it) or once
// SetAside has moved it. Safe for concurrent use.
template <typename T>
class JSONStore final : public ValueStore<T> {
 public:
  // A null file system is the real one.
  JSONStore(std::string path, size_t maxBytes, std::shared_ptr<FileSystem> fs = nullptr)
      : path(std::move(path)), maxBytes(maxBytes), fs(fs ? std::move(fs) : SharedSystemFileSystem()) {
    RemoveStaleTemporaryFiles(this->path, *this->fs);
  }
  JSONStore(const JSONStore&) = delete;
  JSONStore& operator=(const JSONStore&) = delete;

  [[nodiscard]] Result<std::optional<T>> Load() override {
    std::lock_guard lock(mu);
    replaceUnread = false;
    RemoveStaleTemporaryFiles(path, *fs);
    ReadFault fault = ReadFault::None;
    Result<std::string> bytes = readBounded(path, maxBytes, *fs, &fault);
    if (!bytes) {
      if (fault == ReadFault::Missing) {
        file = FileState::Read;
        return std::optional<T>();
      }
      file = fault == ReadFault::Unusable ? FileState::Undecodable : FileState::Unread;
      return Fail(kStorageFailed);
    }
    T fresh{};
    if (!DecodeStrict(*bytes, &fresh, maxBytes)) {
      file = FileState::Undecodable;
      return Fail(kStorageFailed);
    }
    file = FileState::Read;
    return std::optional<T>(std::move(fresh));
  }

  [[nodiscard]] Status Save(const T& record, StillValid stillValid = {}) override {
    std::lock_guard lock(mu);
    if ((file == FileState::Unread && !replaceUnread) || file == FileState::Undecodable) {
      // Nothing left to keep once the file has gone.
      struct stat st{};
      if (fs->Lstat(path, &st) == 0 || errno != ENOENT) return Fail(kStorageFailed);
      file = FileState::Read;
    }
    Result<std::string> encoded = EncodeJSON(record);
    if (!encoded || encoded->size() > maxBytes) return Fail(kStorageFailed);
    // Only what reads back strictly and validly is ever written.
    T fresh{};
    if (!DecodeStrict(*encoded, &fresh, maxBytes)) return Fail(kStorageFailed);
    Status st = AtomicWrite(path, *encoded, stillValid, *fs);
    if (st) {
      if (file == FileState::Unread) file = FileState::Read;  // replaced, as the caller allowed
      replaceUnread = false;
      return Ok();
    }
    const AppError* app = st.error().FindApp();
    if (app != nullptr && app->Code == kCancelled) return st;
    return Fail(kStorageFailed);
  }

  [[nodiscard]] Result<std::optional<std::string>> SetAside() override {
    std::lock_guard lock(mu);
    if (file != FileState::Undecodable) return std::optional<std::string>();
    Result<std::string> moved = SetAsideFile(path, *fs);
    if (!moved) {
      if (!IsNotFound(moved.error())) return Fail(kStorageFailed);
      file = FileState::Read;
      return std::optional<std::string>();
    }
    file = FileState::Read;
    return std::optional<std::string>(std::move(*moved));
  }

  std::optional<std::string> Unread() override {
    std::lock_guard lock(mu);
    if (file != FileState::Unread) return std::nullopt;
    return path;
  }

  void ReplaceUnread() override {
    std::lock_guard lock(mu);
    replaceUnread = file == FileState::Unread;
  }

 private:
  // What the last load found at the path.
  enum class FileState {
    Unknown,      // never loaded: saves as usual
    Read,         // a record or no file
    Unread,       // the read failed and may work later
    Undecodable,  // the file will never read as a record
  };

  std::mutex mu;
  FileState file = FileState::Unknown;  // guarded by mu
  bool replaceUnread = false;           // guarded by mu: ReplaceUnread after the last load
  const std::string path;
  const size_t maxBytes;  // for reading and for writing
  const std::shared_ptr<FileSystem> fs;
};

template <typename T>
std::unique_ptr<JSONStore<T>> NewJSONStore(std::string path, size_t maxBytes,
                                           std::shared_ptr<FileSystem> fs = nullptr) {
  return std::make_unique<JSONStore<T>>(std::move(path), maxBytes, std::move(fs));
}

}  // namespace kestrune
