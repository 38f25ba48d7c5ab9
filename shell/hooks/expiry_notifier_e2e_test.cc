/*
 * Checks the expiry body text, then drives ExpiryNotifier against the wrapper script's real
 * session bus. The fixture requires that bus and display, refuses to run when a notification
 * server already owns the name, and starts or stops a dunst child with the bus environment, each
 * time waiting until the name's ownership changes. history reads back what the daemon actually
 * received. The last test swaps the daemon for a name owner that never answers.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/hooks/e2e_fixture.h"
#include "shell/hooks/expiry_notifier.h"
#include "testing/child_process.h"
#include "testing/silent_bus_name.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

constexpr char kNotifications[] = "org.freedesktop.Notifications";

TEST(ExpiryBodyTest, DaysRoundUpAndTheEndIsItsOwnText) {
  struct Case {
    int64_t ms;
    std::string want;
  };
  // These cases sit on the edges of the round-up: 1 ms and exactly one day both give 1, one day
  // plus 1 ms gives 2, and 0 and negative values take the ended text.
  const std::vector<Case> cases = {
      {1, "套餐将在 1 天内到期，请及时续费。"},
      {kDayMs, "套餐将在 1 天内到期，请及时续费。"},
      {kDayMs + 1, "套餐将在 2 天内到期，请及时续费。"},
      {7 * kDayMs, "套餐将在 7 天内到期，请及时续费。"},
      {0, "套餐已到期，请打开客户端续费。"},
      {-5, "套餐已到期，请打开客户端续费。"},
  };
  for (const Case& c : cases) EXPECT_EQ(expiryBody(c.ms), c.want) << c.ms;
}

class ExpiryNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under scripts/gui_session.sh";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/gui_session.sh";
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    // The tests start and stop the only server themselves, so the no-server cases depend on this
    // check.
    ASSERT_FALSE(nameHasOwner(bus, kNotifications)) << "a notification server is already on this bus";
  }
  void TearDown() override {
    if (daemon) daemon->Stop();
    if (bus) g_object_unref(bus);
  }

  void startDaemon() {
    daemon = std::make_unique<testing::ChildProcess>();
    ASSERT_TRUE(daemon->Start({.argv = {"/usr/bin/dunst"}, .env = busEnvironment()})) << daemon->Error();
    // A Notify sent before the name has an owner would fail as if no server existed.
    ASSERT_TRUE(awaitOwner(bus, kNotifications, true)) << daemon->Stderr();
  }
  void stopDaemon() {
    daemon->Stop();
    // The failure checks that follow need the name released, not just the process stopped.
    ASSERT_TRUE(awaitOwner(bus, kNotifications, false));
  }

  // The server's own history once it holds every text (closing what it
  // shows moves it there), or what it held at the end of the bound.
  std::string history(const std::vector<std::string>& texts) {
    const std::string out = ::testing::TempDir() + "dunst-history.json";
    std::string result;
    // Polls every 50 ms for up to 20 s, because the daemon may not yet hold a notification sent a
    // moment ago, and each round closes everything so that it reaches the history.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      testing::ChildProcess ctl;
      EXPECT_TRUE(ctl.Start({.argv = {"/bin/sh", "-c", "dunstctl close-all && dunstctl history > " + out},
                             .env = busEnvironment()}));
      EXPECT_TRUE(ctl.Wait(20s));
      gchar* text = nullptr;
      if (g_file_get_contents(out.c_str(), &text, nullptr, nullptr)) {
        result = text;
        g_free(text);
      }
      // Polling stops only once every text appears; otherwise the last read is returned, so the
      // failing expectation prints it.
      bool all = true;
      for (const std::string& t : texts) all = all && result.find(t) != std::string::npos;
      if (all) break;
      std::this_thread::sleep_for(50ms);
    }
    return result;
  }

  GDBusConnection* bus = nullptr;
  std::unique_ptr<testing::ChildProcess> daemon;
};

TEST_F(ExpiryNotifierTest, ReportsShownOnlyWhenAServerTookTheNotification) {
  ExpiryNotifier notifier("Kestrune Network");
  // The notifier has not started, so it has no connection and reports unavailable.
  Status early = notifier.Notify(3 * kDayMs, Background());
  ASSERT_FALSE(early) << "shown before the notifier started";
  EXPECT_EQ(CodeOf(early.error()), "COMPONENTS_UNAVAILABLE");
  ASSERT_TRUE(notifier.Start());

  // No server on the bus: nobody saw it, and the answer comes quickly.
  const auto start = std::chrono::steady_clock::now();
  Status none = notifier.Notify(3 * kDayMs, Background());
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), "COMPONENTS_UNAVAILABLE");
  // The 20 s bound checks that a name with no owner does not leave the call hanging.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  startDaemon();
  ASSERT_TRUE(notifier.Notify(3 * kDayMs, Background()));
  std::string seen = history({"套餐将在 3 天内到期，请及时续费。"});
  EXPECT_NE(seen.find("套餐将在 3 天内到期，请及时续费。"), std::string::npos) << seen;
  // The display name is sent as both application name and summary, so it shows in the history.
  EXPECT_NE(seen.find("Kestrune Network"), std::string::npos) << seen;
  ASSERT_TRUE(notifier.Notify(-1, Background()));
  seen = history({"套餐已到期，请打开客户端续费。"});
  EXPECT_NE(seen.find("套餐已到期，请打开客户端续费。"), std::string::npos) << seen;

  // The server went away again.
  stopDaemon();
  Status gone = notifier.Notify(kDayMs, Background());
  ASSERT_FALSE(gone);
  EXPECT_EQ(CodeOf(gone.error()), "COMPONENTS_UNAVAILABLE");

  // After Shutdown the notifier has no connection, so the returning server makes no difference.
  notifier.Shutdown();
  startDaemon();
  Status after = notifier.Notify(kDayMs, Background());
  ASSERT_FALSE(after) << "shown after shutdown";
}

// A server that never answers: each call ends at the notifier's limit, or
// with the caller's scope, whichever comes first.
TEST_F(ExpiryNotifierTest, ACallEndsAtItsLimitOrWithItsScope) {
  testing::SilentBusName silent(std::getenv("DBUS_SESSION_BUS_ADDRESS"), kNotifications);
  ASSERT_TRUE(silent.Owned());
  // A 400 ms limit against a name owner that never replies must end as unavailable, not as
  // cancelled.
  ExpiryNotifier quick("Kestrune Network", 400ms);
  ASSERT_TRUE(quick.Start());
  auto start = std::chrono::steady_clock::now();
  Status late = quick.Notify(kDayMs, Background());
  ASSERT_FALSE(late);
  EXPECT_EQ(CodeOf(late.error()), "COMPONENTS_UNAVAILABLE");
  // Far short of the bus's own 25 s default, which a call without its limit waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  ExpiryNotifier patient("Kestrune Network", 60s);
  ASSERT_TRUE(patient.Start());
  Context scope = NewContext(Background());
  // Cancels the scope after 200 ms, and the jthread joins when the test body ends.
  std::jthread quit([&] {
    std::this_thread::sleep_for(200ms);
    scope.Cancel();
  });
  start = std::chrono::steady_clock::now();
  Status cancelled = patient.Notify(kDayMs, scope);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(CodeOf(cancelled.error()), "CANCELLED");
  // Far short of the 60 s limit, which a call deaf to its scope waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The scope is already done, so this call fails at the check before anything is sent.
  EXPECT_EQ(CodeOf(patient.Notify(kDayMs, scope).error()), "CANCELLED");
}

}  // namespace
}  // namespace kestrune
