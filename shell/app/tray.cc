#include "shell/app/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

namespace kestrune {

std::vector<TrayItem> trayMenu(const std::string& displayName) {
  return {
      {"打开 " + displayName, TrayAction::Open},
      {"断开连接", TrayAction::Disconnect},
      {"", TrayAction::Separator},
      {"退出", TrayAction::Quit},
  };
}

namespace {

void onActivate(GtkMenuItem*, gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  if (*fn) (*fn)();
}

}  // namespace

Tray::Tray(const std::string& id, const std::string& iconPath, const std::string& displayName, Actions actions)
    : actions_(std::move(actions)) {
  // Without a host the library would fall back to an XEmbed tray icon, which
  // no current desktop shows and which crashed under AddressSanitizer here;
  // the shell keeps the window reachable instead (Connected() is false).
  APP_INDICATOR_CLASS(g_type_class_ref(APP_INDICATOR_TYPE))->fallback = nullptr;
  // The library asks for the session bus and watches for the host at once;
  // on a busy machine the host's answer could come first, and it then built
  // its proxy on no connection and never showed the item. A bus already open
  // answers its request before any reply from the bus can arrive.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  std::filesystem::path icon(iconPath);
  indicator_ = app_indicator_new(id.c_str(), icon.stem().c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!iconPath.empty()) app_indicator_set_icon_theme_path(indicator_, icon.parent_path().c_str());
  app_indicator_set_title(indicator_, displayName.c_str());

  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  GtkWidget* openItem = nullptr;
  for (const TrayItem& item : trayMenu(displayName)) {
    GtkWidget* w = nullptr;
    std::function<void()>* fn = nullptr;
    switch (item.action) {
      case TrayAction::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case TrayAction::Open:
        fn = &actions_.open;
        break;
      case TrayAction::Disconnect:
        fn = &actions_.disconnect;
        break;
      case TrayAction::Quit:
        fn = &actions_.quit;
        break;
    }
    if (w == nullptr) {
      w = gtk_menu_item_new_with_label(item.label.c_str());  // plain text: no mnemonic, no markup
      g_signal_connect(w, "activate", G_CALLBACK(onActivate), fn);
      if (item.action == TrayAction::Open) openItem = w;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
  }
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // Hosts send a click on the item itself here.
  app_indicator_set_secondary_activate_target(indicator_, openItem);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (bus_ != nullptr) g_object_unref(bus_);
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

bool Tray::Connected() const {
  gboolean connected = FALSE;
  g_object_get(indicator_, "connected", &connected, nullptr);
  return connected != FALSE;
}

}  // namespace kestrune
