#include "core/network/tlsdefaults.h"

#include <set>
#include <string>

namespace kestrune {

namespace {

using FingerprintSet = std::set<std::string, std::less<>>;

const FingerprintSet& tlsFingerprintAllowList() {
  static const FingerprintSet names{"chrome",  "firefox", "safari",     "edge",
                                    "ios",     "android", "randomized", std::string(kDefaultTLSFingerprint)};
  return names;
}

// Built once at start-up and only read afterwards.
[[maybe_unused]] const bool kAllowListReady = (tlsFingerprintAllowList(), true);

}  // namespace

bool tlsFingerprintAllowed(std::string_view name) { return tlsFingerprintAllowList().contains(name); }

}  // namespace kestrune
