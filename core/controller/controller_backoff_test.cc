// The sync back-off as a user meets it: presses of "sync" while the plan has
// ended, a renewal on the panel, and a new sign-in after an earlier session
// was told to wait. Through the command entry, against the fake panel over
// loopback TLS, with the real stores and the fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/controller/controller.h"
#include "testing/controller_harness.h"

namespace kestrune {
namespace {

namespace kit = kestrune::testing;
using kit::ControllerHarness;
using namespace std::chrono_literals;

constexpr std::string_view kSync = R"({"type":"sync"})";
constexpr std::string_view kLogout = R"({"type":"logout"})";
constexpr auto kSyncSpacing = 11s;

size_t requests(ControllerHarness& h, std::string_view path) { return h.Panel().Requests(path).size(); }

TEST(ControllerBackoff, RenewalIsSeenAtTheNextPressAfterManyRefusals) {
  ControllerHarness h;
  ASSERT_TRUE(h.Open());
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.Command(h.LoginCommand()).OK);
  const int64_t nowSec = h.Clock().WallMs() / 1000;
  h.Panel().EditAccount(ControllerHarness::kEmail, [&](kit::FakeAccount& a) { a.expiredAt = nowSec - 60; });

  // Six presses while expired: each reaches the panel and hears the same.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    h.Clock().Advance(kSyncSpacing);
    const size_t before = requests(h, kit::kFakeInfoPath);
    const CommandResult r = h.Command(kSync);
    ASSERT_TRUE(r.OK) << r.Error.value_or("");
    EXPECT_EQ(r.State.Error, std::optional<std::string>("ACCOUNT_EXPIRED"));
    EXPECT_EQ(r.State.Sync, "Denied");
    EXPECT_GT(requests(h, kit::kFakeInfoPath), before);
  }

  h.Panel().EditAccount(ControllerHarness::kEmail, [&](kit::FakeAccount& a) { a.expiredAt = nowSec + 30 * 86400; });
  h.Clock().Advance(kSyncSpacing);
  const CommandResult r = h.Command(kSync);
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  EXPECT_EQ(r.State.Error, std::nullopt);
  EXPECT_EQ(r.State.Sync, "Fresh");
  EXPECT_EQ(r.State.Nodes.size(), 3u);
}

TEST(ControllerBackoff, RenewalReturnReachesThePanelWhileTheRestrictionStands) {
  ControllerHarness h(kit::HarnessOptions{
      .build = [](BuildConfig& b) { b.Links.Renew = "https://www.kestrune.net/renew"; },
      .deps = [](ControllerDeps& d) {
        d.OpenExternal = [](const std::string&, const std::string&) -> Result<bool> { return true; };
      }});
  ASSERT_TRUE(h.Open());
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.Command(h.LoginCommand()).OK);
  const int64_t nowSec = h.Clock().WallMs() / 1000;
  h.Panel().EditAccount(ControllerHarness::kEmail, [&](kit::FakeAccount& a) { a.expiredAt = nowSec - 60; });
  h.Clock().Advance(kSyncSpacing);
  ASSERT_EQ(h.Command(kSync).State.Error, std::optional<std::string>("ACCOUNT_EXPIRED"));

  // The user opens the renewal page, renews, and comes back.
  ASSERT_TRUE(h.Command(R"({"type":"open-link","link":"renew"})").OK);
  h.Panel().EditAccount(ControllerHarness::kEmail, [&](kit::FakeAccount& a) { a.expiredAt = nowSec + 30 * 86400; });
  h.Clock().Advance(kSyncSpacing);
  const CommandResult r = h.Command(R"({"type":"renewal-return"})");
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  EXPECT_EQ(r.State.Error, std::nullopt);
  EXPECT_EQ(r.State.Sync, "Fresh");
}

TEST(ControllerBackoff, NewSignInIsNotHeldByAnEarlierSessionsBlock) {
  struct Case {
    std::string name;
    std::string email;
  };
  const std::vector<Case> cases = {{"same account", std::string(ControllerHarness::kEmail)},
                                   {"another account", "bob@kestrune.net"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerHarness h;
    h.Panel().PutAccount({.email = "bob@kestrune.net", .password = std::string(ControllerHarness::kPassword),
                          .planId = 1, .expiredAt = 1'900'000'000, .transferEnable = 1 << 30,
                          .nodes = ControllerHarness::DefaultNodes()});
    ASSERT_TRUE(h.Open());
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(h.Command(h.LoginCommand()).OK);
    h.Clock().Advance(kSyncSpacing);
    h.Panel().Script(kit::kFakeInfoPath, {.status = 429, .headers = {{"Retry-After", "600"}}});
    ASSERT_EQ(h.Command(kSync).State.Error, std::optional<std::string>("RATE_LIMITED"));

    ASSERT_TRUE(h.Command(kLogout).OK);
    h.Clock().Advance(20s);
    const CommandResult r = h.Command(h.LoginCommand(c.email));
    ASSERT_TRUE(r.OK) << r.Error.value_or("");
    EXPECT_EQ(r.State.Error, std::nullopt);
    EXPECT_EQ(r.State.Sync, "Fresh");
    EXPECT_EQ(r.State.Nodes.size(), 3u);

    // Nor does a later press run into it.
    h.Clock().Advance(kSyncSpacing);
    const CommandResult again = h.Command(kSync);
    EXPECT_EQ(again.State.Error, std::nullopt);
    EXPECT_EQ(again.State.Sync, "Fresh");
  }
}

}  // namespace
}  // namespace kestrune
