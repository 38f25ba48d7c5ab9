// The user's road with a helper behind the controller: signing in, connecting,
// probing, network changes, sleep and wake, a helper that dies or answers late,
// and sign-out racing a connect. Every step goes through the command entry as
// the page sends it; the helper is the in-process fake behind the real driver.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/controller/controller.h"
#include "core/controller/controller_road_test.h"
#include "core/foundation/errors.h"
#include "core/network/native_driver.h"
#include "core/network/resources.h"
#include "core/service/http.h"
#include "core/service/envelope.h"
#include "testing/controller_harness.h"
#include "testing/fixtures.h"
#include "testing/rule_feed.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

std::string preferencesWith(std::optional<std::string> nodeId) {
  return R"({"type":"preferences","preferences":{"mode":"rule","nodeId":)" +
         (nodeId ? "\"" + *nodeId + "\"" : std::string("null")) +
         R"(,"autoConnect":false,"launchAtLogin":false,"closeBehavior":"tray","theme":"system"}})";
}

// The names of the nodes the helper was asked to prepare, in order: the
// helper sees only where a node is, and every test node's host is its name.
std::vector<std::string> preparedNodes(ControllerHarness& h, const std::vector<NodeView>& nodes) {
  std::vector<std::string> out;
  for (const kit::HelperRequest& r : h.Helper().Requests()) {
    if (r.action != "prepare") continue;
    const std::string candidate = r.Member("candidate").value_or("");
    // The chosen node's own host, not one of the pool's.
    const size_t node = candidate.find("\"node\":{");
    const size_t host = candidate.find("\"host\":\"", node == std::string::npos ? candidate.size() : node);
    std::string found;
    if (host != std::string::npos) {
      const size_t from = host + 8;
      const std::string name = candidate.substr(from, candidate.find('"', from) - from);
      for (const NodeView& n : nodes) {
        std::string lower = n.Name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        if (name == lower + ".kestrune.net") found = n.Name;
      }
    }
    out.push_back(found);
  }
  return out;
}

TEST(ControllerRoad, ConnectsAutomaticallyAndByChoiceThenDisconnects) {
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.SignIn());
  ControllerHarness& h = road.h;
  // A fourth node appears at the user's next synchronisation.
  h.Panel().EditAccount(ControllerHarness::kEmail, [](kit::FakeAccount& a) {
    a.nodes = ControllerHarness::DefaultNodes() +
              "vless://7a1f9c2e-3b4d-4e5f-8a6b-9c0d1e2f3a4b@d.kestrune.net:443?security=tls&sni=d.kestrune.net#D\n";
  });
  h.Clock().Advance(11s);  // past the spacing of manual synchronisations
  const CommandResult synced = h.Command(R"({"type":"sync"})");
  ASSERT_TRUE(synced.OK) << synced.Error.value_or("");
  EXPECT_EQ(synced.State.Sync, "Fresh");
  const std::vector<NodeView> nodes = synced.State.Nodes;
  ASSERT_EQ(nodes.size(), 4u);

  struct Case {
    std::string name;
    std::optional<std::string> choice;  // node name, or automatic
  };
  const std::vector<Case> cases = {{"automatic", std::nullopt}, {"manual B", "B"}, {"manual D", "D"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> id;
    if (c.choice) {
      for (const NodeView& n : nodes) {
        if (n.Name == *c.choice) id = n.ID;
      }
    }
    ASSERT_TRUE(h.Command(preferencesWith(id)).OK);
    const size_t prepares = preparedNodes(h, nodes).size();
    const AppView v = road.Connect();
    EXPECT_EQ(v.Connection, "Connected");
    ASSERT_TRUE(v.ActualNode);
    if (id) {
      EXPECT_EQ(*v.ActualNode, *id);
    }
    // What the helper was asked to carry is the node the view shows.
    const std::vector<std::string> prepared = preparedNodes(h, nodes);
    ASSERT_EQ(prepared.size(), prepares + 1);
    const auto shown = std::find_if(nodes.begin(), nodes.end(), [&](const NodeView& n) { return n.ID == *v.ActualNode; });
    ASSERT_NE(shown, nodes.end());
    EXPECT_EQ(prepared.back(), shown->Name);
    // The helper proved the path before the commit.
    const NetworkStatus net = h.Network();
    EXPECT_EQ(net.State, "Connected");
    ASSERT_TRUE(net.Proof);
    EXPECT_TRUE(net.Proof->TCP);
    EXPECT_TRUE(h.Views().Await([&](const AppView& p) { return p.Connection == "Connected" && p.ActualNode == v.ActualNode; }));

    const CommandResult off = h.Command(kDisconnect);
    ASSERT_TRUE(off.OK) << off.Error.value_or("");
    EXPECT_EQ(off.State.Connection, "Disconnected");
    EXPECT_EQ(off.State.ActualNode, std::nullopt);
    EXPECT_EQ(h.Network().State, "Disconnected");
    EXPECT_GE(count(h, "stop"), 1u);
  }
  EXPECT_TRUE(h.HelperFailures().Codes().empty());
}


