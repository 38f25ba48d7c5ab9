#include "shell/hooks/sleep_watch.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "shell/hooks/controller_hooks.h"
#include "shell/hooks/e2e_fixture.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// A connection of its own on the test bus, optionally holding logind's name.
class FakeLogind {
 public:
  FakeLogind(const std::string& address, bool ownName) {
    GError* err = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    EXPECT_NE(bus_, nullptr) << (err ? err->message : "");
    if (err) g_error_free(err);
    if (!bus_ || !ownName) return;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", kLogindName, 4u /* do not queue */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    EXPECT_NE(r, nullptr);
    if (!r) return;
    guint32 reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    EXPECT_EQ(reply, 1u) << "not the primary owner";
  }
  ~FakeLogind() {
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  void Emit(bool sleeping, const char* member = "PrepareForSleep", const char* iface = kLogindManager) {
    ASSERT_TRUE(g_dbus_connection_emit_signal(bus_, nullptr, kLogindPath, iface, member,
                                              g_variant_new("(b)", sleeping), nullptr));
    ASSERT_TRUE(g_dbus_connection_flush_sync(bus_, nullptr, nullptr));
  }

 private:
  GDBusConnection* bus_ = nullptr;
};

class Seen {
 public:
  void Add(bool sleeping) {
    {
      std::lock_guard g(mu_);
      events_.push_back(sleeping);
    }
    cv_.notify_all();
  }
  std::vector<bool> Await(size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, bound, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> events_;
};

std::string sessionAddress() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a ? a : "";
}

TEST(SleepWatchTest, FollowsLogindsSignalAndNothingElse) {
  ASSERT_FALSE(sessionAddress().empty()) << "run under scripts/gui_session.sh";
  Seen seen;
  SleepWatch watch(sessionAddress(), [&](bool sleeping) { seen.Add(sleeping); });
  ASSERT_TRUE(watch.Start());

  FakeLogind impostor(sessionAddress(), false);
  impostor.Emit(true);  // not logind: ignored
  FakeLogind logind(sessionAddress(), true);
  logind.Emit(false, "SomethingElse");
  logind.Emit(true, "PrepareForSleep", "org.example.Other");
  logind.Emit(true);
  logind.Emit(false);
  EXPECT_EQ(seen.Await(2), (std::vector<bool>{true, false}));
  // Nothing late from the ignored ones either.
  EXPECT_EQ(seen.Await(3, 300ms).size(), 2u);

  watch.Stop();
  logind.Emit(true);
  EXPECT_EQ(seen.Await(3, 300ms).size(), 2u) << "heard after Stop";
}

TEST(SleepWatchTest, SleepAndWakeReachTheController) {
  ASSERT_FALSE(sessionAddress().empty()) << "run under scripts/gui_session.sh";
  struct Calls final : ControllerCalls {
    Status NativeFailure(const Context&, const ErrorCode&) override { return Ok(); }
    Status NetworkChanged(const Context&, bool) override { return Ok(); }
    Status Suspend(const Context&) override {
      seen.Add(true);
      return Ok();
    }
    Status Resume(const Context&) override {
      seen.Add(false);
      return Ok();
    }
    std::string SessionEmail() override { return ""; }
    Seen seen;
  };
  auto calls = std::make_shared<Calls>();
  ControllerSlot slot;
  slot.Set(calls);
  TaskGroup workers;
  SleepWatch watch(sessionAddress(), sleepWakeHook(slot, workers));
  ASSERT_TRUE(watch.Start());
  FakeLogind logind(sessionAddress(), true);
  logind.Emit(true);
  EXPECT_EQ(calls->seen.Await(1), (std::vector<bool>{true}));
  logind.Emit(false);
  EXPECT_EQ(calls->seen.Await(2), (std::vector<bool>{true, false}));
  watch.Stop();
  workers.Wait();
}

TEST(SleepWatchTest, AnUnreachableBusIsAnError) {
  Seen seen;
  SleepWatch watch("unix:path=/nonexistent/bus", [&](bool s) { seen.Add(s); });
  EXPECT_FALSE(watch.Start());
  watch.Stop();
}

}  // namespace
}  // namespace kestrune
