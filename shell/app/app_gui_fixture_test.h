// The GUI tests' common parts: the display and bus servers they start, a
// controller fake, the shell fixture, the main-thread pump and dialog readers.
#pragma once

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
#include "shell/hooks/temp_dir_fixture.h"
#include "testing/child_process.h"
#include "testing/silent_bus_name.h"

namespace kestrune::guitest {

using namespace std::chrono_literals;
using Clock_ = std::chrono::steady_clock;
inline constexpr auto kBound = 30s;  // generous: the machine may be loaded

inline void initGtk() {
  // The static initialiser runs gtk_init once per process, while markMainThread runs on every
  // call.
  static bool once = [] {
    gtk_init(nullptr, nullptr);
    return true;
  }();
  (void)once;
  markMainThread();
}

// Runs the loop on this, the main, thread until pred holds or the bound passes.
inline bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = kBound) {
  // pred is tested before the deadline, so a pred that already holds returns true even with a zero
  // bound.
  auto end = Clock_::now() + bound;
  while (!pred()) {
    if (Clock_::now() > end) return false;
    // A non-blocking iteration returns FALSE when nothing was dispatched, and the 5ms sleep then
    // keeps an idle loop from spinning.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}
inline void pumpFor(std::chrono::milliseconds d) {
  // The predicate never holds, so the loop is pumped for the whole of d and the false result is
  // dropped.
  pumpUntil([] { return false; }, d);
}

inline std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

// The child gets only these five variables. HOME and PATH fall back to defaults, while the others
// are empty when unset here.
inline std::vector<std::string> childEnv() {
  return {"DISPLAY=" + envOr("DISPLAY", ""), "DBUS_SESSION_BUS_ADDRESS=" + envOr("DBUS_SESSION_BUS_ADDRESS", ""),
          "HOME=" + envOr("HOME", "/root"), "PATH=" + envOr("PATH", "/usr/bin:/bin"),
          "XAUTHORITY=" + envOr("XAUTHORITY", "")};
}

// Asks the bus daemon's NameHasOwner with a 2000ms timeout. A missing bus, a failed call or a bad
// reply all give false, and each reference taken is released.
inline bool nameOwned(const std::string& name) {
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
    // Waits until the name is owned or the child has exited. A child that exits early ends the
    // wait, but ok_ is false because Running no longer holds.
    if (ok_ && !busName_.empty()) {
      ok_ = pumpUntil([&] { return nameOwned(busName_) || !child_.Running(); }) && child_.Running();
    }
  }
  ~Server() { Stop(); }
  void Stop() {
    child_.Stop();
    // Returns only once the name has no owner or kBound has passed, so a later server can claim
    // the same name.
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
  // mu guards every field below. Each change that a waiter may need is followed by a notify on cv.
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

  // The callbacks capture this, so the FakeController must outlive the Shell that holds them.
  // ShellFixture ensures it by resetting shell in its destructor.
  ShellController functions() {
    return {
        .stop =
            [this](const Context& ctx) -> Status {
              std::unique_lock lk(mu);
              // The count and notify come before the wait, so a test can see that a stop has
              // started while it is still held.
              ++stops;
              cv.notify_all();
              // The OnDone callback wakes the wait below when ctx ends, so a held stop returns
              // ctx.Err() on cancellation instead of blocking. It is kept in wake until the lambda
              // returns.
              DoneCallback wake = ctx.OnDone([this] {
                std::lock_guard l(mu);
                cv.notify_all();
              });
              cv.wait(lk, [&] { return !holdStop || ctx.Done(); });
              if (ctx.Done() && holdStop) return ctx.Err();
              // Queued results are used in order, one per stop. Once the queue is empty each stop
              // returns Ok.
              if (stopResults.empty()) return Ok();
              Status st = stopResults.front();
              stopResults.pop_front();
              return st;
            },
        .view =
            [this] {
              std::unique_lock lk(mu);
              // The calling thread is recorded so tests can check where the view was read.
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
  // pred runs under mu. The result is pred's value when it first holds or when kBound runs out.
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kBound, pred);
  }
  // fn runs under the lock, and the notify follows the unlock so woken waiters do not block on mu.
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

inline constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8></head>"
    "<body style='margin:0;font:20px sans-serif'><p id=t>Kestrune test page</p></body></html>";

// Only the most recently created view is tracked. The load handler ignores older views, so a late
// finish of an earlier view cannot set lastViewLoaded.
inline WebKitWebView* lastView = nullptr;
inline bool lastViewLoaded = false;

inline GtkWidget* newTestView() {
  GtkWidget* view = webkit_web_view_new();
  lastView = WEBKIT_WEB_VIEW(view);
  lastViewLoaded = false;
  // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // needs.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED && v == lastView) lastViewLoaded = true;
                   }),
                   nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  return view;
}

struct ShellFixture {
  FakeController controller;
  // The cancel option copies root by value, so calling it cancels the same context the shell
  // receives as root.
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
    // The holds are released first so that a stop or view blocked on cv can return before the
    // shell is destroyed. The 50ms pump then runs the main-loop work left behind.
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
inline T onMain(const std::function<T()>& fn) {
  // T must be default-constructible. out keeps T{} unless fn has run by the time runOnMain
  // returns.
  T out{};
  runOnMain(Background(), [&] { out = fn(); });
  return out;
}

inline GtkWidget* visibleMessageDialog() {
  GtkWidget* found = nullptr;
  // The list is freed but not the windows. When several dialogs are visible, the last one in list
  // order is returned.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (GTK_IS_MESSAGE_DIALOG(w) && gtk_widget_get_visible(w)) found = w;
  }
  g_list_free(all);
  return found;
}

// g_object_get hands back a copy of the string, which is freed here. A null property reads as "".
inline std::string labelText(GtkWidget* dialog, const char* property) {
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

// markup is true when either label uses markup.
inline DialogSeen describe(GtkWidget* d) {
  DialogSeen s;
  s.title = gtk_window_get_title(GTK_WINDOW(d));
  s.text = labelText(d, "text");
  s.secondary = labelText(d, "secondary-text");
  gboolean m1 = TRUE, m2 = TRUE;
  g_object_get(d, "use-markup", &m1, "secondary-use-markup", &m2, "message-type", &s.type, nullptr);
  s.markup = m1 || m2;
  // Buttons are read by response id 0, 1, 2 and so on, stopping at the first id with no widget.
  // With buttons at 0 and 1 the loop ends at 2, and buttons with negative response ids are not
  // listed.
  for (int i = 0;; ++i) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), i);
    if (b == nullptr) break;
    s.buttons.push_back(gtk_button_get_label(GTK_BUTTON(b)));
  }
  return s;
}

