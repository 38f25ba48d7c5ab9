// The status-bar item and its menu, on a StatusNotifierItem host
// (libayatana-appindicator3). Without a host nothing is visible, and
// Connected() says so, so the window must stay reachable.
//
//   Tray tray("com.example.app", "/path/icon.png", "Kestrune", {.open = ..., .disconnect = ..., .quit = ...});
//
// Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;

namespace kestrune {

enum class TrayAction { Open, Disconnect, Separator, Quit };

struct TrayItem {
  std::string label;
  TrayAction action;
};

// The menu, top to bottom.
std::vector<TrayItem> trayMenu(const std::string& displayName);

class Tray {
 public:
  struct Actions {
    std::function<void()> open{};
    std::function<void()> disconnect{};
    std::function<void()> quit{};
  };

  // iconPath: a PNG file; its directory becomes the icon theme path.
  Tray(const std::string& id, const std::string& iconPath, const std::string& displayName, Actions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Whether a status-bar host shows the item.
  bool Connected() const;
  GtkMenu* Menu() const { return GTK_MENU(menu_); }

 private:
  Actions actions_;
  GDBusConnection* bus_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace kestrune
