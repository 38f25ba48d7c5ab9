// Shared by the bus tests: the environment of the wrapper's session bus and
// display, and a wait for a name to get an owner on that bus.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {

// The environment a child needs to reach the wrapper's bus and display.
inline std::vector<std::string> busEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XAUTHORITY", "HOME", "PATH"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

inline bool nameHasOwner(GDBusConnection* bus, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned != FALSE;
}

// Waits in real time, at most `bound`, until the name is owned (or not).
inline bool awaitOwner(GDBusConnection* bus, const char* name, bool owned,
                       std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (nameHasOwner(bus, name) == owned) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace kestrune
