// The rollback floors of the signed records: the envelope of the highest
// document accepted, kept in a file of its own that is named by the build it
// belongs to, and believed only when it verifies again with the keys and
// rules of its document. A floor that does not verify reads like a damaged
// file: it is set aside and the stored document stands on its own.
//
//   auto floor = NewPolicyFloorStore(dataDir, build);
//   Result<std::optional<PolicyRecord>> got = floor->Load();  // verified, or STORAGE_FAILED
//   (void)floor->Save(acceptedRecord);                         // only what verifies is written
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/errors.h"
#include "core/foundation/schema.h"
#include "core/foundation/storage.h"
#include "core/service/envelope.h"

namespace kestrune {

// The cap of a floor's file: it holds a whole envelope, as the documents do.
inline constexpr size_t kFloorFileMaxBytes = 1048576;

// "<kind>-floor.<productId>.<environment>.<channel>.json": builds that share
// the data directory (the test build and the shipped one) each keep their
// own. A product id that is not a plain file name is written as the first
// 16 hex digits of its SHA-256.
std::string FloorFileName(std::string_view kind, const BuildConfig& build);

// A stored release index's watermark, judged as of its own issue time so one
// that has expired since still counts. UPDATE_VERIFY_FAILED otherwise.
[[nodiscard]] Result<Watermark> VerifyStoredRelease(std::string_view envelope, const BuildConfig& build);

// A JSON store of the floor's record (envelope and watermark) that believes a
// record only when its envelope verifies and gives exactly its watermark.
// Anything else is a file that will never read: Load fails with
// STORAGE_FAILED and SetAside moves it away, as for a file cut short.
class FloorStore final : public ValueStore<PolicyRecord> {
 public:
  // The document's own verification: its watermark, or an error.
  using Verify = std::function<Result<Watermark>(std::string_view envelope)>;

  FloorStore(std::string path, Verify verify, std::shared_ptr<FileSystem> fs = nullptr);

  [[nodiscard]] Result<std::optional<PolicyRecord>> Load() override;
  // STORAGE_FAILED, writing nothing, for a record that would not be believed.
  [[nodiscard]] Status Save(const PolicyRecord& record, StillValid stillValid = {}) override;
  [[nodiscard]] Result<std::optional<std::string>> SetAside() override;
  std::optional<std::string> Unread() override;

 private:
  bool believed(const PolicyRecord& record) const;

  std::mutex mu;
  bool refused = false;  // guarded by mu: the last load read a record that does not verify
  const std::string path;
  const Verify verify;
  const std::shared_ptr<FileSystem> fs;
  JSONStore<PolicyRecord> inner;
};

// The two floors in dir, each verified as its document is.
std::shared_ptr<FloorStore> NewPolicyFloorStore(const std::string& dir, const BuildConfig& build,
                                                std::shared_ptr<FileSystem> fs = nullptr);
std::shared_ptr<FloorStore> NewReleaseFloorStore(const std::string& dir, const BuildConfig& build,
                                                 std::shared_ptr<FileSystem> fs = nullptr);

}  // namespace kestrune
