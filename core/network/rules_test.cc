/*
 * Tests the rule set checks: domain and address entries one by one, a sweep of short names against
 * the patterns the checks restate, the strict decoder's refusals of edited documents, the section
 * and entry limits counted over all sections, the canonical writing of empty and baseline sets,
 * and the pattern check's budget, its remembered verdicts and its ending with a cancelled scope.
 * Pattern verdicts are kept for the whole process, so the pattern helpers make each test's
 * patterns distinct with a tag.
 */
#include "core/network/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/json.h"
#include "core/foundation/runtime.h"
#include "core/foundation/storage.h"
#include "core/foundation/validation.h"
#include "testing/fixtures.h"

namespace kestrune {
namespace {

using fixtures::Mutation;

struct EntryCase {
  std::string entry;
  bool valid;
};

TEST(Rules, DomainEntries) {
  const std::string label63(63, 'a');
  // 4 x 63 + 3 dots = 255 bytes; trimmed to 253 and 254.
  const std::string name255 = label63 + "." + label63 + "." + label63 + "." + label63;
  const std::vector<EntryCase> cases = {
      {"domain:example.net", true},
      {"full:a.b", true},
      {"keyword:foo-bar", true},
      {R"(regexp:^(.*\.)?example\.org$)", true},
      {"domain:", false},
      {"domain:-a.net", false},
      {"domain:a-.net", false},
      {"domain:a..net", false},
      {"domain:.a.net", false},
      {"domain:a.net.", false},
      {"domain:a_b.net", false},
      {"domain:a.net/", false},
      {"domain:bücher.de", false},
      {"keyword:Foo", false},
      {"keyword:", false},
      {"keyword:a_b", false},
      {"regexp:^a\tb$", false},
      {"regexp:^(a$", false},
      {"suffix:a.net", false},
      {"DOMAIN:a.net", false},
      {"example.net", false},
      {"", false},
      {":a.net", false},
      // Labels and names at their bounds.
      {"domain:" + label63 + ".net", true},
      {"domain:" + label63 + "a.net", false},
      {"full:" + name255.substr(0, 253), true},
      {"full:" + name255.substr(0, 254), false},
      {"domain:a1-b2.xn--fiqs8s", true},
      {"domain:cn", true},
      {"domain:0.0", true},
      {"keyword:" + std::string(253, 'k'), true},
      {"keyword:" + std::string(254, 'k'), false},
      // RE2's Perl-like syntax: classes, word boundaries and flags compile;
      // what RE2 does not implement does not.
      {R"(regexp:^\d+\.example\.com$)", true},
      {R"(regexp:\bads?\b)", true},
      {"regexp:(?i)^ADS\\.", true},
      {"regexp:^a:b$", true},
      {"regexp:[[:alpha:]]+", true},
      {R"(regexp:(a)\1)", false},
      {"regexp:^(?=a)", false},
      {"regexp:a{1001}", false},
      {"regexp:((a{1000}){1000}){1000}", false},
      {"regexp:[z-a]", false},
      {"regexp:*", false},
      {"regexp:", false},
      {"regexp:" + std::string(512, 'r'), true},
      {"regexp:" + std::string(513, 'r'), false},
      {"regexp:caf\xc3\xa9", false},
      {"regexp:a\x7f", false},
      // What the proxy core's engine refuses though RE2 takes it (the e2e
      // table checks these against the core itself).
      {R"(regexp:a\Cb)", false},
      {R"(regexp:\p{Toto})", false},
      {R"(regexp:\\C)", true},
      {R"(regexp:\Q\C\E)", true},
      // One pattern may not compile past its own bound.
      {"regexp:[a-z]{1000}[a-z]{1000}[a-z]{1000}", true},
      {"regexp:" + [] {
         // Eleven counted classes of 1000, where three are taken above, so the refusal comes from
         // the single pattern's compiled size and not from its text.
         std::string p;
         for (int i = 0; i < 11; ++i) p += "[a-z]{1000}";
         return p;
       }(),
       false},
  };
  for (const EntryCase& c : cases) {
    EXPECT_EQ(validRuleDomain(c.entry), c.valid) << c.entry;
  }
}

// Every short name over a small alphabet, judged by the hand-written checks and
// by the patterns the rules are written in.
TEST(Rules, NamesAgreeWithTheirPatterns) {
  // The patterns the hand-written checks restate, used as the reference for each name.
  const Pattern label(R"(^[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?$)");
  const Pattern keyword(R"(^[a-z0-9.-]{1,253}$)");
  auto nameByPattern = [&](std::string_view name) {
    size_t start = 0;
    while (true) {
      const size_t dot = name.find('.', start);
      if (!label.FullMatch(name.substr(start, dot - start))) return false;
      if (dot == std::string_view::npos) return true;
      start = dot + 1;
    }
  };
  // Seven bytes: a lowercase and an uppercase letter, a digit, a hyphen, a dot, an underscore and
  // a lone UTF-8 lead byte, so every rule of a label is exercised.
  const std::string alphabet = "aZ0-._\xc3";
  std::vector<std::string> names = {""};
  // Builds every string of up to five of those bytes, extending only the previous length's strings
  // each round: 1 + 7 + 49 + 343 + 2401 + 16807 = 19608 names.
  for (size_t from = 0, len = 1; len <= 5; ++len) {
    const size_t to = names.size();
    for (size_t i = from; i < to; ++i) {
      for (char c : alphabet) names.push_back(names[i] + c);
    }
    from = to;
  }
  for (const std::string& n : names) {
    EXPECT_EQ(validRuleDomain("domain:" + n), nameByPattern(n)) << n;
    EXPECT_EQ(validRuleDomain("full:" + n), nameByPattern(n)) << n;
    // The keyword pattern takes no uppercase, so names with "Z" must be refused here though they
    // are valid domains.
    EXPECT_EQ(validRuleDomain("keyword:" + n), keyword.FullMatch(n)) << n;
  }
}

// Expected values checked against python3's ipaddress (ip_network with
// strict=False; leading zeros and zones refused as here).
TEST(Rules, AddressEntries) {
  const std::vector<EntryCase> cases = {
      {"10.0.0.0/8", true},
      {"1.2.3.4", true},
      {"2001:db8::/32", true},
      {"::ffff:1.2.3.4/128", true},
      {"::ffff:1.2.3.4/33", true},
      {"1.2.3.4/8", true},  // host bits may be set
      {"0.0.0.0/0", true},
      {"255.255.255.255/32", true},
      {"::/0", true},
      {"::", true},
      {"FE80::1/10", true},
      {"2001:DB8:0:0:0:0:0:1/128", true},
      {"10.0.0.0/33", false},
      {"10.0.0.0/08", false},
      {"10.0.0.0/00", false},
      {"10.0.0.0/1000", false},
      {"10.0.0.0/+8", false},
      {"10.0.0.0/ 8", false},
      {"10.0.0.0/", false},
      {"/8", false},
      {"2001:db8::/129", false},
      {"fe80::1%en0", false},
      {"fe80::1%en0/64", false},
      {"1.2.3.4/8/9", false},
      {"01.2.3.4", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"256.0.0.0", false},
      {"0x7f.0.0.1", false},
      {"::ffff:01.2.3.4", false},
      {"1::2::3", false},
      {"[::1]", false},
      {" 1.2.3.4", false},
      {"", false},
      {"1.2.3.4/" + std::string(60, '1'), false},
  };
  for (const EntryCase& c : cases) {
    EXPECT_EQ(validRuleAddress(c.entry), c.valid) << c.entry;
  }
}

// The size cap passed to every decode and file read here.
constexpr size_t kCap = 64 << 20;

// A minimal valid set with one section holding one entry of each list.
const std::string kFixture =
    R"({"schemaVersion":2,"sections":[{"target":"direct","domains":["domain:example.net"],"ips":["10.0.0.0/8"]}]})";

TEST(Rules, RecordRules) {
  // Each mutation edits kFixture and states whether the edited document must be accepted;
  // expectMutations judges each against that verdict.
  const std::vector<Mutation> mutations = {
      fixtures::edit("schemaVersion", "2", "1", false),
      fixtures::edit("schemaVersion", "2", "3", false),
      fixtures::edit("schemaVersion", "2", R"("2")", false),
      fixtures::edit("schemaVersion", "2", "null", false),
      {R"("schemaVersion":2,)", "", false},
      {R"("sections":[{"target":"direct","domains":["domain:example.net"],"ips":["10.0.0.0/8"]}])",
       R"("sections":[])", true},
      {R"("sections":[{"target":"direct","domains":["domain:example.net"],"ips":["10.0.0.0/8"]}])",
       R"("sections":null)", false},
      {R"(,"sections":[{"target":"direct","domains":["domain:example.net"],"ips":["10.0.0.0/8"]}])", "",
       false},
      fixtures::edit("target", R"("direct")", R"("proxy")", true),
      fixtures::edit("target", R"("direct")", R"("ai")", true),
      fixtures::edit("target", R"("direct")", R"("block")", true),
      fixtures::edit("target", R"("direct")", R"("Direct")", false),
      fixtures::edit("target", R"("direct")", R"("DIRECT")", false),
      fixtures::edit("target", R"("direct")", R"("reject")", false),
      fixtures::edit("target", R"("direct")", R"("")", false),
      fixtures::edit("target", R"("direct")", "null", false),
      // Lists may be left out, never null; a section needs no entries.
      {R"(,"domains":["domain:example.net"])", "", true},
      {R"(,"ips":["10.0.0.0/8"])", "", true},
      {R"(,"domains":["domain:example.net"],"ips":["10.0.0.0/8"])", "", true},
      fixtures::edit("domains", R"(["domain:example.net"])", "[]", true),
      fixtures::edit("domains", R"(["domain:example.net"])", "null", false),
      fixtures::edit("ips", R"(["10.0.0.0/8"])", "null", false),
      fixtures::edit("ips", R"(["10.0.0.0/8"])", "[1]", false),
      // One bad entry spoils the whole set.
      fixtures::edit("domains", R"(["domain:example.net"])", R"(["domain:example.net","suffix:a.net"])", false),
      fixtures::edit("domains", R"(["domain:example.net"])", R"(["regexp:^(a$"])", false),
      fixtures::edit("ips", R"(["10.0.0.0/8"])", R"(["10.0.0.0/8","fe80::1%en0"])", false),
      fixtures::edit("ips", R"(["10.0.0.0/8"])", R"(["domain:example.net"])", false),
      fixtures::edit("domains", R"(["domain:example.net"])", R"(["10.0.0.0/8"])", false),
      // No unknown or case-different members.
      {R"("target":"direct")", R"("target":"direct","comment":"")", false},
      {R"("ips":)", R"("IPs":)", false},
      {R"({"schemaVersion")", R"({"rules":[],"schemaVersion")", false},
  };
  fixtures::expectMutations<Rules>(kFixture, mutations, kCap);
}

// Sections alternate between "direct" and "proxy" and carry no entries, so only the section count
// is at stake.
std::string sectionsDoc(int n) {
  return R"({"schemaVersion":2,"sections":)" +
         fixtures::listOf(n, [](int i) { return R"({"target":")" + std::string(i % 2 ? "proxy" : "direct") + R"("})"; }) +
         "}";
}

TEST(Rules, SixtyFourSectionsAtMost) {
  Rules rules;
  // 64 is kRulesMaxSections, so 64 decodes and 65 must fail.
  EXPECT_TRUE(DecodeStrict(sectionsDoc(64), &rules, kCap));
  EXPECT_EQ(rules.Sections.size(), 64u);
  Status st = DecodeStrict(sectionsDoc(65), &rules, kCap);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
}

// Entries spread over several sections and counted together: the limit holds
// exactly, and one more entry breaks it wherever it lands.
Rules spread(size_t total, size_t sections, bool domains) {
  Rules rules;
  rules.SchemaVersion = 2;
  for (size_t s = 0; s < sections; ++s) {
    RuleSection section;
    section.Target = s % 2 ? "proxy" : "direct";
    // The remainder goes to the first sections: 200000 over 7 gives 28571 each, with the first
    // three taking one more.
    const size_t n = total / sections + (s < total % sections ? 1 : 0);
    for (size_t i = 0; i < n; ++i) {
      // Section and index together keep every name distinct across sections.
      const std::string id = std::to_string(s) + "-" + std::to_string(i);
      if (domains) {
        section.Domains.push_back("domain:n" + id + ".example");
      } else {
        // i stays under 14286 for 100000 over 7 sections, so i / 256 never passes 55 and every
        // octet is valid.
        section.IPs.push_back("10." + std::to_string(s) + "." + std::to_string(i / 256) + "." +
                              std::to_string(i % 256));
      }
    }
    rules.Sections.push_back(std::move(section));
  }
  return rules;
}

TEST(Rules, EntryLimitsCountOverAllSections) {
  struct Case {
    const char* what;
    size_t limit;
    bool domains;
  } cases[] = {{"domains", kRulesMaxDomains, true}, {"addresses", kRulesMaxAddresses, false}};
  for (const Case& c : cases) {
    const Rules full = spread(c.limit, 7, c.domains);
    EXPECT_TRUE(full.Validate()) << c.what;
    // The extra entry lands in the first, a middle and the last section, and at 7 in a section
    // appended for it.
    for (size_t at : {size_t(0), size_t(3), size_t(6), size_t(7)}) {
      Rules over = full;
      if (at == over.Sections.size()) over.Sections.push_back(RuleSection{"block", {}, {}});
      if (c.domains) {
        over.Sections[at].Domains.push_back("keyword:one-more");
      } else {
        over.Sections[at].IPs.push_back("2001:db8::1");
      }
      Status st = over.Validate();
      ASSERT_FALSE(st) << c.what << " with one more in section " << at;
      EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
    }
  }
  // The two limits are apart: a full set of each is valid together.
  Rules both = spread(kRulesMaxDomains, 3, true);
  // Three sections of each kind make six, well under the section limit.
  for (RuleSection& s : spread(kRulesMaxAddresses, 3, false).Sections) both.Sections.push_back(std::move(s));
  EXPECT_TRUE(both.Validate());
}

TEST(Rules, LimitsHoldThroughTheDecoder) {
  // 200000 domains over four sections of 50000.
  const Rules full = spread(kRulesMaxDomains, 4, true);
  Result<std::string> text = EncodeJSON(full);
  ASSERT_TRUE(text);
  Rules back;
  ASSERT_TRUE(DecodeStrict(*text, &back, kCap));
  EXPECT_EQ(back, full);

  const std::string oneMore = R"({"target":"ai","domains":["full:one.more"]}]})";
  // The encoded text ends in "]}", so dropping those two bytes leaves the sections list open for a
  // fifth section.
  std::string over = text->substr(0, text->size() - 2) + "," + oneMore;
  Status st = DecodeStrict(over, &back, kCap);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
  // A refused decode leaves the target as it was.
  EXPECT_EQ(back, full);
}

TEST(Rules, EmptyRuleSetIsValidAndWritesEmptyListsOut) {
  Rules empty;
  empty.SchemaVersion = 2;
  EXPECT_TRUE(empty.Validate());
  // The sections list is written even when empty, while a section's empty lists are left out.
  EXPECT_EQ(EncodeJSON(empty).value(), R"({"schemaVersion":2,"sections":[]})");

  Rules one = empty;
  one.Sections.push_back(RuleSection{"block", {}, {}});
  one.Sections.push_back(RuleSection{"direct", {}, {"::1"}});
  const std::string text = EncodeJSON(one).value();
  EXPECT_EQ(text, R"({"schemaVersion":2,"sections":[{"target":"block"},{"target":"direct","ips":["::1"]}]})");
  Rules back;
  ASSERT_TRUE(DecodeStrict(text, &back, kCap));
  EXPECT_EQ(back, one);
}

TEST(Rules, RefusedRegexpIsQuiet) {
  // A back-reference and an unbalanced parenthesis, both refused; stderr is captured to show the
  // refusal writes no log.
  const std::string doc =
      R"j({"schemaVersion":2,"sections":[{"target":"block","domains":["regexp:(a)\\1","regexp:x++)"]}]})j";
  ::testing::internal::CaptureStderr();
  Rules rules;
  Status st = DecodeStrict(doc, &rules, kCap);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
  EXPECT_EQ(logged, "");
}

TEST(Rules, BaselineAsset) {
  const std::string path = std::string(KESTRUNE_SOURCE_DIR) + "/assets/baseline-rules.json";
  Result<std::string> text = readBounded(path, kCap);
  ASSERT_TRUE(text) << path;
  Rules rules;
  ASSERT_TRUE(DecodeStrict(*text, &rules, kCap));

  std::vector<std::string> targets;
  for (const RuleSection& s : rules.Sections) targets.push_back(s.Target);
  // The asset's sections in their fixed order.
  const std::vector<std::string> expected = {"direct", "block", "direct", "ai", "proxy", "direct", "proxy",
                                             "direct", "proxy", "direct", "proxy", "direct", "direct"};
  EXPECT_EQ(targets, expected);
  ASSERT_EQ(rules.Sections.size(), 13u);

  // Every section but the last carries only domains.
  for (size_t i = 0; i + 1 < rules.Sections.size(); ++i) {
    EXPECT_FALSE(rules.Sections[i].Domains.empty()) << "section " << i;
    EXPECT_TRUE(rules.Sections[i].IPs.empty()) << "section " << i;
  }
  const RuleSection& addresses = rules.Sections.back();
  EXPECT_TRUE(addresses.Domains.empty());
  EXPECT_FALSE(addresses.IPs.empty());
  // Private ranges and both families of the country's ranges.
  auto has = [](const std::vector<std::string>& list, std::string_view e) {
    return std::find(list.begin(), list.end(), e) != list.end();
  };
  EXPECT_TRUE(has(addresses.IPs, "10.0.0.0/8"));
  EXPECT_TRUE(has(addresses.IPs, "fc00::/7"));
  // More than a thousand IPv6 prefixes, counted by the colon in each.
  EXPECT_GT(std::count_if(addresses.IPs.begin(), addresses.IPs.end(),
                          [](const std::string& ip) { return ip.find(':') != std::string::npos; }),
            1000);
  // The country's top-level names, cn and its IDN names, in their own section.
  EXPECT_TRUE(has(rules.Sections[11].Domains, "domain:cn"));
  EXPECT_TRUE(has(rules.Sections[11].Domains, "domain:xn--fiqs8s"));

  // Kept in the canonical writer's form, so its bytes and hash are stable.
  Result<std::string> again = EncodeJSON(rules);
  ASSERT_TRUE(again);
  // Re-encoding must give the file's exact bytes.
  EXPECT_TRUE(*again == *text) << "the asset is not in canonical form";
}

// n patterns of about 3,000 compiled instructions each (of bound 1000), or of
// a size that shares an automaton when matched (bound 200), distinct from
// any other test's (verdicts are kept for the process).
Rules heavyPatterns(size_t n, std::string_view tag, int bound = 1000) {
  Rules rules;
  rules.SchemaVersion = 2;
  RuleSection section;
  section.Target = "block";
  for (size_t i = 0; i < n; ++i) {
    section.Domains.push_back("regexp:[a-z0-9]{1," + std::to_string(bound) + "}" + std::string(tag) + std::to_string(i));
  }
  rules.Sections.push_back(std::move(section));
  return rules;
}

TEST(Rules, PatternsAreCompiledWithinABudgetAndOnlyOnce) {
  // Within the budget: compiled once, then known by their digest.
  const Rules within = heavyPatterns(60, "within", 200);
  // value_or(SIZE_MAX) turns a pattern that fails to compile into a failed assertion.
  ASSERT_LE(RuleRegexpProgramSize(std::string_view(within.Sections[0].Domains[0]).substr(7)).value_or(SIZE_MAX),
            kRulesRegexpSharedProgram);
  uint64_t before = RuleRegexpCompilations();
  EXPECT_TRUE(within.Validate());
  // Sixty distinct patterns, each compiled exactly once.
  EXPECT_EQ(RuleRegexpCompilations() - before, 60u);
  before = RuleRegexpCompilations();
  EXPECT_TRUE(within.Validate());
  EXPECT_TRUE(CheckRuleRegexps(Background(), within));
  // Neither a second Validate nor a direct CheckRuleRegexps compiles anything, since the set's
  // verdict is kept.
  EXPECT_EQ(RuleRegexpCompilations(), before);

  // Each pattern is fine alone; together they pass the budget, and the check
  // stops there rather than compiling the rest.
  const Rules over = heavyPatterns(2000, "over");
  before = RuleRegexpCompilations();
  Status st = over.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
  // Fewer than 400 of the 2000 are compiled before the budget refuses the set.
  EXPECT_LT(RuleRegexpCompilations() - before, 400u);
  // The first pattern alone is still valid, so the refusal belongs to the set.
  EXPECT_TRUE(validRuleDomain(over.Sections[0].Domains[0]));
}

TEST(Rules, PatternCheckEndsWithItsScope) {
  const Rules rules = heavyPatterns(50, "scope", 200);
  Context ended = NewContext(Background());
  // The scope is ended before the check begins.
  ended.Cancel();
  const uint64_t before = RuleRegexpCompilations();
  Status st = CheckRuleRegexps(ended, rules);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "CANCELLED");
  // A cancelled check compiles nothing.
  EXPECT_EQ(RuleRegexpCompilations(), before);
  // Nothing was remembered: the set is still checked in full.
  EXPECT_TRUE(CheckRuleRegexps(Background(), rules));
  // All fifty are compiled now, showing the cancelled check left no verdict behind.
  EXPECT_EQ(RuleRegexpCompilations() - before, 50u);
}

}  // namespace
}  // namespace kestrune
