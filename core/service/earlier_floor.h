// The rollback floors that earlier builds kept ("policy-floor.json",
// "release-index-floor.json"): a bare version and digest that nothing signs,
// one file for every build on the data directory. Across an upgrade such a
// record still bars older documents by its version (never standing for a
// document itself) until this build's own floor record (floor.h) holds a
// document at or above it; then the file is removed.
//
//   auto earlier = NewEarlierPolicyFloor(dataDir);
//   Result<std::optional<int64_t>> v = earlier->Load();  // the version; 0: a file that bars nothing
//   if (v && *v && ownFloor.Version >= **v) (void)earlier->Remove();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/errors.h"
#include "core/foundation/filesystem.h"
#include "core/foundation/storage.h"
#include "core/service/envelope.h"

namespace kestrune {

inline constexpr std::string_view kEarlierPolicyFloorFile = "policy-floor.json";
inline constexpr std::string_view kEarlierReleaseFloorFile = "release-index-floor.json";

class EarlierFloor {
 public:
  explicit EarlierFloor(std::string path, std::shared_ptr<FileSystem> fs = nullptr);

  // None without a file; the record's version; 0 for a file that will never
  // read as one (it bars nothing, and goes with the first document kept);
  // STORAGE_FAILED when the file could not be read now (read again next time).
  [[nodiscard]] Result<std::optional<int64_t>> Load();
  // The path when the last load could not read the file now.
  std::optional<std::string> Unread();
  // Removes the file; Ok when it is gone already.
  [[nodiscard]] Status Remove();
  const std::string& Path() const { return path; }

 private:
  const std::string path;
  const std::shared_ptr<FileSystem> fs;
  JSONStore<RollbackFloor> inner;
};

std::shared_ptr<EarlierFloor> NewEarlierPolicyFloor(const std::string& dir, std::shared_ptr<FileSystem> fs = nullptr);
std::shared_ptr<EarlierFloor> NewEarlierReleaseFloor(const std::string& dir,
                                                     std::shared_ptr<FileSystem> fs = nullptr);

}  // namespace kestrune
