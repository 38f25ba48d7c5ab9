// The desktop shell's native side: the one main window, the status-bar item,
// the question dialogs, the expiry notification and the quit protocol, around
// the client controller.
//
//   Shell shell(std::move(options));       // on the GTK main thread
//   shell.Show();
//   shell.CreateTray(appId, iconPath);
//   return shell.Run();                     // the loop, then the shutdown hook
//
// Show, RequestQuit, NotifyExpiry and Ask may be called from any thread (Ask
// never from the main one); the rest belongs to the main thread.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/controller/view.h"
#include "core/foundation/clock.h"
#include "core/foundation/errors.h"
#include "core/foundation/runtime.h"
#include "shell/app/dialogs.h"
#include "shell/app/quit.h"
#include "shell/app/tray.h"
#include "shell/hooks/controller_hooks.h"
#include "shell/hooks/expiry_notifier.h"

namespace kestrune {

class ClientController;
using ViewListener = std::function<void(const AppView&)>;

// What the shell needs of the controller.
struct ShellController {
  std::function<Status(const Context&)> stop{};
  std::function<AppView()> view{};
  // Returns the remover of the listener.
  std::function<std::function<void()>(ViewListener)> subscribe{};
  // Sends a command; the answer is not needed.
  std::function<void(const Context&, const std::string&)> command{};
};
ShellController controllerFunctions(ClientController& controller);

struct ShellOptions {
  std::string name{};  // the display name
  // A fresh web view loading the page; the window takes it.
  std::function<GtkWidget*()> newView{};
  // The listener that pushes views into that web view's page.
  std::function<ViewListener(GtkWidget* view)> stateListener{};
  ShellController controller{};
  Context root{};                       // the shell's root scope
  std::function<void()> cancel{};       // ends it
  std::function<void()> stopMonitor{};  // stops the network monitor, when there is one
  Clock* clock = &SystemClock();
};

class Shell : public Asker {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Shows and raises the window, creating it when there is none; nothing
  // while quitting. Whether the window is shown: off the main thread the
  // answer waits for the main thread, and is no when a quit came first or
  // the loop has ended.
  bool Show();
  // A quit request of the application: it passes through the gate.
  void RequestQuit();
  // The quit gate: true once the controller has stopped.
  bool ShouldQuit() { return gate_.ShouldQuit(); }
  bool Quitting() { return gate_.Quitting(); }

  // The question dialog above the window, on a worker; the cancel index when
  // the shell goes first.
  int Ask(const Context& scope, const Question& q);
  int Ask(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
          int cancelIndex) override;

  // Starts the notification service with the root scope; notifications stay
  // off when it fails.
  void StartNotifications();
  // The reminders' notify hook: Ok only when the user was shown the
  // notification, so a reminder nobody saw is not taken as given; while the
  // service is not up (none on this desktop, not started yet, shut down)
  // COMPONENTS_UNAVAILABLE. The call is short and ends with the root scope.
  [[nodiscard]] Status NotifyExpiry(int64_t msUntilExpiry);

  // The status-bar item; closing to the status bar needs a host for it.
  void CreateTray(const std::string& id, const std::string& iconPath);
  Tray* StatusItem() { return tray_.get(); }

  // Runs the GTK loop until a quit request passes, then the shutdown hook.
  int Run();
  void ShutdownHook();

  // The current main window, or null (main thread).
  GtkWindow* Window();

 private:
  struct Hooks;
  bool showOnMain();
  void closeDecided(GtkWidget* window, bool toTray);
  void forget(GtkWidget* window);
  void go(std::function<void(const Context&)> fn);
  void later(std::function<void()> fn);

  ShellOptions opts_;
  std::shared_ptr<int> life_ = std::make_shared<int>(0);  // posted callbacks check it

  std::mutex mu_;
  GtkWidget* window_ = nullptr;           // guarded by mu_
  std::function<void()> unsubscribe_{};   // guarded by mu_
  std::atomic<bool> asking_{false};       // one quit confirmation at a time
  std::unique_ptr<Tray> tray_;
  bool loopRunning_ = false;
  Context loop_ = NewContext(Background());  // ends with the loop

  std::mutex notificationMu_;
  ExpiryNotifier notifier_;
  std::atomic<bool> notificationsReady_{false};

  QuitGate gate_;
  TaskGroup workers_;  // last: joined first
};

}  // namespace kestrune
