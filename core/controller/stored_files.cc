// The stores' files at start-up and after a read that failed: what reads is
// restored; a file that will never read is set aside and the user told once
// where the setting was reset; a read that failed is tried again at the
// store's next use, so no store stays shut for the rest of the run.
#include "core/controller/controller.h"
#include "core/service/envelope.h"
#include "core/service/release.h"

namespace kestrune {

namespace {

constexpr size_t kReleaseIndexLimit = 262144;

// The stored release index's watermark, when the record is still what was
// accepted: the index is checked as of its own issue time, so one that has
// expired since still yields its watermark.
Result<Watermark> storedReleaseWatermark(const BuildConfig& build, const PolicyRecord& record) {
  Result<VerifiedEnvelope> env = VerifyEnvelope(record.Envelope, build.UpdateKeys, kReleaseDomain);
  if (!env) return Fail(kUpdateVerifyFailed);
  ReleaseIndex index;
  if (!DecodeStrict(env->Payload, &index, kReleaseIndexLimit)) return Fail(kUpdateVerifyFailed);
  const std::optional<int64_t> issued = signedTime(index.IssuedAt);
  if (!issued) return Fail(kUpdateVerifyFailed);
  Result<VerifiedRelease> verified = VerifyRelease(record.Envelope, build, std::nullopt, *issued);
  if (!verified || !(verified->Watermark == record.Watermark)) return Fail(kUpdateVerifyFailed);
  return record.Watermark;
}

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void ClientController::noteSetAside(const ErrorCode& code, const std::string& path) {
  fail(code);
  // The diagnostics say which file it was and where its bytes went.
  record(kStageReset, baseName(path));
}

Status ClientController::readPreferencesLocked(const Context& scope) {
  StoredRecord<kestrune::Preferences> got = LoadOrSetAside(*deps.Preferences);
  if (got.SetAside) noteSetAside(ErrorCode(kStorageFailed), *got.SetAside);
  if (!got.Record) {
    prefsUnread = true;
    return Fail(kStorageFailed);
  }
  prefsUnread = false;
  if (*got.Record) {
    std::lock_guard g(mu);
    if (state.closing || scope.Done()) return Fail(kCancelled);
    preferences = std::move(**got.Record);
  }
  return Ok();
}

void ClientController::readPolicyFile(bool report) {
  StoredRecord<PolicyRecord> got = LoadOrSetAside(*deps.PolicyStore);
  if (got.SetAside) {
    // A rollback must not get easier than it was with the file in place.
    if (std::optional<int64_t> floor = StoredWatermarkVersion(*got.SetAside, kStoredRecordMaxBytes)) {
      policy->RaiseFloor(*floor);
    }
    noteSetAside(ErrorCode(kPolicyInvalid), *got.SetAside);
  }
  {
    std::lock_guard g(mu);
    policyUnread = !got.Record;
  }
  if (!got.Record) {
    if (report) fail(ErrorCode(kPolicyInvalid));
    return;
  }
  if (*got.Record) {
    if (Status st = policy->Restore(**got.Record); !st) fail(ErrorCode(kPolicyInvalid));
  }
}

Status ClientController::readReleaseFile(const Context& scope, bool report) {
  StoredRecord<PolicyRecord> got = LoadOrSetAside(*deps.ReleaseStore);
  if (got.SetAside) {
    const std::optional<int64_t> floor = StoredWatermarkVersion(*got.SetAside, kStoredRecordMaxBytes);
    if (floor) {
      std::lock_guard g(mu);
      releaseFloor = std::max(releaseFloor, *floor);
    }
    noteSetAside(ErrorCode(kUpdateVerifyFailed), *got.SetAside);
  }
  {
    std::lock_guard g(mu);
    releaseUnread = !got.Record;
  }
  if (!got.Record) {
    if (report) fail(ErrorCode(kUpdateVerifyFailed));
    return Ok();
  }
  if (!*got.Record) return Ok();
  Result<Watermark> mark = storedReleaseWatermark(deps.Build, **got.Record);
  if (!mark) {
    fail(ErrorCode(kUpdateVerifyFailed));
    return Ok();
  }
  std::lock_guard g(mu);
  if (state.closing || scope.Done()) return Fail(kCancelled);
  releaseWatermark = *mark;
  return Ok();
}

void ClientController::restoreRules() {
  Status st = deps.Resources->Restore();
  if (std::optional<std::string> moved = deps.Resources->TakeSetAside()) {
    noteSetAside(ErrorCode(kPolicyInvalid), *moved);
  } else if (!st) {
    fail(ErrorCode(kPolicyInvalid));
  }
}

}  // namespace kestrune
