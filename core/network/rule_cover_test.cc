#include "core/network/rule_cover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

std::vector<bool> coveredOf(const std::vector<std::string>& patterns) {
  std::vector<std::string_view> views(patterns.begin(), patterns.end());
  std::vector<std::optional<ByteRegexp>> rewritten;
  for (const std::string& p : patterns) rewritten.push_back(ByteRegexpOf(p));
  std::vector<const ByteRegexp*> read;
  for (const std::optional<ByteRegexp>& r : rewritten) read.push_back(r ? &*r : nullptr);
  return CoveredRegexps(views, read);
}

// Each case: the patterns in order, and which of them an earlier one covers.
TEST(RuleCover, APatternIsLeftOutOnlyWhereAnEarlierOneMatchesEveryNameItMatches) {
  struct Case {
    std::vector<std::string> patterns;
    std::vector<bool> covered;
  };
  const std::vector<Case> cases = {
      {{"[^0]{10}", "[^0123]{10}"}, {false, true}},
      {{"[^0123]{10}", "[^0]{10}"}, {false, false}},  // the broader one comes later
      {{"ab", "ab", "(?:ab)", "\\x61b", "a[b]"}, {false, true, true, true, true}},
      {{"[a-z]\\d", "x1y"}, {false, true}},              // within a longer run
      {{"^[a-z]\\d", "x1y"}, {false, false}},            // held to the start
      {{"^[a-z]\\d", "^x1y"}, {false, true}},
      {{"\\d$", "^x1$"}, {false, true}},                 // held to the end, and so is the later one
      {{"\\d$", "x1y$"}, {false, false}},
      {{"(?i)a", "A"}, {false, true}},
      {{"A", "(?i)a"}, {false, false}},
      {{"a|b", "a|b", "a"}, {false, true, false}},      // no run: only the same pattern again
      {{"\\x{e9}", "\\x{e9}", "\\x{e9}a"}, {false, true, false}},  // past ASCII: the same text again
      {{"a+", "a"}, {false, true}},                      // a name holds a+ where it holds a
      {{"^a+$", "^a$"}, {false, false}},                  // held at both ends, every copy counts
      {{"(?:)", "anything"}, {false, true}},             // an empty run matches every name
      {{"^$", "^a$"}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.patterns));
    EXPECT_EQ(coveredOf(c.patterns), c.covered);
  }
}

// A pattern is tried against the first kCoverTries runs kept and no more, so
// the work stays bounded whatever the set: past them it is simply kept.
TEST(RuleCover, APatternIsTriedAgainstABoundedNumberOfRuns) {
  // Runs of one shape over different pairs of letters: none covers another.
  std::vector<std::string> patterns;
  for (size_t i = 0; i < kCoverTries + 6; ++i) {
    patterns.push_back(std::string("#[^") + char('a' + i % 13) + char('n' + i / 13) + "]#");
  }
  const size_t kept = patterns.size();
  // A narrower class: within the 4th run, and within the last.
  patterns.push_back("#[^0" + patterns[3].substr(3));
  patterns.push_back("#[^0" + patterns[kept - 1].substr(3));
  const std::vector<bool> covered = coveredOf(patterns);
  EXPECT_EQ(std::count(covered.begin(), covered.begin() + long(kept), true), 0);
  EXPECT_TRUE(covered[kept]) << patterns[kept];
  EXPECT_FALSE(covered[kept + 1]) << patterns[kept + 1];
}

}  // namespace
}  // namespace kestrune
