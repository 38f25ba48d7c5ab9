/*
 * Wraps libnotify for one process. Start initialises the library, checks that a notification
 * server answers and keeps the click callback. Show then builds or updates one notification object
 * per id under the mutex and shows it without sound. Shutdown releases every kept object and
 * uninitialises the library. Show fails until Start has succeeded, and again after Shutdown.
 * expiryBody formats the reminder text separately.
 */
#include "shell/app/notify.h"

#include <libnotify/notify.h>

#include <utility>

namespace kestrune {

std::string expiryBody(int64_t ms) {
  if (ms <= 0) return "套餐已到期，请打开客户端续费。";
  // Rounds partial days up: 90,000,000 ms is 1 day plus 3,600,000 ms, so 2; exactly 86,400,000 ms
  // stays 1.
  int64_t days = ms / kDayMs + (ms % kDayMs != 0 ? 1 : 0);
  return "套餐将在 " + std::to_string(days) + " 天内到期，请及时续费。";
}

namespace {

void onDefaultAction(NotifyNotification*, char*, gpointer data) {
  // data is the heap copy of onClick_ that Show attached to this notification; freeClick deletes
  // it.
  auto* click = static_cast<std::function<void()>*>(data);
  if (*click) (*click)();
}

void freeClick(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

Notifier::~Notifier() { Shutdown(); }

bool Notifier::Start(const std::string& appName, std::function<void()> onClick) {
  std::lock_guard lk(mu_);
  if (started_) return true;
  // Initialises only when libnotify is not already up; a failed init leaves started_ false.
  if (!notify_is_initted() && !notify_init(appName.c_str())) return false;
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
  // A server that answers is the test for being usable; without one the init is undone and Start
  // reports false.
  if (!notify_get_server_info(&name, &vendor, &version, &spec)) {
    notify_uninit();
    return false;
  }
  // libnotify hands these strings over, so they are freed here.
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec);
  onClick_ = std::move(onClick);
  started_ = true;
  return true;
}

void Notifier::Shutdown() {
  std::lock_guard lk(mu_);
  if (!started_) return;
  started_ = false;
  for (auto& [id, n] : shown_) g_object_unref(n);
  shown_.clear();
  notify_uninit();
}

Status Notifier::Show(const std::string& id, const std::string& title, const std::string& body) {
  std::lock_guard lk(mu_);
  if (!started_) return std::unexpected(NewAppError("COMPONENTS_UNAVAILABLE"));
  // operator[] inserts a null entry for a new id, and the reference lets the created object land
  // in the map.
  NotifyNotification*& n = shown_[id];
  if (n == nullptr) {
    n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    notify_notification_add_action(n, "default", "打开", onDefaultAction,
                                   new std::function<void()>(onClick_), freeClick);
  } else {
    // Reusing the kept object makes the server replace the earlier notification instead of adding
    // one.
    notify_notification_update(n, title.c_str(), body.c_str(), nullptr);
  }
  notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
  GError* err = nullptr;
  if (!notify_notification_show(n, &err)) {
    // The error detail is dropped; callers only see COMPONENTS_UNAVAILABLE.
    g_clear_error(&err);
    return std::unexpected(NewAppError("COMPONENTS_UNAVAILABLE"));
  }
  return Ok();
}

}  // namespace kestrune
