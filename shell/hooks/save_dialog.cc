/*
 * Shows GTK's save file chooser for a worker thread. Choose packs the title and the request into a
 * saveCall on its own stack, hands it to the default main context with g_main_context_invoke, and
 * blocks on the call's condition variable. runOnMain builds the dialog there and runs it modally.
 * It then stores the chosen path, which is empty when the user cancels, and wakes the waiter.
 */
#include "shell/hooks/save_dialog.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace kestrune {

namespace {

// Points at data in Choose's frame, which stays valid because Choose does not return before path
// is set.
struct saveCall {
  saveCall(const std::string& t, const SaveRequest& r) : title(&t), request(&r) {}
  const std::string* title;
  const SaveRequest* request;
  std::mutex mu;
  std::condition_variable done;
  // Stays empty until runOnMain finishes and holds "" after a cancel, so has_value alone marks
  // completion.
  std::optional<std::string> path;
};

gboolean runOnMain(gpointer data) {
  auto* call = static_cast<saveCall*>(data);
  GtkFileChooserNative* native = gtk_file_chooser_native_new(call->title->c_str(), nullptr,
                                                             GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_create_folders(chooser, call->request->CreateFolders ? TRUE : FALSE);
  gtk_file_chooser_set_current_name(chooser, call->request->ProposedName.c_str());
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, call->request->FilterName.c_str());
  gtk_file_filter_add_pattern(filter, call->request->FilterPattern.c_str());
  gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  std::string chosen;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = name;
      g_free(name);
    }
  }
  g_object_unref(native);
  {
    std::lock_guard g(call->mu);
    // The path is set under mu, so the waiting predicate cannot miss it.
    call->path = std::move(chosen);
  }
  call->done.notify_all();
  return G_SOURCE_REMOVE;
}

}  // namespace

GtkSaveDialog::GtkSaveDialog(std::string title) : title_(std::move(title)) {}

Result<std::string> GtkSaveDialog::Choose(const SaveRequest& request) {
  saveCall call(title_, request);
  g_main_context_invoke(nullptr, runOnMain, &call);
  std::unique_lock lk(call.mu);
  call.done.wait(lk, [&] { return call.path.has_value(); });
  return std::move(*call.path);
}

}  // namespace kestrune
