/*
 * Drives the GTK main window, status-bar item, notifications and quit through a QuitGate whose
 * actions call the controller functions from ShellOptions. Window work runs on the main thread.
 * Work that may wait, such as reading the view, asking or sending commands, runs on workers_ and
 * posts back through later(). Posted callbacks check life_ so they do nothing after destruction.
 * Run leaves the loop only once the gate passes, then tears down.
 */
#include "shell/app/shell.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "core/controller/controller.h"
#include "shell/app/window.h"

namespace kestrune {

inline constexpr std::chrono::seconds kShutdownStopLimit{5};

// Each function captures the controller by reference, so it must outlive the returned struct.
ShellController controllerFunctions(ClientController& c) {
  return {
      .stop = [&c](const Context& ctx) { return c.Stop(ctx); },
      .view = [&c] { return c.View(); },
      .subscribe = [&c](ViewListener l) { return c.Subscribe(std::move(l)); },
      .command = [&c](const Context& ctx, const std::string& raw) { (void)c.Command(ctx, raw); },
  };
}

// GTK signal handlers; data is the Shell.
struct Shell::Hooks {
  static gboolean onDelete(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    // FALSE lets GTK go on to destroy the window once a quit is under way.
    if (s->gate_.Quitting()) return FALSE;
    // Reading the view may wait for the controller: decide on a worker and
    // keep the window until then.
    g_object_ref(window);
    s->go([s, window](const Context& scope) {
      std::string behavior = s->opts_.controller.view ? s->opts_.controller.view().Preferences.CloseBehavior : "";
      if (behavior == "tray") {
        s->later([s, window] {
          s->closeDecided(window, true);
          g_object_unref(window);
        });
        return;
      }
      s->later([window] { g_object_unref(window); });
      // Only one quit confirmation is open at a time; further closes while it shows do nothing.
      if (s->asking_.exchange(true)) return;
      int answer = s->Ask(scope, quitConfirmQuestion());
      s->asking_.store(false);
      // Button index 1 is taken as the choice to quit; anything else, including the cancel index,
      // keeps the app.
      if (answer == 1) s->RequestQuit();
    });
    return TRUE;
  }

  static void onDestroy(GtkWidget* window, gpointer data) { static_cast<Shell*>(data)->forget(window); }

