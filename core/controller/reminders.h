// Expiry reminders: one notification each time the plan's remaining time falls
// under a configured day count, and one once it has expired, each given once
// per account and expiry date, also across restarts (the state lives in
// "reminders.json" through the save hook, written only when a reminder was
// really shown).
//
//   auto reminders = std::make_shared<ExpiryReminders>(build.TenantID, save, notify);
//   (void)reminders->Restore(*stored);                     // at start-up, when read
//   Status st = reminders->Check(ctx, account, {7, 3}, now, serverNow, [&] { return current(); });
//
// Safe for concurrent use: Check and Restore run under one lock, held across
// the save and notify hooks, so overlapping checks never give a reminder twice.
// The hooks must therefore not call back into the object, and the notify hook
// should end when the scope it is given ends.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"
#include "core/foundation/persisted.h"
#include "core/foundation/runtime.h"
#include "core/foundation/storage.h"

namespace kestrune {

inline constexpr size_t kRemindersFileLimit = 65536;
inline constexpr size_t kReminderEventLimit = 256;
inline constexpr int64_t kReminderMaxDays = 30;
inline constexpr int64_t kReminderForgetMs = 2592000000;  // 30 days after a past expiry
// A reminder the notification service could not show is offered again this often.
inline constexpr int64_t kReminderRetryMs = 3600000;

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

// What Check returns for a reminder the notify hook could not show: the hook's
// error (its code unchanged) marked so that the caller can keep it silent.
Error reminderNotShown(Error cause);
bool isReminderNotShown(const Error& e);

// The reminder's key for one account and expiry date.
std::string reminderKey(std::string_view tenant, std::string_view accountID, int64_t expiryMs);

class ExpiryReminders {
 public:
  using SaveFunc = std::function<Status(const ReminderState&)>;
  // Given the milliseconds until expiry (0 or less once expired); should end
  // when the scope does.
  using NotifyFunc = std::function<Status(const Context&, int64_t remainingMs)>;
  using PlainNotifyFunc = std::function<Status(int64_t remainingMs)>;
  // The stored state, none, or an error when the file could not be read;
  // with where a file that will never read was set aside, or which file
  // could not be read now.
  using LoadFunc = std::function<StoredRecord<ReminderState>()>;

  // With a load hook the stored state is read when a reminder first falls
  // due, and again at each later one until a read works; what this run gave
  // meanwhile is kept beside it.
  ExpiryReminders(std::string tenant, SaveFunc save, NotifyFunc notify, LoadFunc load = nullptr);
  // A notify hook that cannot be cancelled.
  ExpiryReminders(std::string tenant, SaveFunc save, PlainNotifyFunc notify, LoadFunc load = nullptr);
  ExpiryReminders(const ExpiryReminders&) = delete;
  ExpiryReminders& operator=(const ExpiryReminders&) = delete;

  // Installs a copy of a stored state; a state that breaks a rule changes nothing.
  [[nodiscard]] Status Restore(const ReminderState& stored);
  // Gives the reminder that is due, if any. An empty stillValid counts as true.
  // The plan counts as expired only when serverNowMs (the panel's time, as far
  // as it is known) shows it, since a clock set ahead would use up the real
  // reminders. A reminder that could not be shown is kept in memory only and
  // offered again after kReminderRetryMs; the notify error is returned,
  // marked by reminderNotShown.
  [[nodiscard]] Status Check(const Context& ctx, const Account& account, const std::vector<int64_t>& days,
                             int64_t nowMs, std::optional<int64_t> serverNowMs,
                             const std::function<bool()>& stillValid);
  // The same with nowMs confirmed by the server and a scope that never ends.
  [[nodiscard]] Status Check(const Account& account, const std::vector<int64_t>& days, int64_t nowMs,
                             const std::function<bool()>& stillValid) {
    return Check(Background(), account, days, nowMs, nowMs, stillValid);
  }
  ReminderState State() const;
  // Where the last load set the file aside, once; and the file that the
  // last load could not read now.
  std::optional<std::string> TakeSetAside();
  std::optional<std::string> Unread() const;

 private:
  mutable std::mutex mu;
  const std::string tenant;
  const SaveFunc save;
  const NotifyFunc notify;
  const LoadFunc load;
  ReminderState state;  // guarded by mu
  bool loaded = false;  // guarded by mu: the stored state is in `state`
  std::optional<std::string> setAside;  // guarded by mu
  std::optional<std::string> unread;    // guarded by mu
  void loadLocked();
  struct unshown {
    std::string key;
    int64_t threshold = 0;
    int64_t triedAt = 0;
  };
  std::optional<unshown> pending;  // guarded by mu: the last reminder nobody saw
};

}  // namespace kestrune
