/*
 * Drives GtkSaveDialog end to end: a worker thread calls Choose while the test's main thread
 * iterates GTK. A 20ms timer plays the user: it finds the visible file chooser, records what the
 * chooser proposes, then either cancels or picks a folder and accepts. The second test runs
 * diagnosticsExporter through the same dialog and checks where the file lands and what mode it
 * gets.
 */
#include "shell/hooks/save_dialog.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "shell/hooks/controller_hooks.h"
#include "shell/hooks/temp_dir_fixture.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// The user in front of the dialog: waits on the main thread for the save
// dialog to appear, looks at it, then answers.
struct User {
  std::string folder{};  // empty: cancel
  std::string name{};    // typed over the proposed one when not empty
  std::string proposed{};
  std::string filter{};
  // Set on the first tick that finds the dialog; it tells that first look apart from the later
  // ticks.
  bool saw = false;
  // Counts the ticks after the first look; the dialog is accepted on the tenth, about 200ms at the
  // 20ms period.
  int ticks = 0;
  bool answered = false;  // the timer removed itself  // since the folder was chosen: the chooser loads it in the background
};

gboolean answerDialog(gpointer data) {
  auto* user = static_cast<User*>(data);
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* w = windows; w; w = w->next) {
    // The last visible chooser in the list wins; with the portal turned off, the native chooser
    // appears as a GtkFileChooserDialog.
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
      dialog = GTK_WIDGET(w->data);
    }
  }
  g_list_free(windows);
  if (!dialog) return G_SOURCE_CONTINUE;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (user->saw) {
    if (++user->ticks < 10) return G_SOURCE_CONTINUE;
    user->answered = true;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return G_SOURCE_REMOVE;
  }
  user->saw = true;
  // The proposed name and the filter are read before anything is changed, so the test sees what
  // Choose set.
  gchar* proposed = gtk_file_chooser_get_current_name(chooser);
  user->proposed = proposed ? proposed : "";
  g_free(proposed);
  if (GtkFileFilter* f = gtk_file_chooser_get_filter(chooser)) user->filter = gtk_file_filter_get_name(f);
  if (user->folder.empty()) {
    user->answered = true;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  } else {
    gtk_file_chooser_set_current_folder(chooser, user->folder.c_str());
    if (!user->name.empty()) gtk_file_chooser_set_current_name(chooser, user->name.c_str());
    return G_SOURCE_CONTINUE;
  }
  return G_SOURCE_REMOVE;
}

class AlwaysFirst final : public Asker {
 public:
  // Answers every question with index 0.
  int Ask(const std::string&, const std::string&, const std::vector<std::string>&, int) override { return 0; }
};

class SaveDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/gui_session.sh";
    // No desktop portal runs here; GTK shows its own dialog.
    setenv("GTK_USE_PORTAL", "0", 1);
    // GTK reads these variables at start-up, so they are set before gtk_init_check: the memory
    // backend keeps settings off disk, and NO_AT_BRIDGE skips the accessibility bridge.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  // Runs fn on a worker while this (the main) thread runs GTK, as the shell does.
  template <typename F>
  auto onWorker(F fn, User& user) {
    // The timer is added before the worker starts, so no dialog appears unwatched. The main thread
    // then spins the default context without blocking, for up to 30 seconds, so runOnMain gets
    // dispatched.
    const guint source = g_timeout_add(20, answerDialog, &user);
    auto done = std::async(std::launch::async, fn);
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(5ms);
    }
    // A timer that never answered is still attached and points at user, which belongs to the
    // caller, so it is removed here.
    if (!user.answered) g_source_remove(source);
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready) << "the dialog never answered";
    return done.get();
  }

  TempDir scratch;
  const std::string dir = scratch.path;
};

TEST_F(SaveDialogTest, ReturnsTheChosenPathOrNothingWhenCancelled) {
  GtkSaveDialog dialog("导出诊断");
  const SaveRequest request{.ProposedName = "kestrune-diagnostics-2026-03-02.json", .FilterName = "JSON",
                            .FilterPattern = "*.json", .CreateFolders = true};
  User cancel{};
  Result<std::string> none = onWorker([&] { return dialog.Choose(request); }, cancel);
  ASSERT_TRUE(cancel.saw);
  // A cancel is not an error: Choose returns an empty path.
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  User accept{.folder = dir};
  Result<std::string> chosen = onWorker([&] { return dialog.Choose(request); }, accept);
  ASSERT_TRUE(accept.saw);
  EXPECT_EQ(accept.proposed, "kestrune-diagnostics-2026-03-02.json");
  EXPECT_EQ(accept.filter, "JSON");
  ASSERT_TRUE(chosen);
  // The accepted path is the chosen folder joined with the proposed name, which the user left
  // untouched.
  EXPECT_EQ(*chosen, dir + "/kestrune-diagnostics-2026-03-02.json");

}

TEST_F(SaveDialogTest, TheExportLandsWhereTheUserChoseWithOwnerOnlyAccess) {
  GtkSaveDialog dialog("导出诊断");
  AlwaysFirst asker;
  auto exportDiagnostics = diagnosticsExporter(asker, dialog, "kestrune");
  User user{.folder = dir, .name = "mine.json"};
  Status st = onWorker([&] { return exportDiagnostics(R"({"schemaVersion":1})"); }, user);
  ASSERT_TRUE(st) << st.error().Text();
  struct stat info{};
  ASSERT_EQ(::stat((dir + "/mine.json").c_str(), &info), 0);
  // The mask 07777 drops the file-type bits; the test expects read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace kestrune
