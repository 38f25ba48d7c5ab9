// The quit protocol on the real loop: the gate, the failed stop, a later
// launch and signals during the stop.
#include "shell/app/app_gui_fixture_test.h"

namespace kestrune {
namespace {

using namespace guitest;
using namespace std::chrono_literals;

TEST(QuitTest, HeldWhileStoppingThenQuitsOnce) {
  ShellFixture f;
  f.shell->Show();
  f.controller.holdStop = true;
  runWithDriver(f, [&] {
    f.shell->RequestQuit();
    ASSERT_TRUE(f.controller.waitFor([&] { return f.controller.stops == 1; }));
    EXPECT_TRUE(f.shell->Quitting());
    // Further requests are refused and start nothing; the window cannot be reopened.
    f.shell->RequestQuit();
    f.shell->RequestQuit();
    onMain<bool>([&] {
      GtkWindow* w = f.shell->Window();
      if (w != nullptr) gtk_widget_destroy(GTK_WIDGET(w));
      return true;
    });
    f.shell->Show();
    EXPECT_EQ(onMain<GtkWindow*>([&] { return f.shell->Window(); }), nullptr);
    EXPECT_EQ(f.controller.get<int>([&] { return f.controller.stops; }), 1);
    EXPECT_FALSE(f.root.Done());
    f.controller.set([&] { f.controller.holdStop = false; });
  });
  // The stop, then the shutdown hook's second stop.
  EXPECT_EQ(f.controller.stops, 2);
  EXPECT_TRUE(f.root.Done());
  EXPECT_TRUE(f.monitorStopped);
}

TEST(QuitTest, FailedStopShowsTheErrorAndLeavesTheAppUsable) {
  TempDir dir;
  ShellFixture f;
  f.shell->Show();
  f.shell->CreateTray("kestrune-test", pngIcon(dir.path));
  f.controller.stopResults.push_back(std::unexpected(NewAppError("NETWORK_RECOVERY_REQUIRED")));
  runWithDriver(f, [&] {
    f.shell->RequestQuit();
    GtkWidget* d = awaitDialog();
    ASSERT_NE(d, nullptr);
    DialogSeen seen = onMain<DialogSeen>([&] { return describe(d); });
    EXPECT_EQ(seen.type, GTK_MESSAGE_ERROR);
    EXPECT_EQ(seen.text, "网络恢复未确认");
    EXPECT_EQ(seen.secondary, "客户端尚未确认网络已经恢复。请重试退出；如仍失败，请修复网络组件。");
    EXPECT_FALSE(f.shell->Quitting());
    EXPECT_FALSE(f.root.Done());
    onMain<bool>([&] {
      gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
      return true;
    });

    // The app works: the window closes away and "open" brings a new one.
    onMain<bool>([&] {
      gtk_widget_destroy(GTK_WIDGET(f.shell->Window()));
      return true;
    });
    EXPECT_EQ(onMain<GtkWindow*>([&] { return f.shell->Window(); }), nullptr);
    onMain<bool>([&] {
      gtk_menu_item_activate(GTK_MENU_ITEM(menuItems(f.shell->StatusItem()->Menu())[0].second));
      return true;
    });
    EXPECT_NE(onMain<GtkWindow*>([&] { return f.shell->Window(); }), nullptr);

    // The next quit starts over and, this time, quits.
    f.shell->RequestQuit();
  });
  EXPECT_EQ(f.controller.stops, 3);  // failed, good, shutdown hook
  EXPECT_TRUE(f.root.Done());
}

// Lets the held stop end with its result and closes the quit-failed dialog
// that a failure brings up.
void failTheHeldStop(ShellFixture& f) {
  f.controller.set([&] { f.controller.holdStop = false; });
  GtkWidget* d = awaitDialog();
  ASSERT_NE(d, nullptr);
  onMain<bool>([&] {
    gtk_widget_destroy(d);
    return true;
  });
}

// A later launch asks the shell to show itself: during a stop it is told no
// (and waits for this process to end or the stop to fail), after a failed
// stop yes. Once the quit passes, the window goes with the loop, before the
// teardown.
TEST(QuitTest, ALaunchDuringAStopIsToldToWaitAndTheWindowGoesWithTheLoop) {
  ShellFixture f;
  ASSERT_TRUE(f.shell->Show());
  f.controller.holdStop = true;
  f.controller.stopResults.push_back(std::unexpected(NewAppError("CANCELLED")));
  runWithDriver(f, [&] {
    f.shell->RequestQuit();
    ASSERT_TRUE(f.controller.waitFor([&] { return f.controller.stops == 1; }));
    EXPECT_FALSE(f.shell->Show()) << "a launch during the stop was told it has a window";
    ASSERT_NO_FATAL_FAILURE(failTheHeldStop(f));
    EXPECT_FALSE(f.shell->Quitting());
    EXPECT_TRUE(f.shell->Show());
    f.shell->RequestQuit();
  });
  EXPECT_EQ(f.controller.stops, 3);  // the failed one, the good one, the shutdown hook's
  EXPECT_EQ(f.shell->Window(), nullptr) << "the window outlived the loop";
}

// A later launch leaves once told yes, so it is told only once the window is
// up: while the main thread is busy it hears nothing, and a quit accepted
// before the main thread gets to the window keeps the window away and has
// the launch told no (it then waits for this process to end).
TEST(QuitTest, ALaunchIsAnsweredOnceTheWindowIsUpOrToldNoWhenAQuitCameFirst) {
  struct Case {
    const char* name;
    bool quitFirst;
  };
  for (const Case& c : {Case{"the window comes", false}, Case{"a quit comes first", true}}) {
    SCOPED_TRACE(c.name);
    ShellFixture f;
    runWithDriver(f, [&] {
      std::mutex mu;
      std::condition_variable cv;
      bool held = false, release = false;
      postToMain([&] {
        std::unique_lock lk(mu);
        held = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
      });
      {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, kBound, [&] { return held; }));
      }
      apptest::HitCounter answered;
      bool shown = false, windowAtAnswer = false;
      std::jthread launch([&] {
        shown = f.shell->Show();
        windowAtAnswer = f.shell->Window() != nullptr;
        answered.hit();
      });
      EXPECT_FALSE(answered.await(1, 500ms)) << "the launch was answered while the main thread could show nothing";
      if (c.quitFirst) {
        EXPECT_FALSE(f.shell->ShouldQuit());  // accepted: the stop begins
      }
      {
        std::lock_guard lk(mu);
        release = true;
      }
      cv.notify_all();
      ASSERT_TRUE(answered.await(1));
      launch.join();
      EXPECT_EQ(shown, !c.quitFirst);
      EXPECT_EQ(windowAtAnswer, !c.quitFirst) << "the answer does not match the window";
      if (!c.quitFirst) f.shell->RequestQuit();
    });
    EXPECT_EQ(f.controller.stops, 2);  // the quit's, the shutdown hook's
  }
}

// A SIGTERM during the stop changes nothing and kills nothing; once that
// stop has failed and the app runs on, the next SIGTERM (a logout, a
// `systemctl --user stop`) asks again and this time quits.
TEST(QuitTest, ASigtermAfterAFailedStopAsksAgain) {
  ShellFixture f;
  f.shell->Show();
  f.controller.holdStop = true;
  f.controller.stopResults.push_back(std::unexpected(NewAppError("CANCELLED")));
  SignalWatcher watcher(f.root, [&] { f.shell->RequestQuit(); });
  runWithDriver(f, [&] {
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(f.controller.waitFor([&] { return f.controller.stops == 1; }));
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(f.controller.get<int>([&] { return f.controller.stops; }), 1) << "a signal during the stop started another";
    ASSERT_NO_FATAL_FAILURE(failTheHeldStop(f));
    kill(getpid(), SIGTERM);
  });
  EXPECT_EQ(f.controller.stops, 3);  // the failed one, the second signal's, the shutdown hook's
  EXPECT_TRUE(f.root.Done());
}

}  // namespace
}  // namespace kestrune
