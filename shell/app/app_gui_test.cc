// The real window, dialogs, status-bar item, notifications and quit protocol
// on the display and session bus of scripts/gui_session.sh. Servers (the
// notification daemon, the status-bar watcher, a window manager) are started
// by the tests that need them and stopped when they end.
#include "shell/app/app_gui_fixture_test.h"

namespace kestrune {
namespace {

using namespace guitest;

// ------------------------------------------------------------------ window

TEST(AppWindowTest, OpensAtItsSizeOverItsBackground) {
  ShellFixture f;
  f.shell->Show();
  GtkWindow* w = f.shell->Window();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)) && lastViewLoaded; }));
  pumpFor(1500ms);  // let the web view draw
  EXPECT_STREQ(gtk_window_get_title(w), "Kestrune Network");
  int width = 0, height = 0;
  gtk_window_get_size(w, &width, &height);
  EXPECT_EQ(width, 420);
  EXPECT_EQ(height, 700);

  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  int x = 0, y = 0;
  gdk_window_get_origin(gw, &x, &y);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
  ASSERT_NE(shot, nullptr);
  std::filesystem::path out = apptest::tempDir("app-gui") / "window.png";
  ASSERT_TRUE(gdk_pixbuf_save(shot, out.c_str(), "png", nullptr, nullptr));
  std::cout << "screenshot: " << out << "\n";
  // Below the page's one line of text the page is transparent: the window's
  // colour must show, not white.
  const guchar* px = gdk_pixbuf_get_pixels(shot) + (height - 50) * gdk_pixbuf_get_rowstride(shot) +
                     (width / 2) * gdk_pixbuf_get_n_channels(shot);
  EXPECT_EQ(int(px[0]), 245);
  EXPECT_EQ(int(px[1]), 247);
  EXPECT_EQ(int(px[2]), 251);
  g_object_unref(shot);

  // Never smaller than its minimum.
  gtk_window_resize(w, 200, 200);
  pumpFor(500ms);
  gtk_window_get_size(w, &width, &height);
  EXPECT_GE(width, 360);
  EXPECT_GE(height, 600);

  // A second show raises the same window; one subscription.
  f.shell->Show();
  EXPECT_EQ(f.shell->Window(), w);
  EXPECT_EQ(f.controller.get<int>([&] { return f.controller.subscribed; }), 1);
}

// ------------------------------------------------------------------ ask

TEST(AskTest, ReturnsThePressedButtonOrCancelOnEscape) {
  initGtk();
  struct Case {
    const char* name;
    int cancelIndex;
    int press;  // -1: Escape
    int want;
  } cases[] = {
      {"first button", 1, 0, 0},
      {"second button", 1, 1, 1},
      {"escape picks cancel 1", 1, -1, 1},
      {"escape picks cancel 0", 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Markup-looking text is shown as it stands.
    Question q{"标题 <b>x</b>", "信息 & <i>y</i> %s %d", {"好_的", "取消"}, c.cancelIndex};
    int got = -2;
    std::atomic<bool> done{false};
    std::jthread worker([&] {
      got = ask(Background(), nullptr, q);
      done = true;
    });
    GtkWidget* d = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (d = visibleMessageDialog()) != nullptr; }));
    DialogSeen seen = describe(d);
    EXPECT_EQ(seen.title, q.title);
    EXPECT_EQ(seen.text, q.title);
    EXPECT_EQ(seen.secondary, q.message);
    EXPECT_FALSE(seen.markup);
    EXPECT_EQ(seen.type, GTK_MESSAGE_QUESTION);
    EXPECT_EQ(seen.buttons, q.buttons);
    GtkWidget* def = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), 0);
    EXPECT_TRUE(gtk_widget_has_default(def));
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(d); }));
    if (c.press >= 0) {
      gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), c.press)));
    } else {
      pressEscape(d);
    }
    ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(pumpUntil([&] { return visibleMessageDialog() == nullptr; }));
  }
}

