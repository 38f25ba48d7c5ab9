// The expiry notification on the desktop's notification server
// (org.freedesktop.Notifications on the session bus). Its Notify is the
// reminders' notify hook and answers whether the user was shown anything:
// without a server it fails, so the reminder is not taken as given.
//
//   ExpiryNotifier notifier("Kestrune Network");
//   notifier.Start([&] { shell.Show(); });        // on the start-up worker
//   reminderNotify = [&](int64_t ms) { return notifier.Notify(ms, root); };
//   notifier.Shutdown();                          // once, at exit
//
// Every call to the server is bounded by a short limit and ends with the
// caller's scope: a server that never answers cannot hold up a quit.
// Safe for concurrent use; calls to the server run one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/foundation/errors.h"
#include "core/foundation/runtime.h"

typedef struct _GDBusConnection GDBusConnection;

namespace kestrune {

inline constexpr int64_t kDayMs = 86'400'000;
inline constexpr std::chrono::milliseconds kNotifyCallLimit{3000};

// The body for a plan that ends in `ms` milliseconds (0 or less: it has ended).
std::string expiryBody(int64_t ms);

class ExpiryNotifier {
 public:
  explicit ExpiryNotifier(std::string displayName, std::chrono::milliseconds callLimit = kNotifyCallLimit);
  ~ExpiryNotifier();
  ExpiryNotifier(const ExpiryNotifier&) = delete;
  ExpiryNotifier& operator=(const ExpiryNotifier&) = delete;

  // Connects to the session bus; false when there is none. onClick, when
  // given, runs on the GTK main loop when the notification is clicked.
  bool Start(std::function<void()> onClick = {});
  // Idempotent; Notify fails afterwards.
  void Shutdown();
  // Ok only when the server took the notification; COMPONENTS_UNAVAILABLE
  // before Start, after Shutdown, when no server answers within the limit,
  // and CANCELLED when the scope ends first.
  [[nodiscard]] Status Notify(int64_t msUntilExpiry, const Context& scope);

 private:
  struct Clicks;

  const std::string name_;
  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  GDBusConnection* bus_ = nullptr;  // guarded by mu_
  unsigned subscription_ = 0;       // guarded by mu_
  std::shared_ptr<Clicks> clicks_;  // shared with the signal handler
};

}  // namespace kestrune
