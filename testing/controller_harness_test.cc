#include "testing/controller_harness.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kestrune::testing {
namespace {

// The pieces the scenarios rely on, checked once here so that a scenario
// failure points at the controller rather than at the harness.

TEST(TestKitControllerHarness, HelperSitsBehindTheRealDriver) {
  ControllerHarness h({.helper = true});
  ASSERT_TRUE(h.Open());
  ASSERT_NE(h.Driver(), nullptr);
  EXPECT_FALSE(h.Command(R"({"type":"state"})").State.HelperReady);
  // What start-up asks first: the status, after the helper proved its identity.
  ASSERT_TRUE(h.Driver()->Initialize(Background()));
  EXPECT_TRUE(h.Command(R"({"type":"state"})").State.HelperReady);
  std::vector<std::string> actions;
  for (const HelperRequest& r : h.Helper().Requests()) actions.push_back(r.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"hello", "status"}));
  EXPECT_TRUE(h.HelperFailures().Codes().empty());
}

TEST(TestKitControllerHarness, DataDirectoryGoesWithTheHarness) {
  std::string dir;
  {
    ControllerHarness h;
    ASSERT_TRUE(h.Open());
    ASSERT_TRUE(h.Start());
    dir = h.DataDir();
    ASSERT_TRUE(h.Command(h.LoginCommand()).OK);
    EXPECT_TRUE(std::filesystem::exists(h.SessionFile()));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(TestKitControllerHarness, RecorderWaitsForTheViewItIsAskedFor) {
  ViewRecorder views;
  AppView a, b;
  a.Sync = "Syncing";
  b.Sync = "Fresh";
  std::jthread publisher([&] {
    views(a);
    views(b);
  });
  const std::optional<AppView> got = views.Await([](const AppView& v) { return v.Sync == "Fresh"; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Sync, "Fresh");
  EXPECT_TRUE(views.AwaitCount(2));
  // From index 2 on nothing matches: the wait ends at its bound with nothing.
  EXPECT_FALSE(views.Await([](const AppView&) { return true; }, 2, std::chrono::milliseconds(50)));
}

TEST(TestKitControllerHarness, ConcurrentHoldKeepsOneCallUntilReleased) {
  ViewRecorder views;
  views.Hold();
  std::jthread publisher([&] {
    views(AppView{});
    views(AppView{});
  });
  ASSERT_TRUE(views.AwaitHeld());
  EXPECT_EQ(views.Count(), 1u);
  views.Release();
  EXPECT_TRUE(views.AwaitCount(2));
}

}  // namespace
}  // namespace kestrune::testing
