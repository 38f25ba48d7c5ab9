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

// The whole file, at most cap bytes. Opening errors come back as they are;
// something other than a regular file (never waited for), a read error or a
// longer file is STORAGE_FAILED.
[[nodiscard]] Result<std::string> readBounded(const std::string& path, size_t cap,
                                              FileSystem& fs = SystemFileSystem());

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
};

// The record of "rules.json"; defined by the rule-resource unit.
struct ResourceCache;
// The rule cache's store: the same two operations over ResourceCache.
using ResourceStore = ValueStore<ResourceCache>;

// Canonical JSON in one file, read back strictly. One lock orders every load
// and save of the store, file operations and the still-valid check included
// (so the check must not call back into the same store). Keeps no copy of the
// record between calls. Creating the store and every load remove the stale
// temporary files of its file. After a failed load every save is refused
// (STORAGE_FAILED) until a load succeeds: a file that could not be read may
// still hold what the user had. Safe for concurrent use.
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
    RemoveStaleTemporaryFiles(path, *fs);
    loadFailed = true;
    Result<std::string> bytes = readBounded(path, maxBytes, *fs);
    if (!bytes) {
      if (!IsNotFound(bytes.error())) return Fail(kStorageFailed);
      loadFailed = false;
      return std::optional<T>();
    }
    T fresh{};
    if (!DecodeStrict(*bytes, &fresh, maxBytes)) return Fail(kStorageFailed);
    loadFailed = false;
    return std::optional<T>(std::move(fresh));
  }

  [[nodiscard]] Status Save(const T& record, StillValid stillValid = {}) override {
    std::lock_guard lock(mu);
    if (loadFailed) return Fail(kStorageFailed);
    Result<std::string> encoded = EncodeJSON(record);
    if (!encoded || encoded->size() > maxBytes) return Fail(kStorageFailed);
    // Only what reads back strictly and validly is ever written.
    T fresh{};
    if (!DecodeStrict(*encoded, &fresh, maxBytes)) return Fail(kStorageFailed);
    Status st = AtomicWrite(path, *encoded, stillValid, *fs);
    if (st) return Ok();
    const AppError* app = st.error().FindApp();
    if (app != nullptr && app->Code == kCancelled) return st;
    return Fail(kStorageFailed);
  }

 private:
  std::mutex mu;
  bool loadFailed = false;  // guarded by mu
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
