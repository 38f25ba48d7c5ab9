// The update download manager: at most one offered artifact, its files in
// the "updates" directory, the view the page shows, and the resumable
// transfer that fills them.
//
//   ArtifactDownload updates(dataDir + "/updates", build, std::make_shared<HTTPSDownloadTransport>(),
//                            [&] { return clock.WallMs(); }, diskFreeBytes);
//   updates.OnChange([&] { viewChanged.Notify(); });
//   (void)updates.Select(offer);                  // keeps a matching partial or verified file
//   workers.Go([&](const Context& ctx) { (void)updates.Start(ctx); });   // outcome in View()
//   Result<std::string> file = updates.VerifiedPath(offer);              // "pending.bin"
//
// ArtifactDownload is safe for concurrent use: Pause may stop a transfer
// while another operation waits; the change callback runs on the caller's
// thread with no lock of the manager held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/foundation/errors.h"
#include "core/foundation/filesystem.h"
#include "core/foundation/json.h"
#include "core/foundation/runtime.h"
#include "core/foundation/schema.h"
#include "core/foundation/storage.h"
#include "core/service/release.h"

namespace kestrune {

inline constexpr std::string_view kDownloadFailedText = "更新下载或校验失败，可重试";
// A download has this long from its first start to complete.
inline constexpr int64_t kDownloadMaxAgeMs = 604800000;
inline constexpr int64_t kDownloadClockSkewMs = 120000;
// Room kept free beyond the package, its unpacked size and its backup.
inline constexpr uint64_t kDownloadSpareBytes = 314572800;
inline constexpr std::chrono::minutes kTransferLimit{30};
inline constexpr size_t kDownloadRecordMaxBytes = 32768;
// A stored entity tag in "etagHex"; the tags the transfer keeps are shorter.
inline constexpr size_t kDownloadETagMaxBytes = 512;
// The page draws a progress bar; more frequent views would only cost.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

struct DownloadView {
  std::string Status = "idle";  // idle available downloading paused verifying ready failed
  std::optional<std::string> Version{};
  int64_t Received = 0;
  int64_t Total = 0;
  std::optional<std::string> Error{};

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("status", &DownloadView::Status),
        jsonField("version", &DownloadView::Version, kNullable),
        jsonField("received", &DownloadView::Received),
        jsonField("total", &DownloadView::Total),
        jsonField("error", &DownloadView::Error, kNullable),
    };
  }
  bool operator==(const DownloadView&) const = default;
};

// The content of "pending.json".
struct DownloadRecord {
  int SchemaVersion = 0;
  kestrune::Artifact Artifact{};
  int64_t CreatedAt = 0;  // milliseconds since the Unix epoch
  // The server's entity tag, set and read through SetEntityTag/EntityTag. A
  // tag that is UTF-8 is kept as text in "etag", as earlier builds kept it;
  // any other (HTTP allows bytes 0x80-0xFF) would not survive a JSON text, so
  // it is kept in lower-case hex in "etagHex", with "etag" null.
  std::optional<std::string> ETag{};
  std::optional<std::string> ETagHex{};
  bool Complete = false;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("schemaVersion", &DownloadRecord::SchemaVersion),
        jsonField("artifact", &DownloadRecord::Artifact),
        jsonField("createdAt", &DownloadRecord::CreatedAt),
        jsonField("etag", &DownloadRecord::ETag, kNullable),
        jsonField("etagHex", &DownloadRecord::ETagHex, kOmitEmpty | kNullable),
        jsonField("complete", &DownloadRecord::Complete),
    };
  }
  // INVALID_INPUT, or the artifact's UPDATE_VERIFY_FAILED.
  Status Validate() const;
  // The tag byte for byte, as the server sent it.
  std::optional<std::string> EntityTag() const;
  void SetEntityTag(std::optional<std::string> tag);
  bool operator==(const DownloadRecord&) const = default;
};

// ---------------------------------------------------------------- transport

// A response body being read. Not shared between threads.
class DownloadBody {
 public:
  virtual ~DownloadBody() = default;
  // Bytes read into buf, 0 at the end of the body; CANCELLED once the
  // request's scope has ended, UPDATE_DOWNLOAD_FAILED for a cut or silent
  // connection.
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Ends the exchange; the destructor does it too.
  virtual void Close() = 0;
};

struct DownloadResponse {
  int Status = 0;
  // Canonical names ("Content-Range", "Etag") to the first value of each.
  std::map<std::string, std::string> Headers;
  std::unique_ptr<DownloadBody> Body;
};

