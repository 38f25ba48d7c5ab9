/*
 * Checks NameChains against RE2. Random runs of classes become ByteChains through ByteRegexpOf and
 * are packed forty at a time into one matcher, and each name's hits must equal the patterns RE2
 * finds with PartialMatch. A fixed table then pins anchors, empty runs and non-ASCII names. The
 * last test fixes which patterns ByteRegexpOf makes into chains, and how it marks optional and
 * repeated places.
 */
#include "helper/name_chains.h"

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

// Runs of classes in RE2's syntax, anchored or not, folded or not.
std::string randomChain(std::mt19937& rng) {
  static const std::vector<std::string> atoms = {
      "a", "k", "s", "0", "\\.", "-", ".", "\\d", "\\D", "\\w", "\\W", "[a-z]", "[^a-z]", "[^k]", "[^s]", "[ks]",
      "[^0-9.]", "[^0]", "[^01]", "[a-z0-9]", "[[:alpha:]]", "[^\\n]", "\\x{73}", "(?:[a-c][^x])"};
  // The first eight entries are fixed counts, the only ones a two-class group may draw. The three
  // blank entries make a bare atom the likeliest single draw.
  static const std::vector<std::string> repeats = {"",  "",  "",  "{2}",   "{3}",   "{0}",   "{1}",  "{5}",
                                                    "?", "*", "+", "{1,3}", "{0,2}", "{2,}", "{0,}", "??"};
  std::string out = rng() % 4 == 0 ? "(?i)" : "";
  if (rng() % 4 == 0) out += rng() % 2 ? "^" : "\\A";
  // Zero atoms is allowed. It leaves only flags and anchors, which match every name or, when held
  // at both ends, only the empty name.
  const size_t n = rng() % 6;
  for (size_t i = 0; i < n; ++i) {
    const std::string& atom = atoms[rng() % atoms.size()];
    // A group of two classes repeats only a fixed number of times.
    out += atom + repeats[rng() % (atom.starts_with("(?:") ? 8 : repeats.size())];
  }
  if (rng() % 4 == 0) out += rng() % 2 ? "$" : "\\z";
  return out;
}

std::vector<int> chainHits(const NameChains& chains, const std::string& name) {
  std::vector<int> hits;
  chains.Matches(ByteNameText(name), hits);
  // Matches puts alwaysIds_ first and then the other hits in place order, so the hits are sorted
  // to compare with RE2's ids, which are gathered in ascending order.
  std::ranges::sort(hits);
  return hits;
}

// Every run against RE2's own verdict, many runs to one matcher, so that runs
// cross the words they are kept in.
TEST(NameChains, EveryRunFindsWhatRe2FindsInEveryName) {
  std::mt19937 rng(1214);
  size_t compared = 0, found = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns;
    std::vector<ByteChain> chains;
    std::vector<std::unique_ptr<RE2>> res;
    // Forty runs go into one matcher, each taking a start place plus one per class, so their
    // places commonly run past one 64-bit word.
    while (patterns.size() < 40) {
      const std::string p = randomChain(rng);
      const std::optional<ByteRegexp> r = ByteRegexpOf(p);
      ASSERT_TRUE(r && r->chain) << p;
      patterns.push_back(p);
      chains.push_back(*r->chain);
      res.push_back(std::make_unique<RE2>(p));
      ASSERT_TRUE(res.back()->ok()) << p;
    }
    const NameChains matcher(chains);
    for (int k = 0; k < 40; ++k) {
      const std::string name = testing::RandomName(rng, k % 3 == 0 ? 40 : 8);
      std::vector<int> expected;
      for (size_t i = 0; i < res.size(); ++i) {
        if (RE2::PartialMatch(name, *res[i])) expected.push_back(int(i));
      }
      const std::vector<int> got = chainHits(matcher, name);
      compared += res.size();
      found += expected.size();
      ASSERT_EQ(got, expected) << "round " << round << " name \"" << name << "\"";
    }
  }
  // 300 rounds of 40 names against 40 patterns give 300 × 40 × 40 = 480000 verdicts, so this bound
  // holds whenever every round ran.
  EXPECT_GT(compared, 400000u);
  EXPECT_GT(found, compared / 10);  // the names find runs often enough to tell
}