  static gboolean onFocus(GtkWidget*, GdkEvent*, gpointer data) {
    auto* s = static_cast<Shell*>(data);
    if (s->opts_.controller.command) {
      // Each focus gain sends the command on a worker with a background scope, so the main thread
      // never waits for it.
      s->go([s](const Context&) { s->opts_.controller.command(Background(), R"({"type":"renewal-return"})"); });
    }
    return FALSE;
  }
};

// opts_ is declared before notifier_ and gate_, so both read the moved-in options.
Shell::Shell(ShellOptions options)
    : opts_(std::move(options)),
      notifier_(opts_.name),
      gate_(
          QuitActions{
              .stop = [this](const Context& ctx) { return opts_.controller.stop ? opts_.controller.stop(ctx) : Ok(); },
              .stopped =
                  [this] {
                    // Ends the root scope and stops the monitor only after a good stop, before the
                    // gate opens.
                    if (opts_.cancel) opts_.cancel();
                    if (opts_.stopMonitor) opts_.stopMonitor();
                  },
              .failed =
                  [this](const Context& scope) {
                    showError(scope, [this] { return Window(); }, kQuitFailedTitle, kQuitFailedMessage);
                  },
              .requestQuit = [this] { RequestQuit(); },
          },
          *opts_.clock) {
  markMainThread();
}

Shell::~Shell() {
  // Cancelling first lets an off-thread Show waiting for the loop get its answer before the joins.
  loop_.Cancel();
  gate_.Stop();
  // Workers are joined before the tray and window they may touch go away.
  workers_.Stop();
  tray_.reset();
  GtkWidget* w = nullptr;
  {
    std::lock_guard lk(mu_);
    w = window_;
  }
  // Destroying the window fires onDestroy, which drops the view subscription.
  if (w != nullptr) gtk_widget_destroy(w);
  std::lock_guard lk(notificationMu_);
  // The exchange makes this and ShutdownHook shut the notifier down at most once between them.
  if (notificationsReady_.exchange(false)) notifier_.Shutdown();
}

void Shell::go(std::function<void(const Context&)> fn) { workers_.Go(std::move(fn)); }

void Shell::later(std::function<void()> fn) {
  // A weak reference, so a callback that runs after destruction finds life_ gone and skips fn.
  std::weak_ptr<int> alive = life_;
  postToMain([alive, fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

bool Shell::Show() {
  if (gate_.Quitting()) return false;
  if (onMainThread()) return showOnMain();
  // A later launch leaves once told yes, so the answer waits for the window:
  // a quit accepted before the main thread gets here keeps it away, and the
  // launch is told no and waits for this process to end or the quit to fail.
  struct Answer {
    std::mutex mu;
    bool given = false;  // once set, the main thread does nothing more
    bool shown = false;
  };
  // Shared so the answer outlives this call if the main thread runs the callback later.
  auto answer = std::make_shared<Answer>();
  std::weak_ptr<int> alive = life_;
  const Context loop = loop_;
  runOnMain(loop, [this, alive, answer] {
    if (!alive.lock()) return;
    std::lock_guard lk(answer->mu);
    if (answer->given) return;
    answer->given = true;
    answer->shown = showOnMain();
  });
  std::lock_guard lk(answer->mu);
  // Whichever side sets given first decides: if this caller gets here first, shown stays false and
  // the main thread later shows nothing.
  answer->given = true;
  return answer->shown;
}

bool Shell::showOnMain() {
  std::lock_guard lk(mu_);
  // Rechecked because a quit may have passed between posting and running.
  if (gate_.Quitting()) return false;
  if (window_ != nullptr) {
    gtk_widget_show(window_);
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
    return true;
  }
  GtkWidget* view = opts_.newView();
  window_ = newMainWindow(opts_.name, view);
  if (opts_.controller.subscribe && opts_.stateListener) {
    // The remover is kept so forget can detach the listener when this window goes.
    unsubscribe_ = opts_.controller.subscribe(opts_.stateListener(view));
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(Hooks::onDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(Hooks::onDestroy), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(Hooks::onFocus), this);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  return true;
}

void Shell::forget(GtkWidget* window) {
  std::function<void()> unsubscribe;
  {
    std::lock_guard lk(mu_);
    // A window other than the current one, or none, changes nothing.
    if (window_ != window) return;
    window_ = nullptr;
    unsubscribe = std::exchange(unsubscribe_, nullptr);
  }
  // Called outside mu_ so the controller can take its own locks.
  if (unsubscribe) unsubscribe();
}

void Shell::closeDecided(GtkWidget* window, bool toTray) {
  if (!toTray) return;
  bool closing = gate_.Quitting();
  // When not quitting and no status-bar host is connected, the window is minimised instead of
  // destroyed.
  if (!closing && !(tray_ && tray_->Connected())) {
    // Nothing in the status bar would bring it back: keep it, out of the way.
    gtk_window_iconify(GTK_WINDOW(window));
    return;
  }
  forget(window);
  gtk_widget_destroy(window);
}

GtkWindow* Shell::Window() {
  std::lock_guard lk(mu_);
  return window_ != nullptr ? GTK_WINDOW(window_) : nullptr;
}

void Shell::RequestQuit() {
  later([this] {
    // Checked on the main thread; a refused request has started the stop, and its worker asks
    // again when done.
    if (!gate_.ShouldQuit()) return;
    // gtk_main_quit is only called while Run's loop is active.
    if (loopRunning_) gtk_main_quit();
  });
}

int Shell::Ask(const Context& scope, const Question& q) {
  return ask(scope, [this] { return Window(); }, q);
}

int Shell::Ask(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
               int cancelIndex) {
  // Uses the workers' scope, so the dialog ends with the shell and returns the cancel index.
  return Ask(workers_.Scope(), Question{title, message, buttons, cancelIndex});
}

void Shell::StartNotifications() {
  std::lock_guard lk(notificationMu_);
  if (notificationsReady_.load()) return;
  if (!notifier_.Start([this] { Show(); })) return;
  // If the root scope ended while starting, the service goes down again instead of staying up.
  if (opts_.root.Done()) {
    notifier_.Shutdown();
    return;
  }
  notificationsReady_.store(true);
}

Status Shell::NotifyExpiry(int64_t msUntilExpiry) {
  // Before the start-up worker brought the service up, or after the shutdown
  // hook took it down, nothing can be shown: the reminder stays due.
  if (!notificationsReady_.load()) return Fail(kComponentsUnavailable);
  // Reads the flag without notificationMu_; a shutdown racing with this call is left to the
  // notifier.
  return notifier_.Notify(msUntilExpiry, opts_.root);
}

void Shell::CreateTray(const std::string& id, const std::string& iconPath) {
  tray_ = std::make_unique<Tray>(id, iconPath, opts_.name,
                                 Tray::Actions{
                                     .open = [this] { Show(); },
                                     .disconnect =
                                         [this] {
                                           if (!opts_.controller.command) return;
                                           // The root scope is captured by value, so the command
                                           // ends with the shell rather than with the worker.
                                           Context root = opts_.root;
                                           go([this, root](const Context&) {
                                             opts_.controller.command(root, R"({"type":"disconnect"})");
                                           });
                                         },
                                     .quit = [this] { RequestQuit(); },
                                 });
}

int Shell::Run() {
  loopRunning_ = true;
  gtk_main();
  loopRunning_ = false;
  loop_.Cancel();  // a launch still waiting for its window is told no
  // The quit has passed: the window goes now, not after the teardown.
  GtkWidget* w = nullptr;
  {
    std::lock_guard lk(mu_);
    w = window_;
  }
  if (w != nullptr) gtk_widget_destroy(w);
  // Flushing makes the window vanish now, before the possibly slow shutdown hook.
  if (GdkDisplay* d = gdk_display_get_default()) gdk_display_flush(d);
  ShutdownHook();
  return 0;
}

void Shell::ShutdownHook() {
  if (opts_.cancel) opts_.cancel();
  if (opts_.controller.stop) {
    // The stop gets at most 5 seconds and its result is ignored; the process is leaving anyway.
    Context limited = WithTimeout(Background(), *opts_.clock, kShutdownStopLimit);
    (void)opts_.controller.stop(limited);
  }
  std::lock_guard lk(notificationMu_);
  if (notificationsReady_.exchange(false)) notifier_.Shutdown();
}

}  // namespace kestrune
