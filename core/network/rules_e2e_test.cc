// Patterns the client takes must be patterns the proxy core takes: each entry
// of the table is judged by validRuleDomain and by Debian's v2ray itself.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/foundation/json.h"
#include "core/network/rules.h"
#include "testing/child_process.h"
#include "testing/v2ray_server.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// A configuration that routes by one domain entry, for "v2ray -test".
std::string configWith(const std::string& entry) {
  Result<std::string> quoted = EncodeJSON(entry);
  EXPECT_TRUE(quoted);
  return R"({"log":{"loglevel":"none"},"inbounds":[{"port":1,"listen":"127.0.0.1","protocol":"socks",)"
         R"("settings":{}}],"outbounds":[{"protocol":"freedom","tag":"d"}],"routing":{"rules":[{"type":"field",)"
         R"("domain":[)" +
         quoted.value_or("\"\"") + R"(],"outboundTag":"d"}]}})";
}

TEST(RuleRegexpsAndTheCore, TheClientTakesWhatTheCoreTakes) {
  const std::vector<std::string> patterns = {
      // Taken by both.
      R"(^(.+\.)?example\.org$)",
      R"(^[a-z0-9-]{1,63}\.cdn\.example$)",
      R"(\bads?\b)",
      R"((?i)^ADS\.)",
      R"([[:alpha:]]+\.net$)",
      R"(\p{Greek}+)",
      R"([\p{^Han}])",
      R"(\pL\PN)",
      R"(\Qa.b\E$)",
      R"(\Q\C\E)",
      R"(\\C)",
      R"(\x41\x{42}\012)",
      R"((?P<host>[a-z]+)\.example)",
      R"(a{1000})",
      R"(\z\A)",
      // Taken by RE2, refused by the core.
      R"(a\Cb)",
      R"(^\C+$)",
      R"(\p{Toto})",
      R"(\p{Vithkuqi}+\.example)",
      R"([\p{Kawi}a])",
      R"(\P{Nag_Mundari})",
      R"(\p{^Cypro_Minoan})",
      R"(\p{Old_Uyghur}|\p{Tangsa})",
      // Refused by both.
      R"((?<name>a))",
      R"(^(?=a))",
      R"((a)\1)",
      R"(a{1001})",
      R"([z-a])",
      R"(a**)",
      R"([\b])",
      R"(\p{LC})",
      R"((?x)a)",
  };
  struct Run {
    std::string pattern;
    std::unique_ptr<testing::ChildProcess> child;
  };
  // A few at a time: each is a whole core starting up.
  for (size_t first = 0; first < patterns.size(); first += 8) {
    std::vector<Run> runs;
    for (size_t i = first; i < std::min(patterns.size(), first + 8); ++i) {
      Run r{patterns[i], std::make_unique<testing::ChildProcess>()};
      ASSERT_TRUE(r.child->Start({.argv = {std::string(testing::kV2RayPath), "-test", "-config", "stdin:"},
                                  .env = {"LANG=C"},
                                  .input = configWith("regexp:" + patterns[i])}))
          << r.child->Error();
      runs.push_back(std::move(r));
    }
    for (Run& r : runs) {
      const std::optional<int> status = r.child->Wait(20s);
      ASSERT_TRUE(status) << r.pattern;
      const bool coreTakes = WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
      EXPECT_EQ(validRuleDomain("regexp:" + r.pattern), coreTakes) << r.pattern << "\n" << r.child->Stderr();
    }
  }
}

}  // namespace
}  // namespace kestrune