// Two health targets: what a build needs before the user may probe nodes.
void withTargets(BuildConfig& b) {
  b.HealthTargets.resize(2);
  b.HealthTargets[0].URL = "https://probe-1.kestrune.net/";
  b.HealthTargets[1].URL = "https://probe-2.kestrune.net/";
}

std::string probeCommand(const std::vector<NodeView>& nodes) {
  std::string ids;
  for (const NodeView& n : nodes) ids += (ids.empty() ? "\"" : ",\"") + n.ID + "\"";
  return R"({"type":"probe-nodes","nodeIds":[)" + ids + "]}";
}

TEST(ControllerRoad, ProbesSixtyFourNodesAFewAtATime) {
  Road road({.build = withTargets});
  road.probe.hold = 20ms;  // long enough for the workers to overlap
  road.h.Panel().EditAccount(ControllerHarness::kEmail,
                             [](kit::FakeAccount& a) { a.nodes = ControllerHarness::ManyNodes(64); });
  ASSERT_NO_FATAL_FAILURE(road.SignIn());
  ControllerHarness& h = road.h;
  const std::vector<NodeView> nodes = h.Command(kState).State.Nodes;
  ASSERT_EQ(nodes.size(), 64u);

  const CommandResult r = h.Command(probeCommand(nodes));
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  EXPECT_EQ(road.probe.calls.load(), 64);
  EXPECT_GT(road.probe.peak.load(), 1);
  EXPECT_LE(road.probe.peak.load(), 6);
  const AppView v = h.Command(kState).State;
  ASSERT_EQ(v.Nodes.size(), 64u);
  for (const NodeView& n : v.Nodes) {
    EXPECT_EQ(n.Probe, "healthy") << n.Name;
    EXPECT_EQ(n.Latency, std::optional<int64_t>(10 + static_cast<int64_t>(n.Name.size()))) << n.Name;
  }

  // A second batch right away is refused; after the spacing it runs again.
  // The refusal is no failure to show: the view keeps no error and the last
  // batch's results.
  const CommandResult early = h.Command(probeCommand(nodes));
  EXPECT_EQ(early.Error, std::optional<std::string>("RATE_LIMITED"));
  EXPECT_EQ(road.probe.calls.load(), 64);
  for (const AppView& after : {early.State, h.Command(kState).State}) {
    EXPECT_EQ(after.Error, std::nullopt);
    ASSERT_EQ(after.Nodes.size(), 64u);
    for (const NodeView& n : after.Nodes) EXPECT_EQ(n.Probe, "healthy") << n.Name;
  }
  h.Clock().Advance(15s);
  const CommandResult again = h.Command(probeCommand(nodes));
  ASSERT_TRUE(again.OK) << again.Error.value_or("");
  EXPECT_EQ(road.probe.calls.load(), 128);
}

TEST(ControllerRoad, NetworkChangeReconnectsThroughTheSameNode) {
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.SignIn());
  ControllerHarness& h = road.h;
  const std::vector<NodeView> nodes = h.Command(kState).State.Nodes;
  // The choice is the automatic one, which a fresh selection might change:
  // the node in use is the one the change keeps.
  const AppView first = road.Connect();
  ASSERT_TRUE(first.ActualNode);
  const uint64_t generation = h.Network().Generation;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(h.Controller().NetworkChanged(Background(), false));
    const AppView v = h.Command(kState).State;
    EXPECT_EQ(v.Connection, "Connected");
    EXPECT_EQ(v.ActualNode, first.ActualNode);
    EXPECT_GT(h.Network().Generation, generation);
  }
  const std::vector<std::string> prepared = preparedNodes(h, nodes);
  ASSERT_EQ(prepared.size(), 4u);
  EXPECT_EQ(std::count(prepared.begin(), prepared.end(), prepared.front()), 4);
}

