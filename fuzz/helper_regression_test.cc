// Replays every input kept for the helper's fuzz targets.
#include <gtest/gtest.h>

#include "fuzz/fuzz_inputs.h"
#include "fuzz/helper_checks.h"

namespace kestrune {
namespace {

TEST(HelperFuzzRegressions, KeptInputsKeepTheirProperties) {
  struct Target {
    std::string_view name;
    const char* (*check)(std::string_view);
  } targets[] = {{"helper_request", fuzz::CheckHelperRequest}, {"helper_candidate", fuzz::CheckHelperCandidate}};
  for (const auto& t : targets) {
    EXPECT_EQ(fuzz::BrokenKeptInputs(t.name, t.check), std::vector<std::string>()) << t.name;
  }
}

}  // namespace
}  // namespace kestrune
