// The helper's request handling: the handshake, the connection's state and
// tickets, and the service actions. One instance per running helper; the
// socket server hands it one line at a time, from any number of threads.
//
// The state lock is never held across the applier, a transport call or a
// file copy; the operation lock orders the applier's steps (it is not safe
// for concurrent use), so "heartbeat" and "status" never wait behind them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/foundation/errors.h"
#include "core/foundation/json_tree.h"
#include "core/foundation/runtime.h"
#include "core/foundation/schema.h"
#include "core/network/native.h"
#include "core/service/http.h"
#include "helper/candidate.h"
#include "helper/connection.h"
#include "helper/identity_key.h"
#include "helper/stage.h"
#include "helper/update_install.h"

namespace kestrune {

// The ConnectionState texts the helper reports.
inline constexpr std::string_view kStateDisconnected = "Disconnected";
inline constexpr std::string_view kStatePreparing = "Preparing";
inline constexpr std::string_view kStateConnecting = "Connecting";
inline constexpr std::string_view kStateConnected = "Connected";
inline constexpr std::string_view kStateRecoveryRequired = "RecoveryRequired";
// Reported in place of "Connected" while the cap on all diverted flows
// refuses new ones; the state itself stays "Connected". The client takes any
// state but "Disconnected" and "RecoveryRequired" for a standing connection.
inline constexpr std::string_view kStateSaturated = "Saturated";

// The applier's steps, so the state machine can be tested without nftables.
class ConnectionSteps {
 public:
  virtual ~ConnectionSteps() = default;
  virtual Status Cleanup() = 0;
  virtual Status Protect(const HelperCandidate& candidate) = 0;
  virtual Status Start(const HelperCandidate& candidate) = 0;
  virtual Result<ConnectionProof> Probe() = 0;
  virtual Status Stop() = 0;
  // Whether the core that Start began has ended by itself since; from any
  // thread. notify runs on another thread the moment that happens.
  virtual bool CoreEnded() const { return false; }
  virtual void NotifyCoreEnded(std::function<void()> notify) { (void)notify; }
  // Whether the core's flows are all taken of late; lock-free, from any thread.
  virtual bool Saturated() const { return false; }
};

// The real one, over ConnectionApplier. onCore is told the core's process
// group after a start and 0 after a stop, so a crashed helper's core can be
// ended by the next one.
std::unique_ptr<ConnectionSteps> NewAppliedConnection(ConnectionOptions options,
                                                      std::function<void(pid_t)> onCore = {});

struct DaemonOptions {
  std::string productId{};
  std::string buildId{};
  std::string version{};
  std::optional<uid_t> installer{};  // the one user besides root
  // Without a heartbeat for this long, the helper takes the connection down.
  std::chrono::milliseconds heartbeatGrace{5000};
  std::string stagingDir{};
  // Root's alone: the highest release index accepted; without it nothing is
  // staged.
  std::string stateDir{};
  // The build whose update keys sign the release index; without it nothing
  // is staged.
  std::optional<BuildConfig> build{};
  // Tests only: dpkg installs into this root with its own admin directory,
  // never into the machine's own.
  std::string installRoot{};
  Clock* clock = nullptr;  // the system clock when null
};

class HelperDaemon {
 public:
  HelperDaemon(DaemonOptions options, HelperKey key, std::unique_ptr<ConnectionSteps> steps,
               std::shared_ptr<Transport> transport);
  ~HelperDaemon();

  // Removes what an earlier run may have left, a staged update included (its
  // client can no longer be told from a later process with the same id);
  // ready only after it worked.
  Status Start();
  bool Ready() const;

  // Whether a peer with that user id may talk to the helper at all.
  bool PeerAllowed(uid_t uid) const;

  // One request line (without its line feed) and the reply line (with it).
  // The handshake is the connection's first request; ok tells whether it
  // was answered with a signature. peer is the requesting process (its
  // socket's credentials): a staged update waits for it to end.
  std::string HandleHello(std::string_view line, bool* ok = nullptr);
  std::string Handle(std::string_view line, const Context& ctx, pid_t peer = 0);

  // The outcome of the next staged update's installation, waited for at most
  // bound; the helper's log has it too.
  std::optional<InstallOutcome> AwaitInstall(std::chrono::milliseconds bound);

  // Takes the connection down when its heartbeat or its authorisation has
  // lapsed, or its core has ended. The server calls it often, the core's end
  // at once; tests call it after moving the clock.
  void Watch();

  // At the daemon's end: nothing stays redirected.
  void Shutdown();
  // Told at once when a stop of the helper is asked (a signal), so that a
  // core ended by the same stop is logged as what it is.
  void StopAsked();

  // For tests.
  std::string State() const;
  std::string Ticket() const;

 private:
  struct View {
    std::string state;
    bool owned = false;
    bool ready = false;
  };
  Clock& clock() const;
  nativeReply reply(std::string_view id, const View& view) const;
  View view() const;
  std::string write(nativeReply r) const;
  std::string refuse(std::string_view id, std::string_view code) const;
  std::string refuse(std::string_view id, const Error& err) const;

  std::string prepare(const JSONValue& tree, std::string_view id);
  std::string heartbeat(const JSONValue& tree, std::string_view id);
  std::string step(const JSONValue& tree, std::string_view id, std::string_view action);
  std::string stop(const JSONValue& tree, std::string_view id);
  std::string control(const JSONValue& tree, std::string_view id, const Context& ctx);
  std::string stageUpdate(const JSONValue& tree, std::string_view id, pid_t peer);
  void clearStaging();
  // UPDATE_VERIFY_FAILED for a package dpkg would downgrade or reinstall.
  Status newerThanInstalled(const std::string& deb) const;
  // Under opMu_: the state the caller chose, then down with the applier.
  void takeDown(std::string_view state, bool keepTicket);

  const DaemonOptions options_;
  const HelperKey key_;
  const std::unique_ptr<ConnectionSteps> steps_;
  const std::shared_ptr<Transport> transport_;

  std::mutex opMu_;  // taken before mu_; held across the applier's steps
  mutable std::mutex mu_;
  bool ready_ = false;
  std::string state_{kStateDisconnected};
  std::string ticket_;
  std::optional<HelperCandidate> candidate_;
  bool protected_ = false;
  bool started_ = false;
  MonoTime lastBeat_{};
  int64_t authorizedUntil_ = 0;

  std::mutex outcomeMu_;
  std::condition_variable outcomeCv_;
  std::optional<InstallOutcome> outcome_;
  std::mutex stageMu_;  // one staging at a time; taken alone
  std::unique_ptr<PendingInstall> pending_;  // it reports into the members above

  std::atomic<bool> stopAsked_{false};
  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool wake_ = false;
  std::jthread coreWatch_;  // last: it calls Watch, on the core's end
};

// Whether the state holds a connection that the helper may have to take down.
bool HoldsConnection(std::string_view state);

}  // namespace kestrune
