// The functions the shell hands to the controller and to the core components
// at construction: subscription parsing, probing, the dialogs behind links,
// diagnostics export and installation, the operating-system version, the
// self-check, and the callbacks that reach the controller once it exists.
//
//   ControllerSlot slot;                          // empty until the controller is built
//   deps.Parse = subscriptionParser(build);
//   deps.OpenExternal = linkOpener(asker, openInBrowser);
//   driverSetup.failed = helperFailureHook(slot, shellWorkers);
//   ... build the controller ...
//   slot.Set(controllerCalls(*controller));
//
// Every function here may be called from any worker; none holds a lock of the
// shell while it waits for the user, the helper or the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/controller/sync_hooks.h"
#include "core/foundation/errors.h"
#include "core/foundation/general_json.h"
#include "core/foundation/runtime.h"
#include "core/foundation/schema.h"
#include "core/foundation/storage.h"
#include "core/network/probe.h"
#include "core/network/selfcheck.h"
#include "core/network/subscription.h"
#include "core/service/telemetry.h"

namespace kestrune {

class ClientController;

inline constexpr std::chrono::seconds kParseLimit{3};
inline constexpr std::string_view kOSReleasePath = "/etc/os-release";

// The blocking question dialog: the index of the pressed button. Implemented
// by the window layer; never called on the main thread.
class Asker {
 public:
  virtual ~Asker() = default;
  virtual int Ask(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                  int cancelIndex) = 0;
};

// What the save dialog is asked to show.
struct SaveRequest {
  std::string ProposedName;
  std::string FilterName;     // "JSON"
  std::string FilterPattern;  // "*.json"
  bool CreateFolders = true;
};

// The system's save dialog: the chosen path, empty when the user cancelled.
class SaveDialog {
 public:
  virtual ~SaveDialog() = default;
  [[nodiscard]] virtual Result<std::string> Choose(const SaveRequest& request) = 0;
};

// Opens a URL in the system browser.
using BrowserOpener = std::function<Status(const std::string& url)>;

// The controller operations the hooks reach; a thin seam so the hooks can be
// tested without a whole controller.
class ControllerCalls {
 public:
  virtual ~ControllerCalls() = default;
  [[nodiscard]] virtual Status NativeFailure(const Context& ctx, const ErrorCode& code) = 0;
  [[nodiscard]] virtual Status NetworkChanged(const Context& ctx, bool resync) = 0;
  [[nodiscard]] virtual Status Suspend(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Resume(const Context& ctx) = 0;
  virtual std::string SessionEmail() = 0;
};

// The controller behind ControllerCalls; it must outlive the returned object.
std::shared_ptr<ControllerCalls> controllerCalls(ClientController& controller);

// Holds the controller once it exists. Safe for concurrent use.
class ControllerSlot {
 public:
  void Set(std::shared_ptr<ControllerCalls> calls);
  std::shared_ptr<ControllerCalls> Get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ControllerCalls> calls_;
};

// ---------------------------------------------------------------- parse and probe

using SubscriptionParse = std::function<Result<ParsedNodes>(std::string_view body, const SubscriptionOptions&)>;

// Whether the build vouches for the nodes' TCP and UDP capability.
bool parseConfirmed(const BuildConfig& build);

// Parses on a worker of its own and gives up after kParseLimit on `clock`, or
// when the caller's scope ends: empty nodes and CANCELLED, the late result
// dropped. Returns the usable nodes. `parse` empty: ParseSubscription.
SyncParseFunc subscriptionParser(BuildConfig build, Clock& clock = SystemClock(), SubscriptionParse parse = {});

// Probes through the runtime with the build's health targets; without a
// runtime every probe is COMPONENTS_UNAVAILABLE.
ProbeFunc probeHook(std::optional<CoreRuntime> runtime, std::vector<HealthTarget> targets);
// The probe function still being made (the core is hashed beside the
// window's start): each probe waits for it, or ends CANCELLED with its scope.
ProbeFunc deferredProbe(std::shared_future<ProbeFunc> loading);

// ---------------------------------------------------------------- dialogs

// (URL, account hint) -> opened. A non-empty hint asks first which account
// the browser should be signed in with. A browser that does not start fails
// with COMPONENTS_UNAVAILABLE.
std::function<Result<bool>(const std::string&, const std::string&)> linkOpener(Asker& asker, BrowserOpener open);

// "<productId>-diagnostics-YYYY-MM-DD.json" for the local date of unixSeconds.
std::string diagnosticsFileName(std::string_view productId, std::time_t unixSeconds);

// (encoded record) -> error: explains what is exported, asks where, writes
// the file with mode 0600. Declined or cancelled: nothing written, no error.
std::function<Status(const std::string&)> diagnosticsExporter(Asker& asker, SaveDialog& dialog, std::string productId,
                                                              Clock& clock = SystemClock());

// (version) -> whether the user agreed to install it.
std::function<bool(const std::string&)> installConfirmer(Asker& asker);

// ---------------------------------------------------------------- system

// VERSION_ID of the os-release file without surrounding white space; nullopt
// when it cannot be read.
std::optional<std::string> systemVersion(const std::string& osRelease = std::string(kOSReleasePath));

// (minimum version) -> whether this system is at least that version; false
// when the version cannot be read.
std::function<bool(const std::string&)> osCompatible(std::string osRelease = std::string(kOSReleasePath));

// The self-check rows, unchanged.
std::function<std::vector<GeneralObject>(const Context&, const std::vector<ProxyNode>&)> selfCheckHook(
    BuildConfig build, SelfCheckOptions options = {});

// ---------------------------------------------------------------- callbacks

// The helper driver's failure callback: NativeFailure on a new worker of
// `workers` (whose scope is the shell's root scope); dropped while the slot is
// empty.
std::function<void(std::string_view)> helperFailureHook(ControllerSlot& slot, TaskGroup& workers);

// Telemetry's identity, built afresh on every call.
TelemetryInfo telemetryInfo(const ControllerSlot& slot, std::string_view version,
                            const std::string& osRelease = std::string(kOSReleasePath));
Telemetry::InfoHook telemetryInfoHook(const ControllerSlot& slot, std::string version,
                                      std::string osRelease = std::string(kOSReleasePath));

// The network-change monitor's callback: recovery with a full synchronisation.
std::function<Status(const Context&)> networkChangeHook(ControllerSlot& slot);

// The sleep watcher's callback: Suspend before the system sleeps, Resume
// after it wakes, each on a new worker of `workers` (the root scope); the
// release, when given, once that call has returned (or at once before the
// controller exists).
std::function<void(bool sleeping, std::function<void()> release)> sleepWakeHook(ControllerSlot& slot,
                                                                                TaskGroup& workers);

// The reminders' save hook: the whole state into its store, no validity check.
template <typename State>
std::function<Status(const State&)> reminderSaveHook(std::shared_ptr<ValueStore<State>> store) {
  return [store = std::move(store)](const State& state) -> Status {
    if (!store) return Fail(kStorageFailed);
    return store->Save(state);
  };
}

// The reminders' load hook: the stored state; a file that will never read is
// set aside and counts as none, so saves go on.
template <typename State>
std::function<StoredRecord<State>()> reminderLoadHook(std::shared_ptr<ValueStore<State>> store) {
  return [store = std::move(store)]() -> StoredRecord<State> {
    if (!store) return StoredRecord<State>{std::optional<State>()};
    return LoadOrSetAside(*store);
  };
}

// Surrounding ASCII white space removed.
std::string_view trimSpace(std::string_view text);

}  // namespace kestrune
