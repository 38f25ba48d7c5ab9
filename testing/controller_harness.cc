/*
 * Builds a real client controller against a fake panel reached through TCP relays, with its stores
 * in a temporary directory, an in-memory keychain, a fake clock and, when asked, a fake helper
 * behind the native driver. Open starts the panel and relays and settles the build config, build
 * wires the dependencies and subscribes the shared ViewRecorder, and Start, Stop and Restart run
 * the controller's life; Restart rebuilds over the same directory and keychain, so persisted state
 * and the session key carry over. ViewRecorder keeps every published view and can park the
 * publishing thread until released. HarnessPeer reaches into the controller for steps outside the
 * command entry.
 */
#include "testing/controller_harness.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <utility>

#include "core/foundation/storage.h"
#include "core/network/nodes.h"
#include "core/network/subscription.h"
#include "core/service/envelope.h"
#include "core/service/floor.h"
#include "core/service/http.h"
#include "core/service/panel.h"
#include "testing/test_build.h"

namespace kestrune {

// The harness's reach into the controller, for what a component outside the
// command entry would do: a policy check handing over what it fetched.
class HarnessPeer {
 public:
  explicit HarnessPeer(ClientController& c) : c(c) {}
  // Emits a view whenever Accept succeeds, whether or not it reports a change; a failed Accept is
  // returned without emitting.
  Result<bool> AcceptPolicy(const std::string& envelope) {
    Result<bool> changed = c.policy->Accept(envelope);
    if (changed) c.emit();
    return changed;
  }
  // Asks about maintenance at the controller's own current time.
  bool Maintenance() { return c.maintenance(c.now()); }
  NetworkStatus Network() { return c.network->View(); }

