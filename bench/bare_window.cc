// The floor the client's window is measured against: one 420x700 GTK window
// whose web view loads a page with a single script from a scheme of its own,
// and nothing else. When that script runs it posts to a message handler and
// the program prints
//
//   first-script <CLOCK_MONOTONIC microseconds>
//
// on standard output. It runs until the window closes or SIGTERM/SIGINT.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <csignal>

namespace {

constexpr char kScheme[] = "bare";
constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head><body>"
    "<script>window.webkit.messageHandlers.bare.postMessage(1);</script></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (path == nullptr || std::strcmp(path, "/") != 0) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* body = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, body, sizeof kPage - 1, "text/html");
  g_object_unref(body);
}

void scriptRan(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  static bool reported = false;
  if (reported) return;
  reported = true;
  std::printf("first-script %" PRId64 "\n", static_cast<int64_t>(g_get_monotonic_time()));
  std::fflush(stdout);
}

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bare_window: no display\n");
    return 1;
  }
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::bare", G_CALLBACK(scriptRan), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "bare");
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare window");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 700);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/");
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));

  gtk_main();
  g_object_unref(context);
  return 0;
}
