// The inputs kept for a fuzz target, for the tests that replay them: its
// seeds, and inputs that once broke a property and were fixed.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::fuzz {

inline std::vector<std::filesystem::path> KeptInputs(std::string_view target) {
  namespace fs = std::filesystem;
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

inline std::string ReadInput(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each kept input of the target that breaks the check, with what it broke;
// a target without kept inputs is one entry too.
inline std::vector<std::string> BrokenKeptInputs(std::string_view target, const char* (*check)(std::string_view)) {
  std::vector<std::string> broken;
  const std::vector<std::filesystem::path> files = KeptInputs(target);
  if (files.empty()) broken.push_back(std::string(target) + ": no kept inputs");
  for (const auto& f : files) {
    if (const char* what = check(ReadInput(f))) broken.push_back(f.string() + ": " + what);
  }
  return broken;
}

}  // namespace kestrune::fuzz