class DownloadTransport {
 public:
  virtual ~DownloadTransport() = default;
  // A GET of url from byte offset, with If-Range when an entity tag is given.
  // Fails only when no response arrived.
  [[nodiscard]] virtual Result<DownloadResponse> Open(const Context& ctx, std::string_view url, int64_t offset,
                                                      const std::optional<std::string>& etag) = 0;
};

// A header name in its canonical form: letters upper case at the start and
// after each "-", lower case elsewhere.
std::string canonicalHeaderName(std::string_view name);

// Blocks available to unprivileged users times the block size.
[[nodiscard]] Result<uint64_t> diskFreeBytes(const std::string& directory);

// ---------------------------------------------------------------- manager

class DownloadManager {
 public:
  virtual ~DownloadManager() = default;
  [[nodiscard]] virtual Status Cancel() = 0;
  virtual void OnChange(std::function<void()> callback) = 0;
  [[nodiscard]] virtual Status Pause() = 0;
  [[nodiscard]] virtual Status Prune() = 0;
  [[nodiscard]] virtual Status Select(const std::optional<Artifact>& artifact) = 0;
  [[nodiscard]] virtual Status Start(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<std::string> VerifiedPath(const Artifact& artifact) = 0;
  virtual DownloadView View() const = 0;
};

class ArtifactDownload final : public DownloadManager {
 public:
  using NowFunc = std::function<int64_t()>;
  using FreeBytesFunc = std::function<Result<uint64_t>(const std::string& directory)>;

  // clock paces the progress views and bounds a transfer; fs (null: the real
  // one) carries every file operation.
  ArtifactDownload(std::string directory, BuildConfig build, std::shared_ptr<DownloadTransport> transport,
                   NowFunc now, FreeBytesFunc freeBytes, std::string initialStatus = "idle",
                   Clock& clock = SystemClock(), std::shared_ptr<FileSystem> fs = nullptr);
  ArtifactDownload(const ArtifactDownload&) = delete;
  ArtifactDownload& operator=(const ArtifactDownload&) = delete;

  [[nodiscard]] Status Cancel() override;
  void OnChange(std::function<void()> callback) override;
  // Always Ok.
  [[nodiscard]] Status Pause() override;
  [[nodiscard]] Status Prune() override;
  [[nodiscard]] Status Select(const std::optional<Artifact>& artifact) override;
  // Ok whatever the transfer's outcome, which only the view reports;
  // UPDATE_VERIFY_FAILED with nothing selected, CANCELLED when ctx ends while
  // waiting for a transfer already running.
  [[nodiscard]] Status Start(const Context& ctx) override;
  [[nodiscard]] Result<std::string> VerifiedPath(const Artifact& artifact) override;
  DownloadView View() const override;

  std::string PartPath() const { return directory + "/pending.part"; }
  std::string BinPath() const { return directory + "/pending.bin"; }
  std::string RecordPath() const { return directory + "/pending.json"; }

 private:
  [[nodiscard]] Status transfer(const Context& ctx, const Artifact& artifact);
  void set(const std::function<void(DownloadView&)>& change);
  // The received count in the view, at most once per kProgressInterval.
  void progress(int64_t received);
  [[nodiscard]] Status remove();
  void resetAvailable();
  [[nodiscard]] Status saveRecord(const Context& ctx);
  [[nodiscard]] Status makeDirectory();
  bool freshLocked(const DownloadRecord& r) const;
  bool tooOldLocked() const;
  // Exists, regular, one link; its size.
  std::optional<int64_t> safeSlot(const std::string& path);
  void waitForTransfer(std::unique_lock<std::mutex>& lk, uint64_t run);

  std::mutex op;
  mutable std::mutex mu;
  CondVar ended;  // with mu: a transfer finished
  const std::string directory;
  const BuildConfig build;
  const std::shared_ptr<DownloadTransport> transport;
  const NowFunc now;
  const FreeBytesFunc freeBytes;
  Clock& clock;
  const std::shared_ptr<FileSystem> fs;
  JSONStore<DownloadRecord> store;
  std::function<void()> changed;
  std::optional<Artifact> artifact;
  std::optional<DownloadRecord> record;
  DownloadView state;
  bool running = false;
  uint64_t runs = 0;  // transfers begun; tells one transfer's end from the next
  std::optional<Context> cancel;
  bool stopped = false;
  bool initialized = false;
  uint64_t intent = 0;
  // Touched only by the running transfer's thread.
  MonoTime lastProgress{};
  int64_t partBytes = 0;  // what "pending.part" holds
};

}  // namespace kestrune
