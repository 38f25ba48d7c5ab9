// Stand-ins the controller tests share: preferences in memory, a session
// store that keeps nothing and a panel that refuses every call.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/controller/deps.h"
#include "core/foundation/sessionstore.h"
#include "core/service/panel.h"

namespace kestrune::stubs {

// Preferences in memory; the first save can be held until released, and
// every save refused with STORAGE_FAILED.
class MemoryPrefs : public PreferencesStore {
 public:
  Result<std::optional<Preferences>> Load() override {
    std::lock_guard g(mu);
    return file;
  }
  // A save is counted and announced on entered before it may block. A held first save waits on
  // released until release is set, under mu. fail is checked after the hold, and StillValid after
  // the lock is dropped, failing with kCancelled.
  Status Save(const Preferences& p, StillValid still) override {
    {
      std::unique_lock g(mu);
      ++saves;
      entered.notify_all();
      if (blockFirst && saves == 1) released.wait(g, [&] { return release; });
      if (fail) return Fail(kStorageFailed);
    }
    if (still && !still()) return Fail(kCancelled);
    std::lock_guard g(mu);
    file = p;
    return Ok();
  }
  int Saves() {
    std::lock_guard g(mu);
    return saves;
  }
  // Guards every field below; a test sets release and notifies released to free the held save.
  std::mutex mu;
  std::condition_variable entered, released;
  bool blockFirst = false, release = false;
  bool fail = false;
  int saves = 0;
  std::optional<Preferences> file;
};

// Keeps nothing: Load always finds no record and Save discards what it is given.
class MemorySession : public SessionStore {
 public:
  Status Clear() override { return Ok(); }
  Result<std::optional<Persisted>> Load() override { return std::optional<Persisted>(); }
  std::string Mode() override { return std::string(kSessionModeMemory); }
  Status Save(const Persisted&, StillValid) override { return Ok(); }
};

// Every fetch fails with kControlUnavailable, and login with kLoginFailed; only Logout succeeds.
class NoPanel : public Panel {
 public:
  Result<Account> FetchAccount(const Context&, std::string_view, const Session&) override {
    return Fail(kControlUnavailable);
  }
  Result<std::string> FetchNodes(const Context&, const SubscriptionDescriptor&) override {
    return Fail(kControlUnavailable);
  }
  Result<SubscriptionDescriptor> FetchSubscriptionDescriptor(const Context&, std::string_view,
                                                             const Session&) override {
    return Fail(kControlUnavailable);
  }
  Result<Session> Login(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Fail(kLoginFailed);
  }
  Status Logout(const Context&, std::string_view, const Session&) override { return Ok(); }
};

}  // namespace kestrune::stubs
