// Expiry reminders: one notification each time the plan's remaining time falls
// under a configured day count, and one once it has expired, each given once
// per account and expiry date, also across restarts (the state lives in
// "reminders.json" through the save hook).
//
//   auto reminders = std::make_shared<ExpiryReminders>(build.TenantID, save, notify);
//   (void)reminders->Restore(*stored);                     // at start-up, when read
//   Status st = reminders->Check(account, {7, 3}, now, [&] { return current(); });
//
// Safe for concurrent use: Check and Restore run under one lock, held across
// the save and notify hooks, so overlapping checks never give a reminder twice.
// The hooks must therefore not call back into the object.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"
#include "core/foundation/persisted.h"

namespace kestrune {

inline constexpr size_t kRemindersFileLimit = 65536;
inline constexpr size_t kReminderEventLimit = 256;
inline constexpr int64_t kReminderMaxDays = 30;
inline constexpr int64_t kReminderForgetMs = 2592000000;  // 30 days after a past expiry

struct ReminderEvent {
  std::string Key;            // 64 lower-case hex digits
  int64_t ThresholdDays = 0;  // 0: the plan had expired
  int64_t ExpiresAt = 0;      // Unix ms

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("key", &ReminderEvent::Key),
        jsonField("thresholdDays", &ReminderEvent::ThresholdDays),
        jsonField("expiresAt", &ReminderEvent::ExpiresAt),
    };
  }
  Status Validate() const;
  bool operator==(const ReminderEvent&) const = default;
};

// The content of "reminders.json".
struct ReminderState {
  int64_t SchemaVersion = 1;
  std::vector<ReminderEvent> Events;

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("schemaVersion", &ReminderState::SchemaVersion),
        jsonField("events", &ReminderState::Events),
    };
  }
  Status Validate() const;
  bool operator==(const ReminderState&) const = default;
};

// The days-before-expiry defaults when no policy sets them.
inline const std::vector<int64_t>& defaultReminderDays() {
  static const std::vector<int64_t> days{7, 3};
  return days;
}

// The reminder's key for one account and expiry date.
std::string reminderKey(std::string_view tenant, std::string_view accountID, int64_t expiryMs);

class ExpiryReminders {
 public:
  using SaveFunc = std::function<Status(const ReminderState&)>;
  // Given the milliseconds until expiry (0 or less once expired).
  using NotifyFunc = std::function<Status(int64_t remainingMs)>;

  ExpiryReminders(std::string tenant, SaveFunc save, NotifyFunc notify);
  ExpiryReminders(const ExpiryReminders&) = delete;
  ExpiryReminders& operator=(const ExpiryReminders&) = delete;

  // Installs a copy of a stored state; a state that breaks a rule changes nothing.
  [[nodiscard]] Status Restore(const ReminderState& stored);
  // Gives the reminder that is due, if any. An empty stillValid counts as true.
  // A reminder whose notification failed is not remembered: a later check gives it.
  [[nodiscard]] Status Check(const Account& account, const std::vector<int64_t>& days, int64_t nowMs,
                             const std::function<bool()>& stillValid);
  ReminderState State() const;

 private:
  mutable std::mutex mu;
  const std::string tenant;
  const SaveFunc save;
  const NotifyFunc notify;
  ReminderState state;  // guarded by mu
};

}  // namespace kestrune