 private:
  ClientController& c;
};

namespace testing {

namespace {

constexpr int64_t kHourMs = 3600000;
constexpr std::chrono::seconds kPanelTimeout{60};

// Reads and strictly decodes the panel contract shipped in the source tree, capped at 1 MiB;
// either failure aborts the process.
PanelContract embeddedContract() {
  PanelContract out;
  Result<std::string> text = readBounded(std::string(KESTRUNE_SOURCE_DIR) + "/assets/adapter-contract.json", 1 << 20);
  if (!text || !DecodeStrict(*text, &out, 1 << 20)) std::abort();  // a broken checkout, not a failing test
  return out;
}

// Index 0 is primary, 1 secondary, and later ones count from one: index 2 becomes endpoint-3.
std::string endpointID(size_t i) {
  if (i == 0) return "primary";
  if (i == 1) return "secondary";
  return "endpoint-" + std::to_string(i + 1);
}

// The shell's parse hook without its worker: the parser, then the usable-node
// filter, with the parse options the build gives.
SyncParseFunc parserFor(BuildConfig build) {
  return [build = std::move(build)](const Context&, const std::string& body,
                                    const SubscriptionDescriptor& d) -> Result<ParsedNodes> {
    // Nodes count as confirmed when the build says so, or in the test environment when unverified
    // trials are allowed.
    const bool confirmed =
        build.NodeCapabilitiesConfirmed || (build.Environment == "test" && build.AllowUnverifiedNodeTrials);
    Result<ParsedNodes> parsed = ParseSubscription(
        body, SubscriptionOptions{.ProtocolCapabilities = build.ProtocolCapabilities, .Confirmed = confirmed,
                                  .AuthoritativeEmpty = d.AuthoritativeEmpty, .Source = build.AdapterID});
    // A parse error is returned as is; otherwise only the nodes UsableNodes keeps are handed on.
    if (!parsed) return parsed;
    return UsableNodes(*parsed);
  };
}

// Random enough for a test key: two version-4 identifiers cut to size.
std::string freshKey() {
  std::string key = newUUID() + newUUID();
  key.resize(kSessionKeyBytes);
  return key;
}

}  // namespace

// The view is stored and waiters woken before any hold, so Await sees it while the publisher is
// parked. With hold_ set, the publishing thread blocks here until Release, marking held_ for
// AwaitHeld and clearing it on the way out.
void ViewRecorder::operator()(const AppView& view) {
  std::unique_lock lk(mu_);
  views_.push_back(view);
  changed_.notify_all();
  if (!hold_) return;
  held_ = true;
  changed_.notify_all();
  changed_.wait(lk, [&] { return !hold_; });
  held_ = false;
  changed_.notify_all();
}

std::vector<AppView> ViewRecorder::Views() const {
  std::lock_guard g(mu_);
  return views_;
}

size_t ViewRecorder::Count() const {
  std::lock_guard g(mu_);
  return views_.size();
}

// Rescans from index from on each wake and returns the first match there or later; a test passes
// Count() taken before an action to ignore earlier views. nullopt when the bound passes.
std::optional<AppView> ViewRecorder::Await(const Predicate& pred, size_t from, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  std::optional<AppView> found;
  changed_.wait_for(lk, bound, [&] {
    for (size_t i = from; i < views_.size(); ++i) {
      if (pred(views_[i])) {
        found = views_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

bool ViewRecorder::AwaitCount(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, bound, [&] { return views_.size() >= n; });
}

// Every later publish parks in the callback until Release clears the flag.
void ViewRecorder::Hold() {
  std::lock_guard g(mu_);
  hold_ = true;
}

bool ViewRecorder::AwaitHeld(std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, bound, [&] { return held_; });
}

void ViewRecorder::Release() {
  std::unique_lock lk(mu_);
  hold_ = false;
  changed_.notify_all();
  // Out before returning: a Hold right after must not catch the same call again.
  changed_.wait(lk, [&] { return !held_; });
}

// A locked keychain fails whether or not a key exists. Without a key, one is made only when create
// is true; otherwise it fails the same way. The key then stays the same until ReplaceKey.
Result<std::string> MemoryKeychain::Key(bool create) {
  std::lock_guard g(mu_);
  if (locked_) return Fail(Error::KeyStorageUnavailable());
  if (!key_) {
    if (!create) return Fail(Error::KeyStorageUnavailable());
    key_ = freshKey();
  }
  return *key_;
}

void MemoryKeychain::SetLocked(bool locked) {
  std::lock_guard g(mu_);
  locked_ = locked;
}

// Installs a fresh key even while locked.
void MemoryKeychain::ReplaceKey() {
  std::lock_guard g(mu_);
  key_ = freshKey();
}

const std::string& ControllerHarness::DefaultNodes() {
  static const std::string nodes =
      "vless://7a1f9c2e-3b4d-4e5f-8a6b-9c0d1e2f3a4b@a.kestrune.net:443?security=tls&sni=a.kestrune.net#A\n"
      "vless://7a1f9c2e-3b4d-4e5f-8a6b-9c0d1e2f3a4b@b.kestrune.net:443?security=tls&sni=b.kestrune.net#B\n"
      "vless://7a1f9c2e-3b4d-4e5f-8a6b-9c0d1e2f3a4b@c.kestrune.net:443?security=tls&sni=c.kestrune.net#C\n";
  return nodes;
}

namespace {
// One CA built on first use and shared by every harness in the process.
const TestCA& sharedCA() {
  static const TestCA ca;
  return ca;
}
}  // namespace

ControllerHarness::ControllerHarness(HarnessOptions options)
    : options_(std::move(options)),
      ca_(sharedCA()),
      clock_(options_.wallMs),
      panel_(ca_),
      policySigner_(Signer::FromFile(std::string(KESTRUNE_SOURCE_DIR) + "/testing/keys/policy-test-key.pem")) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-harness-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  dir_ = tmpl;
  // Plan 1 is the one the account below names.
  panel_.PutPlan({.id = 1, .name = "Pro"});
  // Expires in 2030, long after the fake clock's start; 1 GiB of which 30 bytes are used.
  panel_.PutAccount({.email = std::string(kEmail), .password = std::string(kPassword), .planId = 1,
                     .expiredAt = 1'900'000'000, .transferEnable = 1 << 30, .upload = 10, .download = 20,
                     .nodes = DefaultNodes()});
}

// The controller stops before the relays, panel and helper it talks to; the directory is removed
// with errors ignored.
ControllerHarness::~ControllerHarness() {
  Stop();
  for (auto& relay : relays_) relay->Stop();
  panel_.Stop();
  if (helper_) helper_->Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// The panel starts first and configures the build; its API endpoints are then replaced by relays
// in front of it, and the build trusts the policy signer's key as key-1.
Status ControllerHarness::Open() {
  if (Status st = panel_.Start(); !st) return st;
  BuildConfig b = TestBuild();
  b.DeploymentVerified = true;
  b.Links.Help = "https://www.kestrune.net/help";
  b.PolicyKeys = {{"key-1", policySigner_.PublicKeyPEM()}};
  b.ProtocolCapabilities = {"vless-tls"};
  b.NodeCapabilitiesConfirmed = true;
  panel_.Configure(b);
  b.APIEndpoints.clear();
  // At least one relay even when options ask for none; each forwards to the panel's port, with
  // priorities 10, 20, 30 in order.
  for (size_t i = 0; i < std::max<size_t>(options_.endpoints, 1); ++i) {
    auto relay = std::make_unique<TcpRelay>(panel_.PanelServer().Port());
    if (!relay->Start()) return Fail(kControlUnavailable);
    b.APIEndpoints.push_back(
        APIEndpoint{.ID = endpointID(i), .BaseURL = relay->BaseURL(), .Priority = static_cast<int64_t>(10 * (i + 1))});
    relays_.push_back(std::move(relay));
  }
  // The options' build edit runs last, over the relay endpoints.
  if (options_.build) options_.build(b);
  build_ = std::move(b);
  if (options_.helper) {
    helper_ = std::make_unique<FakeHelper>(clock_);
    if (!helper_->Start()) return Fail(kComponentsUnavailable);
  }
  // Wires the controller but does not start it; a test calls Start.
  build();
  return Ok();
}

void ControllerHarness::build() {
  ControllerDeps d;
  d.Build = build_;
  d.Panel = std::make_shared<V2BoardAdapter>(build_, embeddedContract(),
                                             std::make_shared<DirectHTTPSTransport>(kPanelTimeout, ca_.BundlePath()),
                                             clock_);
  // A secure store over the session file and the harness's keychain, kept so Stop can drop it.
  secure_ = std::shared_ptr<SessionStore>(NewSecureStore(SessionFile(), keychain_));
  d.Secure = secure_;
  // Preferences capped at 16384 bytes; policy and release index at 1 MiB each.
  d.Preferences = std::shared_ptr<PreferencesStore>(NewJSONStore<Preferences>(dir_ + "/preferences.json", 16384));
  d.PolicyStore = std::shared_ptr<PolicyRecordStore>(NewJSONStore<PolicyRecord>(dir_ + "/policy.json", 1 << 20));
  d.ReleaseStore =
      std::shared_ptr<PolicyRecordStore>(NewJSONStore<PolicyRecord>(dir_ + "/release-index.json", 1 << 20));
  d.PolicyFloor = NewPolicyFloorStore(dir_, build_);
  d.ReleaseFloor = NewReleaseFloorStore(dir_, build_);
  d.EarlierPolicyFloor = NewEarlierPolicyFloor(dir_);
  d.EarlierReleaseFloor = NewEarlierReleaseFloor(dir_);
  d.HTTP = std::make_shared<DirectHTTPSTransport>(kPanelTimeout, ca_.BundlePath());
  d.Parse = parserFor(build_);
  d.Probe = options_.probe;
  d.Telemetry = options_.telemetry;
  d.Time = &clock_;
  if (helper_) {
    NativeDriverSetup setup;
    setup.endpoint = helper_->Endpoint();
    setup.packaged = false;  // nothing to install from: a repair fails at once
    // The shell hands these to the controller's recovery; the harness keeps them.
    setup.failed = [this](std::string_view code) { helperFailures_(code); };
    if (options_.driver) options_.driver(setup);
    driver_ = std::make_shared<NativeDriver>(std::move(setup));
    d.NetworkDriver = driver_;
  }
  // The deps edit runs after every default, including the driver.
  if (options_.deps) options_.deps(d);
  controller_ = NewClientController(std::move(d));
  // The subscriber holds its own reference to the recorder and forwards every view to it.
  unsubscribe_ = controller_->Subscribe([views = views_](const AppView& v) { (*views)(v); });
}

Status ControllerHarness::Start() {
  if (Status st = controller_->Start(Background()); !st) return st;
  // Start reports its step failures into the view, as the shell never looks
  // at its result; a test wants to know.
  const AppView v = controller_->View();
  if (v.Error) return Fail(*v.Error);
  return Ok();
}

void ControllerHarness::Stop() {
  if (!controller_) return;
  // A publisher kept inside the recorder would never let the controller end.
  views_->Release();
  if (unsubscribe_) unsubscribe_();
  unsubscribe_ = nullptr;
  // Stopping is bounded to 10 seconds of system time; its result is ignored and the scope
  // cancelled afterwards.
  Context scope = WithTimeout(Background(), SystemClock(), std::chrono::seconds(10));
  (void)controller_->Stop(scope);
  scope.Cancel();
  controller_.reset();
  // The session store and driver go with the controller, so the next build makes fresh ones.
  secure_.reset();
  driver_.reset();
}

Status ControllerHarness::Restart() {
  Stop();
  build();
  return Start();
}

CommandResult ControllerHarness::Command(std::string_view raw) { return Command(Background(), raw); }

CommandResult ControllerHarness::Command(const Context& ctx, std::string_view raw) {
  return controller_->Command(ctx, raw);
}

// Encodes a JSON object with type login and the given email and password; an encoding failure
// yields an empty string.
std::string ControllerHarness::LoginCommand(std::string_view email, std::string_view password) {
  struct Login {
    std::string Type = "login";
    std::string Email, Password;
    static constexpr auto JSONFields() {
      return std::tuple{jsonField("type", &Login::Type), jsonField("email", &Login::Email),
                        jsonField("password", &Login::Password)};
    }
  };
  Result<std::string> text = EncodeJSON(Login{"login", std::string(email), std::string(password)});
  return text ? *text : std::string();
}

std::string ControllerHarness::SessionFile() const { return dir_ + "/" + std::string(kSessionFileName); }

// Opens a second secure store over the same file and keychain, reading what is on disk now.
Result<std::optional<Persisted>> ControllerHarness::StoredSession() {
  return NewSecureStore(SessionFile(), keychain_)->Load();
}

// The test policy at the fake clock's wall time, with the traffic summary shown.
Policy ControllerHarness::BasePolicy() const {
  Policy p = TestPolicy(build_, clock_.WallMs());
  p.UI.ShowTrafficSummary = true;
  return p;
}

// Signed under key-1, the key Open makes the build trust; an encoding failure aborts.
std::string ControllerHarness::SignPolicy(const Policy& policy) const {
  Result<std::string> payload = EncodeJSON(policy);
  if (!payload) std::abort();  // a broken fixture, not a failing test
  return policySigner_.Envelope("key-1", kPolicyDomain, *payload);
}

Result<bool> ControllerHarness::AcceptPolicy(const std::string& envelope) {
  return HarnessPeer(*controller_).AcceptPolicy(envelope);
}

bool ControllerHarness::Maintenance() { return HarnessPeer(*controller_).Maintenance(); }

NetworkStatus ControllerHarness::Network() { return HarnessPeer(*controller_).Network(); }

// Node i gets a UUID ending in i as twelve hex digits, host n<i>.kestrune.net and name N<i>: i =
// 255 gives a UUID ending 0000000000ff and host n255.kestrune.net. n = 0 gives an empty string.
std::string ControllerHarness::ManyNodes(size_t n) {
  std::string out;
  for (size_t i = 1; i <= n; ++i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "7a1f9c2e-3b4d-4e5f-8a6b-%012zx", i);
    const std::string host = "n" + std::to_string(i) + ".kestrune.net";
    out += "vless://" + std::string(uuid) + "@" + host + ":443?security=tls&sni=" + host + "#N" + std::to_string(i) +
           "\n";
  }
  return out;
}

}  // namespace testing
}  // namespace kestrune
