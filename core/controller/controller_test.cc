/*
 * Exercises ClientController through its public Command, View and Subscribe calls, and through
 * ControllerPeer, which reaches members such as mu, state and preferences directly under the
 * controller's own locks. Each test builds a Fixture. It wires a test build config, a NoPanel
 * panel, in-memory preference and session stores and a FakeClock into ControllerDeps, lets the
 * caller edit those deps, and creates the controller. View tests compare exact JSON encodings, so
 * member order and null rendering are part of what they pin down. Concurrency tests coordinate
 * threads with mutexes, condition variables and timed waits, so a hang becomes a failure rather
 * than a stuck run.
 */
#include "core/controller/controller.h"
#include "core/controller/test_stubs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/foundation/json.h"

namespace kestrune {

// Reaches the controller's state the way only its own later units will.
class ControllerPeer {
 public:
  explicit ControllerPeer(ClientController& c) : c(c) {}
  // Sets the closing flag under mu, so commands issued afterwards run against a closing
  // controller.
  void SetClosing() {
    std::lock_guard g(c.mu);
    c.state.closing = true;
  }
  // Session and account are set under one lock, and View reads under the same mu, so a view sees
  // both or neither.
  void SetAccount(const Account& a, const Session& s) {
    std::lock_guard g(c.mu);
    c.state.session = s;
    c.state.account = a;
  }
  // Gives rememberConnected a connected node to work from; the preference-writer race sets it
  // before starting.
  void SetActualNode(std::string id) {
    std::lock_guard g(c.mu);
    c.actualNode = std::move(id);
  }
  // Calls rememberConnected with a background context and true; its preference save is one of the
  // two writers raced in PreferenceWritersKeepFileAndMemoryTogether.
  Status RememberConnected() { return c.rememberConnected(Background(), true); }
  // Returns a copy taken under mu, so the caller can compare it after the lock is released.
  Preferences Prefs() {
    std::lock_guard g(c.mu);
    return c.preferences;
  }
  // Calls record directly, so the ring can be filled without issuing any failing commands.
  void Record(std::string stage, std::string code) { c.record(stage, code); }
  // Reads the ring under diagnosticsMu, the lock guarding diagnosticEvents, which is separate from
  // mu.
  std::vector<DiagnosticsEvent> Events() {
    std::lock_guard d(c.diagnosticsMu);
    return c.diagnosticEvents.Events();
  }
  // Triggers a publish to subscribers without changing any state; the burst test calls it
  // repeatedly.
  void Emit() { c.emit(); }

 private:
  // Borrowed, not owned: a peer must not outlive the controller, so tests build short-lived peers
  // from *f.controller.
  ClientController& c;
};

namespace {

using stubs::MemoryPrefs;

using stubs::MemorySession;
using stubs::NoPanel;

// The build sets only the Help link, which is why the signed-out view reports website false, renew
// false and help true. Its single endpoint is a loopback address on port 1, and the command table
// expects login there to end in LOGIN_FAILED.
BuildConfig testBuild() {
  BuildConfig b;
  b.ProductID = "kestrune-network";
  b.Name = "Kestrune";
  b.Environment = "test";
  b.AdapterID = "v2board-explicit-v1";
  b.APIEndpoints = {APIEndpoint{.ID = "primary", .BaseURL = "https://127.0.0.1:1/", .Priority = 0}};
  b.Links.Help = "https://kestrune.net/help";
  return b;
}

// Keeps the clock and the stores as members so tests can inspect them, for example prefs->file and
// prefs->saves, after commands run. The controller is a unique_ptr so a test can destroy it early
// with reset.
struct Fixture {
  FakeClock fake;
  std::shared_ptr<MemoryPrefs> prefs = std::make_shared<MemoryPrefs>();
  std::shared_ptr<SessionStore> secure = std::make_shared<MemorySession>();
  std::unique_ptr<ClientController> controller;

