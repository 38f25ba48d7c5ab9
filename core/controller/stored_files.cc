// The stores' files at start-up and after a read that failed: what reads is
// restored; a file that will never read is set aside and the user told once
// where the setting was reset; a read that failed is tried again at the
// store's next use, so no store stays shut for the rest of the run.
#include "core/controller/controller.h"
#include "core/service/envelope.h"
#include "core/service/floor.h"
#include "core/service/release.h"

namespace kestrune {

namespace {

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
// read now (read again at the next use). Its store believes only a record
// that verifies; one that does not, or will never read, is set aside like
// any stored file and the document stands on its own.
Result<std::optional<Watermark>> loadFloor(FloorRecordStore& store, std::optional<std::string>& setAside,
                                           std::optional<std::string>& unread) {
  StoredRecord<PolicyRecord> got = LoadOrSetAside(store);
  setAside = std::move(got.SetAside);
  unread = std::move(got.Unread);
  if (!got.Record) return std::unexpected(got.Record.error());
  if (!*got.Record) return std::optional<Watermark>();
  return std::optional<Watermark>((*got.Record)->Watermark);
}

}  // namespace

bool ClientController::readFloor(FloorRecordStore* store, bool& unread, std::optional<Watermark>& kept,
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

void ClientController::keepFloor(FloorRecordStore* store, const PolicyRecord& record,
                                 std::optional<Watermark>& kept) {
  std::lock_guard f(floorMu);
  // A writer that read its document before another raised the floor never
  // lowers the record.
  if (!store || record.Watermark == kept || (kept && kept->Version > record.Watermark.Version)) return;
  // The document itself still holds it when this fails: written again with
  // the next one.
  if (store->Save(record)) kept = record.Watermark;
}

void ClientController::keepPolicyFloor() {
  // Only the document the floor stands at is its record.
  std::optional<PolicyRecord> current = policy->Record();
  if (current && policy->Floor() == current->Watermark) keepFloor(deps.PolicyFloor.get(), *current, policyFloorKept);
}

void ClientController::readPolicyFile(bool report) {
  // The floor first: a document older than it is refused, whatever the file.
  // One that cannot be read shows as the document's own read error.
  if (!readPolicyFloor() && report) fail(ErrorCode(kPolicyInvalid));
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
    keepPolicyFloor();
  }
}

Status ClientController::readReleaseFile(const Context& scope, bool report) {
  if (!readReleaseFloor() && report) fail(ErrorCode(kUpdateVerifyFailed));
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
  Result<Watermark> mark = VerifyStoredRelease((*got.Record)->Envelope, deps.Build);
  if (mark && *mark != (*got.Record)->Watermark) mark = Fail(kUpdateVerifyFailed);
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
  keepFloor(deps.ReleaseFloor.get(), **got.Record, releaseFloorKept);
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
