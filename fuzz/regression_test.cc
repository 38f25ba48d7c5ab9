// Replays every input kept for the fuzz targets: seeds, and inputs that once
// broke a property and were fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/fuzz_checks.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs(std::string_view target) {
  std::vector<fs::path> files;
  for (const char* kind : {"regressions", "seeds"}) {
    fs::path dir = fs::path(KESTRUNE_SOURCE_DIR) / "fuzz" / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  return files;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
    auto files = inputs(t.name);
    EXPECT_FALSE(files.empty()) << t.name;
    for (const auto& f : files) {
      const char* broken = t.check(slurp(f));
      EXPECT_EQ(broken, nullptr) << f << ": " << (broken ? broken : "");
    }
  }
}

}  // namespace
}  // namespace kestrune
