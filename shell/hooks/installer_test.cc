/*
 * Tests shellInstaller with a fake stage, then through a real NativeDriver talking to a fake
 * helper. Each case checks what was staged and whether quit ran on the worker group.
 */
#include "shell/hooks/installer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "testing/fake_helper.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Only the ID matters to the stages under test.
Artifact artifactNamed(std::string id) {
  Artifact a;
  a.ID = std::move(id);
  return a;
}

TEST(ShellInstallerTest, StagesWithTheHelperThenQuitsOnAWorker) {
  struct Case {
    Status staged;
    bool wantQuit;
  };
  const std::vector<Case> cases = {
      {Ok(), true},
      {Fail(kComponentsUnavailable), false},
      {Fail(kCancelled), false},
  };
  for (const Case& c : cases) {
    TaskGroup workers;
    std::vector<std::string> staged;
    // quit waits up to 10 s for Install to have returned and records whether it had; a quit run
    // inside Install would block before installReturned is set and then record false.
    std::promise<void> installReturned;
    std::shared_future<void> returned = installReturned.get_future().share();
    std::promise<bool> quitSawReturn;
    std::future<bool> quitResult = quitSawReturn.get_future();
    shellInstaller installer(
        [&](const Context&, const Artifact& a, const std::string& path, const std::string& envelope) {
          staged.push_back(a.ID + " " + path + " " + envelope);
          return c.staged;
        },
        [] { return true; },
        // The quit waits for the controller's stop, which waits for the command:
        // it must never run inside Install.
        [&] { quitSawReturn.set_value(returned.wait_for(10s) == std::future_status::ready); }, workers);
    Status st = installer.Install(Background(), artifactNamed("artifact-1"), "/var/cache/k.deb", "{envelope}");
    installReturned.set_value();
    // Waiting for the workers first makes quitResult ready whenever quit ran, so the zero-length
    // waits below decide each case.
    workers.Wait();
    EXPECT_EQ(staged, (std::vector<std::string>{"artifact-1 /var/cache/k.deb {envelope}"}));
    if (c.wantQuit) {
      EXPECT_TRUE(st);
      ASSERT_EQ(quitResult.wait_for(0s), std::future_status::ready);
      EXPECT_TRUE(quitResult.get()) << "quit ran before Install returned";
    } else {
      ASSERT_FALSE(st);
      // The stage's error code comes back unchanged.
      EXPECT_EQ(CodeOf(st.error()), CodeOf(c.staged.error()));
      EXPECT_EQ(quitResult.wait_for(0s), std::future_status::timeout) << "quit after a failed staging";
    }
  }
}

TEST(ShellInstallerTest, VerifiedFollowsTheHelper) {
  TaskGroup workers;
  for (const bool verified : {true, false}) {
    // With no stage and no quit, only the verified function is exercised.
    shellInstaller installer({}, [&] { return verified; }, {}, workers);
    EXPECT_EQ(installer.Verified(), verified);
  }
  // With a null driver, the installer is not verified and Install fails without a stage.
  auto noDriver = shellInstaller::ForDriver(nullptr, [] {}, workers);
  EXPECT_FALSE(noDriver->Verified());
  Status st = noDriver->Install(Background(), artifactNamed("a"), "/p", "e");
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "COMPONENTS_UNAVAILABLE");
}

// Through the real driver to a helper on a socket: nothing is staged or quit
// before the helper is verified, and the helper's refusal comes back as it is.
TEST(ShellInstallerTest, HandsTheUpdateToTheHelperThroughTheDriver) {
  FakeClock clock;
  testing::FakeHelper helper(clock);
  ASSERT_TRUE(helper.Start());
  NativeDriverSetup setup;
  setup.endpoint = helper.Endpoint();
  setup.prompt = [](const Context&, const std::vector<std::string>&) { return Ok(); };
  auto driver = std::make_shared<NativeDriver>(std::move(setup));
  TaskGroup workers;
  std::atomic<int> quits{0};
  auto installer = shellInstaller::ForDriver(driver, [&] { ++quits; }, workers);
  auto staged = [&] {
    std::vector<std::string> ids;
    for (const testing::HelperRequest& r : helper.Requests()) {
      // Missing members show as "-"; as the expectation below shows, Member yields the values with
      // their quotes.
      if (r.action == "stage-update") ids.push_back(r.Member("artifactId").value_or("-") + " " + r.Member("artifactPath").value_or("-"));
    }
    return ids;
  };

  // Before Initialize the driver is not verified, and the test expects the helper to receive no
  // stage-update request.
  EXPECT_FALSE(installer->Verified());
  Status before = installer->Install(Background(), artifactNamed("a-1"), "/tmp/u.deb", "env");
  ASSERT_FALSE(before);
  EXPECT_EQ(CodeOf(before.error()), "COMPONENTS_UNAVAILABLE");
  EXPECT_TRUE(staged().empty());

  (void)driver->Initialize(Background());
  ASSERT_TRUE(installer->Verified());
  ASSERT_TRUE(installer->Install(Background(), artifactNamed("a-1"), "/tmp/u.deb", "env"));
  EXPECT_EQ(staged(), (std::vector<std::string>{R"("a-1" "/tmp/u.deb")"}));
  workers.Wait();
  // One successful Install produces exactly one quit.
  EXPECT_EQ(quits.load(), 1);

  // The helper's refusal code comes back through the driver and the installer, and no second quit
  // is queued.
  helper.Script("stage-update", testing::HelperStep::Failing("UPDATE_VERIFY_FAILED"));
  Status refused = installer->Install(Background(), artifactNamed("a-1"), "/tmp/u.deb", "env");
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "UPDATE_VERIFY_FAILED");
  workers.Wait();
  EXPECT_EQ(quits.load(), 1) << "quit after a refused staging";
  helper.Stop();
}

}  // namespace
}  // namespace kestrune
