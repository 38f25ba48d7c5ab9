/*
 * Tests the byte translation and the vectorscan engine against RE2. Random patterns that
 * ByteRegexpOf accepts are compiled into one-pattern engines and must agree with RE2 on random
 * names. Every character from U+0080 to U+FFFF must fall under the same classes for both. Fixed
 * tables pin which patterns are taken and how names become bytes. Finally, the full
 * RuleNameMatcher must give the same target with its engine, runs and places, also under tight
 * limits, as with RE2 alone.
 */
#include "helper/name_engine.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "core/network/rule_bytes.h"
#include "helper/name_test_kit.h"
#include "core/network/rule_regexps.h"
#include "core/network/rules.h"
#include "helper/rule_names.h"

namespace kestrune {
namespace {

// Patterns from RE2's syntax, inside and outside what the engine takes.
std::string randomPattern(std::mt19937& rng, int depth = 0) {
  // The atoms reach what the translation must refuse or handle carefully: Unicode classes,
  // characters past ASCII, assertions, octal and quoted text, and bracket edges such as a leading
  // ] or a trailing -.
  static const std::vector<std::string> atoms = {
      "a", "b", "k", "s", "x", "z", "0", "9", "\\.", "-", "_", ".", "\\d", "\\D", "\\w", "\\W", "\\s", "\\S",
      "[a-z]", "[^a-z]", "[^k]", "[^s]", "[ks]", "[^0-9.]", "[[:alpha:]]", "[[:^alpha:]]", "[[:word:]]", "[\\w\\W]",
      "[^\\w\\W\\n]", "[\\D\\d]", "[]a]", "[^]a]", "[a-]", "[\\x41-\\x5a]", "\\x6b", "\\x{73}", "\\n", "\\t",
      "\\b", "\\B", "^", "$", "\\A", "\\z", "\\pL", "\\x{e9}", "\\x{212a}", "[^\\x{e9}]", "\\Qa.\\E", "\\101",
      "[[:space:]]", "[^\\n]", "\\#", "\\{", "]"};
  // RE2 reads {,2} as literal text and *? as a lazy repeat, so both test the translation's
  // reading.
  static const std::vector<std::string> repeats = {"", "", "", "*", "+", "?", "{2}", "{1,3}", "{0,2}", "{2,}", "*?",
                                                    "{0}", "{,2}"};
  static const std::vector<std::string> flags = {"", "", "", "(?i)", "(?s)", "(?m)", "(?i-s)", "(?U)"};
  std::string out;
  if (depth == 0) out += flags[rng() % flags.size()];
  const size_t n = 1 + rng() % 4;
  for (size_t i = 0; i < n; ++i) {
    std::string atom;
    const unsigned kind = rng() % 10;
    // Groups are only made below depth 2, so nested patterns stop at depth 2 and a pattern has at
    // most three levels.
    if (kind == 0 && depth < 2) {
      atom = "(" + std::string(rng() % 2 ? "?:" : "") + randomPattern(rng, depth + 1) + "|" +
             randomPattern(rng, depth + 1) + ")";
    } else if (kind == 1 && depth < 2) {
      atom = "(?i:" + randomPattern(rng, depth + 1) + ")";
    } else {
      atom = atoms[rng() % atoms.size()];
    }
    out += atom + repeats[rng() % repeats.size()];
  }
  return out;
}

bool re2Finds(const RE2& re, const std::string& name) { return RE2::PartialMatch(name, re); }

bool engineFinds(const ByteEngine& engine, const std::string& name) {
  // A fresh Scratch per name keeps each check apart from earlier scans, and Fit on an empty
  // Scratch allocates it.
  ByteEngine::Scratch scratch;
  EXPECT_TRUE(scratch.Fit(engine));
  bool failed = false;
  const bool found = engine.First(ByteNameText(name), scratch, &failed).has_value();
  EXPECT_FALSE(failed);
  return found;
}

TEST(ByteEngine, EveryPatternItTakesFindsWhatRe2FindsInEveryName) {
  ASSERT_TRUE(ByteEngine::Usable());
  std::mt19937 rng(20261214);
  size_t taken = 0, compared = 0, refusedByEngine = 0;
  for (int round = 0; round < 6000; ++round) {
    const std::string pattern = randomPattern(rng);
    // Patterns rejected by RE2, by the size check or by the translation are skipped and not
    // counted as taken.
    if (!RuleRegexpProgramSize(pattern)) continue;  // RE2 or the check refuses it
    const std::optional<ByteRegexp> bytes = ByteRegexpOf(pattern);
    if (!bytes) continue;
    ++taken;
    int refused = 0;
    const std::shared_ptr<const ByteEngine> engine = ByteEngine::Build({bytes->pattern}, &refused);
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 re(pattern, options);
    ASSERT_TRUE(re.ok()) << pattern;
    if (!engine) {
      // The engine refuses some shapes with text past the end; the matcher
      // then leaves them to RE2 (the matcher's own test below).
      ++refusedByEngine;
      continue;
    }
    for (int k = 0; k < 40; ++k) {
      const std::string name = testing::RandomName(rng, 8);
      ++compared;
      ASSERT_EQ(engineFinds(*engine, name), re2Finds(re, name))
          << "pattern " << pattern << " as " << bytes->pattern << " on name \"" << name << "\"";
    }
  }
  // At most one translated pattern in twenty may be refused by the compiler.
  EXPECT_LT(refusedByEngine, taken / 20);
  // The generator mostly makes patterns the engine takes.
  EXPECT_GT(taken, 2000u);
  // Forty names are compared per engine built, so more than 80000 comparisons needs more than 2000
  // engines.
  EXPECT_GT(compared, 80000u);
}

// Each character's kind against classes RE2 reads by its Unicode tables.
TEST(ByteEngine, EveryCharacterOfTheBasicPlaneFallsUnderTheClassesAsRe2Reads) {
  ASSERT_TRUE(ByteEngine::Usable());
  const std::vector<std::string> patterns = {"(?i)k", "(?i)s", "(?i)[a-z]", "(?i)[^k]", "(?i)[^s]", "[^k]", ".",
                                             "(?i)\\W", "(?i)[[:^lower:]]", "(?i)\\w", "(?s).", "(?i)[^ks]"};
  for (const std::string& pattern : patterns) {
    int refused = 0;
    const std::optional<ByteRegexp> bytes = ByteRegexpOf(pattern);
    ASSERT_TRUE(bytes) << pattern;
    // Both sides are held to the whole name: \A…\z for the engine and ^(?:…)$ for RE2. The single
    // character must therefore be the whole match.
    const auto engine = ByteEngine::Build({"\\A" + bytes->pattern + "\\z"}, &refused);
    ASSERT_NE(engine, nullptr) << pattern;
    const RE2 re("^(?:" + pattern + ")$");
    ByteEngine::Scratch scratch;
    ASSERT_TRUE(scratch.Fit(*engine));
    size_t wrong = 0;
    // Starting at U+0080 leaves out ASCII. Each code point is encoded by hand, in two bytes below
    // U+0800 and three from there up, with surrogates included.
    for (char32_t c = 0x80; c < 0x10000; ++c) {
      std::string name;
      if (c < 0x800) {
        name = {char(0xc0 | (c >> 6)), char(0x80 | (c & 0x3f))};
      } else {
        name = {char(0xe0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3f)), char(0x80 | (c & 0x3f))};
      }
      bool failed = false;
      const bool found = engine->First(ByteNameText(name), scratch, &failed).has_value();
      // Only the first four mismatches per pattern are reported one by one. wrong still counts all
      // of them for the check below.
      if (found != RE2::FullMatch(name, re) && ++wrong < 5) ADD_FAILURE() << pattern << " on U+" << std::hex << unsigned(c);
    }
    EXPECT_EQ(wrong, 0u) << pattern;
  }
}

TEST(ByteEngine, WhatItCannotReadAsRe2DoesIsLeftToRe2) {
  struct Case {
    std::string pattern;
    bool taken;
  };
  const Case cases[] = {
      {"^[a-z0-9-]{8,20}\\.cdn7\\.com$", true},
      {"(?i)kelvin", true},
      {"[^u-z]{13}x1", true},
      {"\\pL+", false},            // Unicode tables
      {"caf\\x{e9}", false},       // past ASCII
      {"\\xe9", false},
      {"(?m)^ads\\.", false},      // line anchors
      {"(?m)ads", true},           // the flag alone changes nothing
      {"\\Qa.b\\E", false},
      {"\\101", false},            // octal
      {"a{,3}", false},            // a brace RE2 reads as text
      {"(?P<n>ab)c", true},
      {"(?<n>ab)c", false},
      {"^*a", false},              // a repeated assertion
      {"x\\B", false},             // holds between a character's bytes
  };
  for (const Case& c : cases) EXPECT_EQ(ByteRegexpOf(c.pattern).has_value(), c.taken) << c.pattern;
}

TEST(ByteEngine, NamesAreReadIntoKindsOfCharacter) {
  struct Case {
    std::string name, bytes;
  };
  // Bytes of a cut sequence are never merged with the next byte. For example, \xe2\x84 followed by
  // z gives two kByteStray bytes and then z, while the full-length malformed sequences here each
  // become a single kByteLoose.
  const Case cases[] = {
      {"ab.c", "ab.c"},
      {"\xe2\x84\xaa", std::string(1, char(kByteKelvin))},
      {"\xc5\xbf", std::string(1, char(kByteLongS))},
      {"\xc3\xa9x", std::string(1, char(kByteOther)) + "x"},
      {"\xe0\x80\x80", std::string(1, char(kByteLoose))},
      {"\xf4\x90\x80\x80", std::string(1, char(kByteLoose))},
      {"\xed\xa0\x80", std::string(1, char(kByteOther))},
      {"\xe2\x84z", std::string(2, char(kByteStray)) + "z"},
      {"\xff\x80", std::string(2, char(kByteStray))},
  };
  for (const Case& c : cases) EXPECT_EQ(ByteNameText(c.name), c.bytes);
}

Rules randomRules(std::mt19937& rng) {
  Rules rules{.SchemaVersion = 2, .Sections = {}};
  static const std::vector<std::string> targets = {"direct", "proxy", "block"};
  const size_t sections = 1 + rng() % 4;
  for (size_t s = 0; s < sections; ++s) {
    RuleSection section{.Target = targets[rng() % targets.size()], .Domains = {}, .IPs = {}};
    const size_t entries = rng() % 6;
    for (size_t e = 0; e < entries; ++e) {
      // Roughly one entry in three is a keyword, two in nine a run of classes, and four in 27 a
      // repeated group. The remaining eight in 27 are random patterns, kept only if
      // RuleRegexpProgramSize accepts them.
      if (rng() % 3 == 0) {
        static const std::vector<std::string> words = {"ad", "ks", "x1", "cdn", "a.b", "-", "tracker"};
        section.Domains.push_back("keyword:" + words[rng() % words.size()]);
      } else if (rng() % 3 == 0) {
        // Runs of classes, many covering others: matched apart, and the
        // covered ones left out.
        static const std::vector<std::string> tags = {"0", "1", "01", "0a", "a", "ab", "k", "s"};
        std::string p = rng() % 3 == 0 ? "^" : "";
        // A count of 0 to 3 gives the middle class zero to three places. For example, tag 01,
        // count 2 and the second ending give [a-z0-9][^01]{2}x1.
        p += "[a-z0-9][^" + tags[rng() % tags.size()] + "]{" + std::to_string(rng() % 4) + "}" + (rng() % 2 ? "[0-9]" : "x1");
        if (rng() % 3 == 0) p += "$";
        section.Domains.push_back("regexp:" + p);
      } else if (rng() % 3 == 0) {
        // Choices and groups repeated inside a pattern: matched as places.
        static const std::vector<std::string> tags = {"0", "1", "a", "k", "s", "-"};
        std::string p = rng() % 3 == 0 ? "^" : "";
        // For example, tag k and bound 2 give [a-z0-9](?:[^k][0-9]|-){1,2}, followed by [a-z] or
        // 1.
        p += "[a-z0-9](?:[^" + tags[rng() % tags.size()] + "][0-9]|-){1," + std::to_string(1 + rng() % 3) + "}" +
             (rng() % 2 ? "[a-z]" : "1");
        if (rng() % 3 == 0) p += "$";
        section.Domains.push_back("regexp:" + p);
      } else {
        std::string p = randomPattern(rng);
        if (RuleRegexpProgramSize(p)) section.Domains.push_back("regexp:" + p);
      }
    }
    rules.Sections.push_back(std::move(section));
  }
  return rules;
}

// The whole matcher, with the engine, runs and places matched apart (runs and
// places past small bounds left to places and to RE2) and covered entries left out, and without
// them: the same target for every name, so sections
// are still taken first to last.
TEST(ByteEngine, TheMatcherGivesTheSameTargetWithTheEngineAsWithRe2Alone) {
  std::mt19937 rng(51);
  size_t withEngine = 0, withRuns = 0, covering = 0, withPlaces = 0, pastPlaces = 0;
  for (int round = 0; round < 400; ++round) {
    const Rules rules = randomRules(rng);
    const RuleNameMatcher fast(rules);
    // Room for few runs and the places of few patterns: the rest go to places
    // and to RE2.
    const RuleNameMatcher tight(rules, NamePatternLimits{.chainPlaces = 10, .followWork = 20});
    const RuleNameMatcher plain(rules, NamePatternLimits{.engine = false, .chains = false});
    // With the engine and runs turned off, plain must build no database, have no run places and
    // cover no entries. It is the RE2-only reference.
    ASSERT_EQ(plain.Patterns().Databases(), 0u);
    ASSERT_EQ(plain.Patterns().ChainPlaces() + plain.Patterns().Covered(), 0u);
    withEngine += fast.Patterns().Databases() > 0;
    withRuns += fast.Patterns().ChainPlaces() > 0;
    covering += fast.Patterns().Covered() > 0;
    withPlaces += fast.Patterns().FollowWork() > 0;
    // A round counts when tight still used places yet built more automata than fast, so patterns
    // past its bounds were matched another way.
    pastPlaces += tight.Patterns().FollowWork() > 0 && tight.Patterns().Automata() > fast.Patterns().Automata();
    ASSERT_LE(tight.Patterns().FollowWork(), 20u);
    ASSERT_LE(tight.Patterns().ChainPlaces(), 10u);
    for (int k = 0; k < 60; ++k) {
      std::string name = testing::RandomName(rng, 8);
      // Half the names end in .x1-ad.cdn. That suffix holds the keywords x1, -, ad and cdn and
      // ends in runs like x1, so entries match often enough to tell targets apart.
      if (k % 2) name += ".x1-ad.cdn";
      ASSERT_EQ(fast.Target(name), plain.Target(name)) << "round " << round << " name \"" << name << "\"";
      ASSERT_EQ(tight.Target(name), plain.Target(name)) << "round " << round << " name \"" << name << "\"";
    }
  }
  EXPECT_GT(withEngine, 300u);
  EXPECT_GT(withRuns, 100u);
  EXPECT_GT(covering, 25u);
  EXPECT_GT(withPlaces, 100u);
  EXPECT_GT(pastPlaces, 10u);
}

}  // namespace
}  // namespace kestrune
