#include "shell/hooks/expiry_notifier.h"

#include <libnotify/notify.h>

#include <utility>

namespace kestrune {

std::string expiryBody(int64_t ms) {
  if (ms <= 0) return "套餐已到期，请打开客户端续费。";
  const int64_t days = ms / kDayMs + (ms % kDayMs != 0 ? 1 : 0);
  return "套餐将在 " + std::to_string(days) + " 天内到期，请及时续费。";
}

namespace {

void onDefaultAction(NotifyNotification*, char*, gpointer data) {
  auto* click = static_cast<std::function<void()>*>(data);
  if (*click) (*click)();
}

void freeClick(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

ExpiryNotifier::ExpiryNotifier(std::string displayName) : name_(std::move(displayName)) {}

ExpiryNotifier::~ExpiryNotifier() { Shutdown(); }

bool ExpiryNotifier::Start(std::function<void()> onClick) {
  std::lock_guard g(mu_);
  if (ready_) return true;
  onClick_ = std::move(onClick);
  ready_ = notify_init(name_.c_str());
  return ready_;
}

void ExpiryNotifier::Shutdown() {
  std::lock_guard g(mu_);
  if (note_) {
    g_object_unref(note_);
    note_ = nullptr;
  }
  if (ready_) notify_uninit();
  ready_ = false;
}

Status ExpiryNotifier::Notify(int64_t msUntilExpiry) {
  std::lock_guard g(mu_);
  if (!ready_) return Fail(kComponentsUnavailable);
  const std::string body = expiryBody(msUntilExpiry);
  if (!note_) {
    note_ = notify_notification_new(name_.c_str(), body.c_str(), nullptr);
    if (!note_) return Fail(kComponentsUnavailable);
    notify_notification_set_hint(note_, "suppress-sound", g_variant_new_boolean(TRUE));
    if (onClick_) {
      notify_notification_add_action(note_, "default", "打开", onDefaultAction, new std::function<void()>(onClick_),
                                     freeClick);
    }
  } else {
    notify_notification_update(note_, name_.c_str(), body.c_str(), nullptr);
  }
  GError* err = nullptr;
  if (!notify_notification_show(note_, &err)) {
    if (err) g_error_free(err);
    return Fail(kComponentsUnavailable);
  }
  return Ok();
}

}  // namespace kestrune