// The hooks' confirmations ask through the shell, above its window.
TEST(AskTest, HooksAskThroughTheShell) {
  ShellFixture f;
  f.shell->Show();
  GtkWindow* w = f.shell->Window();
  auto confirm = installConfirmer(*f.shell);
  for (int press : {0, 1}) {
    std::atomic<int> answer{-1};
    std::jthread worker([&] { answer = confirm("2.0.1") ? 1 : 0; });
    GtkWidget* d = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (d = visibleMessageDialog()) != nullptr; }));
    DialogSeen seen = describe(d);
    EXPECT_EQ(seen.title, "安装更新");
    EXPECT_EQ(seen.secondary, "将断开连接并安装版本 2.0.1。");
    EXPECT_EQ(seen.buttons, (std::vector<std::string>{"安装", "取消"}));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), w);
    gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), press)));
    ASSERT_TRUE(pumpUntil([&] { return answer.load() >= 0; }));
    EXPECT_EQ(answer.load(), press == 0 ? 1 : 0);
  }
}

// On the main thread a blocking dialog would freeze the loop: nothing is asked.
TEST(AskTest, OnTheMainThreadAsksNothing) {
  initGtk();
  EXPECT_EQ(ask(Background(), nullptr, Question{"t", "m", {"a", "b"}, 1}), 1);
  pumpFor(100ms);
  EXPECT_EQ(visibleMessageDialog(), nullptr);
}

// A scope that ends while the dialog is up answers the cancel index.
TEST(AskTest, EndedScopeAnswersCancel) {
  initGtk();
  Context scope = NewContext(Background());
  int got = -2;
  std::atomic<bool> done{false};
  std::jthread worker([&] {
    got = ask(scope, nullptr, Question{"t", "m", {"a", "b"}, 1});
    done = true;
  });
  GtkWidget* d = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (d = visibleMessageDialog()) != nullptr; }));
  scope.Cancel();
  ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
  EXPECT_EQ(got, 1);
  gtk_widget_destroy(d);
}

// ------------------------------------------------------------------ notifications

// Ok means shown: before the service is up (and after the shutdown hook took
// it down) nothing is, and once it is up without a server nobody sees the
// reminder either; the hook says so, so it is not taken as given.
TEST(NotifyTest, WithoutServerNothingCountsAsShown) {
  ASSERT_FALSE(nameOwned("org.freedesktop.Notifications"));
  ShellFixture f;
  for (int64_t ms : {int64_t{1}, int64_t{0}, int64_t{-5}}) {
    Status shown = f.shell->NotifyExpiry(ms);
    ASSERT_FALSE(shown.has_value()) << "not up, ms " << ms;
    EXPECT_EQ(CodeOf(shown.error()), "COMPONENTS_UNAVAILABLE");
  }
  f.shell->StartNotifications();
  for (int64_t ms : {int64_t{1}, int64_t{0}, int64_t{-5}}) {
    Status shown = f.shell->NotifyExpiry(ms);
    ASSERT_FALSE(shown.has_value()) << "up, ms " << ms;
    EXPECT_EQ(CodeOf(shown.error()), "COMPONENTS_UNAVAILABLE");
  }
}

// A server that takes the call and never answers: the call gives up after a
// short limit, and at once when the shell's root scope ends (a quit).
TEST(NotifyTest, AServerThatNeverAnswersCannotHoldTheShell) {
  testing::SilentBusName silent(std::getenv("DBUS_SESSION_BUS_ADDRESS"), "org.freedesktop.Notifications");
  ASSERT_TRUE(silent.Owned());
  ShellFixture f;
  f.shell->StartNotifications();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.shell->NotifyExpiry(1).has_value());
  // Far short of the bus's own 25 s default, which a call without its limit waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  std::jthread quit([&] {
    std::this_thread::sleep_for(300ms);
    f.root.Cancel();
  });
  start = std::chrono::steady_clock::now();
  Status ended = f.shell->NotifyExpiry(1);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(CodeOf(ended.error()), "CANCELLED");
  // Ended by the quit, not at the call's own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kNotifyCallLimit);
}