inline void pressEscape(GtkWidget* dialog) {
  gtk_widget_grab_focus(dialog);
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  // The window is referenced because gdk_event_free releases the event's window.
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.keyval = GDK_KEY_Escape;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_Escape,
                                        &keys, &n) &&
      n > 0) {
    // The first keycode mapped to Escape is used. If the keymap has none, hardware_keycode keeps
    // its initial value.
    ev->key.hardware_keycode = keys[0].keycode;
  }
  g_free(keys);
  // The seat's keyboard is set as the event's device before GTK dispatches it.
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

inline std::string pngIcon(const std::filesystem::path& dir) {
  // A 22x22 RGBA image filled with one colour. Save errors are not checked.
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 22, 22);
  gdk_pixbuf_fill(p, 0x3366ccff);
  auto path = dir / "kestrune.png";
  gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(p);
  return path.string();
}

inline std::vector<std::pair<std::string, GtkWidget*>> menuItems(GtkMenu* menu) {
  std::vector<std::pair<std::string, GtkWidget*>> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    // Separators are listed with an empty label, so their positions in the menu stay visible.
    out.emplace_back(GTK_IS_SEPARATOR_MENU_ITEM(w) ? "" : gtk_menu_item_get_label(GTK_MENU_ITEM(w)), w);
  }
  g_list_free(children);
  return out;
}

// Runs the shell's loop on this thread while `driver` works on another; the
// loop must end by the gate within the bound.
inline void runWithDriver(ShellFixture& f, const std::function<void()>& driver) {
  bool timedOut = false;
  // The 90-second watchdog quits the loop, so a loop that never ends fails the test instead of
  // hanging it.
  guint watchdog = g_timeout_add_seconds(
      90, +[](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &timedOut);
  std::jthread t(driver);
  f.shell->Run();
  // A watchdog that fired has already removed itself by returning G_SOURCE_REMOVE, so it is
  // removed here only when it did not fire.
  if (!timedOut) g_source_remove(watchdog);
  EXPECT_FALSE(timedOut) << "the loop did not end";
  // holdStop is cleared before t's destructor joins the driver at the end of this scope.
  f.controller.set([&] { f.controller.holdStop = false; });
}

inline GtkWidget* awaitDialog() {
  GtkWidget* d = nullptr;
  auto end = Clock_::now() + kBound;
  // Polls the main thread from the calling thread every 20ms until a visible message dialog
  // appears. It gives nullptr once kBound has passed.
  while (Clock_::now() < end) {
    d = onMain<GtkWidget*>([] { return visibleMessageDialog(); });
    if (d != nullptr) return d;
    std::this_thread::sleep_for(20ms);
  }
  return nullptr;
}

}  // namespace kestrune::guitest
