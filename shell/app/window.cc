/*
 * Builds the main window but does not show it: a toplevel with a title, a default size, a
 * minimum-size hint and a fixed background colour, holding the given view.
 */
#include "shell/app/window.h"

#include <webkit2/webkit2.h>

namespace kestrune {

GtkWidget* newMainWindow(const std::string& title, GtkWidget* view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  // The page may be transparent while it loads: the window's colour shows
  // through, never a white flash.
  GtkCssProvider* css = gtk_css_provider_new();
  // This rgb value is the same colour as kWindowBackground, so the window and the web view's own
  // background agree while the page is transparent.
  gtk_css_provider_load_from_data(css, "window.kestrune-main { background-color: rgb(245,247,251); }", -1,
                                  nullptr);
  GtkStyleContext* style = gtk_widget_get_style_context(window);
  gtk_style_context_add_class(style, "kestrune-main");
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  // Only a WebKit view gets the background colour; any other widget is added as it is.
  if (WEBKIT_IS_WEB_VIEW(view)) webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &kWindowBackground);

  gtk_container_add(GTK_CONTAINER(window), view);
  return window;
}

}  // namespace kestrune