TEST(NameChains, AnchorsAndEmptyRunsHoldTheirPlace) {
  struct Case {
    std::string pattern;
    std::string name;
    bool match;
  };
  const std::vector<Case> cases = {
      {"^ab", "abc", true},      {"^ab", "cab", false},     {"bc$", "abc", true},    {"ab$", "abc", false},
      {"^abc$", "abc", true},    {"^abc$", "abcabc", false}, {"^", "", true},        {"^$", "", true},
      {"^$", "a", false},        {"$", "anything", true},   {"(?:)", "", true},      {"a{0}", "b", true},
      {"[^0]{3}", "a0bc", false}, {"[^0]{3}", "a0bcd", true}, {"(?i)K", "\xe2\x84\xaa", true},
      {"[^k]", "\xe2\x84\xaa", true}, {"(?i)[^k]", "\xe2\x84\xaa", false}, {".", "\xff", false},
      {"\\A.{3}\\z", "a\xc3\xa9z", true},
      {"^a?$", "", true},       {"^a?$", "a", true},       {"^a?$", "b", false},    {"^a?$", "aa", false},
      {"a?b?", "zz", true},     {"^a*b", "aaab", true},     {"^a*b", "cab", false},  {"x[0-9]{2,}y", "x1y", false},
      {"x[0-9]{2,}y", "x123y", true}, {"x[0-9]{0,2}y$", "x123y", false}, {"x[0-9]{0,2}y$", "ax12y", true},
  };
  std::vector<ByteChain> chains;
  for (const Case& c : cases) {
    const std::optional<ByteRegexp> r = ByteRegexpOf(c.pattern);
    ASSERT_TRUE(r && r->chain) << c.pattern;
    chains.push_back(*r->chain);
    // Each expected verdict is first checked against RE2 itself, so the table cannot drift from
    // RE2's reading.
    ASSERT_EQ(RE2::PartialMatch(c.name, RE2(c.pattern)), c.match) << c.pattern << " on " << c.name;
  }
  const NameChains matcher(chains);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::vector<int> hits = chainHits(matcher, cases[i].name);
    // Requiring a count of exactly one also fails a run that is reported twice.
    EXPECT_EQ(std::ranges::count(hits, int(i)) == 1, cases[i].match) << cases[i].pattern << " on " << cases[i].name;
  }
}

TEST(NameChains, OnlyRunsOfSingleClassesAreRuns) {
  // Held to both ends, so that no repetition is cut at an edge.
  for (const std::string p : {"a|b", "\\ba", "a\\Ab", "a$b", "^(?:ab){2,}$", "^(?:ab)?$", "(?:a|bc)+", "^(?:a+)+$"}) {
    const std::optional<ByteRegexp> r = ByteRegexpOf(p);
    // ByteRegexpOf must still accept each of these patterns, only without a chain: alternation,
    // word boundaries, anchors inside the run, and repeated groups.
    ASSERT_TRUE(r) << p;
    EXPECT_FALSE(r->chain) << p;
  }
  const std::optional<ByteRegexp> r = ByteRegexpOf("\\A[a-z0-9][^0123]{10}\\d$");
  ASSERT_TRUE(r && r->chain);
  // One class for [a-z0-9], ten for the counted [^0123] and one for \d: 1 + 10 + 1 = 12. Every
  // place is required, hence Fixed.
  EXPECT_EQ(r->chain->classes.size(), 12u);
  EXPECT_TRUE(r->chain->begin);
  EXPECT_TRUE(r->chain->end);
  EXPECT_TRUE(r->chain->Fixed());
  // Counted and open repetitions of one class: optional and repeated places.
  const std::optional<ByteRegexp> ranged = ByteRegexpOf("^[a-z]{1,3}\\d+x*$");
  ASSERT_TRUE(ranged && ranged->chain);
  // {1,3} gives one required and two optional [a-z] places. \d+ gives one required, repeated
  // place, and x* gives one place that is both optional and repeated.
  EXPECT_EQ(ranged->chain->optional, (std::vector<bool>{false, true, true, false, true}));
  EXPECT_EQ(ranged->chain->repeated, (std::vector<bool>{false, false, false, true, true}));
  EXPECT_FALSE(ranged->chain->Fixed());
}

}  // namespace
}  // namespace kestrune
