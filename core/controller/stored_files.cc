// The stores' files at start-up and after a read that failed: what reads is
// restored; a file that will never read is set aside and the user told once
// where the setting was reset; a read that failed is tried again at the
// store's next use, so no store stays shut for the rest of the run.
#include <algorithm>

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

// A floor's record, none, or an error when it could not be read now (read
// again at the next use). Its store believes only a record that verifies;
// one that does not, or will never read, is set aside like any stored file
// and the document stands on its own.
Result<std::optional<PolicyRecord>> loadFloor(FloorRecordStore& store, std::optional<std::string>& setAside,
                                              std::optional<std::string>& unread) {
  StoredRecord<PolicyRecord> got = LoadOrSetAside(store);
  setAside = std::move(got.SetAside);
  unread = std::move(got.Unread);
  return std::move(got.Record);
}

}  // namespace

bool ClientController::readFloor(floorFiles& files, const std::function<void(const Watermark&)>& raise,
                                 const std::function<void(int64_t)>& raiseMinimum) {
  std::optional<std::string> moved, named, earlierNamed;
  {
    std::lock_guard f(floorMu);
    if (!files.store || !files.unread) return true;
    Result<std::optional<PolicyRecord>> record = loadFloor(*files.store, moved, named);
    if (record) {
      // An earlier build's record bars older documents only where this build
      // has none of its own: once this build's exists, it was written for a
      // document that passed it. Its file goes once ours holds one as high.
      Result<std::optional<int64_t>> earlier =
          files.earlier ? files.earlier->Load() : Result<std::optional<int64_t>>(std::optional<int64_t>());
      if (!earlier && files.earlier) earlierNamed = files.earlier->Unread();
      if (earlier || *record) {
        files.unread = false;
        files.kept = *record;
        files.earlierVersion = earlier ? *earlier : std::nullopt;
        if (*record) {
          raise((*record)->Watermark);
        } else if (files.earlierVersion) {
          files.minimum = std::max(files.minimum, *files.earlierVersion);
          raiseMinimum(files.minimum);
        }
        dropEarlierFloorLocked(files);
      }
    }
  }
  if (moved) noteSetAside(ErrorCode(kStorageFailed), *moved);
  noteUnread(named);
  noteUnread(earlierNamed);
  std::lock_guard f(floorMu);
  return !files.unread;
}

void ClientController::dropEarlierFloorLocked(floorFiles& files) {
  if (!files.earlier || !files.earlierVersion || !files.kept) return;
  if (files.kept->Watermark.Version < *files.earlierVersion) return;
  // Left for the next read when it cannot go now: ours holds the floor either way.
  if (files.earlier->Remove()) files.earlierVersion.reset();
}

bool ClientController::readPolicyFloor() {
  return readFloor(
      policyFloorFiles, [this](const Watermark& mark) { policy->RaiseFloor(mark); },
      [this](int64_t version) { policy->RaiseMinimum(version); });
}

bool ClientController::readReleaseFloor() {
  return readFloor(
      releaseFloorFiles,
      [this](const Watermark& mark) {
        std::lock_guard g(mu);
        if (!releaseFloor || mark.Version > releaseFloor->Version) releaseFloor = mark;
      },
      [this](int64_t version) {
        std::lock_guard g(mu);
        releaseMinimum = std::max(releaseMinimum, version);
      });
}

void ClientController::keepFloor(floorFiles& files, const PolicyRecord& record) {
  std::lock_guard f(floorMu);
  // A writer that read its document before another raised the floor never
  // lowers the record; nor does a document kept before the earlier build's
  // floor was read (its record would then hide that floor).
  if (!files.store || record.Watermark.Version < files.minimum) return;
  if (files.kept &&
      (files.kept->Watermark == record.Watermark || files.kept->Watermark.Version > record.Watermark.Version)) {
    return;
  }
  // The document itself still holds it when this fails: written again with
  // the next one.
  if (!files.store->Save(record)) return;
  files.kept = record;
  dropEarlierFloorLocked(files);
}

void ClientController::keepPolicyFloor() {
  // Only the document the floor stands at is its record.
  std::optional<PolicyRecord> current = policy->Record();
  if (current && policy->Floor() == current->Watermark) keepFloor(policyFloorFiles, *current);
}

std::optional<PolicyRecord> ClientController::floorStandIn(floorFiles& files, PolicyRecordStore& document) {
  std::optional<PolicyRecord> kept;
  {
    std::lock_guard f(floorMu);
    if (files.unread) return std::nullopt;
    kept = files.kept;
  }
  // The floor is the highest document accepted, verified as it was read: what
  // the unread file held is no more than that, so a save may replace it.
  if (kept) document.ReplaceUnread();
  return kept;
}

void ClientController::readPolicyFile(bool report) {
  // The floor first: a document older than it is refused, whatever the file.
  const bool floorRead = readPolicyFloor();
  StoredRecord<PolicyRecord> got = LoadOrSetAside(*deps.PolicyStore);
  if (got.SetAside) noteSetAside(ErrorCode(kPolicyInvalid), *got.SetAside);
  noteUnread(got.Unread);
  std::optional<PolicyRecord> standIn;
  if (!got.Record && got.Unread) standIn = floorStandIn(policyFloorFiles, *deps.PolicyStore);
  {
    std::lock_guard g(mu);
    policyUnread = !got.Record && !standIn;
  }
  // A file that could not be read now is the data directory's fault, not the policy's.
  const bool unread = !floorRead || (got.Unread && !standIn);
  if (report && unread) fail(ErrorCode(kStorageFailed));
  if (!got.Record && !standIn) {
    if (report && !got.Unread) fail(ErrorCode(kPolicyInvalid));
    return;
  }
  const std::optional<PolicyRecord>& stored = got.Record ? *got.Record : standIn;
  // A policy in force already (a later check) needs no stand-in.
  if (!stored || (standIn && policy->Record())) return;
  if (Status st = policy->Restore(*stored); !st) {
    fail(ErrorCode(kPolicyInvalid));
    return;
  }
  // A document from before the floor had a record of its own.
  keepPolicyFloor();
}

Status ClientController::readReleaseFile(const Context& scope, bool report) {
  const bool floorRead = readReleaseFloor();
  StoredRecord<PolicyRecord> got = LoadOrSetAside(*deps.ReleaseStore);
  if (got.SetAside) noteSetAside(ErrorCode(kUpdateVerifyFailed), *got.SetAside);
  noteUnread(got.Unread);
  std::optional<PolicyRecord> standIn;
  if (!got.Record && got.Unread) standIn = floorStandIn(releaseFloorFiles, *deps.ReleaseStore);
  {
    std::lock_guard g(mu);
    releaseUnread = !got.Record && !standIn;
  }
  const bool unread = !floorRead || (got.Unread && !standIn);
  if (report && unread) fail(ErrorCode(kStorageFailed));
  if (!got.Record && !standIn) {
    if (report && !got.Unread) fail(ErrorCode(kUpdateVerifyFailed));
    return Ok();
  }
  const std::optional<PolicyRecord>& stored = got.Record ? *got.Record : standIn;
  if (!stored) return Ok();
  Result<Watermark> mark = VerifyStoredRelease(stored->Envelope, deps.Build);
  if (mark && *mark != stored->Watermark) mark = Fail(kUpdateVerifyFailed);
  bool below = false;
  if (mark) {
    std::lock_guard g(mu);
    below = !AboveFloor(releaseFloor, *mark) || mark->Version < releaseMinimum;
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
  keepFloor(releaseFloorFiles, *stored);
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
