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
  recordReset(path);
}

void ClientController::recordReset(const std::string& path) {
  // The diagnostics say which file it was and where its bytes went.
  record(kStageReset, baseName(path));
}

void ClientController::noteUnread(const std::optional<std::string>& path) {
  if (!path) return;
  {
    std::lock_guard d(diagnosticsMu);
    if (!saidUnread.insert(*path).second) return;
  }
  record(kStageUnreadable, baseName(*path));
}

Status ClientController::readPreferencesLocked(const Context& scope) {
  StoredRecord<kestrune::Preferences> got = LoadOrSetAside(*deps.Preferences);
  if (got.SetAside) noteSetAside(ErrorCode(kStorageFailed), *got.SetAside);
  noteUnread(got.Unread);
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

namespace {

// A floor's record: the watermark, none, or an error when it could not be
// read now (read again at the next use). One that will never read is set
// aside like any stored file.
Result<std::optional<Watermark>> loadFloor(FloorStore& store, std::optional<std::string>& setAside,
                                           std::optional<std::string>& unread) {
  StoredRecord<RollbackFloor> got = LoadOrSetAside(store);
  setAside = std::move(got.SetAside);
  unread = std::move(got.Unread);
  if (!got.Record) return std::unexpected(got.Record.error());
  if (!*got.Record) return std::optional<Watermark>();
  return std::optional<Watermark>((*got.Record)->Watermark());
}

}  // namespace

bool ClientController::readFloor(FloorStore* store, bool& unread, std::optional<Watermark>& kept,
                                 const std::function<void(const Watermark&)>& raise) {
  std::optional<std::string> moved, named;
  {
    std::lock_guard f(floorMu);
    if (!store || !unread) return true;
    Result<std::optional<Watermark>> mark = loadFloor(*store, moved, named);
    if (mark) {
      unread = false;
      kept = *mark;
      if (*mark) raise(**mark);
    }
  }
  if (moved) noteSetAside(ErrorCode(kStorageFailed), *moved);
  noteUnread(named);
  std::lock_guard f(floorMu);
  return !unread;
}

bool ClientController::readPolicyFloor() {
  return readFloor(deps.PolicyFloor.get(), policyFloorUnread, policyFloorKept,
                   [this](const Watermark& mark) { policy->RaiseFloor(mark); });
}

bool ClientController::readReleaseFloor() {
  return readFloor(deps.ReleaseFloor.get(), releaseFloorUnread, releaseFloorKept, [this](const Watermark& mark) {
    std::lock_guard g(mu);
    if (!releaseFloor || mark.Version > releaseFloor->Version) releaseFloor = mark;
  });
}

void ClientController::keepFloor(FloorStore* store, const std::optional<Watermark>& mark,
                                 std::optional<Watermark>& kept) {
  std::lock_guard f(floorMu);
  if (!store || !mark || mark == kept) return;
  // The document itself still holds it when this fails: written again with
  // the next one.
  if (store->Save(RollbackFloor{mark->Version, mark->Hash})) kept = mark;
}

void ClientController::readPolicyFile(bool report) {
  // The floor first: a document older than it is refused, whatever the file.
  (void)readPolicyFloor();
  StoredRecord<PolicyRecord> got = LoadOrSetAside(*deps.PolicyStore);
  if (got.SetAside) noteSetAside(ErrorCode(kPolicyInvalid), *got.SetAside);
  noteUnread(got.Unread);
  {
    std::lock_guard g(mu);
    policyUnread = !got.Record;
  }
  if (!got.Record) {
    if (report) fail(ErrorCode(kPolicyInvalid));
    return;
  }
  if (*got.Record) {
    if (Status st = policy->Restore(**got.Record); !st) {
      fail(ErrorCode(kPolicyInvalid));
      return;
    }
    // A document from before the floor had a record of its own.
    keepFloor(deps.PolicyFloor.get(), policy->Floor(), policyFloorKept);
  }
}

Status ClientController::readReleaseFile(const Context& scope, bool report) {
  (void)readReleaseFloor();
  StoredRecord<PolicyRecord> got = LoadOrSetAside(*deps.ReleaseStore);
  if (got.SetAside) noteSetAside(ErrorCode(kUpdateVerifyFailed), *got.SetAside);
  noteUnread(got.Unread);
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
  bool below = false;
  if (mark) {
    std::lock_guard g(mu);
    below = !AboveFloor(releaseFloor, *mark);
  }
  if (!mark || below) {
    fail(ErrorCode(kUpdateVerifyFailed));
    return Ok();
  }
  {
    std::lock_guard g(mu);
    if (state.closing || scope.Done()) return Fail(kCancelled);
    releaseWatermark = *mark;
    releaseFloor = *mark;
  }
  keepFloor(deps.ReleaseFloor.get(), *mark, releaseFloorKept);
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
