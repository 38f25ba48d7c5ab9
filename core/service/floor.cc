/*
 * Names each build's floor file and wraps a JSON store of floor records so that a record is read
 * or written only when its envelope verifies again and yields exactly the stored watermark. The
 * factories supply a verification function per document kind. A mutex-guarded flag links the
 * calls: Load sets it on refusing a decoded record, Save clears it after a write, and SetAside and
 * Unread consult it.
 */
#include "core/service/floor.h"

#include <algorithm>
#include <utility>

#include "core/service/policy.h"
#include "core/service/release.h"

namespace kestrune {
namespace {

constexpr size_t kReleaseIndexLimit = 262144;
constexpr size_t kPlainNameMax = 64;

// Usable as a file name as it stands: 1 to 64 letters, digits, '.', '_' or '-', never starting
// with '.' so the file cannot be hidden.
bool plainName(std::string_view s) {
  if (s.empty() || s.size() > kPlainNameMax || s.front() == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

}  // namespace

std::string FloorFileName(std::string_view kind, const BuildConfig& build) {
  std::string product = build.ProductID;
  // Any other id becomes the first 16 hex digits of its SHA-256, or sixteen zeros if hashing
  // fails, keeping slashes and spaces out of the path.
  if (!plainName(product)) product = sha256Hex(build.ProductID).value_or(std::string(64, '0')).substr(0, 16);
  // The environment and channel are fixed words (checked with the build).
  return std::string(kind) + "-floor." + product + "." + build.Environment + "." + build.Channel + ".json";
}

// Verifies twice: first to reach the payload's issuedAt, then fully through VerifyRelease with no
// previous watermark and that time as now, so later expiry never refuses; every failure becomes
// UPDATE_VERIFY_FAILED.
Result<Watermark> VerifyStoredRelease(std::string_view envelope, const BuildConfig& build) {
  Result<VerifiedEnvelope> env = VerifyEnvelope(envelope, build.UpdateKeys, kReleaseDomain);
  if (!env) return Fail(kUpdateVerifyFailed);
  ReleaseIndex index;
  if (!DecodeStrict(env->Payload, &index, kReleaseIndexLimit)) return Fail(kUpdateVerifyFailed);
  const std::optional<int64_t> issued = signedTime(index.IssuedAt);
  if (!issued) return Fail(kUpdateVerifyFailed);
  Result<VerifiedRelease> verified = VerifyRelease(envelope, build, std::nullopt, *issued);
  if (!verified) return Fail(kUpdateVerifyFailed);
  return verified->Watermark;
}

// The copy into path happens before inner moves from the parameter, and inner receives this->fs
// rather than the moved-from argument; both depend on path and fs being declared before inner.
FloorStore::FloorStore(std::string path, Verify verify, std::shared_ptr<FileSystem> fs)
    : path(path),
      verify(std::move(verify)),
      fs(fs ? std::move(fs) : SharedSystemFileSystem()),
      inner(std::move(path), kFloorFileMaxBytes, this->fs) {}

bool FloorStore::believed(const PolicyRecord& record) const {
  // The stored watermark must be the one the envelope gives: a version or
  // digest changed on disk never counts.
  Result<Watermark> mark = verify ? verify(record.Envelope) : Result<Watermark>(Fail(kStorageFailed));
  return mark && *mark == record.Watermark;
}

Result<std::optional<PolicyRecord>> FloorStore::Load() {
  std::lock_guard g(mu);
  // Reset first so an earlier refusal never outlives this load; a missing file or inner's own
  // failure passes through unflagged.
  refused = false;
  Result<std::optional<PolicyRecord>> got = inner.Load();
  if (!got || !*got) return got;
  if (!believed(**got)) {
    refused = true;
    return Fail(kStorageFailed);
  }
  return got;
}

Status FloorStore::Save(const PolicyRecord& record, StillValid stillValid) {
  std::lock_guard g(mu);
  if (!believed(record)) return Fail(kStorageFailed);
  Status st = inner.Save(record, std::move(stillValid));
  if (st) refused = false;  // what a later SetAside would move is ours now
  return st;
}

Result<std::optional<std::string>> FloorStore::SetAside() {
  std::lock_guard g(mu);
  // After a refusal the file is moved by path directly; a file already gone counts as nothing to
  // move, and any other failure is STORAGE_FAILED.
  if (!refused) return inner.SetAside();
  Result<std::string> moved = SetAsideFile(path, *fs);
  if (!moved) {
    if (!IsNotFound(moved.error())) return Fail(kStorageFailed);
    refused = false;
    return std::optional<std::string>();
  }
  refused = false;
  return std::optional<std::string>(std::move(*moved));
}

std::optional<std::string> FloorStore::Unread() {
  std::lock_guard g(mu);
  return refused ? std::nullopt : inner.Unread();
}

std::shared_ptr<FloorStore> NewPolicyFloorStore(const std::string& dir, const BuildConfig& build,
                                                std::shared_ptr<FileSystem> fs) {
  return std::make_shared<FloorStore>(
      dir + "/" + FloorFileName("policy", build),
      [build](std::string_view envelope) -> Result<Watermark> {
        Result<VerifiedPolicy> v = VerifyStoredPolicy(envelope, build);
        if (!v) return std::unexpected(v.error());
        return v->Watermark;
      },
      std::move(fs));
}

std::shared_ptr<FloorStore> NewReleaseFloorStore(const std::string& dir, const BuildConfig& build,
                                                 std::shared_ptr<FileSystem> fs) {
  return std::make_shared<FloorStore>(
      dir + "/" + FloorFileName("release-index", build),
      [build](std::string_view envelope) { return VerifyStoredRelease(envelope, build); }, std::move(fs));
}

}  // namespace kestrune
