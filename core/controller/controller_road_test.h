// The user's road with a helper behind the controller, for the scenario
// tests: a signed-in harness over the in-process fake helper behind the real
// driver, whose helper keeps what it is given, and a probe that answers at
// once.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "core/controller/controller.h"
#include "testing/controller_harness.h"

namespace kestrune {

namespace kit = kestrune::testing;
using kit::ControllerHarness;
using kit::HelperStep;

inline constexpr std::string_view kState = R"({"type":"state"})";
inline constexpr std::string_view kConnect = R"({"type":"connect"})";
inline constexpr std::string_view kDisconnect = R"({"type":"disconnect"})";
inline constexpr std::string_view kLogout = R"({"type":"logout"})";

// A probe that answers healthy at once (latency by the node's name, so the
// choice is fixed) and counts how many run at the same time.
struct CountingProbe {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> calls{0};
  std::chrono::milliseconds hold{0};

  ProbeFunc Func() {
    return [this](const Context&, const ProxyNode& node) -> Result<ProbeResult> {
      const int now = ++running;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      ++calls;
      if (hold.count() > 0) std::this_thread::sleep_for(hold);
      --running;
      return ProbeResult{.Healthy = true, .LatencyMs = 10.0 + static_cast<double>(node.Name.size())};
    };
  }
};

// How many requests of the action the helper has received.
inline size_t count(ControllerHarness& h, std::string_view action) {
  size_t n = 0;
  for (const kit::HelperRequest& r : h.Helper().Requests()) n += r.action == action;
  return n;
}

struct Road {
  CountingProbe probe;
  ControllerHarness h;
  explicit Road(kit::HarnessOptions o = {}) : h(withProbe(std::move(o))) {}

  kit::HarnessOptions withProbe(kit::HarnessOptions o) {
    o.helper = true;
    o.probe = probe.Func();
    return o;
  }

  void SignIn() {
    ASSERT_TRUE(h.Open());
    ASSERT_TRUE(h.Start());
    const CommandResult r = h.Command(h.LoginCommand());
    ASSERT_TRUE(r.OK) << r.Error.value_or("");
    ASSERT_EQ(r.State.Sync, "Fresh") << r.State.Error.value_or("");
    HoldConnections();
  }

  // A helper that keeps what it was given: the probe proves the path and the
  // heartbeat finds the connection still held.
  void HoldConnections() {
    h.Helper().ClearScripts();
    holdScripts();
  }

  // The next request of the action answers late (a probe still with its proof).
  void Late(const std::string& action, std::chrono::milliseconds delay) {
    h.Helper().ClearScripts();
    HelperStep step{.delay = delay};
    if (action == "probe") step.members = proof();
    h.Helper().Script(action, step);
    holdScripts();
  }

  static std::map<std::string, std::optional<std::string>> proof() {
    return kit::kGoodProof.members;
  }

 private:
  void holdScripts() {
    h.Helper().Script("probe", {.members = proof()}, kit::FakeHelper::kAlways);
    h.Helper().Script("heartbeat", {.members = {{"owned", "true"}, {"state", R"("Connected")"}}},
                      kit::FakeHelper::kAlways);
  }

 public:
  AppView Connect() {
    const CommandResult r = h.Command(kConnect);
    EXPECT_TRUE(r.OK) << r.Error.value_or("");
    return r.State;
  }
};

// Runs fn on another thread and moves the fake clock on in small steps until
// it returns, so helper answers scripted late on that clock come in.
template <typename Fn>
auto whileTimePasses(ControllerHarness& h, Fn fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  // About ten times real speed: fast enough for the late answers, slow enough
  // that a loaded machine's own slowness does not run out the attempt limits.
  for (int i = 0; i < 12000 && done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready; ++i) {
    h.Clock().Advance(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(done.wait_for(kit::kHarnessWait), std::future_status::ready);
  return done.get();
}

}  // namespace kestrune
