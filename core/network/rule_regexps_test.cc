// The pattern check is bounded by the work it does, not only by the size of
// what it builds: patterns that compile to almost nothing can still take long
// to read.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/foundation/json.h"
#include "core/foundation/runtime.h"
#include "core/network/rule_regexps.h"

#include "core/network/rule_bytes.h"
#include "core/network/rule_follows.h"
#include "core/network/rules.h"

namespace kestrune {
namespace {

// A pattern of up to 512 bytes: the head, then the unit as often as it fits;
// tag keeps it apart from every other test's (verdicts live for the process).
std::string filled(std::string_view head, std::string_view unit, std::string_view tag) {
  std::string p(head);
  p += tag;
  while (!unit.empty() && p.size() + unit.size() <= 512) p += unit;
  return p;
}

Rules setOf(const std::vector<std::string>& patterns) {
  Rules rules;
  rules.SchemaVersion = 2;
  RuleSection section{"block", {}, {}};
  for (const std::string& p : patterns) section.Domains.push_back("regexp:" + p);
  rules.Sections.push_back(std::move(section));
  return rules;
}

// n patterns of one shape, each distinct.
Rules shaped(std::string_view head, std::string_view unit, std::string_view tag, size_t n) {
  std::vector<std::string> patterns;
  for (size_t i = 0; i < n; ++i) patterns.push_back(filled(head, unit, std::string(tag) + std::to_string(i)));
  return setOf(patterns);
}

// Shapes that cost far more to read or build than their compiled size says:
// case-folded Unicode classes dropped by {0}, large counted repetitions that
// vanish, chains of optional repetitions. They are refused once the budget is
// spent, never after compiling the whole set: each pattern is charged at least
// its text's work, so no more than the budget's share of them is compiled
// (what that costs in time is bench/bench_rules' to say).
TEST(RuleRegexpWork, CostlyShapesAreRefusedWithinTheBudget) {
  struct Case {
    const char* head;
    const char* unit;
    bool validAlone;
  } cases[] = {
      {"(?i)0", R"(\pL{0})", true},
      {"(?i)0", R"(\PL{0})", true},
      {"0", R"(\pL{0})", true},
      {"(?i)0", R"([\pL\pN]{0})", true},
      {"(?i)0", R"(\p{Lu}{0})", true},
      {"", "(?:a{0,1000}){0}", true},
      {"", "(?:\\pL{0,1000}){0}", true},
      {"[a-z]{1,1000}[a-z]{1,1000}[a-z]{1,1000}[a-z]{1,1000}", "", true},
      // Over the program's size alone, once it is built: it must not take
      // seconds to find out.
      {"x", "[a-z]{1,1000}", false},
      {"", "(?:a{0,1000}){0,1}", false},
  };
  for (const Case& c : cases) {
    const std::string tag = std::string("costly") + c.head + c.unit;
    const Rules rules = shaped(c.head, c.unit, "q" + std::to_string(std::hash<std::string>{}(tag)) + "q", 2000);
    EXPECT_EQ(validRuleDomain(rules.Sections[0].Domains[0]), c.validAlone) << c.head << c.unit;
    const uint64_t before = RuleRegexpCompilations();
    Status st = CheckRuleRegexps(Background(), rules);
    const uint64_t compiled = RuleRegexpCompilations() - before;
    ASSERT_FALSE(st) << c.head << c.unit;
    EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT") << c.head << c.unit;
    const std::string_view first = std::string_view(rules.Sections[0].Domains[0]).substr(7);
    EXPECT_GE(compiled, 1u) << c.head << c.unit;
    EXPECT_LE(compiled, 1 + kRulesRegexpBudget / RegexpTextWork(first)) << c.head << c.unit;
    EXPECT_LT(compiled, rules.Sections[0].Domains.size()) << c.head << c.unit;
    if (!c.validAlone) {
      EXPECT_EQ(compiled, 1u) << c.head << c.unit;
    }
  }
}

// A refusal is remembered as a pass is: the same set is answered again, by
// the strict decoder too, without compiling a pattern.
TEST(RuleRegexpWork, RefusalIsRemembered) {
  const Rules rules = shaped("(?i)0", R"(\pL{0})", "remembered", 2000);
  uint64_t before = RuleRegexpCompilations();
  Status st = CheckRuleRegexps(Background(), rules);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
  EXPECT_GT(RuleRegexpCompilations(), before);

  before = RuleRegexpCompilations();
  st = CheckRuleRegexps(Background(), rules);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
  Rules read;
  st = DecodeStrict(EncodeJSON(rules).value(), &read, size_t(64) << 20);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
  EXPECT_EQ(RuleRegexpCompilations(), before);

  // A check cut short by its scope is no verdict: the set is judged in full
  // the next time.
  const Rules other = shaped("(?i)0", R"(\pL{0})", "unjudged", 50);
  Context ended = NewContext(Background());
  ended.Cancel();
  st = CheckRuleRegexps(ended, other);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "CANCELLED");
  before = RuleRegexpCompilations();
  st = CheckRuleRegexps(Background(), other);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
  EXPECT_GT(RuleRegexpCompilations(), before);
}

// Case folding makes a Unicode class cost more; whether a "(?i" is a flag
// group depends on what escapes it. The same text with "(?s" in its place (as
// many bytes, no folding) is charged the plain price.
TEST(RuleRegexpWork, FoldingIsReadPastEscapes) {
  const struct {
    const char* pattern;
    bool folded;
  } cases[] = {
      {R"((?i)\pL)", true},
      {R"(\\(?i)\pL)", true},        // an escaped backslash, then a flag group
      {R"(\\\\(?i)\pL)", true},
      {R"(a\\(?i:b)\pL)", true},
      {R"(\(?i\pL)", false},         // an escaped parenthesis, made optional
      {R"(\\\(?i\pL)", false},
      {R"(\Q(?i)\E\pL)", false},     // quoted text
      {R"(\Q\E(?i)\pL)", true},
      {R"(\pL(?s))", false},
  };
  for (const auto& c : cases) {
    std::string plain = c.pattern;
    for (size_t at = plain.find("(?i"); at != std::string::npos; at = plain.find("(?i", at + 3)) plain[at + 2] = 's';
    if (c.folded) {
      EXPECT_GT(RegexpTextWork(c.pattern), RegexpTextWork(plain)) << c.pattern;
    } else {
      EXPECT_EQ(RegexpTextWork(c.pattern), RegexpTextWork(plain)) << c.pattern;
    }
  }
}

// Patterns too large to share an automaton that the multi-pattern engine
// cannot take (past ASCII) are matched each on its own, at a cost of up to a
// name's length times their instructions: together they may be as large as
// one pattern may be, and a set past that is refused with the reason,
// however little it costs to compile.
TEST(RuleRegexpWork, LargePatternsAreBoundedTogether) {
  const auto large = [](int i) {
    return "^([a-z0-9-]{1,63}\\.){2,3}adhost" + std::to_string(i) + "\\.(com|net|caf\\x{e9})$";
  };
  const std::optional<size_t> size = RuleRegexpProgramSize(large(0));
  ASSERT_TRUE(size);
  ASSERT_GT(*size, kRulesRegexpSharedProgram);
  ASSERT_FALSE(ByteEngineTakes(ByteRegexpOf(large(0)), *size));
  const size_t fit = kRulesRegexpAloneProgram / *size;
  for (const size_t n : {size_t(1), fit, fit + 1}) {
    SCOPED_TRACE(n);
    std::vector<std::string> patterns;
    // Small ones between them do not count.
    for (size_t i = 0; i < n; ++i) patterns.insert(patterns.end(), {large(int(i)), "^x" + std::to_string(i) + "\\.adhost\\.com$"});
    const Status st = CheckRuleRegexps(Background(), setOf(patterns));
    if (n <= fit) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
    EXPECT_NE(st.error().Text().find("too costly to match"), std::string::npos) << st.error().Text();
    EXPECT_NE(st.error().Text().find(large(int(fit))), std::string::npos) << st.error().Text();
    // Remembered with its reason.
    const Status again = CheckRuleRegexps(Background(), setOf(patterns));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), st.error().Text());
  }
}

