// The operator's signed release index, the choice of the update to offer, and
// the checks a downloaded package passes before it is installed. All pure but
// VerifyArtifact and ReadOSVersion, which read one file; safe from any thread.
//
//   Result<VerifiedRelease> r = VerifyRelease(envelope, build, stored, clock.WallMs());
//   if (!r) return;                                   // the previous index stays in force
//   std::optional<Artifact> offer = SelectUpdate("linux", "x64", version,
//       [&](std::string_view min) { return OSVersionAtLeast(osVersion, min); }, r->Index);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/filesystem.h"
#include "core/foundation/json.h"
#include "core/foundation/schema.h"
#include "core/service/envelope.h"

namespace kestrune {

inline constexpr int64_t kMaxArtifactBytes = 2147483648;  // 2^31
inline constexpr size_t kMaxReleaseArtifacts = 32;
inline constexpr size_t kMaxWithdrawnIDs = 1024;
// How far an index's issue time may lie ahead of the client's clock.
inline constexpr int64_t kReleaseClockSkewMs = 120000;

// What this build offers itself.
inline constexpr std::string_view kThisPlatform = "linux";
inline constexpr std::string_view kThisArch = "x64";
inline constexpr std::string_view kThisFormat = "deb";

struct Artifact {
  std::string ID{};
  std::string Version{};
  std::string Platform{};
  std::string Arch{};
  std::string Format{};
  std::string MinimumOS{};
  std::string URL{};
  int64_t Bytes = 0;
  std::string SHA256{};
  int64_t UnpackedBytes = 0;
  int64_t BackupBytes = 0;
  std::string CoreVersion{};
  std::string CoreSHA256{};
  int HelperProtocol = 0;
  std::string SignatureIdentity{};

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("id", &Artifact::ID),
        jsonField("version", &Artifact::Version),
        jsonField("platform", &Artifact::Platform),
        jsonField("arch", &Artifact::Arch),
        jsonField("format", &Artifact::Format),
        jsonField("minimumOS", &Artifact::MinimumOS),
        jsonField("url", &Artifact::URL),
        jsonField("bytes", &Artifact::Bytes),
        jsonField("sha256", &Artifact::SHA256),
        jsonField("unpackedBytes", &Artifact::UnpackedBytes),
        jsonField("backupBytes", &Artifact::BackupBytes),
        jsonField("coreVersion", &Artifact::CoreVersion),
        jsonField("coreSha256", &Artifact::CoreSHA256),
        jsonField("helperProtocol", &Artifact::HelperProtocol),
        jsonField("signatureIdentity", &Artifact::SignatureIdentity),
    };
  }
  // UPDATE_VERIFY_FAILED for any broken rule.
  Status Validate() const;
  bool operator==(const Artifact&) const = default;
};

struct ReleaseIndex {
  int SchemaVersion = 0;
  std::string ProductID{};
  std::string Environment{};
  std::string Channel{};
  std::string IssuedAt{};
  std::string ExpiresAt{};
  int64_t ReleaseSequence = 0;
  std::vector<Artifact> Artifacts{};
  std::vector<std::string> WithdrawnIDs{};

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("schemaVersion", &ReleaseIndex::SchemaVersion),
        jsonField("productId", &ReleaseIndex::ProductID),
        jsonField("environment", &ReleaseIndex::Environment),
        jsonField("channel", &ReleaseIndex::Channel),
        jsonField("issuedAt", &ReleaseIndex::IssuedAt),
        jsonField("expiresAt", &ReleaseIndex::ExpiresAt),
        jsonField("releaseSequence", &ReleaseIndex::ReleaseSequence),
        jsonField("artifacts", &ReleaseIndex::Artifacts),
        jsonField("withdrawnIds", &ReleaseIndex::WithdrawnIDs),
    };
  }
  // The rules that do not need the build; UPDATE_VERIFY_FAILED.
  Status Validate() const;
  bool operator==(const ReleaseIndex&) const = default;
};

struct VerifiedRelease {
  ReleaseIndex Index{};
  kestrune::Watermark Watermark;  // version = the release sequence
  bool Unchanged = false;         // the watermark equals the previous one
};

// Full verification of a release envelope at nowMs against the build and the
// watermark of the index it would replace. Every failure is
// UPDATE_VERIFY_FAILED.
[[nodiscard]] Result<VerifiedRelease> VerifyRelease(std::string_view envelope, const BuildConfig& build,
                                                    const std::optional<Watermark>& previous, int64_t nowMs);

// Whether the platform, architecture and format may go together.
bool allowedCombination(std::string_view platform, std::string_view arch, std::string_view format);

struct releaseVersion {
  std::array<int64_t, 3> main{};    // major, minor, patch
  std::vector<std::string> pre{};   // prerelease identifiers; build metadata is dropped
};

// A semantic version, with an optional leading "v" and surrounding white
// space; nullopt when it is not one.
std::optional<releaseVersion> parseReleaseVersion(std::string_view text);
// Semantic-versioning precedence: -1, 0 or 1.
int compareReleaseVersion(const releaseVersion& a, const releaseVersion& b);

// Answers whether this system meets an artifact's minimumOS.
using CompatibilityTest = std::function<bool(std::string_view minimumOS)>;

// The newest offered artifact for the platform and architecture that is newer
// than the running version, not withdrawn and compatible; none otherwise.
std::optional<Artifact> SelectUpdate(std::string_view platform, std::string_view arch,
                                     std::string_view runningVersion, const CompatibilityTest& compatible,
                                     const ReleaseIndex& index);

// Dotted version numbers (one to four parts), a missing part counting 0; false
// for any other text.
bool OSVersionAtLeast(std::string_view current, std::string_view minimum);

// The VERSION_ID of an os-release file ("12" on Debian 12); nullopt when the
// file cannot be read or names none.
std::optional<std::string> ReadOSVersion(const std::string& path = "/etc/os-release",
                                          FileSystem& fs = SystemFileSystem());
// The same from the file's text.
std::optional<std::string> osReleaseVersionID(std::string_view text);

// Ok when the file, opened without following a link, is a regular file of
// exactly the artifact's size whose SHA-256 is the artifact's;
// UPDATE_VERIFY_FAILED otherwise. Reads at most bytes + 1.
[[nodiscard]] Status VerifyArtifact(const std::string& path, const Artifact& artifact,
                                    FileSystem& fs = SystemFileSystem());

// The last check before an update is handed to the installer:
// UPDATE_VERIFY_FAILED when the index has expired, withdrew the artifact or
// does not list it; NETWORK_RECOVERY_REQUIRED when the network is not ready.
[[nodiscard]] Status InstallationGate(const Artifact& artifact, const ReleaseIndex& index, int64_t nowMs,
                                      bool networkReady);

}  // namespace kestrune
