// Owns a well-known name on a bus and never answers a call made to it: what a
// service stuck on something (a prompt nobody answers, a hung server) looks
// like to its clients.
//
//   testing::SilentBusName silent(busAddress, "org.freedesktop.Notifications");
//   ASSERT_TRUE(silent.Owned());
#pragma once

#include <gio/gio.h>

#include <string>

namespace kestrune::testing {

class SilentBusName {
 public:
  SilentBusName(const std::string& address, const std::string& name) {
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      g_error_free(err);
      return;
    }
    g_dbus_connection_add_filter(conn_, &SilentBusName::swallow, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (reply) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owned_ = result == 1;  // primary owner
      g_variant_unref(reply);
    } else {
      g_error_free(err);
    }
  }
  ~SilentBusName() {
    if (conn_) {
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  SilentBusName(const SilentBusName&) = delete;
  SilentBusName& operator=(const SilentBusName&) = delete;
  bool Owned() const { return owned_; }

 private:
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* conn_ = nullptr;
  bool owned_ = false;
};

}  // namespace kestrune::testing
