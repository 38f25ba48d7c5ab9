#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "helper/rule_names.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrune
