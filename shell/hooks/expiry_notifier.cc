/*
 * Shows the plan-expiry reminder through the session bus notification server, and turns a click on
 * it into the caller's callback. Start connects and subscribes to ActionInvoked with a Clicks
 * object that the notifier and the subscription share. Notify sends the notification under mu_ and
 * stores the id the server returns in that object, and the handler matches incoming clicks against
 * that id. Shutdown unsubscribes and drops the connection, and Notify then fails until Start runs
 * again.
 */
#include "shell/hooks/expiry_notifier.h"

#include <gio/gio.h>

#include <atomic>
#include <utility>

namespace kestrune {

namespace {

constexpr char kServer[] = "org.freedesktop.Notifications";
constexpr char kServerPath[] = "/org/freedesktop/Notifications";
constexpr char kDefaultAction[] = "default";

}  // namespace

std::string expiryBody(int64_t ms) {
  if (ms <= 0) return "套餐已到期，请打开客户端续费。";
  // Whole days, rounded up: kDayMs + 1 gives 1 + 1 = 2, exactly kDayMs gives 1 + 0 = 1, and 1 ms
  // gives 0 + 1 = 1.
  const int64_t days = ms / kDayMs + (ms % kDayMs != 0 ? 1 : 0);
  return "套餐将在 " + std::to_string(days) + " 天内到期，请及时续费。";
}

// The shown notification's id and what a click on it does; the signal
// handler runs on the main loop.
struct ExpiryNotifier::Clicks {
  std::function<void()> onClick;
  std::atomic<uint32_t> shown{0};  // 0: none yet (the server never uses it)

  static void onAction(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
                       gpointer data) {
    // data is the heap copy of the shared_ptr made in Start, and the subscription's destroy notify
    // deletes it, so Clicks stays alive after clicks_.reset() for as long as the subscription
    // holds it.
    auto* self = static_cast<std::shared_ptr<Clicks>*>(data)->get();
    // The subscription filters only on sender, interface, member and path, so the argument types
    // are checked before they are read.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    // Only the default action of the notification this notifier last showed counts, and id 0 is
    // excluded so that nothing matches before a notification has been shown.
    if (id != 0 && id == self->shown.load() && g_strcmp0(action, kDefaultAction) == 0 && self->onClick) {
      self->onClick();
    }
  }
};

ExpiryNotifier::ExpiryNotifier(std::string displayName, std::chrono::milliseconds callLimit)
    : name_(std::move(displayName)), limit_(callLimit) {}

ExpiryNotifier::~ExpiryNotifier() { Shutdown(); }

bool ExpiryNotifier::Start(std::function<void()> onClick) {
  std::lock_guard g(mu_);
  // An existing connection means Start already ran, so a second call keeps the first onClick.
  if (bus_ != nullptr) return true;
  GError* err = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus_ == nullptr) {
    if (err) g_error_free(err);
    return false;
  }
  clicks_ = std::make_shared<Clicks>();
  clicks_->onClick = std::move(onClick);
  // Subscribed from a thread without a context of its own, so clicks arrive
  // on the main loop.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kServer, "ActionInvoked", kServerPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Clicks::onAction,
      new std::shared_ptr<Clicks>(clicks_), [](gpointer p) { delete static_cast<std::shared_ptr<Clicks>*>(p); });
  return true;
}

void ExpiryNotifier::Shutdown() {
  std::lock_guard g(mu_);
  // Unsubscribing comes before the connection is released, and setting bus_ back to null lets a
  // later Start reconnect.
  if (bus_ == nullptr) return;
  g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  subscription_ = 0;
  g_object_unref(bus_);
  bus_ = nullptr;
  clicks_.reset();
}

Status ExpiryNotifier::Notify(int64_t msUntilExpiry, const Context& scope) {
  // mu_ is held for the whole call, so calls to the server run one at a time, each for up to
  // limit_.
  std::lock_guard g(mu_);
  if (bus_ == nullptr) return Fail(kComponentsUnavailable);
  if (scope.Done()) return Fail(kCancelled);
  const std::string body = expiryBody(msUntilExpiry);
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions are key/label pairs, so without an onClick the notification offers none.
  if (clicks_->onClick) {
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", "打开");
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  // One notification: a newer reminder replaces the one still shown.
  GVariant* params = g_variant_new("(susssasa{sv}i)", name_.c_str(), clicks_->shown.load(), "", name_.c_str(),
                                   body.c_str(), &actions, &hints, -1);

  GCancellable* cancellable = g_cancellable_new();
  GVariant* reply = nullptr;
  GError* err = nullptr;
  {
    // Ending the scope cancels the pending call, and the inner block ends `ended` before the
    // cancellable is released.
    DoneCallback ended = scope.OnDone([cancellable] { g_cancellable_cancel(cancellable); });
    reply = g_dbus_connection_call_sync(bus_, kServer, kServerPath, kServer, "Notify", params, G_VARIANT_TYPE("(u)"),
                                        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit_.count()),
                                        cancellable, &err);
  }
  g_object_unref(cancellable);
  if (reply == nullptr) {
    if (err) g_error_free(err);
    // A done scope reports cancellation, while a timeout, a missing server or any other bus error
    // reads as unavailable.
    return Fail(scope.Done() ? kCancelled : kComponentsUnavailable);
  }
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // Kept for the next Notify to replace and for onAction to match.
  clicks_->shown.store(id);
  return Ok();
}

}  // namespace kestrune
