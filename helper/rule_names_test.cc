#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "helper/rule_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/runtime.h"
#include "core/network/rule_regexps.h"
#include "helper/dns_split.h"
#include "helper/socket_address.h"
#include "testing/net_servers.h"

namespace kestrune {
namespace {

// A name and the target the rules give it ("" for none).
struct NameCase {
  const char* name;
  const char* target;
};

TEST(RuleNames, TheFirstMatchingSectionDecides) {
  const Rules rules{.SchemaVersion = 2,
                    .Sections = {
                        {.Target = "block", .Domains = {"full:ads.example.cn", "keyword:tracker"}},
                        {.Target = "proxy", .Domains = {"domain:google.cn", "regexp:^(.*\\.)?github\\.(com|io)$"}},
                        {.Target = "direct", .Domains = {"domain:cn", "domain:Example.Org", "full:exact.test"}, .IPs = {"10.0.0.0/8"}},
                        {.Target = "proxy", .Domains = {"domain:example.org", "full:www.cn.example"}},
                        {.Target = "direct", .IPs = {"1.2.3.0/24"}},
                    }};
  const RuleNameMatcher m(rules);
  const NameCase cases[] = {
      {"ads.example.cn", "block"},    // full, before the later "domain:cn"
      {"x.ads.example.cn", "direct"}, // full matches the name alone
      {"mytracker.cn", "block"},      // keyword anywhere in the name
      {"google.cn", "proxy"},
      {"maps.google.cn", "proxy"},
      {"notgoogle.cn", "direct"},     // a domain entry matches on a label boundary
      {"baidu.cn", "direct"},
      {"cn", "direct"},
      {"WWW.Example.ORG", "direct"},  // letter case does not count, on either side
      {"github.io", "proxy"},
      {"api.github.com", "proxy"},
      {"github.community", ""},
      {"exact.test", "direct"},
      {"a.exact.test", ""},
      {"www.cn.example", "proxy"},
      {"example.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(m.Target(c.name), c.target) << c.name;
  EXPECT_EQ(RuleNameMatcher(Rules{.SchemaVersion = 2, .Sections = {}}).Target("example.cn"), "");
}


// A "proxy" section of patterns before a "direct" section that holds every
// name under example.com: a name goes direct only once the patterns are
// known not to match it.
Rules patternsBeforeDirect(const std::vector<std::string>& patterns) {
  Rules rules{.SchemaVersion = 2, .Sections = {{.Target = "proxy"}, {.Target = "direct", .Domains = {"domain:example.com"}}}};
  for (const std::string& p : patterns) rules.Sections[0].Domains.push_back("regexp:" + p);
  return rules;
}

std::vector<std::string> numbered(const std::string& pattern, int count, const std::string& tail = "") {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(pattern + std::to_string(i) + tail);
  return out;
}

std::vector<std::string> plausible() {
  std::vector<std::string> out;
  for (int i = 0; i < 2000; ++i) out.push_back("^(.+\\.)?n" + std::to_string(i) + "x\\.example\\.(com|net)$");
  return out;
}

// Sets near the pattern check's budget, each of which once cost the splitter
// from a millisecond to seconds for every name and gigabytes over a few
// hundred names, and later left every name behind them unanswered (entries
// too large for a shared automaton, more automata than the memory held, a
// name's time spent). What the check accepts, every name of gets its answer,
// running through each automaton at most once; what would cost too much to
// match, the check refuses.
TEST(RuleNames, MatchingANameIsBoundedWhateverThePatterns) {
  const struct {
    const char* what;
    std::vector<std::string> patterns;
    bool accepted;
    size_t minAutomata;
  } cases[] = {
      // The multi-pattern engine takes these now, one pass for all.
      {"costly repetitions", numbered("(?:(?:[a-m]|[n-z0-9.]){0,24}[^q]){10}#", 564), true, 1},
      {"costly repetitions past ASCII",
       numbered("(?:(?:[a-m]|[n-z0-9.\\x{e9}]){0,24}[^q]){10}#", 564), false, 0},
      {"many small repetitions", numbered("[a-z]{1,9}[0-9]{0,9}(?:[a-f]|[0-9]){0,6}#", 9523), true, 10},
      {"plausible anchored ones", plausible(), true, 2},
      // Closed by a second '#', so that no short one lies within a longer
      // one (#1 would cover #10 and every later number).
      {"tiny ones", numbered("#", 45454, "#"), true, 46},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Rules rules = patternsBeforeDirect(c.patterns);
    const Status checked = CheckRuleRegexps(Background(), rules);
    if (!c.accepted) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(CodeOf(checked.error()), "INVALID_INPUT");
      continue;
    }
    ASSERT_TRUE(checked) << checked.error().Text();
    const RuleNameMatcher m(rules);
    const NamePatterns& patterns = m.Patterns();
    EXPECT_GE(patterns.Automata(), c.minAutomata);
    EXPECT_EQ(patterns.Refused(), 0u);
    constexpr unsigned kNames = 40;
    unsigned direct = 0;
    uint64_t worst = 0;
    for (unsigned i = 0; i < kNames; ++i) {
      const uint64_t before = patterns.Runs();
      // None of the patterns finds a match.
      direct += m.Target(testing::LongDnsName(i)) == "direct";
      worst = std::max(worst, patterns.Runs() - before);
    }
    EXPECT_EQ(direct, kNames);
    EXPECT_EQ(worst, patterns.Automata());
  }
}

// An entry too large to share an automaton (781 instructions), a rule set's
// realistic shape: the names its section leaves alone are still told, the
// later direct section's included.
TEST(RuleNames, ACostlyEntryIsMatchedOnItsOwn) {
  const Rules rules{.SchemaVersion = 2,
                    .Sections = {{.Target = "proxy", .Domains = {"keyword:tracker", "regexp:^([a-z0-9-]{1,63}\\.){2,3}adhost\\.(com|net)$",
                                                                "regexp:(?:(?:[a-m]|[n-z0-9.]){0,24}[^q]){10}#"}},
                                 {.Target = "direct", .Domains = {"domain:cn", "keyword:intranet"}}}};
  ASSERT_TRUE(CheckRuleRegexps(Background(), rules));
  const RuleNameMatcher m(rules);
  // The first pattern goes to the multi-pattern engine; the second, whose
  // only literal is one byte long, to RE2 on its own.
  EXPECT_EQ(m.Patterns().Alone(), 1u);
  EXPECT_EQ(m.Patterns().EngineEntries(), 3u);  // with the keywords
  const NameCase cases[] = {
      {"a.b.adhost.com", "proxy"},   {"a.b.c.adhost.net", "proxy"}, {"a.adhost.com", ""},
      {"a.b.c.d.adhost.com", ""},    {"www.tracker.cn", "proxy"},   {"www.baidu.cn", "direct"},
      {"a.b.adhost.cn", "direct"},   {"wiki.intranet.corp", "direct"}, {"example.org", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(m.Target(c.name), c.target) << c.name;
  unsigned direct = 0;
  for (unsigned i = 0; i < 200; ++i) direct += m.Target("h" + std::to_string(i) + ".intranet.corp") == "direct";
  EXPECT_EQ(direct, 200u);
}

// The limits change how the automata are cut, never an answer: entries each
// on its own, and automata whose memory cannot hold a name's states (each
// pattern then runs on its own), answer as the defaults do.
TEST(RuleNames, TheLimitsNeverChangeAnAnswer) {
  Rules rules = patternsBeforeDirect({});
  rules.Sections.insert(rules.Sections.begin(), RuleSection{.Target = "direct"});
  for (const std::string& p : plausible()) rules.Sections[0].Domains.push_back("regexp:" + p);
  const NameCase cases[] = {
      {"www.n1x.example.com", "direct"}, {"www.n1999x.example.net", "direct"}, {"n7x.example.com", "direct"},
      {"www.n2000x.example.net", ""},    {"www.example.com", "direct"},        {"x.example.net", ""},
  };
  const struct {
    const char* what;
    NamePatternLimits limits;
  } limits[] = {
      {"defaults", {}},
      {"one entry an automaton", {.setProgram = 1}},
      {"no memory to speak of", {.setMemory = 1024}},
      {"one copy", {.copies = 1}},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.what);
    const RuleNameMatcher m(rules, l.limits);
    EXPECT_EQ(m.Patterns().Refused(), 0u);
    for (const auto& c : cases) EXPECT_EQ(m.Target(c.name), c.target) << c.name;
  }
  // A full or domain entry before every pattern needs none of them.
  Rules first = rules;
  first.Sections.insert(first.Sections.begin(), RuleSection{.Target = "proxy", .Domains = {"domain:example.net"}});
  const RuleNameMatcher m(first);
  const uint64_t before = m.Patterns().Runs();
  EXPECT_EQ(m.Target("www.n1999x.example.net"), "proxy");
  EXPECT_EQ(m.Patterns().Runs(), before);
}

// Threads matching at once each take a copy of the automata of their own, and
// no more copies than the limit are ever built; every name is answered.
TEST(RuleNames, ConcurrentThreadsShareTheMatcherWithinItsCopies) {
  const Rules rules = patternsBeforeDirect(numbered("[a-z]{1,9}[0-9]{0,9}(?:[a-f]|[0-9]){0,6}#", 2000));
  // The engine's databases alone (a copy is its scratch space: lightCopies),
  // and RE2's automata (copies).
  const NamePatternLimits limits[] = {{.copies = 8, .lightCopies = 3}, {.copies = 3, .engine = false, .chains = false}};
  for (const NamePatternLimits& l : limits) {
    SCOPED_TRACE(l.engine);
    const RuleNameMatcher m(rules, l);
    constexpr unsigned kThreads = 8, kNames = 25;
    std::atomic<unsigned> direct{0};
    {
      std::vector<std::jthread> threads;
      for (unsigned t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (unsigned i = 0; i < kNames; ++i) direct += m.Target(testing::LongDnsName(t * kNames + i)) == "direct";
        });
      }
    }
    EXPECT_EQ(direct.load(), kThreads * kNames);
    EXPECT_GE(m.Patterns().Copies(), 1u);
    EXPECT_LE(m.Patterns().Copies(), 3u);
    EXPECT_EQ(m.Patterns().Runs(), uint64_t{kThreads} * kNames * m.Patterns().Automata());
  }
}

// An entry the pattern check refuses leaves the names behind it without an
// answer, and those before it with theirs.
TEST(RuleNames, ARefusedEntryLeavesTheNamesBehindItUntold) {
  const Rules rules{.SchemaVersion = 2,
                    // Nested counts past RE2's thousand: built into nothing, however deep.
                    .Sections = {{.Target = "direct",
                                  .Domains = {"keyword:fast", "regexp:(", "regexp:x\\C",
                                              "regexp:(?:(?:(?:){1000}){1000}){1000}"}},
                                 {.Target = "direct", .Domains = {"domain:example.com"}}}};
  const RuleNameMatcher m(rules);
  EXPECT_EQ(m.Patterns().Refused(), 3u);
  EXPECT_EQ(m.Target("fast.example.org"), "direct");
  EXPECT_EQ(m.Target("www.example.com"), "");
}

// The splitter asks a name straight only when the rules are known to send
// it direct: one they cannot tell goes through the node.
TEST(RuleNames, ANameTheRulesCannotTellIsAskedThroughTheNode) {
  const sockaddr_storage lan = *NumericAddress("192.168.1.1", 53);
  DnsSplitOptions options{.resolver = "1.1.1.1"};
  options.rules = std::make_shared<RuleNameMatcher>(
      Rules{.SchemaVersion = 2,
            .Sections = {{.Target = "proxy", .Domains = {"regexp:^(.+\\.)?tracker\\.cn$"}},
                         {.Target = "direct", .Domains = {"domain:cn"}}}});
  auto route = RouteDnsQuery(testing::DnsQueryFor("www.baidu.cn", 1), lan, options);
  ASSERT_TRUE(route);
  EXPECT_TRUE(route->direct) << "told";
  options.rules = std::make_shared<RuleNameMatcher>(
      Rules{.SchemaVersion = 2,
            .Sections = {{.Target = "proxy", .Domains = {"regexp:^(.+\\.)?tracker\\.cn$", "regexp:("}},
                         {.Target = "direct", .Domains = {"domain:cn"}}}});
  route = RouteDnsQuery(testing::DnsQueryFor("www.baidu.cn", 1), lan, options);
  ASSERT_TRUE(route);
  EXPECT_FALSE(route->direct);
  const sockaddr_storage node = *NumericAddress("1.1.1.1", 53);
  EXPECT_EQ(std::memcmp(&route->target, &node, AddressLength(node)), 0);
}

}  // namespace
}  // namespace kestrune
