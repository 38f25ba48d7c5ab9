// The controller as a user meets it: every step goes through the command
// entry as the page sends it, against the fake panel over loopback TLS, the
// real stores in a temporary directory and the fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/controller/controller.h"
#include "core/foundation/errors.h"
#include "testing/controller_harness.h"
#include "testing/fixtures.h"

namespace kestrune {
namespace {

namespace kit = kestrune::testing;
using kit::ControllerHarness;
using namespace std::chrono_literals;

constexpr std::string_view kSync = R"({"type":"sync"})";
constexpr std::string_view kState = R"({"type":"state"})";
// Past the 10 seconds that keep two manual synchronisations apart.
constexpr auto kSyncSpacing = 11s;

std::vector<std::string> names(const AppView& v) {
  std::vector<std::string> out;
  for (const NodeView& n : v.Nodes) out.push_back(n.Name);
  return out;
}

std::string fileBytes(const std::string& path) { return fixtures::ReadFile(path).value_or(""); }

size_t requests(ControllerHarness& h, std::string_view path) { return h.Panel().Requests(path).size(); }

void openSignedIn(ControllerHarness& h) {
  ASSERT_TRUE(h.Open());
  ASSERT_TRUE(h.Start());
  const CommandResult r = h.Command(h.LoginCommand());
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  ASSERT_EQ(r.State.Sync, "Fresh") << r.State.Error.value_or("");
}

TEST(ControllerScenario, SignInShowsTheAccountAndItsNodes) {
  ControllerHarness h;
  ASSERT_TRUE(h.Open());
  ASSERT_TRUE(h.Start());
  const CommandResult r = h.Command(h.LoginCommand());
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  const AppView& v = r.State;
  EXPECT_TRUE(v.LoggedIn);
  EXPECT_EQ(v.Sync, "Fresh");
  EXPECT_EQ(v.Error, std::nullopt);
  ASSERT_TRUE(v.Account);
  EXPECT_EQ(v.Account->Email, "al***@kestrune.net");
  EXPECT_EQ(v.Account->PlanName, "Pro");
  EXPECT_EQ(v.Account->Status, "套餐可用");
  EXPECT_EQ(v.Account->QuotaKind, "finite");
  EXPECT_EQ(v.Account->QuotaBytes, std::optional<std::string>("1073741824"));
  EXPECT_EQ(v.Account->UsedBytes, std::optional<std::string>("30"));
  EXPECT_EQ(names(v), (std::vector<std::string>{"A", "B", "C"}));
  for (const NodeView& n : v.Nodes) {
    EXPECT_TRUE(n.Compatible) << n.Name;
    EXPECT_EQ(n.Probe, "untested") << n.Name;
  }
  EXPECT_EQ(v.LastSync, std::optional<int64_t>(h.Clock().WallMs()));
  EXPECT_EQ(v.Storage, "encrypted");

  // One sign-in, which reads the account once to prove it, then one full
  // synchronisation, which reads it again and fetches the nodes once.
  EXPECT_EQ(requests(h, kit::kFakeLoginPath), 1u);
  EXPECT_EQ(requests(h, kit::kFakeInfoPath), 2u);
  EXPECT_EQ(requests(h, kit::kFakeNodesPath), 1u);

  // The pushed views reach the same state, and never show an error on the way.
  ASSERT_TRUE(h.Views().Await([](const AppView& p) { return p.Sync == "Fresh" && p.Nodes.size() == 3; }));
  for (const AppView& p : h.Views().Views()) {
    EXPECT_EQ(p.Error, std::nullopt) << p.Sync;
    EXPECT_TRUE(p.Sync == "Idle" || p.Sync == "Syncing" || p.Sync == "Fresh") << p.Sync;
  }

  // The snapshot reached the encrypted file before it was shown.
  Result<std::optional<Persisted>> disk = h.StoredSession();
  ASSERT_TRUE(disk && *disk);
  EXPECT_EQ((*disk)->Session.Email, ControllerHarness::kEmail);
  ASSERT_TRUE((*disk)->Snapshot);
  ASSERT_EQ((*disk)->Snapshot->Nodes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*disk)->Snapshot->Nodes[i].ID, v.Nodes[i].ID);
}

TEST(ControllerScenario, RefusedSignInShowsLoginFailed) {
  struct Case {
    std::string name;
    std::string email;
    std::string password;
    std::function<void(kit::FakePanel&)> arrange;
  };
  const std::vector<Case> cases = {
      {"wrong password", std::string(ControllerHarness::kEmail), "wrong horse", {}},
      {"unknown account", "bob@kestrune.net", std::string(ControllerHarness::kPassword), {}},
      {"banned account", std::string(ControllerHarness::kEmail), std::string(ControllerHarness::kPassword),
       [](kit::FakePanel& p) { p.EditAccount(ControllerHarness::kEmail, [](kit::FakeAccount& a) { a.banned = true; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerHarness h;
    ASSERT_TRUE(h.Open());
    ASSERT_TRUE(h.Start());
    if (c.arrange) c.arrange(h.Panel());
    const CommandResult r = h.Command(h.LoginCommand(c.email, c.password));
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, std::optional<std::string>("LOGIN_FAILED"));
    EXPECT_EQ(r.State.Error, std::optional<std::string>("LOGIN_FAILED"));
    EXPECT_EQ(MessageOf("LOGIN_FAILED"), "登录未成功，请检查账号、密码及面板验证要求");
    EXPECT_FALSE(r.State.LoggedIn);
    EXPECT_EQ(r.State.Account, std::nullopt);
    EXPECT_TRUE(r.State.Nodes.empty());
    EXPECT_EQ(requests(h, kit::kFakeLoginPath), 1u);
    EXPECT_EQ(requests(h, kit::kFakeInfoPath), 0u);
    EXPECT_FALSE(std::filesystem::exists(h.SessionFile()));
  }
}

TEST(ControllerScenario, SyncFailsOverWhenThePrimaryEndpointIsDown) {
  ControllerHarness h({.endpoints = 2});
  openSignedIn(h);
  EXPECT_GT(h.Endpoint(0).Accepted(), 0u);
  EXPECT_EQ(h.Endpoint(1).Accepted(), 0u);
  const size_t info = requests(h, kit::kFakeInfoPath);

  h.Endpoint(0).SetDown(true);
  h.Panel().EditAccount(ControllerHarness::kEmail, [](kit::FakeAccount& a) {
    a.nodes = ControllerHarness::DefaultNodes() +
              "vless://7a1f9c2e-3b4d-4e5f-8a6b-9c0d1e2f3a4b@d.kestrune.net:443?security=tls&sni=d.kestrune.net#D\n";
  });
  h.Clock().Advance(kSyncSpacing);
  const size_t refusedBefore = h.Endpoint(0).Accepted();
  const CommandResult r = h.Command(kSync);
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  EXPECT_EQ(r.State.Sync, "Fresh");
  EXPECT_EQ(r.State.Error, std::nullopt);
  EXPECT_EQ(names(r.State), (std::vector<std::string>{"A", "B", "C", "D"}));
  // The primary was tried and refused; only the secondary reached the panel.
  EXPECT_GT(h.Endpoint(0).Accepted(), refusedBefore);
  EXPECT_GT(h.Endpoint(1).Accepted(), 0u);
  EXPECT_EQ(requests(h, kit::kFakeInfoPath), info + 1);
}

TEST(ControllerScenario, SignInNeverFailsOver) {
  ControllerHarness h({.endpoints = 2});
  ASSERT_TRUE(h.Open());
  ASSERT_TRUE(h.Start());
  h.Endpoint(0).SetDown(true);
  const CommandResult r = h.Command(h.LoginCommand());
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, std::optional<std::string>("CONTROL_UNAVAILABLE"));
  EXPECT_EQ(r.State.Error, std::optional<std::string>("CONTROL_UNAVAILABLE"));
  EXPECT_FALSE(r.State.LoggedIn);
  EXPECT_GT(h.Endpoint(0).Accepted(), 0u);
  EXPECT_EQ(h.Endpoint(1).Accepted(), 0u);
  EXPECT_EQ(requests(h, kit::kFakeLoginPath), 0u);
}

TEST(ControllerScenario, RateLimitedSyncWaitsForTheServersLongerDelay) {
  ControllerHarness h;
  openSignedIn(h);
  h.Clock().Advance(kSyncSpacing);
  // Ten minutes, far beyond the first back-off of 27 to 33 seconds.
  h.Panel().Script(kit::kFakeInfoPath, {.status = 429, .headers = {{"Retry-After", "600"}}});
  const size_t info = requests(h, kit::kFakeInfoPath);
  CommandResult r = h.Command(kSync);
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  EXPECT_EQ(r.State.Error, std::optional<std::string>("RATE_LIMITED"));
  EXPECT_EQ(r.State.Sync, "UsingValidCache");
  EXPECT_EQ(names(r.State), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(requests(h, kit::kFakeInfoPath), info + 1);

  struct Step {
    std::chrono::seconds after;  // since the refused run
    bool reachesPanel;
  };
  // A run asked for while blocked counts as one more failure but cannot
  // shorten the block; it would lengthen it only where the back-off itself
  // outgrows what is left of the server's delay. The schedule's own account
  // refresh falls due 270 s or more after the start: the blocked steps come
  // before it, so no run of its own is still ending when the clock moves on.
  const Step steps[] = {{40s, false}, {250s, false}, {601s, true}};
  std::chrono::seconds at{0};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.after.count());
    h.Clock().Advance(s.after - at);
    at = s.after;
    const size_t before = requests(h, kit::kFakeInfoPath);
    const size_t mark = h.Views().Count();
    r = h.Command(kSync);
    ASSERT_TRUE(r.OK) << r.Error.value_or("");
    // Once the block ends the schedule's own retry may reach the panel too.
    if (s.reachesPanel) {
      EXPECT_GE(requests(h, kit::kFakeInfoPath), before + 1);
    } else {
      EXPECT_EQ(requests(h, kit::kFakeInfoPath), before);
    }
    // The schedule's own refresh may be running beside the command, so the
    // verdict is read from the views once that settles.
    const std::string want = s.reachesPanel ? "Fresh" : "UsingValidCache";
    const std::optional<AppView> settled = h.Views().Await(
        [&](const AppView& v) { return v.Sync == want; }, mark);
    ASSERT_TRUE(settled) << r.State.Sync;
    EXPECT_EQ(settled->Error, s.reachesPanel ? std::nullopt : std::optional<std::string>("RATE_LIMITED"));
  }
  EXPECT_EQ(MessageOf("RATE_LIMITED"), "请求过于频繁，请稍后重试");
}

TEST(ControllerScenario, RestrictedPlanClosesTheGate) {
  constexpr int64_t kStart = FakeClock::kStartWallMs / 1000;
  struct Case {
    std::string name;
    std::function<void(kit::FakeAccount&)> atSignIn;
    std::function<void(ControllerHarness&)> later;  // then a "sync" or "state"
    std::string code;
    std::string sync;
    size_t nodes;  // still listed from the last snapshot
  };
  const std::vector<Case> cases = {
      {"expired before sign-in", [](kit::FakeAccount& a) { a.expiredAt = kStart - 60; }, {}, "ACCOUNT_EXPIRED",
       "Denied", 0},
      {"expires while signed in", [](kit::FakeAccount& a) { a.expiredAt = kStart + 3600; },
       [](ControllerHarness& h) {
         // The schedule's account refresh falls due on the way and hears the same.
         h.Clock().Advance(2h);
         EXPECT_TRUE(h.Views().Await([](const AppView& v) { return v.Sync == "Denied"; }));
       },
       "ACCOUNT_EXPIRED", "Denied", 3},
      {"quota used up before sign-in",
       [](kit::FakeAccount& a) {
         a.transferEnable = 1000;
         a.upload = 600;
         a.download = 400;
       },
       {}, "QUOTA_EXHAUSTED", "Denied", 0},
      {"quota used up at the next sync", [](kit::FakeAccount& a) { a.transferEnable = 1000; },
       [](ControllerHarness& h) {
         h.Panel().EditAccount(ControllerHarness::kEmail, [](kit::FakeAccount& a) { a.download = 1000; });
         h.Clock().Advance(kSyncSpacing);
         EXPECT_TRUE(h.Command(kSync).OK);
       },
       "QUOTA_EXHAUSTED", "Denied", 3},
  };
  const std::map<std::string, std::string> messages = {{"ACCOUNT_EXPIRED", "套餐已到期"},
                                                       {"QUOTA_EXHAUSTED", "套餐流量已用完"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerHarness h;
    h.Panel().EditAccount(ControllerHarness::kEmail, c.atSignIn);
    ASSERT_TRUE(h.Open());
    ASSERT_TRUE(h.Start());
    CommandResult r = h.Command(h.LoginCommand());
    ASSERT_TRUE(r.OK) << r.Error.value_or("");
    if (c.later) {
      EXPECT_EQ(r.State.Error, std::nullopt);
      c.later(h);
      r = h.Command(kState);
    }
    EXPECT_TRUE(r.State.LoggedIn);
    EXPECT_EQ(r.State.Error, std::optional<std::string>(c.code));
    EXPECT_EQ(r.State.Sync, c.sync);
    ASSERT_TRUE(r.State.Account);
    EXPECT_EQ(r.State.Account->Status, messages.at(c.code));
    EXPECT_EQ(MessageOf(c.code), messages.at(c.code));
    EXPECT_EQ(r.State.Nodes.size(), c.nodes);
    // The pushed views come to the same verdict.
    EXPECT_TRUE(h.Views().Await([&](const AppView& v) { return v.Error == std::optional<std::string>(c.code); }));
  }
}

TEST(ControllerScenario, RestartFindsTheSessionInTheEncryptedFile) {
  ControllerHarness h;
  openSignedIn(h);
  const AppView before = h.Command(kState).State;

  // Nothing of the session is readable without the key.
  const std::string bytes = fileBytes(h.SessionFile());
  EXPECT_EQ(bytes.substr(0, kSessionMagic.size()), kSessionMagic);
  EXPECT_EQ(bytes.find(ControllerHarness::kEmail), std::string::npos);
  EXPECT_EQ(bytes.find("a.kestrune.net"), std::string::npos);

  ASSERT_TRUE(h.Restart());
  const CommandResult r = h.Command(kState);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.State.Storage, "encrypted");
  // The restarted controller shows the restored session without signing in.
  EXPECT_TRUE(r.State.LoggedIn);
  ASSERT_TRUE(r.State.Account);
  EXPECT_EQ(r.State.Account->Email, before.Account->Email);
  ASSERT_EQ(r.State.Nodes.size(), before.Nodes.size());
  for (size_t i = 0; i < before.Nodes.size(); ++i) EXPECT_EQ(r.State.Nodes[i].ID, before.Nodes[i].ID);
  Result<std::optional<Persisted>> disk = h.StoredSession();
  ASSERT_TRUE(disk && *disk);
  const Persisted& p = **disk;
  EXPECT_EQ(p.ProductID, h.Build().ProductID);
  EXPECT_EQ(p.Environment, h.Build().Environment);
  EXPECT_EQ(p.Session.Email, ControllerHarness::kEmail);
  EXPECT_TRUE(p.Restrictions.empty());
  ASSERT_TRUE(p.Snapshot);
  EXPECT_EQ(p.Snapshot->SessionGeneration, p.Session.Generation);
  EXPECT_EQ(p.Snapshot->FullSyncCompletedAt, before.LastSync);
  EXPECT_EQ(p.Snapshot->UsableUntil, before.UsableUntil);
  ASSERT_EQ(p.Snapshot->Nodes.size(), before.Nodes.size());
  for (size_t i = 0; i < before.Nodes.size(); ++i) EXPECT_EQ(p.Snapshot->Nodes[i].ID, before.Nodes[i].ID);
  ASSERT_TRUE(p.Account);
  EXPECT_EQ(maskEmail(p.Account->Email), before.Account->Email);
  EXPECT_GE(p.TimeUpper, *before.LastSync);
}

TEST(ControllerScenario, LockedSessionFileRefusesSignIn) {
  struct Case {
    std::string name;
    std::function<void(kit::MemoryKeychain&)> lock;
  };
  const std::vector<Case> cases = {
      {"keychain locked", [](kit::MemoryKeychain& k) { k.SetLocked(true); }},
      {"another key in the keychain", [](kit::MemoryKeychain& k) { k.ReplaceKey(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerHarness h;
    openSignedIn(h);
    // The keychain changes while the client is not running: a running one
    // writes the session again at its stop, with whatever key it finds.
    h.Stop();
    const std::string sealed = fileBytes(h.SessionFile());
    c.lock(h.Keychain());
    EXPECT_FALSE(h.Restart());  // the file cannot be opened
    const size_t logins = requests(h, kit::kFakeLoginPath);
    const CommandResult r = h.Command(h.LoginCommand());
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, std::optional<std::string>("STORAGE_LOCKED"));
    EXPECT_EQ(r.State.Error, std::optional<std::string>("STORAGE_LOCKED"));
    EXPECT_EQ(r.State.Storage, "locked");
    EXPECT_FALSE(r.State.LoggedIn);
    EXPECT_EQ(MessageOf("STORAGE_LOCKED"), "安全存储暂时无法解锁，请解锁系统钥匙串后重试");
    // The panel never saw the password and the sealed session is untouched.
    EXPECT_EQ(requests(h, kit::kFakeLoginPath), logins);
    EXPECT_EQ(fileBytes(h.SessionFile()), sealed);
  }
}

TEST(ControllerScenario, PolicyHidesAndDisablesNodes) {
  ControllerHarness h;
  openSignedIn(h);
  const AppView before = h.Command(kState).State;
  ASSERT_EQ(names(before), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(before.Policy, "使用内置设置");

  Policy p = h.BasePolicy();
  p.PolicyVersion = 3;
  p.NodeOperations = {
      NodeOperation{.NodeID = before.Nodes[0].ID, .HiddenFromList = true, .EligibleForAuto = false,
                    .DisabledForConnection = false, .Order = std::nullopt, .Group = std::nullopt},
      NodeOperation{.NodeID = before.Nodes[1].ID, .HiddenFromList = false, .EligibleForAuto = true,
                    .DisabledForConnection = true, .Order = std::nullopt, .Group = "维护中"},
  };
  const size_t published = h.Views().Count();
  Result<bool> accepted = h.AcceptPolicy(h.SignPolicy(p));
  ASSERT_TRUE(accepted) << CodeOf(accepted.error());
  EXPECT_TRUE(*accepted);

  const std::optional<AppView> pushed =
      h.Views().Await([](const AppView& v) { return v.Policy == "已验证策略 v3"; }, published);
  ASSERT_TRUE(pushed);
  for (const AppView& v : {*pushed, h.Command(kState).State}) {
    ASSERT_EQ(names(v), (std::vector<std::string>{"B", "C"}));
    EXPECT_FALSE(v.Nodes[0].Compatible);
    EXPECT_EQ(v.Nodes[0].Reason, std::optional<std::string>("运营暂时停用"));
    EXPECT_EQ(v.Nodes[0].Group, "维护中");
    EXPECT_TRUE(v.Nodes[1].Compatible);
    EXPECT_EQ(v.Nodes[1].Reason, std::nullopt);
    EXPECT_EQ(v.Nodes[1].Group, before.Nodes[2].Group);
    EXPECT_EQ(v.Links, (ViewLinks{true, true, true}));
    // Disabling one node leaves the gate open: another one can still connect.
    EXPECT_EQ(v.Error, std::nullopt);
  }
  // The accepted policy was stored for the next start.
  EXPECT_TRUE(std::filesystem::exists(h.DataDir() + "/policy.json"));
}

TEST(ControllerScenario, PolicySnapshotAgeLimitsTheCachedNodes) {
  ControllerHarness h;
  openSignedIn(h);
  const AppView before = h.Command(kState).State;
  ASSERT_TRUE(before.LastSync && before.UsableUntil);
  EXPECT_EQ(*before.UsableUntil, *before.LastSync + 604800000);

  Policy p = h.BasePolicy();
  p.Refresh = {.SubscriptionIntervalSec = 600, .AccountIntervalSec = 600, .PolicyIntervalSec = 900,
               .MaxSnapshotAgeSec = 3600};
  ASSERT_TRUE(h.AcceptPolicy(h.SignPolicy(p)));

  // The panel reads the account but cannot deliver the nodes: the old snapshot
  // stays, held to the policy's shorter age from its own sync time.
  h.Clock().Advance(kSyncSpacing);
  h.Panel().Script(kit::kFakeNodesPath, {.status = 502, .body = kit::HTMLErrorPage(502)}, kit::FakePanel::kAlways);
  CommandResult r = h.Command(kSync);
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  EXPECT_EQ(r.State.Sync, "UsingValidCache");
  EXPECT_EQ(r.State.LastSync, before.LastSync);
  EXPECT_EQ(r.State.UsableUntil, std::optional<int64_t>(*before.LastSync + 3600000));

  h.Clock().Advance(1h);
  r = h.Command(R"({"type":"disconnect"})");  // clears the sync failure from the view
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  EXPECT_EQ(r.State.Error, std::optional<std::string>("SNAPSHOT_EXPIRED"));
}

TEST(ControllerScenario, MaintenanceWindowAppliesToThisPlatformOnly) {
  struct Case {
    std::string name;
    std::vector<std::string> platforms;
    bool applies;
  };
  const std::vector<Case> cases = {
      {"linux", {"linux"}, true},
      {"every platform", {"win32", "darwin", "linux"}, true},
      {"other platforms", {"win32", "darwin"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControllerHarness h;
    openSignedIn(h);
    const int64_t now = h.Clock().WallMs();
    Policy p = h.BasePolicy();
    p.Maintenance = Maintenance{.Reason = "机房升级", .StartsAt = kit::RFC3339Ms(now + 3600000),
                                .EndsAt = kit::RFC3339Ms(now + 7200000), .Platforms = c.platforms};
    Result<bool> accepted = h.AcceptPolicy(h.SignPolicy(p));
    ASSERT_TRUE(accepted) << CodeOf(accepted.error());
    EXPECT_FALSE(h.Maintenance()) << "before the window";
    h.Clock().Advance(1h);
    EXPECT_EQ(h.Maintenance(), c.applies) << "at its start";
    // A connection is refused for the window; elsewhere it fails only for want of a helper.
    const CommandResult connect = h.Command(R"({"type":"connect"})");
    EXPECT_FALSE(connect.OK);
    EXPECT_EQ(connect.Error, std::optional<std::string>(c.applies ? "CONTROL_UNAVAILABLE" : "COMPONENTS_UNAVAILABLE"));
    h.Clock().Advance(1h - 1ms);
    EXPECT_EQ(h.Maintenance(), c.applies) << "in its last millisecond";
    h.Clock().Advance(1ms);
    EXPECT_FALSE(h.Maintenance()) << "at its end";
    // The session itself is untouched by the window.
    EXPECT_TRUE(h.Command(kState).State.LoggedIn);
  }
}

TEST(ControllerScenario, ConcurrentBurstsPublishAtMostOneViewEach) {
  ControllerHarness h;
  ASSERT_TRUE(h.Open());
  ASSERT_TRUE(h.Start());
  const std::vector<std::string> themes = {"light", "dark", "system"};
  const auto preferences = [](const std::string& theme, const std::string& mode) {
    return R"({"type":"preferences","preferences":{"mode":")" + mode +
           R"(","nodeId":null,"autoConnect":false,"launchAtLogin":false,"closeBehavior":"tray","theme":")" + theme +
           R"("}})";
  };
  for (int burst = 0; burst < 10; ++burst) {
    SCOPED_TRACE(burst);
    const size_t before = h.Views().Count();
    // One change first, whose view keeps the publisher busy in the listener.
    h.Views().Hold();
    ASSERT_TRUE(h.Command(kState).OK);
    ASSERT_TRUE(h.Views().AwaitHeld());
    std::string lastTheme, lastMode;
    for (int i = 0; i < 10; ++i) {
      lastTheme = themes[(burst + i) % themes.size()];
      lastMode = i % 2 == 0 ? "global" : "rule";
      const CommandResult r = h.Command(preferences(lastTheme, lastMode));
      ASSERT_TRUE(r.OK) << r.Error.value_or("");
      EXPECT_EQ(r.State.Preferences.Theme, lastTheme);
    }
    h.Views().Release();
    // Exactly one further view, and it carries the burst's last change.
    ASSERT_TRUE(h.Views().AwaitCount(before + 2));
    const std::optional<AppView> last = h.Views().Await(
        [&](const AppView& v) { return v.Preferences.Theme == lastTheme && v.Preferences.Mode == lastMode; },
        before + 1);
    ASSERT_TRUE(last);
    // A marker change: if the burst had left a second view behind, it shows up before the marker's.
    h.Views().Hold();
    ASSERT_TRUE(h.Command(kState).OK);
    ASSERT_TRUE(h.Views().AwaitHeld());
    EXPECT_EQ(h.Views().Count(), before + 3);
    h.Views().Release();
  }
}

TEST(ControllerScenario, ConcurrentCommandsAnswerWhileASyncHangs) {
  ControllerHarness h;
  openSignedIn(h);
  h.Clock().Advance(kSyncSpacing);
  // The panel takes the account request and does not answer.
  h.Panel().Script(kit::kFakeInfoPath, {.headerDelay = 10min});
  const size_t info = requests(h, kit::kFakeInfoPath);
  auto hanging = std::async(std::launch::async, [&] { return h.Command(kSync); });
  ASSERT_TRUE(h.Panel().PanelServer().AwaitRequests(h.Panel().PanelServer().Requests().size() + 1, kit::kHarnessWait));
  ASSERT_EQ(requests(h, kit::kFakeInfoPath), info + 1);

  struct Case {
    std::string command;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {std::string(kState), std::nullopt},
      {std::string(kSync), "RATE_LIMITED"},  // within 10 seconds of the hanging one
      {R"({"type":"disconnect"})", std::nullopt},
      {R"({"type":"preferences","preferences":{"mode":"global","nodeId":null,"autoConnect":false,)"
       R"("launchAtLogin":false,"closeBehavior":"ask","theme":"dark"}})",
       std::nullopt},
      {R"({"type":"renewal-return"})", std::nullopt},
      {R"({"type":"pause-update"})", std::nullopt},
      {R"({"type":"nonsense"})", "INVALID_INPUT"},
      {std::string(kState), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto started = std::chrono::steady_clock::now();
    const CommandResult r = h.Command(c.command);
    const auto took = std::chrono::steady_clock::now() - started;
    // Behind the hanging sync it would wait for its ten minutes.
    EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.State.Sync, "Syncing");
    EXPECT_EQ(names(r.State), (std::vector<std::string>{"A", "B", "C"}));
  }
  EXPECT_EQ(hanging.wait_for(0s), std::future_status::timeout);

  // At the fetch limit the run gives up; the cached nodes stay usable.
  h.Clock().Advance(21s);
  ASSERT_EQ(hanging.wait_for(kit::kHarnessWait), std::future_status::ready);
  const CommandResult r = hanging.get();
  EXPECT_TRUE(r.OK) << r.Error.value_or("");
  EXPECT_EQ(r.State.Sync, "UsingValidCache");
  EXPECT_EQ(r.State.Error, std::optional<std::string>("CONTROL_UNAVAILABLE"));
  EXPECT_EQ(names(r.State), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(requests(h, kit::kFakeInfoPath), info + 1);
}

}  // namespace
}  // namespace kestrune
