// The controller as the desktop shell builds it, over test doubles that keep
// every byte on loopback: the real JSON stores and the encrypted session store
// in a temporary data directory (the key in an in-memory keychain), the real
// panel adapter over loopback TLS to the fake panel, each API endpoint behind
// a relay that a test can take down, the fake clock, the subscription parser
// as the parse hook, and a recorder of every published view. Optional pieces
// plug in through HarnessOptions: the real helper driver over the in-process
// fake helper, the probe function, telemetry, and any other dependency.
//
//   ControllerHarness h;                       // panel account kEmail / kPassword
//   ASSERT_TRUE(h.Open());
//   CommandResult r = h.Command(h.LoginCommand());
//   auto v = h.Views().Await([](const AppView& v) { return v.Sync == "Fresh"; });
//   h.Restart();                               // a new controller on the same directory
//
// Commands may come from several threads; the set-up calls (Open, Start,
// Stop, Restart) from the test's thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/controller/controller.h"
#include "core/foundation/runtime.h"
#include "core/foundation/sessionstore.h"
#include "core/network/native_driver.h"
#include "testing/fake_helper.h"
#include "testing/fake_panel.h"
#include "testing/native_fixture.h"
#include "testing/signer.h"
#include "testing/tcp_relay.h"
#include "testing/test_ca.h"

namespace kestrune::testing {

// How long a harness wait lasts before the test fails: generous, since a
// loaded machine may take seconds for what normally takes milliseconds.
inline constexpr std::chrono::milliseconds kHarnessWait{30000};

// The listener that collects every published view. Safe for concurrent use.
class ViewRecorder {
 public:
  using Predicate = std::function<bool(const AppView&)>;

  void operator()(const AppView& view);
  std::vector<AppView> Views() const;
  size_t Count() const;
  // The first view from index `from` on that satisfies the predicate, waiting
  // in real time at most `bound` for it to be published.
  std::optional<AppView> Await(const Predicate& pred, size_t from = 0,
                               std::chrono::milliseconds bound = kHarnessWait) const;
  // Waits until at least n views were published.
  bool AwaitCount(size_t n, std::chrono::milliseconds bound = kHarnessWait) const;

  // From Hold on, the next listener call keeps the publisher inside the
  // listener (its view already recorded) until Release.
  void Hold();
  // Waits until the publisher is kept inside the listener.
  bool AwaitHeld(std::chrono::milliseconds bound = kHarnessWait) const;
  // Lets the kept call go and waits until it has left the listener.
  void Release();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<AppView> views_;
  bool hold_ = false;
  bool held_ = false;
};

// The system keychain stand-in: one random 32-byte key made on first use and
// kept across controllers. Locked, it refuses as a locked keychain does.
class MemoryKeychain final : public KeyProvider {
 public:
  Result<std::string> Key(bool create) override;
  void SetLocked(bool locked);
  // A new key in place of the old one, as when the keychain item was
  // replaced: a file sealed with the old key no longer opens.
  void ReplaceKey();

 private:
  std::mutex mu_;
  std::optional<std::string> key_;
  bool locked_ = false;
};

struct HarnessOptions {
  // API endpoints, all reaching the one fake panel, each through its own
  // relay: "primary", "secondary", "endpoint-3", ... in that priority order.
  size_t endpoints = 1;
  // Where the fake clock starts; a real helper wants the real date.
  int64_t wallMs = FakeClock::kStartWallMs;
  // The real helper driver over the in-process fake helper; otherwise none
  // (the network controller then uses its unavailable driver).
  bool helper = false;
  ProbeFunc probe{};
  // Applied to the helper driver's setup before the driver is made.
  std::function<void(NativeDriverSetup&)> driver{};
  std::shared_ptr<kestrune::Telemetry> telemetry{};
  // Applied to the build before anything is made from it.
  std::function<void(BuildConfig&)> build{};
  // Applied last to every controller's dependency record.
  std::function<void(ControllerDeps&)> deps{};
};

class ControllerHarness {
 public:
  static constexpr std::string_view kEmail = "alice@kestrune.net";
  static constexpr std::string_view kPassword = "correct horse";
  // The subscription of kEmail: three nodes named A, B and C.
  static const std::string& DefaultNodes();