std::vector<std::string> readLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(NotifyTest, WithServerShownThenFailsWhenTheServerIsGone) {
  TempDir scratch;
  const std::filesystem::path dir = scratch.path;
  auto record = dir / "seen.txt";
  auto script = dir / "record.sh";
  {
    std::ofstream s(script);
    s << "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$DUNST_ID\" \"$DUNST_SUMMARY\" \"$DUNST_BODY\" >> " << record << "\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto rc = dir / "dunstrc";
  {
    std::ofstream s(rc);
    s << "[global]\n  markup = no\n[record]\n  appname = \"*\"\n  script = " << script.string() << "\n";
  }
  ShellFixture f("Kestrune & <Network>");
  {
    Server dunst({"/usr/bin/dunst", "-config", rc.string()}, "org.freedesktop.Notifications");
    ASSERT_TRUE(dunst.ok()) << dunst.log();
    f.shell->StartNotifications();
    EXPECT_TRUE(f.shell->NotifyExpiry(1).has_value());
    EXPECT_TRUE(f.shell->NotifyExpiry(0).has_value());
    ASSERT_TRUE(pumpUntil([&] { return readLines(record).size() >= 2; })) << dunst.log();
    auto lines = readLines(record);
    ASSERT_EQ(lines.size(), 2u);
    std::string id = lines[0].substr(0, lines[0].find('|'));
    EXPECT_EQ(lines[0], id + "|Kestrune & <Network>|套餐将在 1 天内到期，请及时续费。");
    // The later reminder replaces the earlier one.
    EXPECT_EQ(lines[1], id + "|Kestrune & <Network>|套餐已到期，请打开客户端续费。");

    // A click on it shows the window.
    ASSERT_EQ(f.shell->Window(), nullptr);
    testing::ChildProcess click;
    ASSERT_TRUE(click.Start({.argv = {"/usr/bin/dunstctl", "action", "0"}, .env = childEnv()}));
    ASSERT_TRUE(pumpUntil([&] { return f.shell->Window() != nullptr; })) << click.Stderr();
  }
  // The server went away: not shown, and said so, so the reminder stays due.
  EXPECT_FALSE(f.shell->NotifyExpiry(1).has_value());
  // After the shutdown hook the service is down: nothing is sent, and the
  // hook does not claim it was.
  f.shell->ShutdownHook();
  {
    Server dunst({"/usr/bin/dunst", "-config", rc.string()}, "org.freedesktop.Notifications");
    ASSERT_TRUE(dunst.ok()) << dunst.log();
    EXPECT_FALSE(f.shell->NotifyExpiry(1).has_value());
    pumpFor(300ms);
    EXPECT_EQ(readLines(record).size(), 2u) << "notified after the shutdown hook";
  }
}

// ------------------------------------------------------------------ status bar

TEST(TrayTest, WithHostClosingKeepsTheAppInTheStatusBar) {
  Server watcher({"/usr/bin/status-notifier-watcher"}, "org.kde.StatusNotifierWatcher");
  ASSERT_TRUE(watcher.ok()) << watcher.log();
  ShellFixture f;
  f.controller.closeBehavior = "tray";
  TempDir icons;
  f.shell->CreateTray("kestrune-test", pngIcon(icons.path));
  ASSERT_TRUE(pumpUntil([&] { return f.shell->StatusItem()->Connected(); })) << watcher.log();

  auto items = menuItems(f.shell->StatusItem()->Menu());
  std::vector<std::string> labels;
  for (auto& [l, w] : items) labels.push_back(l);
  EXPECT_EQ(labels, (std::vector<std::string>{"打开 Kestrune Network", "断开连接", "", "退出"}));

  // "open" creates the window.
  gtk_menu_item_activate(GTK_MENU_ITEM(items[0].second));
  ASSERT_NE(f.shell->Window(), nullptr);
  GtkWindow* first = f.shell->Window();
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(first)); }));

  // Closing to the status bar: the window goes, its subscription ends.
  gtk_window_close(first);
  ASSERT_TRUE(pumpUntil([&] { return f.shell->Window() == nullptr; }));
  EXPECT_EQ(f.controller.get<int>([&] { return f.controller.unsubscribed; }), 1);
  EXPECT_NE(f.controller.get<std::thread::id>([&] { return f.controller.viewThread; }), std::this_thread::get_id());

  // "open" builds a new window with a fresh subscription.
  gtk_menu_item_activate(GTK_MENU_ITEM(items[0].second));
  ASSERT_NE(f.shell->Window(), nullptr);
  EXPECT_EQ(f.controller.get<int>([&] { return f.controller.subscribed; }), 2);

  // "disconnect" reaches the controller from a worker.
  gtk_menu_item_activate(GTK_MENU_ITEM(items[1].second));
  ASSERT_TRUE(f.controller.waitFor([&] {
    for (auto& c : f.controller.commands)
      if (c == R"({"type":"disconnect"})") return true;
    return false;
  }));
}