  // The edit hook runs after the defaults are filled in, so it can override any of them, as the
  // secure-store and export tests do. Time points at fake, declared before controller, so the
  // clock is destroyed after the controller.
  explicit Fixture(std::function<void(ControllerDeps&)> edit = {}) {
    ControllerDeps d;
    d.Build = testBuild();
    d.Panel = std::make_shared<NoPanel>();
    d.Secure = secure;
    d.Preferences = prefs;
    d.Time = &fake;
    if (edit) edit(d);
    controller = NewClientController(std::move(d));
  }
  // Every command uses the same Background context and returns the whole CommandResult, including
  // its State view.
  CommandResult Run(std::string_view raw) { return controller->Command(Background(), raw); }
};

// An encoding failure is recorded as a non-fatal failure and yields an empty string, so the
// caller's comparison also fails instead of dereferencing a bad Result.
std::string encode(const auto& v) {
  Result<std::string> s = EncodeJSON(v);
  EXPECT_TRUE(s);
  return s ? *s : std::string();
}

// Pins the whole signed-out view as JSON: member order, nulls for absent optionals, memory
// storage, the built-in policy text and links taken from the build config. Now is read back from
// the view, so the comparison does not depend on the clock value.
TEST(ControllerView, SignedOutViewMembersInOrder) {
  Fixture f;
  AppView v = f.controller->View();
  const std::string now = std::to_string(v.Now);
  EXPECT_EQ(encode(v),
            R"({"brand":"Kestrune","version":"0.1.0","environment":"test","demo":false,"loggedIn":false,)"
            R"("account":null,"connection":"Disconnected","selectedNode":null,"actualNode":null,"sync":"Idle",)"
            R"("lastSync":null,"usableUntil":null,"error":null,"nodes":[],)"
            R"("preferences":{"mode":"rule","nodeId":null,"autoConnect":false,"launchAtLogin":false,)"
            R"("closeBehavior":"tray","theme":"system"},"storage":"memory","helperReady":false,)"
            R"("policy":"使用内置设置","announcement":null,"update":"尚未检查","manualUpdate":false,)"
            R"("pendingRenewal":false,"download":{"status":"idle","version":null,"received":0,"total":0,)"
            R"("error":null},"rules":"内置规则待配置","showTrafficSummary":true,)"
            R"("links":{"website":false,"renew":false,"help":true},"report":{"status":"idle","code":null},)"
            R"("reportAvailable":false,"now":)" +
                now + "}");
  // With a FakeClock the view's time is the clock's fixed start value, showing View takes Now from
  // the injected clock.
  EXPECT_EQ(v.Now, FakeClock::kStartWallMs);
}

// Covers a one-character local part, multibyte and four-byte characters kept whole, a second @
// that stays in the domain, a missing @ (noat gives no***@ with nothing after it) and an empty
// string, which still yields the mask and @.
TEST(ControllerView, MaskedEmail) {
  // Expected values from Node.js: local.slice(0, 2) over code points, then "***@" and the rest.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alice@kestrune.net", "al***@kestrune.net"},
      {"a@kestrune.net", "a***@kestrune.net"},
      {"张三丰@例子.cn", "张三***@例子.cn"},
      {"😀😁x@b.c", "😀😁***@b.c"},
      {"ab@c@d", "ab***@c@d"},
      {"noat", "no***@"},
      {"", "***@"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskEmail(in), want) << in;
}

// Every field is fixed except ServiceAllowed, so a case can vary permission alone, with Banned set
// to no and an active plan.
Account account(std::string allowed) {
  return Account{.AccountID = "u-1", .Email = "alice@kestrune.net", .PlanName = "Pro", .SessionStatus = "valid",
                 .ServiceAllowed = allowed, .Banned = "no", .HasPlan = "yes", .TrafficExhausted = "no",
                 .ExpiryKind = "unlimited", .ExpiresAt = std::nullopt, .QuotaKind = "unknown",
                 .UsedBytes = std::nullopt, .QuotaBytes = std::nullopt, .ResetAt = std::nullopt,
                 .ObservedAt = "2026-01-15T08:30:00Z", .SourceEndpointID = "primary",
                 .AuthorizationEvidence = "plan-active"};
}

// Checks that accountView picks its status from ServiceAllowed and Banned, with a ban overriding
// an allowed plan and reusing the ACCOUNT_BANNED message. It then checks that a full view masks
// the email while SessionEmail returns it unmasked.
TEST(ControllerView, AccountStatus) {
  struct Case {
    std::string name;
    Account a;
    std::string want;
  };
  Account banned = account("yes");
  banned.Banned = "yes";
  const std::vector<Case> cases = {
      {"allowed", account("yes"), "套餐可用"},
      {"unknown", account("unknown"), "权益待验证"},
      {"banned", banned, std::string(MessageOf("ACCOUNT_BANNED"))},
  };
  for (const Case& c : cases) EXPECT_EQ(accountView(c.a, FakeClock::kStartWallMs).Status, c.want) << c.name;
  // Without this, an empty message would let the banned case pass on an empty status.
  EXPECT_FALSE(MessageOf("ACCOUNT_BANNED").empty());

  Fixture f;
  ControllerPeer(*f.controller).SetAccount(account("yes"), Session{"u-1", "alice@kestrune.net", "t", "g-1"});
  AppView v = f.controller->View();
  ASSERT_TRUE(v.Account);
  // Only display fields are encoded: AccountID, the permission flags and SourceEndpointID do not
  // appear in the view.
  EXPECT_EQ(encode(*v.Account),
            R"({"email":"al***@kestrune.net","planName":"Pro","expiryKind":"unlimited","expiresAt":null,)"
            R"("quotaKind":"unknown","usedBytes":null,"quotaBytes":null,"observedAt":"2026-01-15T08:30:00Z",)"
            R"("status":"套餐可用"})");
  EXPECT_EQ(f.controller->SessionEmail(), "alice@kestrune.net");
}

// The fingerprint is fp- plus the id, which the probe for a matches. An incompatible node carries
// its own reason text.
ProxyNode node(std::string id, bool ok = true) {
  ProxyNode n;
  n.ID = id;
  n.Name = "node " + id;
  n.Group = "Asia";
  n.Region = "HK";
  n.Protocol = "vless";
  n.Compatible = ok;
  n.TCP = n.UDP = true;
  n.Incompatibility = ok ? std::nullopt : std::optional<std::string>("不支持的传输");
  n.ConnectionFingerprint = "fp-" + id;
  return n;
}

// nodeViews hides b and keeps e although it is hidden, because e is the actual node. It marks c
// incompatible with the operations reason and group, and keeps d's own reason. A probe applies
// only when its fingerprint matches the node's: a keeps latency 42, while d's probe is stale and
// shows as untested.
TEST(ControllerView, NodeGroupsReasonsAndProbes) {
  auto op = [](std::string id, bool hidden, bool disabled, std::optional<std::string> group = std::nullopt) {
    NodeOperation o;
    o.NodeID = id;
    o.HiddenFromList = hidden;
    o.DisabledForConnection = disabled;
    o.Group = group;
    return o;
  };
  NodeOperation hide = op("b", true, false);
  NodeOperation disable = op("c", false, true, "维护");
  NodeOperation later = op("c", true, false);  // the first entry of an id wins
  NodeOperation hideUsed = op("e", true, false);
  const OperationIndex ops({hide, disable, later, hideUsed});
  // Four entries but three distinct ids: the second c entry is dropped, so c stays disabled and is
  // not hidden.
  EXPECT_EQ(ops.Size(), 3u);
  const std::vector<ProxyNode> nodes = {node("a"), node("b"), node("c"), node("d", false), node("e")};
  const std::map<std::string, savedProbe> probes = {
      {"a", {"fp-a", 42, "healthy"}},
      {"d", {"old-fingerprint", 10, "healthy"}},
  };
  const std::vector<NodeView> got = nodeViews(nodes, &ops, "e", probes);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(encode(got),
            R"([{"id":"a","name":"node a","group":"Asia","region":"HK","protocol":"vless","compatible":true,)"
            R"("reason":null,"latency":42,"probe":"healthy"},)"
            R"({"id":"c","name":"node c","group":"维护","region":"HK","protocol":"vless","compatible":false,)"
            R"("reason":"运营暂时停用","latency":null,"probe":"untested"},)"
            R"({"id":"d","name":"node d","group":"Asia","region":"HK","protocol":"vless","compatible":false,)"
            R"("reason":"不支持的传输","latency":null,"probe":"untested"},)"
            R"({"id":"e","name":"node e","group":"Asia","region":"HK","protocol":"vless","compatible":true,)"
            R"("reason":null,"latency":null,"probe":"untested"}])");
  // Without a policy nothing is hidden.
  EXPECT_EQ(nodeViews(nodes, nullptr, std::nullopt, {}).size(), 5u);
}

// Operations in ascending order against nodes in reverse order show that lookups match by id, not
// by position. For example, node 4999 finds the operation with odd id 4999 and stays compatible,
// while every even id is disabled.
TEST(ControllerView, OperationIndexAtScale) {
  std::vector<NodeOperation> ops;
  std::vector<ProxyNode> nodes;
  for (int i = 0; i < 5000; ++i) {
    NodeOperation o;
    o.NodeID = std::to_string(i);
    o.DisabledForConnection = i % 2 == 0;
    ops.push_back(o);
    nodes.push_back(node(std::to_string(4999 - i)));
  }
  const OperationIndex index(ops);
  const std::vector<NodeView> got = nodeViews(nodes, &index, std::nullopt, {});
  ASSERT_EQ(got.size(), 5000u);
  for (const NodeView& v : got) EXPECT_EQ(v.Compatible, std::stoi(v.ID) % 2 == 1) << v.ID;
}

// Runs every command type once against a signed-out controller with no optional components. A
// failing command's code appears in both the result and the stored view error, and the encoding
// ends with the error member. A success has no error and ends with the state's now member.
TEST(ControllerCommand, TableOfTypes) {
  struct Case {
    std::string raw;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"type":"state"})", true, ""},
      {R"({"type":"sync"})", true, ""},  // the run's own outcome goes through the hooks
      {R"({"type":"login","email":"a@kestrune.net","password":"x"})", false, "LOGIN_FAILED"},
      {R"({"type":"logout"})", true, ""},
      {R"({"type":"repair"})", false, "COMPONENTS_UNAVAILABLE"},
      {R"({"type":"report","note":"hi"})", false, "CONFIGURATION_REQUIRED"},  // no telemetry upload address
      {R"({"type":"connect"})", false, "AUTH_INVALID"},  // signed out: the gate's code
      {R"({"type":"open-link","link":"help"})", false, "INVALID_INPUT"},  // no trusted web origin
      {R"({"type":"disconnect"})", true, ""},
      {R"({"type":"diagnostics"})", false, "COMPONENTS_UNAVAILABLE"},
      {R"({"type":"preferences","preferences":{"mode":"global","nodeId":null,"autoConnect":false,)"
       R"("launchAtLogin":false,"closeBehavior":"tray","theme":"dark"}})",
       true, ""},
      {R"({"type":"probe-nodes","nodeIds":["a"]})", false, "AUTH_INVALID"},
      {R"({"type":"check-update"})", true, ""},  // no feed configured
      {R"({"type":"pause-update"})", true, ""},
      {R"({"type":"cancel-update"})", true, ""},
      {R"({"type":"install-update"})", false, "COMPONENTS_UNAVAILABLE"},
      {R"({"type":"renewal-return"})", true, ""},
      {R"({"type":"download-update"})", false, "CONFIGURATION_REQUIRED"},
      {R"({"type":"fly"})", false, "INVALID_INPUT"},
      {R"({"type":"state")", false, "INVALID_INPUT"},
  };
  // One fixture serves the whole table, so later commands see earlier effects; the preferences
  // command's effect is checked after the loop.
  Fixture f;
  for (const Case& c : cases) {
    CommandResult r = f.Run(c.raw);
    EXPECT_EQ(r.OK, c.ok) << c.raw;
    if (c.ok) {
      EXPECT_FALSE(r.Error) << c.raw;
      EXPECT_TRUE(encode(r).ends_with(R"("now":)" + std::to_string(r.State.Now) + "}}")) << c.raw;
    } else {
      EXPECT_EQ(r.Error.value_or(""), c.error) << c.raw;
      EXPECT_EQ(r.State.Error.value_or(""), c.error) << c.raw;
      EXPECT_TRUE(encode(r).ends_with(R"(},"error":")" + c.error + "\"}")) << c.raw;
    }
  }
  // The preferences command reached both the store's file and the in-memory copy that View reads.
  EXPECT_EQ(f.prefs->file->Theme, "dark");
  EXPECT_EQ(f.controller->View().Preferences.Mode, "global");
}