  explicit ControllerHarness(HarnessOptions options = {});
  // Stops the controller, the servers and the helper and removes the data directory.
  ~ControllerHarness();
  ControllerHarness(const ControllerHarness&) = delete;
  ControllerHarness& operator=(const ControllerHarness&) = delete;

  // Starts the panel, the relays and the helper, then builds the first
  // controller and subscribes the recorder. The panel account exists already;
  // edit it through Panel() before or after.
  [[nodiscard]] Status Open();
  // Brings the controller up as the shell's start event does (Start), and
  // returns the error the view shows afterwards, if any.
  Status Start();
  // Takes the controller down as the shell's quit does (Stop, at most 10 s)
  // and destroys it.
  void Stop();
  // Stop, then a new controller (and new stores) over the same data
  // directory and keychain, then Start.
  [[nodiscard]] Status Restart();

  // One command, as the page sends it, with a scope that never ends.
  CommandResult Command(std::string_view raw);
  CommandResult Command(const Context& ctx, std::string_view raw);
  static std::string LoginCommand(std::string_view email = kEmail, std::string_view password = kPassword);

  ClientController& Controller() { return *controller_; }
  ViewRecorder& Views() { return *views_; }
  FakePanel& Panel() { return panel_; }
  TcpRelay& Endpoint(size_t i) { return *relays_.at(i); }
  FakeClock& Clock() { return clock_; }
  // The authority every loopback server of the harness presents.
  const TestCA& CA() const { return ca_; }
  MemoryKeychain& Keychain() { return *keychain_; }
  FakeHelper& Helper() { return *helper_; }
  // The real driver in front of the fake helper; null without HarnessOptions::helper.
  NativeDriver* Driver() { return driver_.get(); }
  FailureRecorder& HelperFailures() { return helperFailures_; }
  const BuildConfig& Build() const { return build_; }
  const std::string& DataDir() const { return dir_; }
  std::string SessionFile() const;
  // The record on disk as a fresh store with the keychain reads it.
  Result<std::optional<Persisted>> StoredSession();

  // A policy for this build, valid from an hour ago for two days, that
  // changes nothing the defaults do not; edit it, then sign it.
  Policy BasePolicy() const;
  std::string SignPolicy(const Policy& policy) const;
  // Hands a signed policy to the controller's policy service, as a policy
  // check that fetched it would, and signals the change.
  [[nodiscard]] Result<bool> AcceptPolicy(const std::string& envelope);
  // Whether a maintenance window of the active policy applies now.
  bool Maintenance();
  // What the controller's network side holds now (state, node generation, proof).
  NetworkStatus Network();
  // A subscription of n distinct nodes, named N1 to Nn.
  static std::string ManyNodes(size_t n);

 private:
  void build();

  HarnessOptions options_;
  const TestCA& ca_;
  FakeClock clock_;
  FakePanel panel_;
  std::vector<std::unique_ptr<TcpRelay>> relays_;
  std::unique_ptr<FakeHelper> helper_;
  FailureRecorder helperFailures_;
  Signer policySigner_;
  BuildConfig build_;
  std::string dir_;
  std::shared_ptr<MemoryKeychain> keychain_ = std::make_shared<MemoryKeychain>();
  std::shared_ptr<SessionStore> secure_;
  std::shared_ptr<NativeDriver> driver_;
  std::shared_ptr<ViewRecorder> views_ = std::make_shared<ViewRecorder>();
  std::function<void()> unsubscribe_;
  std::unique_ptr<ClientController> controller_;
};

}  // namespace kestrune::testing
