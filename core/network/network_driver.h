// What the connection controller asks of a connection driver, the request it
// hands on, and the one-shot result both share with their waiters.
//
//   auto done = std::make_shared<networkFuture>();
//   ... the one running the work:  done->Finish(result);
//   ... everyone else:             Status st = done->Wait(ctx);   // CANCELLED when ctx ends first
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"
#include "core/foundation/persisted.h"
#include "core/foundation/runtime.h"
#include "core/network/native.h"
#include "core/network/rules.h"

namespace kestrune {

// The connection request: the node, the failover pool and the routing.
struct Candidate {
  ProxyNode Node{};
  std::vector<ProxyNode> Pool{};  // the failover pool, in order
  bool Automatic = false;         // chosen by probing, not by the user
  std::string Mode{};             // "rule" or "global"
  kestrune::Rules Rules{};
  int64_t AuthorizedUntil = 0;  // Unix milliseconds

  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("node", &Candidate::Node),
        jsonField("pool", &Candidate::Pool, kOmitEmpty),
        jsonField("automatic", &Candidate::Automatic, kOmitEmpty),
        jsonField("mode", &Candidate::Mode),
        jsonField("rules", &Candidate::Rules),
        jsonField("authorizedUntil", &Candidate::AuthorizedUntil),
    };
  }
  bool operator==(const Candidate&) const = default;
};

// A result that is stored once and then seen by every waiter. Safe for
// concurrent use; hold it in a shared_ptr so waiters outlive its owner's field.
class networkFuture {
 public:
  // Stores the result and wakes the waiters; later calls are ignored.
  void Finish(Status result);
  // The stored result, or CANCELLED when ctx ends first.
  [[nodiscard]] Status Wait(const Context& ctx);
  bool Finished() const;

 private:
  mutable std::mutex mu_;
  CondVar done_;
  std::optional<Status> result_;
};

// A connection driver. Implementations are safe for concurrent use.
class NetworkDriver {
 public:
  virtual ~NetworkDriver() = default;
  [[nodiscard]] virtual Status Cleanup(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Commit(const Context& ctx, const std::string& ticket) = 0;
  [[nodiscard]] virtual Result<std::string> Prepare(const Context& ctx, const Candidate& candidate) = 0;
  [[nodiscard]] virtual Result<NetworkProof> Probe(const Context& ctx, const std::string& ticket) = 0;
  // deadline: when the whole transaction must be done.
  [[nodiscard]] virtual Status Protect(const Context& ctx, const std::string& ticket, MonoTime deadline) = 0;
  [[nodiscard]] virtual Status Start(const Context& ctx, const std::string& ticket) = 0;
  virtual bool Verified() const = 0;
};

// Optional: a driver that can ask its helper for the status again. The
// controller looks for it on the driver it was given and uses it when present.
class StatusInitializer {
 public:
  virtual ~StatusInitializer() = default;
  // Never fails; afterwards Verified() tells whether the helper is ready.
  virtual Status Initialize(const Context& ctx) = 0;
};

// The pauses while a helper is away: between its status queries, and before
// each try after the first, doubling from the first to the last.
inline constexpr std::chrono::milliseconds kHelperPauseFirst{100};
inline constexpr std::chrono::milliseconds kHelperPauseLast{2000};
// The pause before the try after one that waited `pause`.
inline std::chrono::milliseconds nextHelperPause(std::chrono::milliseconds pause) {
  return pause.count() == 0 ? kHelperPauseFirst : std::min(pause * 2, kHelperPauseLast);
}

// Optional: a driver whose helper may be away for a moment, as while it
// restarts. The controllers try again once it answers; a helper that answered
// and refused keeps its word.
class HelperPresence {
 public:
  virtual ~HelperPresence() = default;
  // How many calls the helper has left unanswered so far; calls their caller
  // gave up on do not count. It only grows.
  virtual uint64_t Unanswered() const = 0;
  // Asks for the helper's status, pausing longer between tries, until it
  // answers; Verified() then tells whether it is ready. The scope's error
  // when it ends first.
  [[nodiscard]] virtual Status AwaitAnswer(const Context& ctx) = 0;
  // Asks the helper's status: true when it answers that it holds no ticket at
  // all, so not the one it gave for the connection being made: it started
  // again since. False when it holds one or does not answer (then
  // Unanswered grows).
  [[nodiscard]] virtual bool HoldsNoTicket(const Context& ctx) = 0;
};

// Used when no helper is available: nothing connects, every disconnect
// succeeds. Stateless, so any number of threads may share one.
class UnavailableDriver final : public NetworkDriver {
 public:
  Status Cleanup(const Context&) override { return Ok(); }
  Status Commit(const Context&, const std::string&) override { return Fail(kComponentsUnavailable); }
  Result<std::string> Prepare(const Context&, const Candidate&) override { return Fail(kComponentsUnavailable); }
  Result<NetworkProof> Probe(const Context&, const std::string&) override { return Fail(kComponentsUnavailable); }
  Status Protect(const Context&, const std::string&, MonoTime) override { return Fail(kComponentsUnavailable); }
  Status Start(const Context&, const std::string&) override { return Fail(kComponentsUnavailable); }
  bool Verified() const override { return false; }
};

}  // namespace kestrune
