// Desktop notifications on the session's notification server (libnotify).
//
//   Notifier n;
//   if (n.Start("Kestrune", [&] { shell.Show(); })) ...   // false: no server, stay off
//   Status st = n.Show("subscription-expiry", title, expiryBody(ms));
//   n.Shutdown();
//
// Safe for concurrent use; server calls run one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/foundation/errors.h"

typedef struct _NotifyNotification NotifyNotification;

namespace kestrune {

inline constexpr int64_t kDayMs = 86'400'000;
inline constexpr const char* kExpiryNotificationId = "subscription-expiry";

// The expiry notification's body for a plan that ends in ms milliseconds:
// whole days rounded up, or the expired text for 0 and less.
std::string expiryBody(int64_t ms);

class Notifier {
 public:
  Notifier() = default;
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Registers with libnotify and asks the server who it is; false when nobody
  // answers. onClick runs on the GTK main loop when a notification is clicked.
  bool Start(const std::string& appName, std::function<void()> onClick);
  // Withdraws nothing already shown; Show fails afterwards. Idempotent.
  void Shutdown();
  // A silent notification; one with the same id replaces the earlier one.
  // COMPONENTS_UNAVAILABLE when not started or the server did not take it.
  [[nodiscard]] Status Show(const std::string& id, const std::string& title, const std::string& body);

 private:
  std::mutex mu_;
  bool started_ = false;
  std::function<void()> onClick_;
  std::map<std::string, NotifyNotification*> shown_;
};

}  // namespace kestrune
