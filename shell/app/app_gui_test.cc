// The real window, dialogs, status-bar item, notifications and quit protocol
// on the display and session bus of scripts/gui_session.sh. Servers (the
// notification daemon, the status-bar watcher, a window manager) are started
// by the tests that need them and stopped when they end.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/app/app_test_kit.h"
#include "shell/app/dialogs.h"
#include "shell/app/shell.h"
#include "shell/app/signal_watcher.h"
#include "shell/app/window.h"
#include "testing/child_process.h"
#include "testing/silent_bus_name.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Clock_ = std::chrono::steady_clock;
constexpr auto kBound = 30s;  // generous: the machine may be loaded

void initGtk() {
  static bool once = [] {
    gtk_init(nullptr, nullptr);
    return true;
  }();
  (void)once;
  markMainThread();
}

// Runs the loop on this, the main, thread until pred holds or the bound passes.
bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = kBound) {
  auto end = Clock_::now() + bound;
  while (!pred()) {
    if (Clock_::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}
void pumpFor(std::chrono::milliseconds d) {
  pumpUntil([] { return false; }, d);
}

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

std::vector<std::string> childEnv() {
  return {"DISPLAY=" + envOr("DISPLAY", ""), "DBUS_SESSION_BUS_ADDRESS=" + envOr("DBUS_SESSION_BUS_ADDRESS", ""),
          "HOME=" + envOr("HOME", "/root"), "PATH=" + envOr("PATH", "/usr/bin:/bin"),
          "XAUTHORITY=" + envOr("XAUTHORITY", "")};
}

bool nameOwned(const std::string& name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  bool owned = false;
  if (r != nullptr) {
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    owned = b != FALSE;
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return owned;
}

// A server the test starts; stopped, and its bus name gone, when it goes.
class Server {
 public:
  Server(std::vector<std::string> argv, std::string busName) : busName_(std::move(busName)) {
    ok_ = child_.Start({.argv = std::move(argv), .env = childEnv(), .keepStderr = true});
    if (ok_ && !busName_.empty()) {
      ok_ = pumpUntil([&] { return nameOwned(busName_) || !child_.Running(); }) && child_.Running();
    }
  }
  ~Server() { Stop(); }
  void Stop() {
    child_.Stop();
    if (!busName_.empty()) pumpUntil([&] { return !nameOwned(busName_); });
  }
  bool ok() const { return ok_; }
  std::string log() const { return child_.Stderr(); }

 private:
  testing::ChildProcess child_;
  std::string busName_;
  bool ok_ = false;
};

// The controller as the shell sees it: a stop the test can hold and fail, a
// view with the close behaviour, and records of what was sent.
struct FakeController {
  std::mutex mu;
  std::condition_variable cv;
  std::string closeBehavior = "ask";
  bool holdView = false;
  std::thread::id viewThread{};
  int views = 0;
  bool holdStop = false;
  int stops = 0;
  std::deque<Status> stopResults;  // then Ok
  std::vector<std::string> commands;
  int subscribed = 0;
  int unsubscribed = 0;

  ShellController functions() {
    return {
        .stop =
            [this](const Context& ctx) -> Status {
              std::unique_lock lk(mu);
              ++stops;
              cv.notify_all();
              DoneCallback wake = ctx.OnDone([this] {
                std::lock_guard l(mu);
                cv.notify_all();
              });
              cv.wait(lk, [&] { return !holdStop || ctx.Done(); });
              if (ctx.Done() && holdStop) return ctx.Err();
              if (stopResults.empty()) return Ok();
              Status st = stopResults.front();
              stopResults.pop_front();
              return st;
            },
        .view =
            [this] {
              std::unique_lock lk(mu);
              viewThread = std::this_thread::get_id();
              ++views;
              cv.notify_all();
              // Bounded, so a view read on the main thread fails the test
              // instead of freezing it.
              cv.wait_for(lk, 10s, [&] { return !holdView; });
              AppView v;
              v.Preferences.CloseBehavior = closeBehavior;
              return v;
            },
        .subscribe =
            [this](ViewListener) -> std::function<void()> {
              std::lock_guard lk(mu);
              ++subscribed;
              return [this] {
                std::lock_guard l(mu);
                ++unsubscribed;
              };
            },
        .command =
            [this](const Context&, const std::string& raw) {
              std::lock_guard lk(mu);
              commands.push_back(raw);
              cv.notify_all();
            },
    };
  }
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kBound, pred);
  }
  void set(const std::function<void()>& fn) {
    {
      std::lock_guard lk(mu);
      fn();
    }
    cv.notify_all();
  }
  template <typename T>
  T get(const std::function<T()>& fn) {
    std::lock_guard lk(mu);
    return fn();
  }
};

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8></head>"
    "<body style='margin:0;font:20px sans-serif'><p id=t>Kestrune test page</p></body></html>";

WebKitWebView* lastView = nullptr;
bool lastViewLoaded = false;

GtkWidget* newTestView() {
  GtkWidget* view = webkit_web_view_new();
  lastView = WEBKIT_WEB_VIEW(view);
  lastViewLoaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED && v == lastView) lastViewLoaded = true;
                   }),
                   nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  return view;
}

