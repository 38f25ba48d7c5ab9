// Which rule section a host name falls under, by the domain entries alone and
// with the core's meaning: "domain:" the name and its subdomains, "full:" the
// name itself, "keyword:" any name containing the text, "regexp:" any name
// the pattern finds a match in; the first section with a match decides.
// Letter case does not count.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/network/rules.h"

namespace re2 {
class RE2;
}

namespace kestrune {

class RuleNameMatcher {
 public:
  explicit RuleNameMatcher(const Rules& rules);
  ~RuleNameMatcher();
  RuleNameMatcher(const RuleNameMatcher&) = delete;
  RuleNameMatcher& operator=(const RuleNameMatcher&) = delete;

  // The target of the first section that matches name, "" when none does.
  std::string_view Target(std::string_view name) const;

 private:
  struct Section {
    std::string target;
    std::vector<std::string> keywords;
    std::vector<std::unique_ptr<re2::RE2>> patterns;
  };
  std::vector<Section> sections_;
  // The first section of each "full:" name and "domain:" suffix.
  std::unordered_map<std::string, size_t> full_, domains_;
};

}  // namespace kestrune
