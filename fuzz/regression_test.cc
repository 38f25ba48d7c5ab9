// Replays every input kept for the fuzz targets: seeds, and inputs that once
// broke a property and were fixed.
#include <gtest/gtest.h>

#include "fuzz/fuzz_checks.h"
#include "fuzz/fuzz_inputs.h"

namespace kestrune {
namespace {

TEST(FuzzRegressions, KeptInputsKeepTheirProperties) {
  struct Target {
    std::string_view name;
    const char* (*check)(std::string_view);
  } targets[] = {{"strict_json", fuzz::CheckStrictJSON}, {"general_json", fuzz::CheckGeneralJSON},
                 {"command", fuzz::CheckCommand}, {"url", fuzz::CheckURL},
                 {"subscription", fuzz::CheckSubscription},
                 {"rules", fuzz::CheckRules}, {"native", fuzz::CheckNativeReply},
                 {"release", fuzz::CheckRelease}};
  for (const auto& t : targets) {
    EXPECT_EQ(fuzz::BrokenKeptInputs(t.name, t.check), std::vector<std::string>()) << t.name;
  }
}

}  // namespace
}  // namespace kestrune
