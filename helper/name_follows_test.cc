#include "helper/name_follows.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/network/rule_bytes.h"
#include "helper/name_test_kit.h"

namespace kestrune {
namespace {

// Choices, groups repeated every way, anchors anywhere, folded or not.
std::string randomPattern(std::mt19937& rng, int depth) {
  static const std::vector<std::string> atoms = {"a", "b", "k", "s", "0", "\\.", "-", ".", "\\d", "\\w", "\\W", "[ab]",
                                                 "[^a]", "[^k]", "[a-z0-9]", "[^\\n]", "^", "$", "\\A", "\\z", "(?:)"};
  static const std::vector<std::string> repeats = {"", "", "", "?", "*", "+", "{2}", "{0,2}", "{1,3}", "{2,}", "{0}", "+?"};
  std::string out;
  const size_t n = 1 + rng() % 4;
  for (size_t i = 0; i < n; ++i) {
    std::string atom;
    if (depth < 2 && rng() % 3 == 0) {
      atom = "(?:" + randomPattern(rng, depth + 1);
      for (size_t b = rng() % 3; b > 0; --b) atom += "|" + randomPattern(rng, depth + 1);
      atom += ")";
    } else {
      atom = atoms[rng() % atoms.size()];
    }
    // RE2 repeats no bare anchor.
    const bool anchor = atom == "^" || atom == "$" || atom == "\\A" || atom == "\\z";
    out += atom + (anchor ? "" : repeats[rng() % repeats.size()]);
  }
  if (depth == 0 && rng() % 3 == 0) out += "|" + randomPattern(rng, 1);
  return (depth == 0 && rng() % 4 == 0 ? "(?i)" : "") + out;
}

std::vector<int> hitsOf(const NameFollows& m, const std::string& name) {
  std::vector<int> hits;
  m.Matches(ByteNameText(name), hits);
  std::ranges::sort(hits);
  return hits;
}

// Every pattern against RE2's own verdict, many to one matcher, so that
// patterns and their jumps cross the words they are kept in.
TEST(NameFollows, EveryPatternFindsWhatRe2FindsInEveryName) {
  std::mt19937 rng(1412);
  size_t compared = 0, found = 0, taken = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns;
    std::vector<ByteFollows> follows;
    std::vector<std::unique_ptr<RE2>> res;
    while (patterns.size() < 40) {
      const std::string p = randomPattern(rng, 0);
      const std::optional<ByteRegexp> r = ByteRegexpOf(p);
      ASSERT_TRUE(r) << p;
      if (!r->follows) continue;  // a run, or too large
      ++taken;
      auto re = std::make_unique<RE2>(p);
      ASSERT_TRUE(re->ok()) << p;
      patterns.push_back(p);
      follows.push_back(*r->follows);
      res.push_back(std::move(re));
    }
    std::vector<const ByteFollows*> pointers;
    for (const ByteFollows& f : follows) pointers.push_back(&f);
    const NameFollows matcher(pointers);
    for (int k = 0; k < 40; ++k) {
      const std::string name = testing::RandomName(rng, k % 3 == 0 ? 40 : 8);
      std::vector<int> expected;
      for (size_t i = 0; i < res.size(); ++i) {
        if (RE2::PartialMatch(name, *res[i])) expected.push_back(int(i));
      }
      const std::vector<int> got = hitsOf(matcher, name);
      compared += res.size();
      found += expected.size();
      if (got != expected) {
        std::string diff;
        for (size_t i = 0; i < res.size(); ++i) {
          const bool g = std::ranges::count(got, int(i)) > 0, e = std::ranges::count(expected, int(i)) > 0;
          if (g != e) diff += "\n  " + patterns[i] + (e ? " matches, not found" : " does not match, found");
        }
        FAIL() << "round " << round << " name \"" << name << "\"" << diff;
      }
    }
  }
  EXPECT_GT(compared, 400000u);
  EXPECT_GT(found, compared / 10);  // the names find patterns often enough to tell
  EXPECT_LT(found, compared * 9 / 10);
}

// A repetition at an edge no anchor holds needs only its fewest copies; held
// by an anchor, or inside, every copy counts.
TEST(NameFollows, RepetitionsAtTheEdgesAreCutToTheirFewestCopies) {
  struct Case {
    std::string pattern;
    size_t places;  // 0: a run of classes
  };
  const std::vector<Case> cases = {
      {"(?:[a-z0-9][^abc]){1,5}[0-9]_", 0},  // the group once, then [0-9]_
      {"(?:ab|cd){2,}", 8},                   // two choices
      {"_(?:[a-z][0-9]){1,5}_", 12},          // inside: every copy
      {"^(?:[a-z][0-9]){1,5}_", 11},          // held to the start
      {"(?:a|bc)*x(?:d|ef)+", 4},             // x, then d or ef once
      {"(?:a|bc)*", 0},                       // nothing: every name
  };
  for (const Case& c : cases) {
    const std::optional<ByteRegexp> r = ByteRegexpOf(c.pattern);
    ASSERT_TRUE(r) << c.pattern;
    EXPECT_EQ(r->chain.has_value(), c.places == 0) << c.pattern;
    if (c.places == 0) continue;
    // One with a literal is the engine's: its places only when asked for.
    EXPECT_EQ(r->follows.has_value(), r->literal < kByteEngineLiteral) << c.pattern;
    const std::optional<ByteFollows> f = ByteFollowsOf(c.pattern);
    ASSERT_TRUE(f) << c.pattern;
    EXPECT_EQ(f->classes.size(), c.places) << c.pattern;
  }
}

// Counts nested past the thousand RE2 takes, in a pattern read before RE2
// has seen it: a bounded number of parts is built, then nothing.
TEST(NameFollows, CountsNestedPastWhatRe2TakesBuildNothing) {
  for (const char* p : {"(?:(?:(?:){1000}){1000}){1000}", "(?:(?:\\A){1000}){1000}", "(?:(?:x?){1000}){1000}"}) {
    ASSERT_FALSE(RE2(p, RE2::Quiet).ok()) << p;
    const std::optional<ByteRegexp> r = ByteRegexpOf(p);
    ASSERT_TRUE(r) << p;
    EXPECT_FALSE(r->follows) << p;
  }
  // Within RE2's thousand, they are built.
  const std::optional<ByteRegexp> r = ByteRegexpOf("_(?:(?:(?:a|){4}){4}){4}_");
  ASSERT_TRUE(r && r->follows);
  EXPECT_EQ(r->follows->classes.size(), 66u);
}

}  // namespace
}  // namespace kestrune
