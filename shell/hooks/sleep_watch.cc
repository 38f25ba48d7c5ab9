/*
 * Follows logind's PrepareForSleep signal on a connection and thread of its own, and holds a delay
 * inhibitor while the machine is awake. Start connects and subscribes with the loop's context as
 * thread default, so onSignal runs on the loop thread; it then starts the loop and asks for the
 * inhibitor on that thread. On sleep, onSignal passes the inhibitor to the callback as a release,
 * backed by a timeout that releases it after the limit. On wake it takes a fresh one, and Stop
 * undoes the setup in reverse order.
 */
#include "shell/hooks/sleep_watch.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "shell/hooks/loop_thread.h"

namespace kestrune {

// One inhibitor's descriptor: logind waits until it is closed, once, by
// whoever comes first (the finished suspend, the time limit, Stop).
struct SleepWatch::Inhibitor {
  explicit Inhibitor(int descriptor) : fd(descriptor) {}
  ~Inhibitor() { Release(); }
  // Release is idempotent: exchange leaves -1 behind, so the callback's release, the timeout and
  // the destructor can all call it, and only the first call closes the descriptor.
  void Release() {
    std::lock_guard g(mu);
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
  std::mutex mu;
  int fd;
};

SleepWatch::SleepWatch(std::string busAddress, std::string who, Changed changed, std::chrono::milliseconds delayLimit)
    : address_(std::move(busAddress)), who_(std::move(who)), changed_(std::move(changed)), limit_(delayLimit) {}

SleepWatch::~SleepWatch() { Stop(); }

void SleepWatch::inhibit() {
  GUnixFDList* fds = nullptr;
  GError* err = nullptr;
  // The reply carries a handle that indexes into the returned descriptor list; the 5000ms timeout
  // bounds how long the loop thread blocks on logind.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus_, kLogindName, kLogindPath, kLogindManager, "Inhibit",
      g_variant_new("(ssss)", "sleep", who_.c_str(), "Taking the connection down before sleep", "delay"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &err);
  if (reply == nullptr) {
    // On failure held_ stays empty, so the next sleep goes by undelayed and the next wake tries
    // again.
    if (err) g_error_free(err);
    return;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // g_unix_fd_list_get returns a duplicate, which stays open after the list is unreffed.
  const int fd = fds != nullptr ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  if (fds != nullptr) g_object_unref(fds);
  if (fd >= 0) held_ = std::make_shared<Inhibitor>(fd);
}

void SleepWatch::onSignal(GDBusConnection*, const char*, const char*, const char*, const char*, void* params,
                          void* self) {
  auto* variant = static_cast<GVariant*>(params);
  if (!g_variant_is_of_type(variant, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = FALSE;
  g_variant_get(variant, "(b)", &sleeping);
  auto* watch = static_cast<SleepWatch*>(self);
  if (!sleeping) {
    // Awake again: hold up the next sleep too.
    if (!watch->held_) watch->inhibit();
    if (watch->changed_) watch->changed_(false, {});
    return;
  }
  // Moving held_ out leaves it empty, so the next wake takes a new inhibitor; a sleep without an
  // inhibitor passes a release that does nothing.
  std::shared_ptr<Inhibitor> held = std::move(watch->held_);
  if (held) {
    // The timeout owns its own shared_ptr copy, freed by the destroy notify, so the Inhibitor
    // outlives whichever release comes first.
    GSource* limit = g_timeout_source_new(static_cast<guint>(watch->limit_.count()));
    g_source_set_callback(
        limit,
        [](gpointer p) -> gboolean {
          static_cast<std::shared_ptr<Inhibitor>*>(p)->get()->Release();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Inhibitor>(held), [](gpointer p) { delete static_cast<std::shared_ptr<Inhibitor>*>(p); });
    g_source_attach(limit, watch->loop_->Context());
    g_source_unref(limit);
  }
  std::function<void()> release = [held] {
    if (held) held->Release();
  };
  if (watch->changed_) {
    watch->changed_(true, std::move(release));
  } else {
    // With no callback there is nothing to wait for, so logind is let go at once.
    release();
  }
}

Status SleepWatch::Start() {
  // A failed Start returns before bus_ is set, so Start can be called again.
  if (bus_) return Ok();
  GError* err = nullptr;
  std::string address = address_;
  if (address.empty()) {
    gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!system) {
      std::string text = err ? err->message : "no system bus";
      if (err) g_error_free(err);
      return Fail(Error::Other(ErrorKind::IO, "system bus: " + text));
    }
    address = system;
    g_free(system);
  }
  // A connection of our own, so Stop can close it without touching anyone else's.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) {
    std::string text = err ? err->message : "cannot connect";
    if (err) g_error_free(err);
    return Fail(Error::Other(ErrorKind::IO, "bus " + address + ": " + text));
  }
  // Keeps a closed or lost connection from ending the process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bus_ = bus;
  loop_ = std::make_unique<LoopThread>();
  {
    // Signals are delivered in the thread-default context of the subscriber.
    LoopThread::Default on(*loop_);
    // Matching on logind's name, interface, member and path keeps signals from any other sender,
    // interface or member away from onSignal.
    subscription_ = g_dbus_connection_signal_subscribe(bus_, kLogindName, kLogindManager, "PrepareForSleep",
                                                       kLogindPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       reinterpret_cast<GDBusSignalCallback>(&SleepWatch::onSignal),
                                                       this, nullptr);
  }
  loop_->Start();
  // The match rule is in place once the bus has answered a round trip after it.
  GVariant* ping = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                               G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (ping) g_variant_unref(ping);
  // On the watcher's thread, like every later one: start-up does not wait for logind.
  g_main_context_invoke(
      loop_->Context(),
      [](gpointer self) -> gboolean {
        static_cast<SleepWatch*>(self)->inhibit();
        return G_SOURCE_REMOVE;
      },
      this);
  return Ok();
}

void SleepWatch::Stop() {
  if (!bus_) return;
  // The subscription is removed and the thread joined before held_ is touched, so no callback uses
  // held_ meanwhile. While the machine is awake, held_ is the inhibitor's last owner, and
  // resetting it closes the descriptor.
  g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  subscription_ = 0;
  loop_->Stop();
  held_.reset();
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
  bus_ = nullptr;
  loop_.reset();
}

}  // namespace kestrune