TEST(TrayTest, WithoutHostClosingToTheStatusBarMinimisesInstead) {
  ASSERT_FALSE(nameOwned("org.kde.StatusNotifierWatcher"));
  TempDir scratch;
  const std::filesystem::path dir = scratch.path;
  auto rc = dir / "twmrc";
  std::ofstream(rc) << "RandomPlacement\nUsePPosition \"on\"\nNoTitleFocus\n";
  Server wm({"/usr/bin/twm", "-f", rc.string()}, "");
  ASSERT_TRUE(wm.ok());
  pumpFor(500ms);
  ShellFixture f;
  f.controller.closeBehavior = "tray";
  f.shell->CreateTray("kestrune-test", pngIcon(dir));
  f.shell->Show();
  GtkWindow* w = f.shell->Window();
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
  pumpFor(1000ms);  // the indicator has had its chance to find a host
  EXPECT_FALSE(f.shell->StatusItem()->Connected());

  gtk_window_close(w);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  ASSERT_TRUE(pumpUntil([&] { return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0; }));
  EXPECT_EQ(f.shell->Window(), w);
  EXPECT_EQ(f.controller.get<int>([&] { return f.controller.unsubscribed; }), 0);

  // Showing it again brings it back.
  f.shell->Show();
  EXPECT_TRUE(pumpUntil([&] { return (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) == 0; }));
}

// ------------------------------------------------------------------ close hook

TEST(CloseHookTest, DecidesOnAWorkerAndKeepsTheWindowUnlessTheUserQuits) {
  ShellFixture f;
  f.shell->Show();
  GtkWindow* w = f.shell->Window();
  ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));

  // The view is slow: the close is held, and the loop keeps running meanwhile.
  f.controller.set([&] { f.controller.holdView = true; });
  gtk_window_close(w);
  ASSERT_TRUE(pumpUntil([&] { return f.controller.get<int>([&] { return f.controller.views; }) == 1; }));
  bool ticked = false;
  g_timeout_add(10, +[](gpointer p) -> gboolean { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &ticked);
  EXPECT_TRUE(pumpUntil([&] { return ticked; }));
  EXPECT_NE(f.controller.get<std::thread::id>([&] { return f.controller.viewThread; }), std::this_thread::get_id());
  EXPECT_EQ(f.shell->Window(), w);
  f.controller.set([&] { f.controller.holdView = false; });

  // "继续使用" keeps the window.
  GtkWidget* d = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (d = visibleMessageDialog()) != nullptr; }));
  DialogSeen seen = describe(d);
  EXPECT_EQ(seen.title, "退出客户端");
  EXPECT_EQ(seen.secondary, "退出将断开连接并停止同步。");
  EXPECT_EQ(seen.buttons, (std::vector<std::string>{"继续使用", "退出客户端"}));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(d)), w);
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), 0)));
  pumpFor(300ms);
  EXPECT_EQ(f.shell->Window(), w);
  EXPECT_FALSE(f.shell->Quitting());
  EXPECT_EQ(f.controller.get<int>([&] { return f.controller.stops; }), 0);

  // "退出客户端" makes a quit request: the gate starts the stop.
  f.controller.set([&] { f.controller.holdStop = true; });
  gtk_window_close(w);
  ASSERT_TRUE(pumpUntil([&] { return (d = visibleMessageDialog()) != nullptr; }));
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), 1)));
  ASSERT_TRUE(pumpUntil([&] { return f.controller.get<int>([&] { return f.controller.stops; }) == 1; }));
  EXPECT_TRUE(f.shell->Quitting());
  // While quitting, a close lets the window go.
  gtk_window_close(w);
  EXPECT_TRUE(pumpUntil([&] { return f.shell->Window() == nullptr; }));
}

}  // namespace
}  // namespace kestrune
