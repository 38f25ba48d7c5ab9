// The start-up checks that tie the build configuration to the trust model and,
// for a production build, to a live deployment; the identity text rules; and
// where the privileged helper lives on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/errors.h"
#include "core/foundation/schema.h"

namespace kestrune {

// 3 to 40 of a-z 0-9 "-", starting with a letter, not ending with "-".
bool ValidProductID(std::string_view text);
// A lower-case reverse-domain name of at least two labels, at most 120 bytes.
bool ValidAppID(std::string_view text);
// 1 to 64 UTF-16 units, no control characters and none of "'`$\<>&/:*?|.
bool ValidDisplayName(std::string_view text);

// The configuration used from start-up on, or the first rule it breaks:
// INVALID_INPUT for a malformed or untrustworthy field, CONFIGURATION_REQUIRED
// for identity texts and a production build that is not really configured.
// Nothing is repaired; an absent health-target list becomes empty.
[[nodiscard]] Result<BuildConfig> ValidateBuild(const BuildConfig& config);

// The application identifier followed by ".helper".
std::string HelperLabel(const BuildConfig& config);

// The directory of the installed helper. Without a platform word, the one of
// the running system ("linux" here).
std::string HelperRoot(const BuildConfig& config, std::string_view executablePath,
                       std::optional<std::string_view> platform = std::nullopt);

}  // namespace kestrune
