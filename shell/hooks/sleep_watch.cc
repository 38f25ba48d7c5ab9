#include "shell/hooks/sleep_watch.h"

#include <gio/gio.h>

#include <utility>

namespace kestrune {

SleepWatch::SleepWatch(std::string busAddress, std::function<void(bool)> changed)
    : address_(std::move(busAddress)), changed_(std::move(changed)) {}

SleepWatch::~SleepWatch() { Stop(); }

void SleepWatch::onSignal(GDBusConnection*, const char*, const char*, const char*, const char*, void* params,
                          void* self) {
  auto* variant = static_cast<GVariant*>(params);
  if (!g_variant_is_of_type(variant, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = FALSE;
  g_variant_get(variant, "(b)", &sleeping);
  auto* watch = static_cast<SleepWatch*>(self);
  if (watch->changed_) watch->changed_(sleeping != FALSE);
}

Status SleepWatch::Start() {
  if (bus_) return Ok();
  GError* err = nullptr;
  std::string address = address_;
  if (address.empty()) {
    gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!system) {
      std::string text = err ? err->message : "no system bus";
      if (err) g_error_free(err);
      return Fail(Error::Other(ErrorKind::IO, "system bus: " + text));
    }
    address = system;
    g_free(system);
  }
  // A connection of our own, so Stop can close it without touching anyone else's.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) {
    std::string text = err ? err->message : "cannot connect";
    if (err) g_error_free(err);
    return Fail(Error::Other(ErrorKind::IO, "bus " + address + ": " + text));
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bus_ = bus;
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Signals are delivered in the thread-default context of the subscriber.
  g_main_context_push_thread_default(context_);
  subscription_ = g_dbus_connection_signal_subscribe(bus_, kLogindName, kLogindManager, "PrepareForSleep",
                                                     kLogindPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                     reinterpret_cast<GDBusSignalCallback>(&SleepWatch::onSignal),
                                                     this, nullptr);
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([loop = loop_, context = context_] {
    g_main_context_push_thread_default(context);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
  });
  // The match rule is in place once the bus has answered a round trip after it.
  GVariant* ping = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (ping) g_variant_unref(ping);
  return Ok();
}

void SleepWatch::Stop() {
  if (!bus_) return;
  g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  subscription_ = 0;
  // Through the loop's own context: a quit before the loop runs would be lost.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  if (thread_.joinable()) thread_.join();
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  bus_ = nullptr;
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  g_main_context_unref(context_);
  context_ = nullptr;
}

}  // namespace kestrune
