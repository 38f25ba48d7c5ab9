#include "core/network/tlsdefaults.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using namespace std::literals;

TEST(TLSFingerprintAllowList, HoldsExactlyTheEightNames) {
  for (std::string_view name : {"chrome", "firefox", "safari", "edge", "ios", "android", "randomized",
                                "hellochrome_120"}) {
    EXPECT_TRUE(tlsFingerprintAllowed(name)) << name;
  }
  EXPECT_TRUE(tlsFingerprintAllowed(kDefaultTLSFingerprint));
  for (std::string_view name : {""sv, "Chrome"sv, "CHROME"sv, "chrome "sv, "qq"sv, "360"sv, "random"sv,
                                "hellochrome_131"sv, "helloChrome_120"sv, "edge\0"sv}) {
    EXPECT_FALSE(tlsFingerprintAllowed(name)) << name;
  }
}

}  // namespace
}  // namespace kestrune
