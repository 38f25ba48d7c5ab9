#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "helper/rule_names.h"

#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/runtime.h"
#include "core/network/rule_regexps.h"
#include "helper/dns_split.h"
#include "helper/socket_address.h"
#include "testing/net_servers.h"

namespace kestrune {
namespace {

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
  const struct {
    const char* name;
    const char* target;
  } cases[] = {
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


std::chrono::nanoseconds threadTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A "proxy" section of patterns before a "direct" section that holds every
// name under example.com: a name goes direct only once the patterns are
// known not to match it.
Rules patternsBeforeDirect(const std::vector<std::string>& patterns) {
  Rules rules{.SchemaVersion = 2, .Sections = {{.Target = "proxy"}, {.Target = "direct", .Domains = {"domain:example.com"}}}};
  for (const std::string& p : patterns) rules.Sections[0].Domains.push_back("regexp:" + p);
  return rules;
}

std::vector<std::string> numbered(const std::string& pattern, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(pattern + std::to_string(i));
  return out;
}

// Sets the pattern check lets through, each of which once cost the splitter
// from a millisecond to seconds for every name and gigabytes over a few
// hundred names: a name now costs a bounded time, and the answer is the
// right one or none, never a wrong one.
TEST(RuleNames, MatchingANameIsBoundedWhateverThePatterns) {
  const struct {
    const char* what;
    std::vector<std::string> patterns;
  } cases[] = {
      {"costly repetitions", numbered("(?:(?:[a-m]|[n-z0-9.]){0,24}[^q]){10}#", 564)},
      {"many small repetitions", numbered("[a-z]{1,9}[0-9]{0,9}(?:[a-f]|[0-9]){0,6}#", 9523)},
      {"plausible anchored ones", [] {
         std::vector<std::string> out;
         for (int i = 0; i < 2000; ++i) out.push_back("^(.+\\.)?n" + std::to_string(i) + "x\\.example\\.(com|net)$");
         return out;
       }()},
      {"tiny ones", numbered("#", 45454)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(CheckRuleRegexps(Background(), patternsBeforeDirect(c.patterns))) << "within the budget";
    const RuleNameMatcher m(patternsBeforeDirect(c.patterns));
    std::chrono::nanoseconds worst{0};
    for (unsigned i = 0; i < 40; ++i) {
      const std::string name = testing::LongDnsName(i);
      const auto start = threadTime();
      const std::string_view target = m.Target(name);
      worst = std::max(worst, threadTime() - start);
      // None of the patterns finds a match: direct, or no answer.
      EXPECT_TRUE(target == "direct" || target.empty()) << target;
    }
    // Half a millisecond before the next automaton, less than that in one;
    // the bound leaves room for sanitizer builds and a loaded machine.
    EXPECT_LT(worst, std::chrono::milliseconds(25));
  }
}

TEST(RuleNames, WhatCannotBeToldInTimeOrMemoryGetsNoTarget) {
  std::vector<std::string> plausible;
  for (int i = 0; i < 2000; ++i) plausible.push_back("^(.+\\.)?n" + std::to_string(i) + "x\\.example\\.(com|net)$");
  Rules rules = patternsBeforeDirect({});
  rules.Sections.insert(rules.Sections.begin(), RuleSection{.Target = "direct"});
  for (const std::string& p : plausible) rules.Sections[0].Domains.push_back("regexp:" + p);
  // All of them, given time (a cold automaton, under a sanitizer, may take
  // longer than a name's usual share).
  const RuleNameMatcher all(rules, {.perName = std::chrono::seconds(1)});
  EXPECT_EQ(all.Target("www.n1x.example.com"), "direct");
  EXPECT_EQ(all.Target("www.n1999x.example.net"), "direct");
  EXPECT_EQ(all.Target("www.n2000x.example.net"), "");
  // No time at all: nothing is told, not even what the patterns left to the
  // later "proxy" and "direct" sections.
  const RuleNameMatcher noTime(rules, {.perName = std::chrono::microseconds(0)});
  for (const char* name : {"www.n1x.example.com", "www.example.com", "x.example.net"}) EXPECT_EQ(noTime.Target(name), "") << name;
  // Memory for two automata: the patterns in them are told, the rest not.
  const RuleNameMatcher two(rules, {.setMemory = int64_t{128} << 10, .memory = int64_t{256} << 10,
                                    .perName = std::chrono::seconds(1)});
  EXPECT_EQ(two.Target("www.n1x.example.com"), "direct");
  EXPECT_EQ(two.Target("www.n1999x.example.net"), "");
  EXPECT_EQ(two.Target("www.example.com"), "");
  // A full or domain entry before every pattern needs none of them.
  Rules first = rules;
  first.Sections.insert(first.Sections.begin(), RuleSection{.Target = "proxy", .Domains = {"domain:example.net"}});
  EXPECT_EQ(RuleNameMatcher(first, {.perName = std::chrono::microseconds(0)}).Target("www.n1999x.example.net"), "proxy");
  // One pattern too costly to run in a name's time leaves names behind it
  // without an answer, and those before it with theirs.
  Rules costly{.SchemaVersion = 2,
               .Sections = {{.Target = "direct", .Domains = {"keyword:fast", "regexp:(?:(?:[a-m]|[n-z0-9.]){0,24}[^q]){10}#"}},
                            {.Target = "direct", .Domains = {"domain:example.com"}}}};
  const RuleNameMatcher slow(costly);
  EXPECT_EQ(slow.Target("fast.example.org"), "direct");
  EXPECT_EQ(slow.Target("www.example.com"), "");
}

// The splitter asks a name straight only when the rules are known to send
// it direct: one they cannot be told about in time goes through the node.
TEST(RuleNames, ANameNotToldInTimeIsAskedThroughTheNode) {
  const Rules rules{.SchemaVersion = 2,
                    .Sections = {{.Target = "proxy", .Domains = {"regexp:^(.+\\.)?tracker\\.cn$"}},
                                 {.Target = "direct", .Domains = {"domain:cn"}}}};
  const sockaddr_storage lan = *NumericAddress("192.168.1.1", 53);
  DnsSplitOptions options{.resolver = "1.1.1.1"};
  options.rules = std::make_shared<RuleNameMatcher>(rules, NamePatternLimits{.perName = std::chrono::seconds(1)});
  auto route = RouteDnsQuery(testing::DnsQueryFor("www.baidu.cn", 1), lan, options);
  ASSERT_TRUE(route);
  EXPECT_TRUE(route->direct) << "told in time";
  options.rules = std::make_shared<RuleNameMatcher>(rules, NamePatternLimits{.perName = std::chrono::microseconds(0)});
  route = RouteDnsQuery(testing::DnsQueryFor("www.baidu.cn", 1), lan, options);
  ASSERT_TRUE(route);
  EXPECT_FALSE(route->direct);
  const sockaddr_storage node = *NumericAddress("1.1.1.1", 53);
  EXPECT_EQ(std::memcmp(&route->target, &node, AddressLength(node)), 0);
}

}  // namespace
}  // namespace kestrune