struct ShellFixture {
  FakeController controller;
  Context root = NewContext(Background());
  bool monitorStopped = false;
  std::unique_ptr<Shell> shell;

  explicit ShellFixture(const std::string& name = "Kestrune Network") {
    initGtk();
    shell = std::make_unique<Shell>(ShellOptions{
        .name = name,
        .newView = newTestView,
        .stateListener = [](GtkWidget*) { return [](const AppView&) {}; },
        .controller = controller.functions(),
        .root = root,
        .cancel = [r = root]() mutable { r.Cancel(); },
        .stopMonitor = [this] { monitorStopped = true; },
    });
  }
  ~ShellFixture() {
    controller.set([&] {
      controller.holdStop = false;
      controller.holdView = false;
    });
    shell.reset();
    pumpFor(50ms);
  }
};

// Main-thread work from a driver thread while the loop runs.
template <typename T>
T onMain(const std::function<T()>& fn) {
  T out{};
  runOnMain(Background(), [&] { out = fn(); });
  return out;
}

GtkWidget* visibleMessageDialog() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w)) found = w;
  }
  g_list_free(all);
  return found;
}

std::string labelText(GtkWidget* dialog, const char* property) {
  gchar* text = nullptr;
  g_object_get(dialog, property, &text, nullptr);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

struct DialogSeen {
  std::string title, text, secondary;
  bool markup = true;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::vector<std::string> buttons;
};

DialogSeen describe(GtkWidget* d) {
  DialogSeen s;
  s.title = gtk_window_get_title(GTK_WINDOW(d));
  s.text = labelText(d, "text");
  s.secondary = labelText(d, "secondary-text");
  gboolean m1 = TRUE, m2 = TRUE;
  g_object_get(d, "use-markup", &m1, "secondary-use-markup", &m2, "message-type", &s.type, nullptr);
  s.markup = m1 || m2;
  for (int i = 0;; ++i) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), i);
    if (b == nullptr) break;
    s.buttons.push_back(gtk_button_get_label(GTK_BUTTON(b)));
  }
  return s;
}

void pressEscape(GtkWidget* dialog) {
  gtk_widget_grab_focus(dialog);
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.keyval = GDK_KEY_Escape;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_Escape,
                                        &keys, &n) &&
      n > 0) {
    ev->key.hardware_keycode = keys[0].keycode;
  }
  g_free(keys);
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  std::jthread quit([&] {
    std::this_thread::sleep_for(300ms);
    f.root.Cancel();
  });
  start = std::chrono::steady_clock::now();
  Status ended = f.shell->NotifyExpiry(1);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(CodeOf(ended.error()), "CANCELLED");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

std::vector<std::string> readLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(NotifyTest, WithServerShownThenFailsWhenTheServerIsGone) {
  auto dir = apptest::tempDir("app-gui");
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

std::string pngIcon(const std::filesystem::path& dir) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 22, 22);
  gdk_pixbuf_fill(p, 0x3366ccff);
  auto path = dir / "kestrune.png";
  gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(p);
  return path.string();
}

std::vector<std::pair<std::string, GtkWidget*>> menuItems(GtkMenu* menu) {
  std::vector<std::pair<std::string, GtkWidget*>> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    out.emplace_back(GTK_IS_SEPARATOR_MENU_ITEM(w) ? "" : gtk_menu_item_get_label(GTK_MENU_ITEM(w)), w);
  }
  g_list_free(children);
  return out;
}

TEST(TrayTest, WithHostClosingKeepsTheAppInTheStatusBar) {
  Server watcher({"/usr/bin/status-notifier-watcher"}, "org.kde.StatusNotifierWatcher");
  ASSERT_TRUE(watcher.ok()) << watcher.log();
  ShellFixture f;
  f.controller.closeBehavior = "tray";
  f.shell->CreateTray("kestrune-test", pngIcon(apptest::tempDir("app-gui")));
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
  auto dir = apptest::tempDir("app-gui");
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

// ------------------------------------------------------------------ quit

// Runs the shell's loop on this thread while `driver` works on another; the
// loop must end by the gate within the bound.
void runWithDriver(ShellFixture& f, const std::function<void()>& driver) {
  bool timedOut = false;
  guint watchdog = g_timeout_add_seconds(
      90, +[](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &timedOut);
  std::jthread t(driver);
  f.shell->Run();
  if (!timedOut) g_source_remove(watchdog);
  EXPECT_FALSE(timedOut) << "the loop did not end";
  f.controller.set([&] { f.controller.holdStop = false; });
}

GtkWidget* awaitDialog() {
  GtkWidget* d = nullptr;
  auto end = Clock_::now() + kBound;
  while (Clock_::now() < end) {
    d = onMain<GtkWidget*>([] { return visibleMessageDialog(); });
    if (d != nullptr) return d;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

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
  auto dir = apptest::tempDir("app-gui");
  ShellFixture f;
  f.shell->Show();
  f.shell->CreateTray("kestrune-test", pngIcon(dir));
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
