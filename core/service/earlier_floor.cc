/*
 * Turns an earlier build's floor file into a version for the upgrade. A JSON store holds the
 * record. A failed load with an unreadable path is passed on as an error; a record that reads but
 * does not pass RollbackFloor::Validate gives 0.
 */
#include "core/service/earlier_floor.h"

#include <cerrno>
#include <utility>

namespace kestrune {

// inner is built from this->fs, the member already chosen, because the parameter has been moved
// from by then; this works only because fs is declared before inner.
EarlierFloor::EarlierFloor(std::string path, std::shared_ptr<FileSystem> fs)
    : path(path),
      fs(fs ? std::move(fs) : SharedSystemFileSystem()),
      inner(std::move(path), kFloorRecordMaxBytes, this->fs) {}

Result<std::optional<int64_t>> EarlierFloor::Load() {
  Result<std::optional<RollbackFloor>> got = inner.Load();
  if (!got) {
    // Any other failure means the file was read but held no valid record, for example a version of
    // 0 or upper-case hex, so it bars nothing.
    if (inner.Unread()) return std::unexpected(got.error());
    return std::optional<int64_t>(0);
  }
  if (!*got) return std::optional<int64_t>();
  return std::optional<int64_t>((*got)->Version);
}

std::optional<std::string> EarlierFloor::Unread() { return inner.Unread(); }

Status EarlierFloor::Remove() {
  // A file already gone (ENOENT) counts as removed, so Remove can be called twice.
  if (fs->Unlink(path) == 0 || errno == ENOENT) return Ok();
  return Fail(Error::IO(errno, "remove " + path));
}

std::shared_ptr<EarlierFloor> NewEarlierPolicyFloor(const std::string& dir, std::shared_ptr<FileSystem> fs) {
  return std::make_shared<EarlierFloor>(dir + "/" + std::string(kEarlierPolicyFloorFile), std::move(fs));
}

std::shared_ptr<EarlierFloor> NewEarlierReleaseFloor(const std::string& dir, std::shared_ptr<FileSystem> fs) {
  return std::make_shared<EarlierFloor>(dir + "/" + std::string(kEarlierReleaseFloorFile), std::move(fs));
}

}  // namespace kestrune
