/*
 * Tests SleepWatch against a fake logind on the session bus. FakeLogind connects on its own and
 * can take logind's name, serving Inhibit on its own loop thread. For each Inhibit it hands out
 * the writing end of a pipe and keeps the reading end, so the test can see when the client lets
 * go. Seen collects callback events for waiting threads. The tests cover signal filtering,
 * delivery to a controller through sleepWakeHook, the inhibitor around a blocked Suspend, the time
 * limit and an unreachable bus.
 */
#include "shell/hooks/sleep_watch.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/hooks/controller_hooks.h"
#include "shell/hooks/e2e_fixture.h"
#include "shell/hooks/loop_thread.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// A connection of its own on the test bus, optionally holding logind's name
// and answering Inhibit on a thread of its own as logind does: with the
// writing end of a pipe that it watches for the inhibitor's release.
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
    // Without ownName the connection only emits signals, and it does so from a name that is not
    // logind's.
    if (!bus_ || !ownName) return;
    static const char kXML[] =
        "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXML, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::onCall, nullptr, nullptr, {}};
    {
      // The object is registered under the loop's context, so Inhibit is answered on the loop
      // thread; it is registered before RequestName, so no call can arrive before it exists.
      LoopThread::Default on(loop_);
      registration_ =
          g_dbus_connection_register_object(bus_, kLogindPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
    }
    g_dbus_node_info_unref(info);
    loop_.Start();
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
    if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
    loop_.Stop();
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    for (int fd : held_) ::close(fd);
  }
  void Emit(bool sleeping, const char* member = "PrepareForSleep", const char* iface = kLogindManager) {
    // The signal is a broadcast with no destination; the flush puts it on the wire before Emit
    // returns, so each Emit is sent before the next one begins.
    ASSERT_TRUE(g_dbus_connection_emit_signal(bus_, nullptr, kLogindPath, iface, member,
                                              g_variant_new("(b)", sleeping), nullptr));
    ASSERT_TRUE(g_dbus_connection_flush_sync(bus_, nullptr, nullptr));
  }

  // The arguments of each Inhibit call so far.
  std::vector<std::string> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  // Whether the n-th inhibitor handed out (from 0) is still held by the client.
  bool Held(size_t n) {
    int fd = -1;
    {
      std::lock_guard g(mu_);
      if (n >= held_.size()) return false;
      fd = held_[n];
    }
    // poll returns 0 while any writing end is open; once the client's copy closes, the reading end
    // reports POLLHUP and poll returns 1.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;  // the client's end closed: POLLHUP
  }
  // Waits in real time until the n-th inhibitor is held (or released).
  bool Await(size_t n, bool held, std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard g(mu_);
        if (n < held_.size() && Held(n) == held) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  static void onCall(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
                     GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    // The &s format borrows the strings from params, so nothing here is freed.
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    // Any other method, or a failed pipe, gets a D-Bus error, after which SleepWatch::inhibit
    // keeps no inhibitor.
    if (g_strcmp0(method, "Inhibit") != 0 || ::pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no");
      return;
    }
    {
      std::lock_guard g(self->mu_);
      self->calls_.push_back(std::string(what) + "|" + who + "|" + mode);
      self->held_.push_back(ends[0]);
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the writing end
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
  }

  GDBusConnection* bus_ = nullptr;
  LoopThread loop_;
  unsigned registration_ = 0;
  // The mutex is recursive because Await holds it while calling Held, which takes it again.
  std::recursive_mutex mu_;
  std::vector<std::string> calls_;
  std::vector<int> held_;  // reading ends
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
  // Returns whatever has arrived once n events are there or the bound runs out, so a short vector
  // after a short bound shows that nothing more came.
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
  SleepWatch watch(sessionAddress(), "Kestrune Network", [&](bool sleeping, std::function<void()> release) {
    seen.Add(sleeping);
    if (release) release();
  });
  // Start asks for an inhibitor asynchronously while no FakeLogind owns the name yet, so the first
  // sleep may carry none; the release the callback calls then does nothing.
  ASSERT_TRUE(watch.Start());

  FakeLogind impostor(sessionAddress(), false);
  // This PrepareForSleep comes from a connection that does not own logind's name, so the
  // subscription's sender match drops it.
  impostor.Emit(true);  // not logind: ignored
  FakeLogind logind(sessionAddress(), true);
  // First the wrong member, then the wrong interface: neither one matches the subscription.
  logind.Emit(false, "SomethingElse");
  logind.Emit(true, "PrepareForSleep", "org.example.Other");
  logind.Emit(true);
  logind.Emit(false);
  EXPECT_EQ(seen.Await(2), (std::vector<bool>{true, false}));
  // Nothing late from the ignored ones either.
  EXPECT_EQ(seen.Await(3, 300ms).size(), 2u);

  // After Stop the subscription is gone, so a later signal must not reach the callback.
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
  // The test expects sleep to become Suspend and wake to become Resume on the controller in slot,
  // run through the workers group, which is waited on after Stop.
  SleepWatch watch(sessionAddress(), "Kestrune Network", sleepWakeHook(slot, workers));
  ASSERT_TRUE(watch.Start());
  FakeLogind logind(sessionAddress(), true);
  logind.Emit(true);
  EXPECT_EQ(calls->seen.Await(1), (std::vector<bool>{true}));
  logind.Emit(false);
  EXPECT_EQ(calls->seen.Await(2), (std::vector<bool>{true, false}));
  watch.Stop();
  workers.Wait();
}

// A controller whose Suspend waits until the test lets it go.
struct HeldSuspend final : ControllerCalls {
  Status NativeFailure(const Context&, const ErrorCode&) override { return Ok(); }
  Status NetworkChanged(const Context&, bool) override { return Ok(); }
  // Records the sleep at once, then blocks its worker until Go is called.
  Status Suspend(const Context&) override {
    seen.Add(true);
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return go; });
    return Ok();
  }
  Status Resume(const Context&) override {
    seen.Add(false);
    return Ok();
  }
  std::string SessionEmail() override { return ""; }
  void Go() {
    {
      std::lock_guard g(mu);
      go = true;
    }
    cv.notify_all();
  }
  Seen seen;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
};