// Types needing arguments get the ones the table used, so report becomes an object with type
// report and note hi; other types get only the type member.
std::string validCommand(const std::string& type) {
  static const std::map<std::string, std::string> args = {
      {"login", R"(,"email":"a@kestrune.net","password":"x")"},
      {"report", R"(,"note":"hi")"},
      {"open-link", R"(,"link":"help")"},
      {"probe-nodes", R"(,"nodeIds":["a"])"},
      {"preferences", R"(,"preferences":{"mode":"global","nodeId":null,"autoConnect":false,)"
                      R"("launchAtLogin":false,"closeBehavior":"tray","theme":"dark"})"},
  };
  auto it = args.find(type);
  return R"({"type":")" + type + "\"" + (it == args.end() ? std::string() : it->second) + "}";
}

// After a recorded failure and closing, every other type is refused with CANCELLED while the
// stored error stays unchanged. State, disconnect and repair still run, and repair fails with its
// own code rather than CANCELLED.
TEST(ControllerCommand, ClosingAdmitsOnlyStateDisconnectAndRepair) {
  Fixture f;
  // Leaves COMPONENTS_UNAVAILABLE as the stored failure, which the loop then checks is not
  // replaced.
  ASSERT_TRUE(f.Run(R"({"type":"diagnostics"})").Error);  // a failure from before
  ControllerPeer(*f.controller).SetClosing();
  for (std::string type : {"sync", "login", "logout", "report", "connect", "open-link", "diagnostics", "preferences",
                           "probe-nodes", "check-update", "pause-update", "cancel-update", "install-update",
                           "renewal-return", "download-update"}) {
    CommandResult r = f.Run(validCommand(type));
    EXPECT_FALSE(r.OK) << type;
    EXPECT_EQ(r.Error.value_or(""), "CANCELLED") << type;
    // while closing the stored failure no longer changes
    EXPECT_EQ(r.State.Error.value_or(""), "COMPONENTS_UNAVAILABLE") << type;
  }
  EXPECT_TRUE(f.Run(R"({"type":"state"})").OK);
  EXPECT_TRUE(f.Run(R"({"type":"disconnect"})").OK);
  EXPECT_EQ(f.Run(R"({"type":"repair"})").Error.value_or(""), "COMPONENTS_UNAVAILABLE");
}