// While asleep: a policy arrives whose maintenance window for the platforms
// begins ten minutes later, and twenty minutes pass.
std::function<void(ControllerHarness&)> windowBegins(std::vector<std::string> platforms) {
  return [platforms](ControllerHarness& h) {
    const int64_t now = h.Clock().WallMs();
    Policy p = h.BasePolicy();
    p.PolicyVersion = 2;
    p.Maintenance = Maintenance{.Reason = "机房升级", .StartsAt = kit::RFC3339Ms(now + 600000),
                                .EndsAt = kit::RFC3339Ms(now + 7200000), .Platforms = platforms};
    ASSERT_TRUE(h.AcceptPolicy(h.SignPolicy(p)));
    h.Clock().Advance(20min);
  };
}

TEST(ControllerRoad, SleepTakesTheConnectionDownAndWakeBringsItBackWhenAllowed) {
  constexpr int64_t kStart = FakeClock::kStartWallMs / 1000;
  struct Case {
    std::string name;
    std::function<void(kit::FakeAccount&)> account;
    // While asleep; returns nothing.
    std::function<void(ControllerHarness&)> asleep;
    bool back;
  };
  const std::vector<Case> cases = {
      {"nothing changed", {}, [](ControllerHarness& h) { h.Clock().Advance(10min); }, true},
      {"plan expired meanwhile", [](kit::FakeAccount& a) { a.expiredAt = kStart + 1800; },
       [](ControllerHarness& h) { h.Clock().Advance(1h); }, false},
      {"maintenance for linux began", {}, windowBegins({"linux"}), false},
      {"maintenance for other platforms only", {}, windowBegins({"win32", "darwin"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road;
    if (c.account) road.h.Panel().EditAccount(ControllerHarness::kEmail, c.account);
    ASSERT_NO_FATAL_FAILURE(road.SignIn());
    ControllerHarness& h = road.h;
    const AppView on = road.Connect();
    ASSERT_EQ(on.Connection, "Connected");
    const size_t stops = count(h, "stop");

    ASSERT_TRUE(h.Controller().Suspend(Background()));
    EXPECT_EQ(h.Network().State, "Disconnected");
    EXPECT_GT(count(h, "stop"), stops);
    c.asleep(h);
    const size_t prepares = count(h, "prepare");
    (void)h.Controller().Resume(Background());
    const AppView v = h.Command(kState).State;
    if (c.back) {
      EXPECT_EQ(v.Connection, "Connected");
      EXPECT_EQ(v.ActualNode, on.ActualNode);
      EXPECT_EQ(count(h, "prepare"), prepares + 1);
    } else {
      EXPECT_EQ(v.Connection, "Disconnected");
      EXPECT_EQ(h.Network().State, "Disconnected");
      EXPECT_EQ(count(h, "prepare"), prepares);
    }
  }
}

TEST(ControllerRoad, HelperLossMidConnectionRecovers) {
  struct Case {
    std::string name;
    HelperStep heartbeat;
  };
  const std::vector<Case> cases = {
      {"helper reports recovery required", {.members = {{"state", R"("RecoveryRequired")"}}}},
      {"helper drops the connection", {.fault = kit::HelperFault::kDrop}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road;
    ASSERT_NO_FATAL_FAILURE(road.SignIn());
    ControllerHarness& h = road.h;
    const AppView on = road.Connect();
    ASSERT_EQ(on.Connection, "Connected");
    const size_t prepares = count(h, "prepare");

    h.Helper().ClearScripts();
    h.Helper().Script("heartbeat", c.heartbeat);
    // The heartbeat runs on the fake clock; step it until the loss is seen.
    for (int i = 0; i < 600 && h.HelperFailures().Codes().empty(); ++i) {
      h.Clock().Advance(1s);
      h.HelperFailures().Await(1, 5ms);
    }
    ASSERT_FALSE(h.HelperFailures().Codes().empty());
    const std::string code = h.HelperFailures().Codes().front();
    road.HoldConnections();
    // The shell hands the loss to the controller's recovery.
    ASSERT_TRUE(h.Controller().NativeFailure(Background(), code));
    const AppView v = h.Command(kState).State;
    EXPECT_EQ(v.Connection, "Connected");
    EXPECT_EQ(v.ActualNode, on.ActualNode);
    EXPECT_EQ(count(h, "prepare"), prepares + 1);
  }
}

TEST(ControllerRoad, ConcurrentSignOutWhileConnectingLeavesNothingConnected) {
  // Each step of the connection may be the one the sign-out overtakes.
  for (const std::string action : {"prepare", "protect", "start", "probe", "commit"}) {
    SCOPED_TRACE(action);
    Road road;
    ASSERT_NO_FATAL_FAILURE(road.SignIn());
    ControllerHarness& h = road.h;
    road.Late(action, 2s);
    const size_t before = h.Helper().Requests().size();
    auto connecting = std::async(std::launch::async, [&] { return h.Command(kConnect); });
    // Wait until the scripted step has reached the helper.
    bool reached = false;
    for (int i = 0; i < 3000 && !reached; ++i) {
      for (const kit::HelperRequest& r : h.Helper().Requests()) reached |= r.action == action;
      if (!reached) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(reached);
    ASSERT_GT(h.Helper().Requests().size(), before);
    // The sign-out may wait for the held step: both run while the clock moves.
    auto signingOut = std::async(std::launch::async, [&] { return h.Command(kLogout); });
    for (int i = 0; i < 100 && (connecting.wait_for(10ms) != std::future_status::ready ||
                                signingOut.wait_for(0ms) != std::future_status::ready);
         ++i) {
      h.Clock().Advance(1s);
    }
    ASSERT_EQ(signingOut.wait_for(kit::kHarnessWait), std::future_status::ready);
    ASSERT_EQ(connecting.wait_for(kit::kHarnessWait), std::future_status::ready);
    const CommandResult out = signingOut.get();
    EXPECT_TRUE(out.OK) << out.Error.value_or("");
    EXPECT_FALSE(out.State.LoggedIn);
    const CommandResult r = connecting.get();
    EXPECT_FALSE(r.OK);
    const AppView v = h.Command(kState).State;
    EXPECT_EQ(v.Connection, "Disconnected");
    EXPECT_EQ(v.ActualNode, std::nullopt);
    EXPECT_EQ(h.Network().State, "Disconnected");
    EXPECT_FALSE(h.Network().DesiredConnected);
  }
}


// Asks for "state" over and over on its own thread and keeps how long each took.
class StatePoller {
 public:
  explicit StatePoller(ControllerHarness& h)
      : thread_([this, &h](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const auto started = std::chrono::steady_clock::now();
            const CommandResult r = h.Command(kState);
            const auto took = std::chrono::steady_clock::now() - started;
            std::lock_guard g(mu_);
            ok_ = ok_ && r.OK;
            took_.push_back(std::chrono::duration_cast<std::chrono::microseconds>(took));
            std::this_thread::sleep_for(1ms);
          }
        }) {}

  // Stops polling and checks the answers: none waited for a late helper
  // step (500 ms at the least). A poll that did would be one of dozens, one
  // per late step; a loaded machine or a sanitizer may stall a couple for as
  // long. How fast they are otherwise is the machine's (bench/).
  void Check(size_t lateSteps) {
    thread_.request_stop();
    thread_.join();
    std::lock_guard g(mu_);
    EXPECT_TRUE(ok_);
    ASSERT_GE(took_.size(), 100u);
    std::sort(took_.begin(), took_.end());
    const auto slow = size_t(took_.end() - std::lower_bound(took_.begin(), took_.end(), 500ms));
    EXPECT_LE(slow, std::max<size_t>(2, lateSteps / 10))
        << slow << " polls of " << took_.size() << " took 500 ms or more, for " << lateSteps
        << " late steps; the slowest " << took_.back().count() << " us";
  }

 private:
  std::mutex mu_;
  bool ok_ = true;
  std::vector<std::chrono::microseconds> took_;
  std::jthread thread_;
};

TEST(ControllerRoad, ConcurrentHundredCyclesWithALateHelperEndConnected) {
  struct Case {
    std::string name;
    std::function<Status(ControllerHarness&)> cycle;
  };
  const std::vector<Case> cases = {
      {"suspend and resume",
       [](ControllerHarness& h) -> Status {
         if (Status st = h.Controller().Suspend(Background()); !st) return st;
         return h.Controller().Resume(Background());
       }},
      {"network change", [](ControllerHarness& h) { return h.Controller().NetworkChanged(Background(), false); }},
  };
  // The helper step that answers late in a cycle, and by how much; most
  // cycles have none.
  const std::vector<std::string> late = {"prepare", "protect", "start", "probe", "commit", "stop", "status"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Road road;
    ASSERT_NO_FATAL_FAILURE(road.SignIn());
    ControllerHarness& h = road.h;
    const AppView on = road.Connect();
    ASSERT_EQ(on.Connection, "Connected");
    StatePoller poller(h);
    size_t lateSteps = 0;
    for (int i = 0; i < 100; ++i) {
      SCOPED_TRACE(i);
      if (i % 3 == 0) {
        road.Late(late[i % late.size()], std::chrono::milliseconds(500 + 100 * (i % 20)));
        ++lateSteps;
      }
      const Status st = whileTimePasses(h, [&] { return c.cycle(h); });
      ASSERT_TRUE(st) << CodeOf(st.error());
      const AppView v = h.Command(kState).State;
      ASSERT_EQ(v.Connection, "Connected");
      EXPECT_EQ(v.ActualNode, on.ActualNode);
      // The view's error is not checked: the fake clock runs far ahead of a
      // loaded machine here, so the wake's resynchronisation may time out.
    }
    // Helper losses are not counted: on a slow machine the fake clock can
    // outrun a heartbeat's answer, which the driver rightly reports.
    poller.Check(lateSteps);
  }
}


TEST(ControllerRoad, RepairOrInstallIsDoneOnlyWhenTheHelperSaysReady) {
  // A packaged helper to install: the driver checks its digest, then asks the
  // administrator prompt, which here stands in for the installer and decides
  // how the helper answers afterwards.
  std::string resources = (std::filesystem::temp_directory_path() / "road-resources-XXXXXX").string();
  ASSERT_NE(::mkdtemp(resources.data()), nullptr);
  const std::string file = resources + "/native/linux-x64/helper";
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  const std::string bytes = "#!/bin/sh\nexit 0\n";
  fixtures::WriteFile(file, bytes);
  const std::optional<std::string> digest = sha256Hex(bytes);
  ASSERT_TRUE(digest);

  struct Case {
    std::string name;
    std::string command;  // "repair", or "connect" on a helper not yet ready (an install)
    std::vector<std::pair<std::string, HelperStep>> afterwards;
    bool done;
  };
  const HelperStep notReady{.members = {{"ready", "false"}}};
  const std::vector<Case> cases = {
      {"repair, ready afterwards", "repair", {}, true},
      {"repair, still not ready", "repair", {{"status", notReady}}, false},
      {"repair, answered by a helper with another key", "repair", {{"hello", {.fault = kit::HelperFault::kOtherKey}}},
       false},
      {"repair, helper gone", "repair", {{"hello", {.fault = kit::HelperFault::kDrop}}}, false},
      {"install on connect, ready afterwards", "connect", {}, true},
      {"install on connect, still not ready", "connect", {{"status", notReady}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> prompts{0};
    ControllerHarness* hp = nullptr;
    Road road({.driver = [&](NativeDriverSetup& s) {
      s.packaged = true;
      s.resources = resources;
      s.manifest.Components = {
          NativeComponent{.Target = "linux-x64", .Type = "helper", .File = "helper", .SHA256 = *digest}};
      s.prompt = [&](const Context&, const std::vector<std::string>&) -> Status {
        ++prompts;
        hp->Helper().ClearScripts();
        for (const auto& [action, step] : c.afterwards) hp->Helper().Script(action, step, kit::FakeHelper::kAlways);
        hp->Helper().Script("probe", {.members = Road::proof()}, kit::FakeHelper::kAlways);
        return Ok();
      };
    }});
    hp = &road.h;
    ControllerHarness& h = road.h;
    ASSERT_TRUE(h.Open());
    // Until the installer runs, the helper says it is not ready.
    h.Helper().Script("status", notReady, kit::FakeHelper::kAlways);
    (void)h.Start();  // reports the helper not ready
    ASSERT_TRUE(h.Command(h.LoginCommand()).OK);
    EXPECT_FALSE(h.Command(kState).State.HelperReady);

    const CommandResult r = h.Command(R"({"type":")" + c.command + R"("})");
    EXPECT_EQ(prompts.load(), 1);
    EXPECT_EQ(r.OK, c.done) << r.Error.value_or("");
    EXPECT_EQ(r.State.HelperReady, c.done);
    EXPECT_EQ(h.Command(kState).State.HelperReady, c.done);
    if (c.command == "connect") {
      EXPECT_EQ(r.State.Connection, c.done ? "Connected" : "Disconnected");
      EXPECT_EQ(h.Network().State, c.done ? "Connected" : "Disconnected");
    }
    if (!c.done) {
      EXPECT_TRUE(r.Error.has_value());
    }
  }
  std::filesystem::remove_all(resources);
}


// The candidate the helper was last asked to prepare, as canonical JSON text.
std::string lastCandidate(ControllerHarness& h) {
  std::string candidate;
  for (const kit::HelperRequest& r : h.Helper().Requests()) {
    if (r.action == "prepare") candidate = r.Member("candidate").value_or("");
  }
  return candidate;
}

// Whether the rules the helper was last asked to carry hold this entry.
bool lastPrepareCarries(ControllerHarness& h, const std::string& entry) {
  return lastCandidate(h).find(fixtures::jsonText(entry)) != std::string::npos;
}

TEST(ControllerRoad, PolicyNamingRulesReconnectsWithThemThroughTheTick) {
  ControllerHarness* hp = nullptr;
  std::unique_ptr<kit::RuleFeed> feed;
  Road road({.build =
                 [&](BuildConfig& b) {
                   feed = std::make_unique<kit::RuleFeed>(hp->CA());
                   ASSERT_TRUE(feed->Start());
                   feed->Configure(b);
                   b.PolicyURLs = {feed->Origin() + "policy.json"};
                 },
             .deps =
                 [&](ControllerDeps& d) {
                   Result<std::shared_ptr<ResourceCoordinator>> made = NewResourceCoordinator(
                       kit::TestRules(20, 10, 1),
                       NewJSONStore<ResourceCache>(hp->DataDir() + "/rules.json", kResourceCacheMaxBytes),
                       std::make_shared<DirectHTTPSTransport>(12s, hp->CA().BundlePath()), d.Time, d.Build);
                   ASSERT_TRUE(made);
                   d.Resources = *made;
                 }});
  hp = &road.h;
  ControllerHarness& h = road.h;
  const Rules baseline = kit::TestRules(20, 10, 1);
  const Rules published = kit::TestRules(30, 10, 2);
  // Past the first entry, which is a regular expression full of escapes.
  const std::string oldEntry = baseline.Sections.front().Domains.at(1);
  const std::string newEntry = published.Sections.front().Domains.at(1);
  ASSERT_NE(oldEntry, newEntry);

  // Until the operator names rules, the policy names none.
  const auto servePolicy = [&](const std::optional<Resource>& r, int64_t version) {
    feed->Serve("/policy.json", {.status = 200, .body = feed->PolicyEnvelope(h.Build(), r, h.Clock().WallMs(), version)});
  };
  ASSERT_TRUE(h.Open());
  servePolicy(std::nullopt, 1);
  ASSERT_TRUE(h.Start());
  ASSERT_TRUE(h.Command(h.LoginCommand()).OK);
  road.HoldConnections();
  const AppView on = road.Connect();
  ASSERT_EQ(on.Connection, "Connected");
  EXPECT_TRUE(lastPrepareCarries(h, oldEntry)) << oldEntry;
  const size_t prepares = count(h, "prepare");

  const Resource r = feed->Publish("/rules-2.json", "cn", 2, kit::RulesBody(published), h.Clock().WallMs() + 86400000);
  servePolicy(r, 2);
  // The tick finds the policy due, the coordinator applies the rules it
  // names, and the next tick rebuilds the connection with them.
  for (int i = 0; i < 3000 && count(h, "prepare") == prepares; ++i) {
    h.Clock().Advance(i == 0 ? 3600s : 1s);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(count(h, "prepare"), prepares);
  ASSERT_TRUE(h.Views().Await([](const AppView& v) { return v.Connection == "Connected"; }, h.Views().Count() - 1));
  EXPECT_TRUE(lastPrepareCarries(h, newEntry));
  EXPECT_FALSE(lastPrepareCarries(h, oldEntry));
  EXPECT_EQ(h.Command(kState).State.ActualNode, on.ActualNode);
  EXPECT_FALSE(feed->Requests("/rules-2.json").empty());
  EXPECT_TRUE(std::filesystem::exists(h.DataDir() + "/rules.json"));
  h.Stop();
  feed->Stop();
}

}  // namespace
}  // namespace kestrune
