// The rule checks, the helper and the launcher agree on how large a rule set
// may be: what a check admits the launcher and v2ray take, and what they
// would refuse is refused at the check, with the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundation/json.h"
#include "core/foundation/runtime.h"
#include "helper/connection.h"
#include "helper/launcher.h"
#include "helper/request.h"
#include "helper/rule_names.h"
#include "testing/child_process.h"
#include "testing/netns.h"

namespace kestrune {
namespace {

HelperNode node(std::string host) {
  return HelperNode{.Protocol = "shadowsocks", .Host = std::move(host), .Port = 8388, .Credential = "pw",
                    .Method = "aes-256-gcm", .Transport = "tcp", .Security = "none"};
}

HelperCandidate candidate(Rules rules, std::vector<HelperNode> pool = {}) {
  return HelperCandidate{.Node = node("198.18.0.2"), .Pool = std::move(pool), .Mode = "rule", .Rules = std::move(rules),
                         .AuthorizedUntil = 1900000000000};
}

// count entries of kind, each of the given length after its kind, numbered
// so that none repeats.
Rules entries(size_t count, std::string_view kind, size_t length) {
  RuleSection section{"proxy", {}, {}};
  section.Domains.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string value = "n" + std::to_string(i);
    // Short ones are the number alone, padded.
    value = value.size() + 4 <= length ? value + std::string(length - value.size() - 4, 'x') + ".com"
                                       : value + std::string(length - value.size(), 'x');
    section.Domains.push_back(std::string(kind) + value);
  }
  return Rules{.SchemaVersion = 2, .Sections = {std::move(section)}};
}

// The request the client sends for the candidate.
JSONValue prepareTree(const HelperCandidate& c) {
  const std::string text = R"({"action":"prepare","candidate":)" + EncodeJSON(c).value_or("") + "}";
  Result<JSONValue> tree = StrictJSON(text, text.size());
  EXPECT_TRUE(tree);
  return tree ? *tree : JSONValue();
}

void v2rayTakes(const std::string& text) {
  ASSERT_LE(text.size(), kCoreConfigMaxBytes);
  auto checked = PrepareCoreConfig(text);
  ASSERT_TRUE(checked) << checked.error().Text();
  testing::ChildProcess v2ray;
  ASSERT_TRUE(v2ray.Start({.argv = {"/usr/bin/v2ray", "-test", "-config", "stdin:", "-format", "json"},
                           .env = {"LANG=C"}, .input = checked->text, .keepStdout = true}));
  auto status = v2ray.Wait(std::chrono::seconds(120));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << v2ray.Stderr();
}

// Sets within the entry count that the launcher once refused as over its
// input limit, and sets past what it could take at all.
TEST(CoreConfigLimit, TheCheckAdmitsOnlyWhatTheLauncherAndV2RayTake) {
  // One keyword as long as allowed takes 256 bytes: this many fill the share.
  const size_t filling = kRulesCoreMaxBytes / 256;
  struct Case {
    const char* what;
    Rules rules;
    bool admitted;
  } cases[] = {
      {"100000 domains of 20 bytes", entries(100000, "domain:", 20), true},
      {"199999 short keywords", entries(199999, "keyword:", 7), true},
      {"the share filled with the longest keywords", entries(filling, "keyword:", 253), true},
      {"one keyword past the share", entries(filling + 1, "keyword:", 253), false},
      {"120000 long keywords", entries(120000, "keyword:", 253), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HelperCandidate can = candidate(c.rules);
    const Status client = c.rules.Validate();
    const Status helper = CheckPrepareRules(prepareTree(can), Background(), SystemClock());
    if (!c.admitted) {
      for (const Status& st : {client, helper}) {
        ASSERT_FALSE(st);
        EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
        EXPECT_NE(st.error().Text().find("bytes of the proxy core's configuration, over " + std::to_string(kRulesCoreMaxBytes)),
                  std::string::npos)
            << st.error().Text();
      }
      continue;
    }
    ASSERT_TRUE(client) << client.error().Text();
    ASSERT_TRUE(helper) << helper.error().Text();
    Result<std::string> text = CoreConfigText(can, {.transparent = 65535, .dns = 65534}, true, NewLivenessInbound(65533));
    ASSERT_TRUE(text) << text.error().Text();
    v2rayTakes(*text);
  }
}

// A configuration the launcher would refuse costs the helper no matcher: it
// is refused, with its size, before the splitter is built for it.
TEST(CoreConfigLimit, ARefusedConfigurationBuildsNoMatcher) {
  // Rules well within their share, and a pool that takes the rest past it.
  HelperNode large = node("198.18.1.1");
  large.Credential = std::string(2048, '"');
  std::vector<HelperNode> pool;
  for (int i = 0; i < 3000; ++i) {
    large.Host = "198.18." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    pool.push_back(large);
  }
  const HelperCandidate can = candidate(entries(1000, "keyword:", 40), std::move(pool));
  ASSERT_TRUE(can.Validate());
  Result<std::string> sized = CoreConfigText(can, {.transparent = 20001, .dns = 20002}, false);
  ASSERT_FALSE(sized);
  EXPECT_EQ(CodeOf(sized.error()), "INVALID_INPUT");
  EXPECT_NE(sized.error().Text().find("over " + std::to_string(kCoreConfigMaxBytes)), std::string::npos)
      << sized.error().Text();

  testing::RemoveStaleNamespaces();
  testing::NetworkNamespace ns("corelimit");
  ASSERT_TRUE(ns.Create()) << ns.Error();
  testing::InNamespace in(ns);
  ASSERT_TRUE(in.Joined());
  ConnectionApplier applier({.productId = "kestrune-limit-test", .launcher = "/nonexistent/xray"});
  const uint64_t before = RuleNameMatchersBuilt();
  Status st = applier.Start(can);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "INVALID_INPUT");
  EXPECT_NE(st.error().Text().find("proxy core configuration of"), std::string::npos) << st.error().Text();
  EXPECT_EQ(RuleNameMatchersBuilt(), before);
  EXPECT_LT(applier.CorePid(), 0);
}

// A node pick or a reconnect brings the same rules again: the matcher, which
// may take seconds to build, is built once for them, and again only for other
// rules.
TEST(CoreConfigLimit, AConnectWithTheSameRulesTakesTheMatcherBuiltForThem) {
  testing::RemoveStaleNamespaces();
  testing::NetworkNamespace ns("corematcher");
  ASSERT_TRUE(ns.Create()) << ns.Error();
  testing::InNamespace in(ns);
  ASSERT_TRUE(in.Joined());
  // No core to start: each start fails once the matcher is there.
  ConnectionApplier applier({.productId = "kestrune-matcher-test", .launcher = "/nonexistent/xray"});
  const Rules first = entries(50, "keyword:", 20), second = entries(60, "keyword:", 20);
  struct Step {
    const Rules* rules;
    uint64_t built;  // matchers built by this start
  } steps[] = {{&first, 1}, {&first, 0}, {&second, 1}, {&first, 1}};
  for (const Step& step : steps) {
    const uint64_t before = RuleNameMatchersBuilt();
    HelperCandidate can = candidate(*step.rules);
    can.Node = node("198.18.0." + std::to_string(2 + (&step - steps)));  // another node each time
    EXPECT_FALSE(applier.Start(can));
    EXPECT_EQ(RuleNameMatchersBuilt() - before, step.built) << &step - steps;
  }
}

}  // namespace
}  // namespace kestrune