// The same large patterns in ASCII go to the multi-pattern engine, one pass
// for all of them: no count of them is too costly to match.
TEST(RuleRegexpWork, LargePatternsTheEngineTakesAreNotBoundedTogether) {
  const auto large = [](int i) { return "^([a-z0-9-]{1,63}\\.){2,3}adhost" + std::to_string(i) + "\\.(com|net)$"; };
  const std::optional<size_t> size = RuleRegexpProgramSize(large(0));
  ASSERT_TRUE(size);
  ASSERT_GT(*size, kRulesRegexpSharedProgram);
  ASSERT_TRUE(ByteEngineTakes(ByteRegexpOf(large(0)), *size));
  std::vector<std::string> patterns;
  for (size_t i = 0; i < 3 * (kRulesRegexpAloneProgram / *size); ++i) patterns.push_back(large(int(i)));
  const Status st = CheckRuleRegexps(Background(), setOf(patterns));
  EXPECT_TRUE(st) << st.error().Text();
}

// Patterns RE2 matches one automaton after another, and runs of classes and
// places matched apart, are bounded together, each by its own measure (what
// one does not take, the next does); a pattern an
// earlier one covers costs nothing, so 10,370 runs over digit sets pass where
// the first ten cover all the rest.
TEST(RuleRegexpWork, WhatRe2AndTheRunsMatchIsBoundedOnceCoveredPatternsAreLeftOut) {
  // Three letters each, a different set: none covers another.
  const auto lettered = [](std::string_view head, size_t n, std::string_view tail) {
    std::vector<std::string> out;
    for (int i = 0; out.size() < n; ++i) {
      const int a = i % 26, b = (i / 26) % 26, c = (i / 676) % 26;
      if (a < b && b < c) out.push_back(std::string(head) + char('a' + a) + char('a' + b) + char('a' + c) + std::string(tail));
    }
    return out;
  };
  const std::optional<ByteRegexp> run = ByteRegexpOf("[a-z0-9][^abc]{10}[0-9]");
  ASSERT_TRUE(run && run->chain);
  const size_t runs = kRulesRegexpChainPlaces / run->chain->Places();
  // A counted range of one class is a run too.
  const std::optional<ByteRegexp> ranged = ByteRegexpOf("[a-z0-9][^abc]{1,10}[0-9]");
  ASSERT_TRUE(ranged && ranged->chain);
  const size_t rangedRuns = kRulesRegexpChainPlaces / ranged->chain->Places();
  // As many groups as RE2's automata may hold, and the one past them: past
  // ASCII, so that no matcher of places takes them.
  std::vector<std::string> ranges = lettered("(?:[a-z0-9][^\\x{e9}", 4000, "]){1,5}[0-9]");
  size_t program = 0, fit = 0;
  for (; program <= kRulesRegexpSlowProgram; ++fit) {
    const std::optional<size_t> size = RuleRegexpProgramSize(ranges[fit]);
    ASSERT_TRUE(size);
    ASSERT_FALSE(ByteEngineTakes(ByteRegexpOf(ranges[fit]), *size));
    program += *size;
  }
  ranges.resize(fit);  // the last is past the bound
  // Repeated groups inside a pattern are matched as places while the work of
  // a byte allows, by the same layout the matcher lays them out by; RE2's
  // automata take the rest, within their own bound.
  const std::vector<std::string> inner = lettered("[a-z0-9.](?:[a-z0-9][^", 2000, "]){1,5}[0-9]_");
  FollowsLayout layout;
  size_t fitInner = 0;
  for (;; ++fitInner) {
    const std::optional<ByteRegexp> r = ByteRegexpOf(inner[fitInner]);
    ASSERT_TRUE(r && r->follows && r->literal < kByteEngineLiteral) << inner[fitInner];
    if (layout.WorkWith(*r->follows) > kRulesRegexpFollowWork) break;
    layout.Add(*r->follows);
  }
  ASSERT_GT(fitInner, 100u);
  // Runs to their bound, then as places to theirs, then RE2's to its, and
  // the one past that.
  std::vector<std::string> pastEveryBound;
  {
    FollowsLayout places;
    size_t program = 0;
    for (const std::string& p : lettered("[a-z0-9][^", 2600, "]{10}[0-9]")) {
      pastEveryBound.push_back(p);
      const std::optional<ByteRegexp> r = ByteRegexpOf(p);
      ASSERT_TRUE(r && r->chain && r->follows);
      if (pastEveryBound.size() <= runs) continue;
      if (places.WorkWith(*r->follows) <= kRulesRegexpFollowWork) {
        places.Add(*r->follows);
        continue;
      }
      program += RuleRegexpProgramSize(p).value_or(0);
      if (program > kRulesRegexpSlowProgram) break;
    }
    ASSERT_GT(program, kRulesRegexpSlowProgram);
  }
  // RE2's automata full, then groups inside past the places' bound.
  std::vector<std::string> overflowing(ranges.begin(), ranges.end() - 1);
  overflowing.insert(overflowing.end(), inner.begin(), inner.begin() + long(fitInner + 100));
  std::vector<std::string> digitSets;
  for (int i = 0; i < 10370; ++i) digitSets.push_back("[a-z0-9][^" + std::to_string(i) + "]{10}[0-9]");
  struct Case {
    const char* what;
    std::vector<std::string> patterns;
    const char* refusal;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"runs over digit sets, most covered", digitSets, nullptr},
      {"runs to the bound", lettered("[a-z0-9][^", runs, "]{10}[0-9]"), nullptr},
      // Past the runs' bound, places take them, then RE2's automata.
      {"runs past it", lettered("[a-z0-9][^", runs + 1, "]{10}[0-9]"), nullptr},
      {"runs past every bound", pastEveryBound, "instructions together, too costly to match"},
      {"the same runs twice", [&] {
         std::vector<std::string> twice = lettered("[a-z0-9][^", runs, "]{10}[0-9]");
         for (const std::string& p : lettered("[a-z0-9][^", runs, "]{10}[0-9]")) twice.push_back("(?:" + p + ")");
         return twice;
       }(), nullptr},
      {"runs with ranges to the bound", lettered("[a-z0-9][^", rangedRuns, "]{1,10}[0-9]"), nullptr},
      {"runs with ranges past it", lettered("[a-z0-9][^", rangedRuns + 1, "]{1,10}[0-9]"), nullptr},
      {"repeated groups to the bound", std::vector<std::string>(ranges.begin(), ranges.end() - 1), nullptr},
      {"repeated groups past it", ranges, "instructions together, too costly to match"},
      {"groups inside past the places' bound", {inner.begin(), inner.begin() + long(fitInner + 100)}, nullptr},
      {"groups inside past it, RE2's automata full", overflowing, "instructions together, too costly to match"},
      // A repetition at an edge needs its fewest copies: a run, however many copies.
      {"groups at the edge", lettered("(?:[a-z0-9][^", runs, "]){1,50}[0-9]"), nullptr},
      // With a literal the engine takes them, however many.
      {"repeated groups with a literal", lettered("(?:[a-z0-9][^", 4 * fit, "]){1,5}[0-9]x1"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status st = CheckRuleRegexps(Background(), setOf(c.patterns));
    if (!c.refusal) {
      EXPECT_TRUE(st) << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
    EXPECT_NE(st.error().Text().find(c.refusal), std::string::npos) << st.error().Text();
    // The pattern named is the one past the bound, the last.
    EXPECT_NE(st.error().Text().find(c.patterns.back().substr(0, 20)), std::string::npos) << st.error().Text();
  }
}

// What real rule sets carry stays well within the budget: thousands of
// plain patterns, Unicode classes now and then, a few counted repetitions.
TEST(RuleRegexpWork, HonestSetsPass) {
  std::vector<std::string> patterns;
  for (int i = 0; i < 2000; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 5) {
      case 0: patterns.push_back(R"(^(.+\.)?honest)" + n + R"(\.example\.(com|net)$)"); break;
      case 1: patterns.push_back(R"(^[a-z0-9-]{1,63}\.cdn)" + n + R"(\.example$)"); break;
      case 2: patterns.push_back(R"((?i)^ads)" + n + R"(\.[a-z]{2,3}$)"); break;
      case 3: patterns.push_back(R"(^adservice\.google\.(com?\.)?[a-z]{2,3}$|^h)" + n + "$"); break;
      // A code point written as \x{...} is no repetition, whatever its digits.
      default:
        patterns.push_back(i % 50 == 4 ? R"(\p{Han}+\.h)" + n + R"(\.example$)"
                                       : R"(^[\x{20000}-\x{2a6df}]+\.h)" + n + R"(\.example$|\bh)" + n + R"(s?\b)");
    }
  }
  const Rules rules = setOf(patterns);
  const uint64_t before = RuleRegexpCompilations();
  const Status st = CheckRuleRegexps(Background(), rules);
  EXPECT_TRUE(st) << st.error().Text();
  EXPECT_EQ(RuleRegexpCompilations() - before, 2000u);
}

}  // namespace
}  // namespace kestrune
