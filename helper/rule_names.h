// Which rule section a host name falls under, by the domain entries alone and
// with the core's meaning: "domain:" the name and its subdomains, "full:" the
// name itself, "keyword:" any name containing the text, "regexp:" any name
// the pattern finds a match in; the first section with a match decides.
// Letter case does not count. A name whose "keyword" and "regexp" entries
// cannot be told (an entry the pattern check refuses comes first) gets no
// target. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/network/rules.h"
#include "helper/name_patterns.h"

namespace kestrune {

class RuleNameMatcher {
 public:
  explicit RuleNameMatcher(const Rules& rules, const NamePatternLimits& limits = {});
  ~RuleNameMatcher();
  RuleNameMatcher(const RuleNameMatcher&) = delete;
  RuleNameMatcher& operator=(const RuleNameMatcher&) = delete;

  // The target of the first section that matches name, "" when none does or
  // when that cannot be told.
  std::string_view Target(std::string_view name) const;

  const NamePatterns& Patterns() const { return *patterns_; }

 private:
  std::vector<std::string> targets_;  // by section
  std::unique_ptr<NamePatterns> patterns_;
  // The first section of each "full:" name and "domain:" suffix.
  std::unordered_map<std::string, size_t> full_, domains_;
};

// How many matchers this process has built; for tests.
uint64_t RuleNameMatchersBuilt();

}  // namespace kestrune
