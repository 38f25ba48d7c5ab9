// Sleep and wake of the machine, from logind's PrepareForSleep signal: true
// just before the system sleeps, false once it has woken. While awake the
// watch holds a logind delay inhibitor, so the machine waits for the
// connection to come down before it sleeps: the callback gets a release for
// it with the sleep, and the watch lets it go by itself once `delayLimit`
// has passed (logind stops waiting after its own limit anyway). After the
// wake a new one is taken.
//
//   SleepWatch watch("", "Kestrune Network", sleepWakeHook(slot, shellWorkers));  // "": the system bus
//   Status st = watch.Start();
//   ...
//   watch.Stop();
//
// The callback runs on the watcher's own thread, one call at a time; keep it
// short (start a worker). The release may be called from any thread, more
// than once. Start and Stop from one thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/foundation/errors.h"

typedef struct _GDBusConnection GDBusConnection;

namespace kestrune {

class LoopThread;

inline constexpr char kLogindName[] = "org.freedesktop.login1";
inline constexpr char kLogindPath[] = "/org/freedesktop/login1";
inline constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";
// logind's own default for how long a delay inhibitor may hold up sleep.
inline constexpr std::chrono::milliseconds kSleepDelayLimit{5000};

class SleepWatch {
 public:
  using Changed = std::function<void(bool sleeping, std::function<void()> release)>;

  // busAddress: a D-Bus address; empty for the system bus. who: the name
  // logind shows for the inhibitor.
  SleepWatch(std::string busAddress, std::string who, Changed changed,
             std::chrono::milliseconds delayLimit = kSleepDelayLimit);
  ~SleepWatch();
  SleepWatch(const SleepWatch&) = delete;
  SleepWatch& operator=(const SleepWatch&) = delete;

  // Connects, subscribes and asks for the inhibitor; the bus's error when it
  // cannot be reached. Without an inhibitor (logind refused) sleep is still
  // followed, undelayed.
  [[nodiscard]] Status Start();
  // Unsubscribes, lets the inhibitor go, closes the connection and joins the
  // thread. Idempotent.
  void Stop();

 private:
  struct Inhibitor;
  static void onSignal(GDBusConnection*, const char*, const char*, const char*, const char*, void* params,
                       void* self);
  void inhibit();

  const std::string address_;
  const std::string who_;
  const Changed changed_;
  const std::chrono::milliseconds limit_;
  std::unique_ptr<LoopThread> loop_;
  GDBusConnection* bus_ = nullptr;
  unsigned subscription_ = 0;
  std::shared_ptr<Inhibitor> held_;  // the watcher's thread only, and Stop after it
};

}  // namespace kestrune