// The machine does not sleep before the connection is down: a delay
// inhibitor is held while awake and let go once Suspend has returned; after
// the wake a new one is taken.
// The stand-in logind, a controller whose Suspend waits, and the watch
// between them with the given time limit.
struct InhibitRig {
  // logind is declared first, so it owns the name before any test starts the watch; slot and
  // workers are built before watch, which receives them through sleepWakeHook.
  explicit InhibitRig(std::chrono::milliseconds limit)
      : calls(std::make_shared<HeldSuspend>()),
        watch(sessionAddress(), "Kestrune Network", sleepWakeHook(slot, workers), limit) {
    slot.Set(calls);
  }
  ~InhibitRig() {
    // Go comes first so that a Suspend still blocked can return; otherwise workers.Wait would
    // never finish.
    calls->Go();
    watch.Stop();
    workers.Wait();
  }
  FakeLogind logind{sessionAddress(), true};
  std::shared_ptr<HeldSuspend> calls;
  ControllerSlot slot;
  TaskGroup workers;
  SleepWatch watch;
};

TEST(SleepWatchTest, SleepWaitsForSuspendUnderADelayInhibitor) {
  ASSERT_FALSE(sessionAddress().empty()) << "run under scripts/gui_session.sh";
  // A 20-second limit keeps the timeout from releasing the inhibitor during this test, so only
  // Suspend's return can release it.
  InhibitRig rig(20s);
  FakeLogind& logind = rig.logind;
  auto& calls = rig.calls;
  ASSERT_TRUE(rig.watch.Start());
  ASSERT_TRUE(logind.Await(0, true)) << "no inhibitor taken";
  // Exactly one Inhibit call, for sleep in delay mode, under the watch's name.
  EXPECT_EQ(logind.Calls(), (std::vector<std::string>{"sleep|Kestrune Network|delay"}));

  logind.Emit(true);
  EXPECT_EQ(calls->seen.Await(1), (std::vector<bool>{true}));
  // A false result here means the inhibitor stayed held through 300ms of a blocked Suspend.
  EXPECT_FALSE(logind.Await(0, false, 300ms)) << "let go while Suspend still runs";
  calls->Go();
  EXPECT_TRUE(logind.Await(0, false)) << "still held after Suspend returned";

  logind.Emit(false);
  EXPECT_EQ(calls->seen.Await(2), (std::vector<bool>{true, false}));
  // Inhibitor 1 is the one taken after the wake.
  ASSERT_TRUE(logind.Await(1, true)) << "no new inhibitor after the wake";
  rig.watch.Stop();
  // While the machine is awake, held_ is the inhibitor's only owner, so Stop closes it.
  EXPECT_TRUE(logind.Await(1, false)) << "Stop kept the inhibitor";
}

// A Suspend that never returns holds up sleep only until the limit.
TEST(SleepWatchTest, TheInhibitorGoesWhenItsTimeIsUp) {
  ASSERT_FALSE(sessionAddress().empty()) << "run under scripts/gui_session.sh";
  // Suspend stays blocked until the rig's destructor, so only the 400ms timeout can release the
  // inhibitor.
  InhibitRig rig(400ms);
  ASSERT_TRUE(rig.watch.Start());
  ASSERT_TRUE(rig.logind.Await(0, true));
  const auto start = std::chrono::steady_clock::now();
  rig.logind.Emit(true);
  EXPECT_EQ(rig.calls->seen.Await(1), (std::vector<bool>{true}));
  EXPECT_TRUE(rig.logind.Await(0, false, 5s));
  // The start time is taken before the signal, and the timeout starts after it arrives; the bound
  // checked is 350ms, under the 400ms limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
}

TEST(SleepWatchTest, AnUnreachableBusIsAnError) {
  Seen seen;
  // No socket exists at this path, so the connection fails inside Start.
  SleepWatch watch("unix:path=/nonexistent/bus", "Kestrune Network", [&](bool s, std::function<void()>) { seen.Add(s); });
  EXPECT_FALSE(watch.Start());
  // Stop after a failed Start finds bus_ null and returns at once.
  watch.Stop();
}

}  // namespace
}  // namespace kestrune
