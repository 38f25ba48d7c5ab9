/*
 * Moves dialog work from worker threads onto the GTK main thread and blocks the worker until that
 * work finishes or the scope ends. markMainThread records the loop's thread. runOnMain queues fn
 * as an idle source holding a shared_ptr to a Dispatch, then waits on its condition variable;
 * postToMain queues fn without waiting. ask builds a modal question dialog through runOnMain, then
 * waits on a shared Answer that the response handler fills. GLib owns extra shared_ptr copies of
 * Dispatch and Answer, so callbacks that fire after the waiter has returned still reach live
 * objects.
 */
#include "shell/app/dialogs.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kestrune {

Question quitConfirmQuestion() {
  return {"退出客户端", "退出将断开连接并停止同步。", {"继续使用", "退出客户端"}, 0};
}

namespace {
// A default thread::id equals no running thread's id, so onMainThread is false everywhere until
// markMainThread has run.
std::atomic<std::thread::id> mainThread{};
}  // namespace

void markMainThread() { mainThread.store(std::this_thread::get_id()); }
bool onMainThread() { return mainThread.load() == std::this_thread::get_id(); }

namespace {

// Shared with the main-thread callback, which may run after the waiter left.
struct Dispatch {
  std::function<void()> fn;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// The heap-held shared_ptr is deleted by freeDispatch when the source is removed, which keeps
// Dispatch alive even if runOnMain stopped waiting.
gboolean runDispatch(gpointer data) {
  auto* d = static_cast<std::shared_ptr<Dispatch>*>(data);
  (*d)->fn();
  {
    std::lock_guard lk((*d)->mu);
    (*d)->done = true;
  }
  (*d)->cv.notify_all();
  return G_SOURCE_REMOVE;
}

void freeDispatch(gpointer data) { delete static_cast<std::shared_ptr<Dispatch>*>(data); }

// Waits on cv until pred holds or the scope ends.
template <typename Pred>
bool waitScoped(const Context& scope, std::mutex& mu, std::condition_variable& cv, Pred pred) {
  // Wakes the waiter when the scope ends. Taking mu before notifying keeps the wakeup from
  // slipping between the predicate check and the sleep.
  DoneCallback wake = scope.OnDone([&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return pred() || scope.Done(); });
  // Rechecks pred rather than reporting why the wait ended, so a result that arrived just as the
  // scope ended still counts.
  return pred();
}

// The answer of one question: only the first press counts.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> index;
  int cancelIndex = 0;
  // Later calls are ignored: deliver(1) then deliver(0) leaves index at 1.
  void deliver(int i) {
    {
      std::lock_guard lk(mu);
      if (index) return;
      index = i;
    }
    cv.notify_all();
  }
};

GtkWidget* newMessageDialog(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons,
                            const std::string& title, const std::string& message) {
  // The texts go through "%s": never parsed as a format or as markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons,
                                             "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  g_object_set(dialog, "use-markup", FALSE, "secondary-use-markup", FALSE, nullptr);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  return dialog;
}

void onResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<std::shared_ptr<Answer>*>(data);
  // Escape, the window's close button and a destroyed dialog all mean cancel.
  int index = response >= 0 ? response : (*answer)->cancelIndex;
  (*answer)->deliver(index);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void freeAnswer(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); }

}  // namespace

bool runOnMain(const Context& scope, std::function<void()> fn) {
  if (onMainThread()) {
    fn();
    return true;
  }
  auto d = std::make_shared<Dispatch>();
  d->fn = std::move(fn);
  // An idle source always runs inside the loop; invoking directly could run
  // fn on this worker while the loop sits between iterations.
  g_idle_add_full(G_PRIORITY_DEFAULT, runDispatch, new std::shared_ptr<Dispatch>(d), freeDispatch);
  return waitScoped(scope, d->mu, d->cv, [&] { return d->done; });
}

namespace {
gboolean runPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void freePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void postToMain(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new std::function<void()>(std::move(fn)), freePosted);
}

int ask(const Context& scope, const ParentWindow& parent, const Question& q) {
  // Blocking on the main thread would stall the loop that must show the dialog. With no buttons,
  // there is nothing to press.
  if (onMainThread() || q.buttons.empty()) return q.cancelIndex;
  auto answer = std::make_shared<Answer>();
  answer->cancelIndex = q.cancelIndex;
  // Captures copies, so the lambda stays valid even if ask returns before it runs.
  bool shown = runOnMain(scope, [q, parent, answer] {
    GtkWidget* dialog = newMessageDialog(parent ? parent() : nullptr, GTK_MESSAGE_QUESTION,
                                         GTK_BUTTONS_NONE, q.title, q.message);
    for (size_t i = 0; i < q.buttons.size(); ++i) {
      GtkWidget* b = gtk_dialog_add_button(GTK_DIALOG(dialog), q.buttons[i].c_str(), static_cast<int>(i));
      gtk_button_set_use_underline(GTK_BUTTON(b), FALSE);  // a label is text, not a mnemonic
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    // The connection owns its own shared_ptr copy. freeAnswer drops it when the handler is
    // disconnected, such as when the dialog is destroyed.
    g_signal_connect_data(dialog, "response", G_CALLBACK(onResponse), new std::shared_ptr<Answer>(answer),
                          freeAnswer, GConnectFlags(0));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  // The scope ended before the dialog was built. It may still appear later, and its answer then
  // goes unread.
  if (!shown) return q.cancelIndex;
  if (!waitScoped(scope, answer->mu, answer->cv, [&] { return answer->index.has_value(); })) {
    return q.cancelIndex;
  }
  std::lock_guard lk(answer->mu);
  return *answer->index;
}

void showError(const Context& scope, const ParentWindow& parent, const std::string& title,
               const std::string& message) {
  runOnMain(scope, [parent, title, message] {
    GtkWidget* dialog = newMessageDialog(parent ? parent() : nullptr, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK,
                                         title, message);
    // Closes itself on any response; showError returns without waiting for the acknowledgement.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

}  // namespace kestrune
