// The expiry notification on the desktop's notification server (libnotify).
// Its Notify is the reminders' notify hook and answers whether the user was
// shown anything: without a server it fails, so the reminder is not taken as
// given.
//
//   ExpiryNotifier notifier("Kestrune Network");
//   notifier.Start();                            // on the start-up worker
//   reminderNotify = [&](int64_t ms) { return notifier.Notify(ms); };
//   notifier.Shutdown();                         // once, at exit
//
// Safe for concurrent use; calls to the server run one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/foundation/errors.h"

typedef struct _NotifyNotification NotifyNotification;

namespace kestrune {

inline constexpr int64_t kDayMs = 86'400'000;

// The body for a plan that ends in `ms` milliseconds (0 or less: it has ended).
std::string expiryBody(int64_t ms);

class ExpiryNotifier {
 public:
  explicit ExpiryNotifier(std::string displayName);
  ~ExpiryNotifier();
  ExpiryNotifier(const ExpiryNotifier&) = delete;
  ExpiryNotifier& operator=(const ExpiryNotifier&) = delete;

  // Registers the application with libnotify; false when it cannot. onClick,
  // when given, runs on the GTK main loop when the notification is clicked.
  bool Start(std::function<void()> onClick = {});
  // Idempotent; Notify fails afterwards.
  void Shutdown();
  // Ok only when the server took the notification; COMPONENTS_UNAVAILABLE
  // before Start, after Shutdown, or when no server answers.
  [[nodiscard]] Status Notify(int64_t msUntilExpiry);

 private:
  const std::string name_;
  std::mutex mu_;
  bool ready_ = false;
  std::function<void()> onClick_;
  NotifyNotification* note_ = nullptr;  // one, so a newer reminder replaces an older one
};

}  // namespace kestrune
