/*
 * Records which account-expiry reminders have been shown so that each is given once per day
 * threshold, and keeps that record through injected load and save callbacks. ExpiryReminders
 * guards its event list with one mutex. Check decides whether a finite expiry falls inside a
 * configured threshold, lazily merges the stored record with this run's events, calls the notifier
 * and then saves. Restore installs a record directly and marks it loaded, so no file read follows.
 */
#include "core/controller/reminders.h"

#include <algorithm>
#include <utility>

#include "core/controller/gate.h"
#include "core/foundation/jstext.h"
#include "core/foundation/runtime.h"
#include "core/foundation/validation.h"
#include "core/service/envelope.h"

namespace kestrune {

namespace {
constexpr int64_t kDayMs = 86400000;
constexpr std::string_view kNotShown = "reminder not shown";
}  // namespace

// isReminderNotShown recognises these errors by the Wrapped kind plus the prefix followed by ": ",
// so the wrapping text must keep that form.
Error reminderNotShown(Error cause) { return Error::Wrap(std::string(kNotShown), std::move(cause)); }

bool isReminderNotShown(const Error& e) {
  return e.Kind() == ErrorKind::Wrapped && e.Text().starts_with(std::string(kNotShown) + ": ");
}

Status ReminderEvent::Validate() const {
  if (!validDigest(Key)) return Fail(kInvalidInput);
  // Zero is allowed: Check uses threshold 0 for the reminder given once the expiry has passed.
  if (ThresholdDays < 0 || ThresholdDays > kReminderMaxDays) return Fail(kInvalidInput);
  if (!safeInteger(ExpiresAt)) return Fail(kInvalidInput);
  return Ok();
}

Status ReminderState::Validate() const {
  if (SchemaVersion != 1 || Events.size() > kReminderEventLimit) return Fail(kInvalidInput);
  for (const ReminderEvent& e : Events) {
    if (Status st = e.Validate(); !st) return st;
  }
  return Ok();
}

// Check treats the empty string returned on a hashing failure as a storage failure.
std::string reminderKey(std::string_view tenant, std::string_view accountID, int64_t expiryMs) {
  std::string text = "[";
  appendJSString(text, tenant);
  text += ',';
  appendJSString(text, accountID);
  text += ',';
  text += std::to_string(expiryMs);
  text += ']';
  return sha256Hex(text).value_or(std::string());
}

ExpiryReminders::ExpiryReminders(std::string t, SaveFunc s, NotifyFunc n, LoadFunc l)
    : tenant(std::move(t)), save(std::move(s)), notify(std::move(n)), load(std::move(l)) {}

// A null plain notifier stays null, so Check records reminders without showing anything.
ExpiryReminders::ExpiryReminders(std::string t, SaveFunc s, PlainNotifyFunc n, LoadFunc l)
    : ExpiryReminders(std::move(t), std::move(s),
                      n ? NotifyFunc([n = std::move(n)](const Context&, int64_t ms) { return n(ms); }) : nullptr,
                      std::move(l)) {}

Status ExpiryReminders::Restore(const ReminderState& stored) {
  std::lock_guard g(mu);
  if (Status st = stored.Validate(); !st) return st;
  state = stored;
  loaded = true;
  return Ok();
}

// Runs with mu held. A failed read leaves loaded false so the next Check reads again. A missing or
// invalid record counts as loaded and keeps the in-memory events.
void ExpiryReminders::loadLocked() {
  if (!load || loaded) return;
  StoredRecord<ReminderState> got = load();
  if (got.SetAside) setAside = std::move(got.SetAside);
  unread = std::move(got.Unread);
  Result<std::optional<ReminderState>>& stored = got.Record;
  if (!stored) return;  // read again at the next reminder
  loaded = true;
  if (!*stored || !(*stored)->Validate()) return;
  // Earlier runs' reminders, then this run's; the tighter of two for one key.
  const ReminderState file = std::move(**stored);
  ReminderState merged = file;
  for (const ReminderEvent& e : state.Events) {
    auto same = std::find_if(merged.Events.begin(), merged.Events.end(),
                             [&](const ReminderEvent& m) { return m.Key == e.Key; });
    if (same != merged.Events.end()) {
      // A lower threshold is tighter. If the file holds 7 and this run holds 3 for one key, the 3
      // replaces the 7, and the entry moves to the end.
      if (same->ThresholdDays <= e.ThresholdDays) continue;
      merged.Events.erase(same);
    }
    merged.Events.push_back(e);
  }
  // Trimming from the front drops the file's oldest entries first.
  if (merged.Events.size() > kReminderEventLimit) {
    merged.Events.erase(merged.Events.begin(),
                        merged.Events.begin() +
                            static_cast<std::ptrdiff_t>(merged.Events.size() - kReminderEventLimit));
  }
  // What this run gave while the file could not be read is recorded now.
  if (merged != file && save) (void)save(merged);
  state = std::move(merged);
}

std::optional<std::string> ExpiryReminders::TakeSetAside() {
  std::lock_guard g(mu);
  return std::exchange(setAside, std::nullopt);
}

std::optional<std::string> ExpiryReminders::Unread() const {
  std::lock_guard g(mu);
  return unread;
}

ReminderState ExpiryReminders::State() const {
  std::lock_guard g(mu);
  return state;
}

// The lock is held throughout, including during notify. stillValid is asked at entry and again
// just before notifying.
Status ExpiryReminders::Check(const Context& ctx, const Account& account, const std::vector<int64_t>& days,
                              int64_t nowMs, std::optional<int64_t> serverNowMs,
                              const std::function<bool()>& stillValid) {
  std::lock_guard g(mu);
  const auto valid = [&] { return !stillValid || stillValid(); };
  if (!valid()) return Ok();
  if (account.SessionStatus != "valid" || account.HasPlan != "yes" || account.ExpiryKind != "finite" ||
      !account.ExpiresAt || account.Banned == "yes") {
    return Ok();
  }
  const int64_t expiry = expiryMillis(account.ExpiresAt);
  // An expiry the file could not hold would fail every save, once a second.
  if (!safeInteger(expiry)) return Ok();
  const int64_t remaining = SaturatingSub(expiry, nowMs);

  int64_t threshold = 0;
  // This picks the smallest threshold whose window covers the remaining time. With 2.5 days left
  // and days {1,3,7}, 1 is skipped and 3 is chosen.
  if (remaining > 0) {
    threshold = -1;
    for (int64_t d : days) {
      if (d < 1 || d > kReminderMaxDays || d * kDayMs < remaining) continue;
      if (threshold < 0 || d < threshold) threshold = d;
    }
    if (threshold < 0) return Ok();
  } else if (!serverNowMs || *serverNowMs < expiry) {
    return Ok();  // only our clock says so
  }

  const std::string key = reminderKey(tenant, account.AccountID, expiry);
  if (key.empty()) return Fail(kStorageFailed);
  loadLocked();
  ReminderState next;
  // The list is rebuilt without this key and without events that expired more than
  // kReminderForgetMs ago.
  for (const ReminderEvent& e : state.Events) {
    if (e.Key == key) {
      // If 3 is stored, a current threshold of 3 or 7 is already covered. If 7 is stored, a
      // current 3 replaces it.
      if (e.ThresholdDays <= threshold) return Ok();  // already given
      continue;                                      // the tighter one replaces it
    }
    if (e.ExpiresAt <= SaturatingSub(nowMs, kReminderForgetMs)) continue;
    next.Events.push_back(e);
  }
  next.Events.push_back(ReminderEvent{.Key = key, .ThresholdDays = threshold, .ExpiresAt = expiry});
  if (next.Events.size() > kReminderEventLimit) {
    next.Events.erase(next.Events.begin(),
                      next.Events.begin() + static_cast<std::ptrdiff_t>(next.Events.size() - kReminderEventLimit));
  }

  // This fails before notifying so that no reminder is shown that could not be recorded.
  if (!save) return Fail(kStorageFailed);
  if (notify) {
    // The same unshown reminder is not offered again within the hour (a clock
    // set back counts as the hour having passed).
    if (pending && pending->key == key && pending->threshold == threshold && nowMs >= pending->triedAt &&
        nowMs - pending->triedAt < kReminderRetryMs) {
      return Ok();
    }
    if (ctx.Done()) return ctx.Err();
    if (!valid()) return Ok();
    // On failure, state is left unchanged and pending suppresses retries, so the same reminder is
    // offered again after kReminderRetryMs.
    if (Status shown = notify(ctx, remaining); !shown) {
      pending = unshown{.key = key, .threshold = threshold, .triedAt = nowMs};
      return Fail(reminderNotShown(shown.error()));
    }
    pending.reset();
  }
  // Shown: it is not given again in this run even when the file cannot take it.
  const Status saved = save(next);
  // State advances even when save fails, and the save status is returned.
  state = std::move(next);
  return saved;
}

}  // namespace kestrune