// 201 records into a ring of 200 drop only the oldest, CODE_0; the rest stay oldest first, each
// stamped from the fake clock.
TEST(ControllerDiagnostics, RingKeepsNewest200InOrder) {
  Fixture f;
  ControllerPeer peer(*f.controller);
  for (int i = 0; i < 201; ++i) peer.Record("sync", "CODE_" + std::to_string(i));
  const std::vector<DiagnosticsEvent> events = peer.Events();
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().Code, "CODE_1");
  EXPECT_EQ(events.back().Code, "CODE_200");
  EXPECT_EQ(events.back().Stage, "sync");
  EXPECT_EQ(events.back().At, "2023-11-14T22:13:20Z");  // python3: datetime.utcfromtimestamp(1700000000)
}

// Trailing zeros of the milliseconds are dropped, so 120 prints as .12 and 001 as .001, and a zero
// fraction is left out entirely.
TEST(ControllerDiagnostics, UTCText) {
  // python3: datetime.fromtimestamp(ms/1000, timezone.utc).isoformat(timespec="milliseconds")
  EXPECT_EQ(utcText(1700000000120), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(utcText(1700000000001), "2023-11-14T22:13:20.001Z");
  EXPECT_EQ(utcText(0), "1970-01-01T00:00:00Z");
}

// An unparsable body is recorded at the lifecycle stage as INVALID_INPUT. The diagnostics command
// then hands the export callback a JSON report holding the schema and build versions, platform,
// architecture and that single event.
TEST(ControllerDiagnostics, FailedCommandIsRecordedAndExported) {
  std::string exported;
  // With an exporter installed, diagnostics succeeds here; in the command table, with none, it
  // fails with COMPONENTS_UNAVAILABLE.
  Fixture f([&](ControllerDeps& d) {
    d.ExportDiagnostics = [&](const std::string& r) {
      exported = r;
      return Ok();
    };
  });
  ASSERT_FALSE(f.Run("{").OK);
  ASSERT_TRUE(f.Run(R"({"type":"diagnostics"})").OK);
  EXPECT_EQ(exported, R"({"schemaVersion":1,"version":"0.1.0","platform":"linux","arch":"x64","events":[)"
                      R"({"at":"2023-11-14T22:13:20Z","stage":"lifecycle","code":"INVALID_INPUT"}]})");
}

// The subscriber blocks inside each delivery until released, so emits made meanwhile pile up and
// coalesce into one pending view. Ten bursts of one emit plus ten more therefore give 10 or 11
// views, not 110.
TEST(ControllerPublishConcurrent, BurstsCollapse) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  int views = 0;
  bool go = false;
  auto remove = f.controller->Subscribe([&](const AppView&) {
    std::unique_lock g(mu);
    ++views;
    cv.notify_all();
    cv.wait(g, [&] { return go; });  // the publisher is busy while the burst arrives
    // Reset so the next delivery blocks again until the test releases it.
    go = false;
  });
  ControllerPeer peer(*f.controller);
  for (int burst = 0; burst < 10; ++burst) {
    peer.Emit();
    {
      std::unique_lock g(mu);
      // Waits until the burst's first view is delivered and blocked before sending the ten further
      // emits.
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return views == burst + 1; }));
    }
    for (int i = 0; i < 10; ++i) peer.Emit();  // collapses into one more view
    std::lock_guard g(mu);
    go = true;
    cv.notify_all();
    // let that one further view run
    // (the next burst's first Emit is absorbed by it)
  }
  // Unsubscribes, then releases any delivery still blocked, so it can return before the controller
  // is destroyed.
  remove();
  {
    std::lock_guard g(mu);
    go = true;
    cv.notify_all();
  }
  f.controller.reset();
  // Ten views, one per burst, plus at most one trailing view left over from the last burst.
  EXPECT_LE(views, 11);
  EXPECT_GE(views, 10);
}

