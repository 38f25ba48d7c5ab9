// The connection as a guarded transaction over a network driver: prepare,
// protect, start, probe and commit under time limits, with a rollback that
// always tries to leave the system clean. Connects and disconnects in flight
// are shared; a generation counter voids the results of withdrawn work.
//
//   NetworkController net(driver, clock, [&] { view.Changed(); });
//   Status st = net.Connect(ctx, stillWanted, candidate);   // CONNECT_TIMEOUT, CANCELLED, ...
//   NetworkStatus now = net.View();                          // consistent copy
//   net.Disconnect(ctx);
//
// Safe for concurrent use. Its lock is never held across a driver call, the
// predicate, a wait or the change callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/foundation/errors.h"
#include "core/foundation/runtime.h"
#include "core/network/network_driver.h"

namespace kestrune {

// "Disconnected", "Preparing", "Connecting", "Connected", "Disconnecting" or
// "RecoveryRequired".
using ConnectionState = std::string;

struct NetworkStatus {
  ConnectionState State = "Disconnected";
  bool DesiredConnected = false;
  uint64_t Generation = 0;  // raised by every connect, disconnect and external failure
  std::optional<std::string> LastError{};
  std::string Stage{};  // "", "prepare", "protect", "start", "probe" or "commit"
  std::shared_ptr<const NetworkProof> Proof{};
};

struct NetworkLimits {
  std::chrono::milliseconds preparation{10000};
  std::chrono::milliseconds attempt{12000};
  std::chrono::milliseconds transaction{15000};
  std::chrono::milliseconds cleanup{3000};
  std::chrono::milliseconds disconnect{5000};
};

class NetworkController {
 public:
  using Predicate = std::function<bool()>;

  NetworkController(std::shared_ptr<NetworkDriver> driver, Clock& clock = SystemClock(),
                    std::function<void()> changed = {}, NetworkLimits limits = {});

  bool Ready() const { return driver_->Verified(); }
  NetworkStatus View() const;
  // The predicate is asked between the stages; empty means always yes.
  [[nodiscard]] Status Connect(const Context& ctx, const Predicate& stillValid, const Candidate& candidate);
  // As Connect; on success the id of the node that was installed. A call that
  // joins a connect in flight installs nothing of its own: it gets the node of
  // the candidate that ran.
  [[nodiscard]] Result<std::string> ConnectNode(const Context& ctx, const Predicate& stillValid,
                                                const Candidate& candidate);
  [[nodiscard]] Status Disconnect(const Context& ctx);
  // A failure the helper reported on its own; the driver is not called.
  void ExternalFailure(std::string_view code);

 private:
  Status connect(const Context& ctx, const Predicate& stillValid, uint64_t gen, const Candidate& candidate,
                 bool standing);
  // One run of the stages; its failure is not rolled back yet. engaged and
  // deadline are left as the rollback needs them.
  Status attempt(const Context& ctx, const Context& bound, const Predicate& stillValid, uint64_t gen,
                 const Candidate& candidate, bool& engaged, std::optional<MonoTime>& deadline);
  // After a failed attempt: whether the helper that took part in it is gone
  // (it left a call unanswered, or, after a step with the ticket, it now
  // holds no ticket at all).
  bool helperGone(const Context& ctx, MonoTime until, const Error& cause, bool ticketed, uint64_t unanswered,
                  HelperPresence& presence);
  // After an attempt whose helper is gone: whether it answers again,
  // ready, before until (asked after the pause), and the connect is still
  // wanted.
  bool helperBack(const Context& ctx, uint64_t gen, const Predicate& stillValid, MonoTime until,
                  std::chrono::milliseconds pause, HelperPresence& presence);
  Status rollback(const Context& ctx, uint64_t gen, const Error& cause, bool engaged,
                  std::optional<MonoTime> deadline);
  Status valid(const Context& ctx, uint64_t gen, const Predicate& stillValid);
  // Whether work of generation gen may still write the status.
  bool currentLocked(uint64_t gen) const;
  // Sets the state when gen is still current; calls changed after.
  void set(uint64_t gen, const ConnectionState& state);
  void setStage(uint64_t gen, std::string_view stage);
  void notify();

  const std::shared_ptr<NetworkDriver> driver_;
  Clock& clock_;
  const std::function<void()> changed_;
  const NetworkLimits limits_;

  mutable std::mutex mu_;
  NetworkStatus status_;
  std::shared_ptr<networkFuture> running_;
  std::string runningNode_;  // the node of the connect in flight
  std::shared_ptr<networkFuture> stopping_;
  Context abort_;  // the connect in flight's scope
  // The generation of a disconnect that waits for the connect in flight and
  // leaves the clean-up, and the state it leaves, to that connect's rollback.
  std::optional<uint64_t> handover_;
};

}  // namespace kestrune
