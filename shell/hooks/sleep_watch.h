// Sleep and wake of the machine, from logind's PrepareForSleep signal: true
// just before the system sleeps, false once it has woken.
//
//   SleepWatch watch("", sleepWakeHook(slot, shellWorkers));   // "": the system bus
//   Status st = watch.Start();
//   ...
//   watch.Stop();
//
// The callback runs on the watcher's own thread, one call at a time; keep it
// short (start a worker). Start and Stop from one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/foundation/errors.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace kestrune {

inline constexpr char kLogindName[] = "org.freedesktop.login1";
inline constexpr char kLogindPath[] = "/org/freedesktop/login1";
inline constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";

class SleepWatch {
 public:
  // busAddress: a D-Bus address; empty for the system bus.
  SleepWatch(std::string busAddress, std::function<void(bool sleeping)> changed);
  ~SleepWatch();
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

  // Connects and subscribes; the bus's error when it cannot be reached.
  [[nodiscard]] Status Start();
  // Unsubscribes, closes the connection and joins the thread. Idempotent.
  void Stop();

 private:
  static void onSignal(GDBusConnection*, const char*, const char*, const char*, const char*, void* params,
                       void* self);

  const std::string address_;
  const std::function<void(bool)> changed_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  unsigned subscription_ = 0;
  std::thread thread_;
};

}  // namespace kestrune
