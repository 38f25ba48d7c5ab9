// The main window around the page's web view.
//
//   GtkWidget* w = newMainWindow("Kestrune Network", view);   // main thread
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace kestrune {

inline constexpr int kWindowWidth = 420;
inline constexpr int kWindowHeight = 700;
inline constexpr int kWindowMinWidth = 360;
inline constexpr int kWindowMinHeight = 600;
inline constexpr GdkRGBA kWindowBackground{245 / 255.0, 247 / 255.0, 251 / 255.0, 1.0};

// A window titled `title` holding `view` (which it takes), at its default size
// and background; not yet shown.
GtkWidget* newMainWindow(const std::string& title, GtkWidget* view);

}  // namespace kestrune
