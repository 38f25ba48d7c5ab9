// The TLS client fingerprints a node may ask for, and the one it gets when it
// names none. Fixed by the build: the proxy core is verified with exactly these.
#pragma once

#include <string_view>

namespace kestrune {

inline constexpr std::string_view kDefaultTLSFingerprint = "hellochrome_120";

// Exact, case-sensitive membership in the eight allowed names.
bool tlsFingerprintAllowed(std::string_view name);

}  // namespace kestrune
