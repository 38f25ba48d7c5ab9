// The blocking question dialog and the error dialog, on GtkMessageDialog with
// plain text (never markup), and the dialog texts of the application.
//
//   int i = ask(scope, parentFn, kQuitConfirm, 0);   // on a worker, never on the main thread
//
// The dialogs themselves live on the GTK main thread; the calls here dispatch
// to it and wait. Safe to call from any worker.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "core/foundation/runtime.h"

namespace kestrune {

struct Question {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // index 0 is the default button
  int cancelIndex = 0;               // the one Escape or closing the dialog chooses
};

// The question before quitting from the window's close button.
Question quitConfirmQuestion();
inline constexpr const char* kQuitFailedTitle = "网络恢复未确认";
inline constexpr const char* kQuitFailedMessage =
    "客户端尚未确认网络已经恢复。请重试退出；如仍失败，请修复网络组件。";

// The main window to hold a dialog above, read on the main thread; null for none.
using ParentWindow = std::function<GtkWindow*()>;

// Runs fn on the GTK main thread and waits until it has returned; at once when
// called there. False when the scope ended first (fn may still run later).
bool runOnMain(const Context& scope, std::function<void()> fn);
// Runs fn on the main thread later, never on the caller's thread.
void postToMain(std::function<void()> fn);
// The thread that runs the GTK loop calls this once before anything else.
void markMainThread();
bool onMainThread();

// Shows the question and waits for a press; the pressed button's index, or the
// cancel index when the scope ends first. Never on the main thread: there it
// returns the cancel index without asking, since waiting would freeze the loop.
int ask(const Context& scope, const ParentWindow& parent, const Question& q);

// Shows an error with one acknowledgement button; returns once it is shown.
void showError(const Context& scope, const ParentWindow& parent, const std::string& title,
               const std::string& message);

}  // namespace kestrune