// Subscribing pushes no current view; the first view arrives only after a command, here state. The
// counter is atomic because the callback and the test body touch it from different threads.
TEST(ControllerPublish, SubscribeAloneSendsNothing) {
  Fixture f;
  std::atomic<int> views = 0;
  std::promise<void> got;
  auto remove = f.controller->Subscribe([&](const AppView&) {
    // A promise accepts set_value only once, so only the first view fulfils it.
    if (views++ == 0) got.set_value();
  });
  EXPECT_EQ(views.load(), 0);
  ASSERT_TRUE(f.Run(R"({"type":"state"})").OK);
  ASSERT_EQ(got.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  remove();
}

// A key storage that waits on the user while the store holds its lock.
class PromptingKeys : public KeyProvider {
 public:
  // The bool argument is ignored; entry is announced through inside, then the call blocks until
  // answered is set.
  Result<std::string> Key(bool) override {
    std::unique_lock g(mu);
    inside = true;
    cv.notify_all();
    cv.wait(g, [&] { return answered; });
    return std::string(32, 'k');
  }
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, answered = false;
};

// Keeps the secure store inside Load while its key provider blocks, and checks that View still
// returns within five seconds, reporting the storage mode from before the load. Once the key is
// given and the load ends, the mode reads locked.
TEST(ControllerFaultConcurrent, ViewDoesNotWaitForAPromptingKeyStorage) {
  // The process id in the directory name keeps concurrent runs of the test binary from sharing the
  // file.
  const std::string dir = std::filesystem::temp_directory_path() / ("kc-view-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto keys = std::make_shared<PromptingKeys>();
  std::shared_ptr<SessionStore> store = NewSecureStore(dir + "/session.v2.enc", keys);
  Fixture f([&](ControllerDeps& d) { d.Secure = store; });
  // A file to open: its key is asked for (a load without a file asks nothing).
  std::ofstream(dir + "/session.v2.enc") << "a session file from another key";
  std::thread saver([&] { (void)store->Load(); });
  {
    std::unique_lock g(keys->mu);
    // Goes on only once Load is inside Key, so the view is requested while the store is blocked.
    ASSERT_TRUE(keys->cv.wait_for(g, std::chrono::seconds(10), [&] { return keys->inside; }));
  }
  auto view = std::async(std::launch::async, [&] { return f.controller->View(); });
  // The result is captured before answering, because answering unblocks the store and would let a
  // waiting View finish anyway.
  const bool prompt = view.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  {
    std::lock_guard g(keys->mu);
    keys->answered = true;
    keys->cv.notify_all();
  }
  saver.join();
  EXPECT_TRUE(prompt) << "the view waited for the key storage";
  EXPECT_EQ(view.get().Storage, "memory");  // the mode before the load ended
  EXPECT_EQ(f.controller->View().Storage, "locked");
  std::filesystem::remove_all(dir);
}

// A preferences command and rememberConnected race to save. The first save blocks in the store,
// and the test checks that the second writer starts no save until the first is released.
// Afterwards, file and memory must be equal and carry both changes: the dark theme and
// AutoConnect, with NodeID absent.
TEST(ControllerFaultConcurrent, PreferenceWritersKeepFileAndMemoryTogether) {
  Fixture f;
  // Makes the store's first save wait until release is set.
  f.prefs->blockFirst = true;
  ControllerPeer peer(*f.controller);
  peer.SetActualNode("node-7");
  std::thread user([&] {
    CommandResult r = f.Run(R"({"type":"preferences","preferences":{"mode":"rule","nodeId":null,)"
                            R"("autoConnect":false,"launchAtLogin":false,"closeBehavior":"tray","theme":"dark"}})");
    EXPECT_TRUE(r.OK);
  });
  {
    std::unique_lock g(f.prefs->mu);
    ASSERT_TRUE(f.prefs->entered.wait_for(g, std::chrono::seconds(10), [&] { return f.prefs->saves == 1; }));
  }
  std::thread remember([&] { EXPECT_TRUE(peer.RememberConnected()); });
  {
    // The second writer must not reach the file while the first is writing.
    std::unique_lock g(f.prefs->mu);
    // Saves stay at 1 for a 200 ms window, showing the second writer is held back; then the first
    // save is released.
    EXPECT_FALSE(f.prefs->entered.wait_for(g, std::chrono::milliseconds(200), [&] { return f.prefs->saves > 1; }));
    f.prefs->release = true;
    f.prefs->released.notify_all();
  }
  user.join();
  remember.join();
  const Preferences memory = peer.Prefs();
  ASSERT_TRUE(f.prefs->file);
  EXPECT_EQ(*f.prefs->file, memory);
  EXPECT_EQ(memory.Theme, "dark");
  EXPECT_TRUE(memory.AutoConnect);
  EXPECT_FALSE(memory.NodeID);
}

}  // namespace
}  // namespace kestrune
