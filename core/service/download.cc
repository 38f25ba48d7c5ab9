/*
 * Keeps one offered update artifact on disk as "pending.part" while it downloads, "pending.bin"
 * once verified, and "pending.json" as the record of what those files are, and drives the
 * resumable transfer that fills them. Select adopts a stored record and file only when they match
 * the offer, are fresh and pass the slot checks; Start claims the single run and calls transfer,
 * which checks space, writes the record, resumes the part file from a mirror, verifies it and
 * renames it into place. The mutex mu guards the view, the selection, the record and the run
 * flags, while op serialises the public operations. Every view change goes through set, which runs
 * the change callback after mu is released, and Pause ends a run by cancelling its scope and
 * waiting on ended.
 */
#include "core/service/download.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "core/foundation/ascii.h"
#include "core/foundation/jstext.h"
#include "core/foundation/validation.h"
#include "core/service/trust.h"

namespace kestrune {
namespace {

const Pattern& contentRangePattern() {
  // FullMatch demands the whole value, e.g. "bytes 400-999/1000".
  static const Pattern p("bytes ([0-9]+)-([0-9]+)/([0-9]+)");
  return p;
}

const Pattern& strongETagPattern() {
  // Only a quoted strong tag of 1 to 500 bytes without quote, CR or LF matches; a weak "W/…" tag
  // does not, so it is never stored.
  static const Pattern p("\"[^\"\r\n]{1,500}\"");
  return p;
}

std::optional<int64_t> decimal(std::string_view s) {
  // Past 18 digits the value could overflow int64_t, so such strings are refused up front.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing bytes such as "12a"; v < 0 refuses a leading minus, which
  // from_chars accepts.
  if (ec != std::errc() || ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The numbers of "bytes first-last/total".
std::optional<std::array<int64_t, 3>> contentRange(std::string_view value) {
  if (!contentRangePattern().FullMatch(value)) return std::nullopt;
  // Drops "bytes "; the pattern has already proved that one dash and one slash follow.
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  const auto first = decimal(value.substr(0, dash));
  const auto last = decimal(value.substr(dash + 1, slash - dash - 1));
  const auto total = decimal(value.substr(slash + 1));
  if (!first || !last || !total) return std::nullopt;
  return std::array<int64_t, 3>{*first, *last, *total};
}

std::optional<std::string> header(const DownloadResponse& r, std::string_view name) {
  // The map is case-sensitive and transports may key it canonically or in lower case, so both
  // spellings are tried.
  if (auto it = r.Headers.find(canonicalHeaderName(name)); it != r.Headers.end()) return it->second;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (auto it = r.Headers.find(lower); it != r.Headers.end()) return it->second;
  return std::nullopt;
}

// err must be the errno of the call that just failed; its message is appended to op.
std::unexpected<Error> ioFailure(std::string_view op, int err) {
  return Fail(Error::IO(err, std::string(op) + ": " + std::generic_category().message(err)));
}

// "pending.part" while a transfer holds it: closed exactly once, by Close or
// at the end of the transfer.
class PartFile {
 public:
  PartFile(FileSystem& fs, int fd) : fs_(fs), fd_(fd) {}
  // Closes only if Close has not already run.
  ~PartFile() {
    if (fd_ >= 0) fs_.Close(fd_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  int fd() const { return fd_; }
  [[nodiscard]] Status Close() {
    // fd_ is cleared before closing, so even a failed close is never retried by the destructor.
    const int fd = std::exchange(fd_, -1);
    if (fs_.Close(fd) != 0) return ioFailure("close pending.part", errno);
    return Ok();
  }

 private:
  FileSystem& fs_;
  int fd_;
};

// Ends the response body however the transfer returns.
struct BodyCloser {
  DownloadBody* body;
  // Ends the body on every early return of transfer once a response is open.
  ~BodyCloser() {
    if (body != nullptr) body->Close();
  }
};

}  // namespace

// An ETag of at most 512 units, or a nonempty hex tag of at most kDownloadETagMaxBytes bytes,
// never both; then the artifact's own checks.
Status DownloadRecord::Validate() const {
  if (SchemaVersion != 1) return Fail(kInvalidInput);
  if (!inRange<int64_t>(CreatedAt, 0, kMaxSafeInt)) return Fail(kInvalidInput);
  if (ETag && stringLength(*ETag) > 512) return Fail(kInvalidInput);
  if (ETagHex) {
    const std::optional<std::string> bytes = fromLowerHex(*ETagHex);
    if (ETag || !bytes || bytes->empty() || bytes->size() > kDownloadETagMaxBytes) return Fail(kInvalidInput);
  }
  return Artifact.Validate();
}

std::optional<std::string> DownloadRecord::EntityTag() const {
  // The hex form takes precedence; undecodable hex yields no tag.
  if (ETagHex) return fromLowerHex(*ETagHex);
  return ETag;
}

void DownloadRecord::SetEntityTag(std::optional<std::string> tag) {
  // Cleared first so the two forms never coexist; a nullopt tag clears both.
  ETagHex.reset();
  if (tag && !validUTF8(*tag)) {
    // A non-UTF-8 tag is kept as hex, e.g. a byte 0xFF becomes "ff".
    ETagHex = lowerHex(*tag);
    tag.reset();
  }
  ETag = std::move(tag);
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // upper is true only right after a '-', so "content-RANGE" becomes "Content-Range" and "etag"
    // becomes "Etag".
    upper = c == '-';
  }
  return out;
}

Result<uint64_t> diskFreeBytes(const std::string& directory) {
  struct statvfs s{};
  if (::statvfs(directory.c_str(), &s) != 0) return ioFailure("statvfs " + directory, errno);
  // Both factors are widened before multiplying so the product cannot overflow a narrower type.
  return static_cast<uint64_t>(s.f_bavail) * static_cast<uint64_t>(s.f_frsize);
}

// ---------------------------------------------------------------- manager

ArtifactDownload::ArtifactDownload(std::string directory, BuildConfig build,
                                   std::shared_ptr<DownloadTransport> transport, NowFunc now,
                                   FreeBytesFunc freeBytes, std::string initialStatus, Clock& clock,
                                   std::shared_ptr<FileSystem> fs)
    : directory(std::move(directory)),
      build(std::move(build)),
      transport(std::move(transport)),
      now(std::move(now)),
      freeBytes(std::move(freeBytes)),
      clock(clock),
      fs(fs ? std::move(fs) : SharedSystemFileSystem()),
      store(this->directory + "/pending.json", kDownloadRecordMaxBytes, this->fs) {
  // initialStatus lets the view start at something other than "idle" before any Select.
  state.Status = std::move(initialStatus);
}

void ArtifactDownload::OnChange(std::function<void()> callback) {
  std::lock_guard g(mu);
  changed = std::move(callback);
}

DownloadView ArtifactDownload::View() const {
  std::lock_guard g(mu);
  return state;
}

// The callback is copied under mu and called after release, so it may call View without deadlock.
void ArtifactDownload::set(const std::function<void(DownloadView&)>& change) {
  std::function<void()> notify;
  {
    std::lock_guard g(mu);
    change(state);
    notify = changed;
  }
  if (notify) notify();
}

void ArtifactDownload::progress(int64_t received) {
  const MonoTime t = clock.Mono();
  // Updates within kProgressInterval of the last are dropped: with marks at 0 and 100 ms, only a
  // later one at 260 ms is shown.
  if (t - lastProgress < kProgressInterval) return;
  lastProgress = t;
  set([&](DownloadView& v) { v.Received = received; });
}

Status ArtifactDownload::remove() {
  for (const std::string& path : {PartPath(), BinPath(), RecordPath()}) {
    // Missing files count as removed; any other unlink failure stops here and leaves the in-memory
    // record in place.
    if (fs->Unlink(path) != 0 && errno != ENOENT) return Fail(kStorageFailed);
  }
  std::lock_guard g(mu);
  record.reset();
  return Ok();
}

void ArtifactDownload::resetAvailable() {
  set([&](DownloadView& v) {
    // Without a selection this leaves the default "idle" view.
    v = DownloadView{};
    if (artifact) {
      v.Status = "available";
      v.Version = artifact->Version;
      v.Total = artifact->Bytes;
    }
  });
}

Status ArtifactDownload::saveRecord(const Context& ctx) {
  std::optional<DownloadRecord> copy;
  {
    std::lock_guard g(mu);
    // Copied under mu so the store writes without holding the lock.
    copy = record;
  }
  if (!copy) return Fail(kStorageFailed);
  // The predicate lets the store give up once ctx has ended.
  return store.Save(*copy, [&ctx] { return !ctx.Done(); });
}

Status ArtifactDownload::makeDirectory() {
  if (!MakeDirs(directory, *fs)) return Fail(kStorageFailed);
  struct stat st{};
  // Lstat checks the path itself, so a symlink to a directory is refused.
  if (fs->Lstat(directory, &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(kStorageFailed);
  return Ok();
}

bool ArtifactDownload::freshLocked(const DownloadRecord& r) const {
  const int64_t t = now();
  // Allows CreatedAt up to kDownloadClockSkewMs ahead of the wall clock and up to
  // kDownloadMaxAgeMs behind it.
  return r.CreatedAt - t <= kDownloadClockSkewMs && t - r.CreatedAt <= kDownloadMaxAgeMs;
}

bool ArtifactDownload::tooOldLocked() const { return record && now() - record->CreatedAt > kDownloadMaxAgeMs; }

std::optional<int64_t> ArtifactDownload::safeSlot(const std::string& path) {
  struct stat st{};
  // Lstat does not follow links, so a symlink fails S_ISREG; a second hard link fails the link
  // count.
  if (fs->Lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

void ArtifactDownload::waitForTransfer(std::unique_lock<std::mutex>& lk, uint64_t run) {
  (void)ended.Wait(Background(), lk, [&] { return !running || runs != run; });
}

Status ArtifactDownload::Select(const std::optional<Artifact>& offered) {
  if (offered) {
    if (Status st = offered->Validate(); !st) return st;
    // Checked before any lock, so a refused offer leaves the current selection untouched.
    if (Result<std::string> url = TrustedURL(offered->URL, build.TrustedUpdateOrigins); !url) {
      return Fail(url.error());
    }
  }
  std::lock_guard opLock(op);
  {
    std::lock_guard g(mu);
    // Reselecting the same artifact (or nothing again) is a no-op while its record is still within
    // age.
    if (initialized && artifact == offered && !tooOldLocked()) return Ok();
  }
  (void)Pause();
  if (!makeDirectory()) return Fail(kStorageFailed);
  {
    std::lock_guard g(mu);
    artifact = offered;
    stopped = false;
    initialized = true;
  }
  resetAvailable();

  Result<std::optional<DownloadRecord>> loaded = store.Load();
  // Only a record for exactly the offered artifact is kept; with no offer everything is removed.
  bool keep = loaded && *loaded && offered && (*loaded)->Artifact == *offered;
  if (keep) {
    std::lock_guard g(mu);
    keep = freshLocked(**loaded);
  }
  std::optional<int64_t> slotSize;
  if (keep) {
    const DownloadRecord& r = **loaded;
    const std::string slot = r.Complete ? BinPath() : PartPath();
    slotSize = safeSlot(slot);
    // A complete slot is hashed again; a partial one need only be no larger than the artifact.
    keep = slotSize && *slotSize <= offered->Bytes && (!r.Complete || VerifyArtifact(slot, *offered, *fs));
  }
  if (!keep) return remove();

  const bool complete = (*loaded)->Complete;
  {
    std::lock_guard g(mu);
    record = std::move(**loaded);
  }
  set([&](DownloadView& v) {
    // A kept partial shows as "paused" with its size, e.g. 400 of 1000 bytes.
    v.Status = complete ? "ready" : "paused";
    v.Received = *slotSize;
  });
  return Ok();
}

Status ArtifactDownload::Pause() {
  std::unique_lock lk(mu);
  // Raising intent makes any Start still waiting for op return without starting a transfer.
  ++intent;
  stopped = true;
  if (!running) return Ok();
  const uint64_t run = runs;
  // The scope is copied so it can be cancelled once mu is released.
  Context scope = *cancel;
  // Ending a scope runs its watchers' callbacks: never under our lock.
  lk.unlock();
  scope.Cancel();
  lk.lock();
  waitForTransfer(lk, run);
  return Ok();
}

Status ArtifactDownload::Cancel() {
  std::lock_guard opLock(op);
  (void)Pause();
  // The view is reset even when removal fails; the removal status is returned.
  Status st = remove();
  resetAvailable();
  return st;
}

Status ArtifactDownload::Prune() {
  std::lock_guard opLock(op);
  bool busy = false;
  bool old = false;
  {
    std::lock_guard g(mu);
    busy = running;
    old = tooOldLocked();
  }
  // A running transfer whose record is within age is left alone.
  if (busy && !old) return Ok();
  Result<std::optional<DownloadRecord>> loaded = store.Load();
  // A load failure, a missing record or an in-memory record past its age all mean discard; else
  // the stored record's freshness decides.
  bool discard = !loaded || !*loaded || old;
  if (!discard) {
    std::lock_guard g(mu);
    discard = !freshLocked(**loaded);
  }
  if (!discard) return Ok();
  (void)Pause();
  Status st = remove();
  resetAvailable();
  return st;
}

Result<std::string> ArtifactDownload::VerifiedPath(const Artifact& wanted) {
  std::lock_guard opLock(op);
  {
    std::lock_guard g(mu);
    // Both the ID and the digest must match, besides a ready view and a record within age.
    const bool ok = state.Status == "ready" && artifact && artifact->ID == wanted.ID &&
                    artifact->SHA256 == wanted.SHA256 && record && !tooOldLocked();
    if (!ok) return Fail(kUpdateVerifyFailed);
  }
  if (!safeSlot(BinPath())) return Fail(kUpdateVerifyFailed);
  // The file is verified again on each call, not trusted from the earlier verification.
  if (Status st = VerifyArtifact(BinPath(), wanted, *fs); !st) return Fail(st.error());
  return BinPath();
}

Status ArtifactDownload::Start(const Context& ctx) {
  uint64_t mine = 0;
  {
    std::lock_guard g(mu);
    // Taken before op so that a later Pause or Start can supersede this call while it waits.
    mine = ++intent;
  }
  std::unique_lock opLock(op);
  std::unique_lock lk(mu);
  // A newer Start or a Pause arrived in between; this call yields to it.
  if (intent != mine) return Ok();
  if (running) {
    opLock.unlock();
    const uint64_t run = runs;
    // Joins the running transfer; the caller's scope bounds the wait.
    if (!ended.Wait(ctx, lk, [&] { return !running || runs != run; })) return Fail(kCancelled);
    return Ok();
  }
  if (!artifact) return Fail(kUpdateVerifyFailed);
  // A verified file needs no transfer.
  if (state.Status == "ready") return Ok();
  Context scope = WithTimeout(ctx, clock, kTransferLimit);
  // Kept so Pause can cancel this run; kTransferLimit bounds it even if ctx never ends.
  cancel = scope;
  stopped = false;
  running = true;
  ++runs;
  const Artifact selected = *artifact;
  // Resumes the count from the view, which Select set to the kept slot's size.
  partBytes = state.Received;
  lk.unlock();
  opLock.unlock();

  // Runs with no lock held, so View, Pause and joiners proceed meanwhile.
  Status result = transfer(scope, selected);
  if (!result) {
    // Verification failures mark the slot unusable: its files go and the count drops to 0.
    const bool unusable = CodeOf(result.error()) == kUpdateVerifyFailed;
    if (unusable) (void)remove();
    bool wasStopped = false;
    {
      std::lock_guard g(mu);
      wasStopped = stopped;
    }
    set([&](DownloadView& v) {
      // The file's own count: progress views are paced and may lag behind.
      v.Received = unusable ? 0 : partBytes;
      // A Pause-ended run shows as "paused" without an error text.
      v.Status = wasStopped ? "paused" : "failed";
      v.Error = wasStopped ? std::nullopt : std::optional<std::string>(kDownloadFailedText);
    });
  }
  // Ends the scope created by WithTimeout for this run.
  scope.Cancel();
  {
    std::lock_guard g(mu);
    // Cleared under mu before notifying, so waiters re-checking running see the run ended.
    running = false;
    cancel.reset();
  }
  ended.NotifyAll();
  return Ok();
}

// ---------------------------------------------------------------- transfer

Status ArtifactDownload::transfer(const Context& ctx, const Artifact& a) {
  const int64_t size = a.Bytes;
  if (!makeDirectory()) return Fail(kUpdateDownloadFailed);
  // Room for the package, its unpacked size, its backup and kDownloadSpareBytes.
  const uint64_t need = static_cast<uint64_t>(size) + static_cast<uint64_t>(a.UnpackedBytes) +
                        static_cast<uint64_t>(a.BackupBytes) + kDownloadSpareBytes;
  Result<uint64_t> free = freeBytes ? freeBytes(directory) : Result<uint64_t>(Fail(kUpdateDownloadFailed));
  if (!free || *free < need) return Fail(kUpdateDownloadFailed);
  if (ctx.Done()) return Fail(kCancelled);

  bool restart = false;
  {
    std::lock_guard g(mu);
    // Without a record, or with one past its age, the transfer starts over under a new CreatedAt.
    restart = !record || tooOldLocked();
  }
  if (restart) {
    if (Status st = remove(); !st) return st;
    std::lock_guard g(mu);
    record = DownloadRecord{.SchemaVersion = 1, .Artifact = a, .CreatedAt = now()};
  }
  // The record is on disk before any byte of the part file is written.
  if (Status st = saveRecord(ctx); !st) return st;

  // Without O_NONBLOCK a FIFO planted here would hold the open forever.
  const int fd = fs->Open(PartPath(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A link in its place is an unusable slot, to be deleted; anything else
    // (no permission, no descriptors left) is a failure worth retrying with
    // the partial file kept.
    return Fail(errno == ELOOP ? kUpdateVerifyFailed : kUpdateDownloadFailed);
  }
  PartFile part(*fs, fd);
  struct stat st{};
  // Checked on the opened descriptor: a non-regular or hard-linked file, or one larger than the
  // artifact, is an unusable slot.
  if (fs->Fstat(part.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size > size) {
    return Fail(kUpdateVerifyFailed);
  }
  int64_t received = st.st_size;
  partBytes = received;
  lastProgress = clock.Mono();
  set([&](DownloadView& v) {
    v.Status = "downloading";
    v.Received = received;
    v.Error = std::nullopt;
  });

  // A part file already at full size goes straight to verification.
  if (received != size) {
    std::optional<std::string> etag;
    {
      std::lock_guard g(mu);
      if (record) etag = record->EntityTag();
    }
    Result<std::string> primary = TrustedURL(a.URL, build.TrustedUpdateOrigins);
    if (!primary) return Fail(primary.error());
    Result<DownloadResponse> resp = Fail(kUpdateDownloadFailed);
    for (const std::string& source : MirrorURLs(*primary, build.TrustedUpdateOrigins)) {
      // With a stored tag the transport adds If-Range, so a changed file comes back whole with
      // 200.
      resp = transport->Open(ctx, source, received, etag);
      // Only a source that gave no answer at all hands over to the next.
      if (resp || ctx.Done()) break;
    }
    // Also fails when MirrorURLs yields no source at all.
    if (!resp) return Fail(resp.error());
    BodyCloser closer{resp->Body.get()};

    // Bytes are written as received, so any encoding besides identity is refused.
    if (std::optional<std::string> enc = header(*resp, "Content-Encoding"); enc && !enc->empty() && *enc != "identity") {
      return Fail(kUpdateDownloadFailed);
    }
    const bool whole = resp->Status == 200;
    if (!whole) {
      // A 206 is expected only for a resume from a nonzero offset.
      if (resp->Status != 206 || received == 0) return Fail(kUpdateDownloadFailed);
      const std::optional<std::string> range = header(*resp, "Content-Range");
      const auto numbers = range ? contentRange(*range) : std::nullopt;
      // For size 1000 and 400 received, only "bytes 400-999/1000" is accepted.
      if (!numbers || (*numbers)[0] != received || (*numbers)[1] != size - 1 || (*numbers)[2] != size) {
        return Fail(kUpdateDownloadFailed);
      }
    }
    // Checked before anything is truncated: a wrong answer must not cost the
    // bytes already here.
    if (std::optional<std::string> length = header(*resp, "Content-Length")) {
      const std::optional<int64_t> n = decimal(*length);
      // Same example: Content-Length must be 600 for a 206 and 1000 for a 200.
      if (!n || *n != size - (whole ? 0 : received)) return Fail(kUpdateDownloadFailed);
    }
    // A 200 means a whole body, so earlier bytes are dropped only now, after every check passed.
    if (whole && received > 0) {
      if (fs->Ftruncate(part.fd(), 0) != 0) return ioFailure("truncate pending.part", errno);
      received = 0;
      partBytes = 0;
      set([&](DownloadView& v) { v.Received = 0; });
    }
    {
      const std::optional<std::string> tag = header(*resp, "Etag");
      std::lock_guard g(mu);
      // Anything but a strong tag clears the stored one, so no stale tag goes into If-Range.
      if (record) record->SetEntityTag(tag && strongETagPattern().FullMatch(*tag) ? tag : std::nullopt);
    }
    // The new tag is saved before the body is read, so a later resume sends it.
    if (Status saved = saveRecord(ctx); !saved) return saved;

    std::vector<char> buf(65536);
    for (;;) {
      Result<size_t> n = resp->Body->Read(buf.data(), buf.size());
      if (ctx.Done()) return Fail(kCancelled);
      if (!n) return Fail(kUpdateDownloadFailed);
      if (*n == 0) break;
      // More bytes than the artifact holds make the slot unusable.
      if (received + static_cast<int64_t>(*n) > size) return Fail(kUpdateVerifyFailed);
      size_t done = 0;
      while (done < *n) {
        // Writes at the explicit offset, retrying EINTR and partial writes; a write of 0 bytes
        // fails.
        const ssize_t w = fs->Pwrite(part.fd(), buf.data() + done, *n - done, static_cast<off_t>(received + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return Fail(kUpdateDownloadFailed);
        done += static_cast<size_t>(w);
      }
      received += static_cast<int64_t>(*n);
      partBytes = received;
      progress(received);
    }
  }

  if (ctx.Done()) return Fail(kCancelled);
  // A body that ended early leaves the part file to be resumed.
  if (received != size) return Fail(kUpdateDownloadFailed);
  // Synced before verifying and renaming, so "pending.bin" is never a name for unsynced bytes.
  if (fs->Fsync(part.fd()) != 0) return ioFailure("fsync pending.part", errno);
  set([&](DownloadView& v) {
    v.Status = "verifying";
    v.Received = received;
  });
  // Closed before verification so a close error is reported, and before the rename.
  if (Status closed = part.Close(); !closed) return closed;
  if (Status ok = VerifyArtifact(PartPath(), a, *fs); !ok) return ok;
  if (ctx.Done()) return Fail(kCancelled);
  // Only a verified file takes the name "pending.bin".
  if (fs->Rename(PartPath(), BinPath()) != 0) return ioFailure("rename pending.part", errno);
  {
    std::lock_guard g(mu);
    if (record) record->Complete = true;
  }
  // The record is marked complete only after the rename, so a complete record always names
  // "pending.bin".
  if (Status saved = saveRecord(ctx); !saved) return saved;
  set([&](DownloadView& v) {
    v.Status = "ready";
    v.Received = size;
    v.Error = std::nullopt;
  });
  return Ok();
}

}  // namespace kestrune
