// Staging an update for the helper to install later: the artifact and its
// release envelope copied into a directory only root can enter, each file
// complete and flushed before it is named.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/errors.h"
#include "core/service/envelope.h"

namespace kestrune {

// Far above any release package of ours.
inline constexpr int64_t kStageMaxBytes = int64_t(1) << 30;
inline constexpr size_t kStageEnvelopeMaxBytes = size_t(1) << 20;

// Letters, digits, ".", "_" and "-", 1 to 128 of them, not starting with ".".
bool ValidArtifactID(std::string_view id);

// Copies the artifact to "<dir>/<artifactId>.deb" and the envelope to
// "<dir>/<artifactId>.envelope". The artifact must be a regular file (a link
// is refused, never followed) under the size bound. INVALID_INPUT for a bad
// id, path or envelope, UPDATE_VERIFY_FAILED for a file that is not a
// regular one or too large, STORAGE_FAILED when the copy cannot be made.
[[nodiscard]] Status StageUpdate(const std::string& dir, std::string_view artifactId, const std::string& artifactPath,
                                 std::string_view envelope, int64_t maxBytes = kStageMaxBytes);

// The highest release index accepted so far, kept in a directory of root's
// alone so that an older index, still signed and unexpired, cannot be
// replayed once a newer one was seen.
inline constexpr std::string_view kReleaseWatermarkFile = "release-watermark.json";

// None before the first accepted index. STORAGE_FAILED when the file is not a
// regular one of ours or does not read back: the floor is then unknown.
[[nodiscard]] Result<std::optional<Watermark>> LoadReleaseWatermark(const std::string& stateDir);
[[nodiscard]] Status StoreReleaseWatermark(const std::string& stateDir, const Watermark& watermark);

}  // namespace kestrune
