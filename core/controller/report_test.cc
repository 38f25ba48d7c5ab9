/*
 * Tests of the controller's problem report run it through real telemetry against a loopback
 * collector. ReportRig wires a Rig with that telemetry and an optional self-check that records the
 * nodes it receives. HeldReport parks a report at the collector so a test can act while the report
 * is in flight. Tests read the decoded bodies the collector received and the controller's Report
 * view. They cover the body's contents, repeated reports, code validation and failures, a missing
 * upload address, session changes clearing the shown code, and the rule of one report in flight.
 */
#include <gtest/gtest.h>

#include <future>

#include "testing/checks_rig.h"
#include "core/service/telemetry.h"
#include "testing/fake_collector.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using checks::Rig;
using testing::FakeCollector;
using testing::kCollectorReportPath;

// Signs in whoever asks, so that "login" installs a session of its own.
class OpenPanel : public stubs::NoPanel {
 public:
  // Any credentials sign in as u-2 with the given email, so the login command in the session tests
  // succeeds and replaces the current session.
  Result<Session> Login(const Context&, std::string_view, std::string_view email, std::string_view) override {
    return Session{"u-2", std::string(email), "token-2", "g-2"};
  }
};

// A rig whose telemetry posts to a loopback collector.
struct ReportRig {
  Rig rig;
  // Declared after rig because members are built in declaration order, and the collector needs
  // rig.ca.
  FakeCollector collector{rig.ca};
  std::shared_ptr<Telemetry> telemetry;
  std::mutex mu;
  std::vector<std::vector<ProxyNode>> checkedNodes;

  // withSelfCheck false leaves SelfCheck unset, so the checks hold only the state row; a non-null
  // panel replaces the rig's default.
  explicit ReportRig(bool withSelfCheck = true, std::shared_ptr<Panel> panel = nullptr) {
    EXPECT_TRUE(collector.Start());
    // The collector's feed URL serves as the telemetry upload address;
    // WithoutUploadAddressTheStatusStays shows that an empty list disables reports.
    rig.build.UpdateFeedURLs = {collector.FeedURL()};
    telemetry = NewTelemetry(rig.dir + "/telemetry.json", rig.http, rig.build, [] { return TelemetryInfo{}; },
                             rig.clock);
    rig.Make([&](ControllerDeps& d) {
      d.Telemetry = telemetry;
      if (panel) d.Panel = panel;
      if (!withSelfCheck) return;
      // Runs on the sending thread, hence the lock around checkedNodes. The two rows it returns
      // follow the state row, making three checks.
      d.SelfCheck = [this](const Context&, const std::vector<ProxyNode>& nodes) {
        std::lock_guard g(mu);
        checkedNodes.push_back(nodes);
        return std::vector<GeneralObject>{
            GeneralObject().Set("name", "dns").Set("kind", "dns").Set("ok", false).Set("error", "timeout"),
            GeneralObject().Set("name", "node-a").Set("kind", "tcp").Set("ok", true).Set("ms", 12.0)};
      };
    });
  }
  Status Send(const std::string& note) { return rig.peer().SendReport(Background(), note); }
};

// A report held at the collector until released; released on the way out
// whatever happened, so that a failing test does not wait for it for ever.
class HeldReport {
 public:
  // The scripted step runs before the collector answers: it signals arrival and then blocks until
  // release_ is set. The send runs on std::async so the test thread stays free meanwhile.
  HeldReport(ReportRig& r, std::string note) {
    std::shared_future<void> released = release_.get_future().share();
    r.collector.Script(kCollectorReportPath, {.before = [this, released] {
                                                arrived_.set_value();
                                                released.wait();
                                              }});
    // The lambda holds r by reference, so the ReportRig must outlive this object; the tests
    // declare r first, so it is destroyed last.
    sent_ = std::async(std::launch::async, [&r, note = std::move(note)] { return r.Send(note); });
  }
  // The body runs before the members are destroyed. sent_ comes from std::async, so its destructor
  // waits for the send, which could not end unless the collector were released first.
  ~HeldReport() {
    if (!released_) release_.set_value();
  }
  // A promise's get_future may be called only once, so Arrived can be asked only once per
  // HeldReport.
  bool Arrived() { return arrived_.get_future().wait_for(30s) == std::future_status::ready; }
  // The report's result once it is let through.
  Status Release() {
    released_ = true;
    release_.set_value();
    // The bound turns a send that never ends into a kCancelled failure instead of a hung test.
    if (sent_.wait_for(30s) != std::future_status::ready) return Fail(kCancelled);
    return sent_.get();
  }

 private:
  std::promise<void> arrived_, release_;
  bool released_ = false;
  std::future<Status> sent_;
};

const GeneralValue* member(const GeneralObject& o, std::string_view name) { return o.Find(name); }

// A missing or non-string member reads as "<absent>", so a failed comparison shows what was found
// instead of crashing.
std::string text(const GeneralObject& o, std::string_view name) {
  const GeneralValue* v = o.Find(name);
  return v && v->If<std::string>() ? *v->If<std::string>() : std::string("<absent>");
}

// Missing data yields a shared empty list, so size assertions fail cleanly and no null is ever
// dereferenced.
const GeneralList& list(const GeneralObject& o, std::string_view name) {
  static const GeneralList empty;
  const GeneralValue* v = o.Find(name);
  return v && v->If<GeneralList>() ? *v->If<GeneralList>() : empty;
}

const GeneralObject& obj(const GeneralValue& v) {
  static const GeneralObject empty;
  return v.If<GeneralObject>() ? *v.If<GeneralObject>() : empty;
}

TEST(Report, ReachesTheCollectorWithStateSelfCheckAndEvents) {
  ReportRig r;
  ProxyNode node;
  node.ID = "n-1";
  node.Name = "Tokyo 1";
  Account account;
  account.PlanName = "Pro";
  account.ExpiresAt = "2030-01-01T00:00:00Z";
  // A session with one node and an account gives the state row its plan members and the self-check
  // its node list.
  r.rig.peer().SetSession(Session{"u-1", "alice@kestrune.net", "token-secret", "g-1"}, account, {node});
  // One telemetry event plus one diagnostics entry, so the events hold both kinds.
  r.telemetry->Record("connect", GeneralObject().Set("ok", true), false);
  r.rig.peer().Record("sync", "SYNC_FAILED");

  ASSERT_TRUE(r.Send("it is slow"));
  const AppView after = r.rig.controller->View();
  EXPECT_EQ(after.Report.Status, "sent");
  // AB12CD is the collector's code until SetReportCode changes it.
  EXPECT_EQ(after.Report.Code.value_or(""), "AB12CD");

  const std::vector<GeneralObject> bodies = r.collector.Decoded(kCollectorReportPath);
  ASSERT_EQ(bodies.size(), 1u);
  const GeneralObject& body = bodies[0];
  EXPECT_EQ(text(body, "note"), "it is slow");

  const GeneralList& checks = list(body, "checks");
  // The state row comes first, then the self-check's two rows in their order.
  ASSERT_EQ(checks.size(), 3u);
  const GeneralObject& state = obj(checks[0]);
  const AppView view = r.rig.controller->View();
  struct Want {
    const char* name;
    std::string value;
  };
  // The state row's text members must match the controller's view; rule mode and memory storage
  // are the rig's defaults.
  for (const Want& w : std::vector<Want>{{"name", "client"},
                                         {"kind", "state"},
                                         {"connection", view.Connection},
                                         {"sync", view.Sync},
                                         {"mode", "rule"},
                                         {"storage", "memory"},
                                         {"rules", view.Rules},
                                         {"policy", view.Policy},
                                         {"update", view.Update},
                                         {"plan", "Pro"},
                                         {"planStatus", view.Account->Status},
                                         {"expiresAt", "2030-01-01T00:00:00Z"}}) {
    EXPECT_EQ(text(state, w.name), w.value) << w.name;
  }
  ASSERT_TRUE(member(state, "helper") && member(state, "helper")->If<bool>());
  EXPECT_FALSE(*member(state, "helper")->If<bool>());
  ASSERT_TRUE(member(state, "automatic") && member(state, "automatic")->If<bool>());
  // stateRow sets automatic to true when the preferences pick no node, which holds for a fresh
  // rig.
  EXPECT_TRUE(*member(state, "automatic")->If<bool>());
  // UsableUntil is sent as a double and must equal the view's value.
  ASSERT_TRUE(member(state, "usableUntil") && member(state, "usableUntil")->If<double>());
  ASSERT_TRUE(view.UsableUntil);
  EXPECT_EQ(*member(state, "usableUntil")->If<double>(), static_cast<double>(*view.UsableUntil));
  EXPECT_FALSE(member(state, "error"));
  EXPECT_EQ(text(obj(checks[1]), "name"), "dns");
  EXPECT_EQ(text(obj(checks[2]), "name"), "node-a");
  {
    std::lock_guard g(r.mu);
    // The self-check received the snapshot's nodes, here the single n-1.
    ASSERT_EQ(r.checkedNodes.size(), 1u);
    ASSERT_EQ(r.checkedNodes[0].size(), 1u);
    EXPECT_EQ(r.checkedNodes[0][0].ID, "n-1");
  }

  const GeneralList& events = list(body, "events");
  ASSERT_GE(events.size(), 3u);
  // Telemetry's own events first (the connect event and the ring's mirror of
  // the sync entry), then the ring's entries as local events.
  EXPECT_EQ(text(obj(events[0]), "type"), "connect");
  const GeneralObject& local = obj(events.back());
  EXPECT_EQ(text(local, "type"), "local");
  EXPECT_EQ(text(local, "stage"), "sync");
  EXPECT_EQ(text(local, "code"), "SYNC_FAILED");
  EXPECT_EQ(text(local, "time"), "2023-11-14T22:13:20Z");  // python3: datetime.utcfromtimestamp(1700000000)

  // The raw bodies must never carry the session's token.
  for (const std::string& raw : r.collector.Bodies(kCollectorReportPath)) {
    EXPECT_EQ(raw.find("token-secret"), std::string::npos);
  }
}

TEST(Report, SecondReportAfterOneWasSent) {
  ReportRig r;
  // No session is set here, so this report and the next go out signed out.
  ASSERT_TRUE(r.Send(""));
  EXPECT_EQ(r.rig.controller->View().Report, (ReportView{.Status = "sent", .Code = "AB12CD"}));
  r.collector.SetReportCode("ZX90QW");
  ASSERT_TRUE(r.Send("again"));
  // A second report after one that ended starts afresh and shows the new code.
  EXPECT_EQ(r.rig.controller->View().Report, (ReportView{.Status = "sent", .Code = "ZX90QW"}));
  const std::vector<GeneralObject> bodies = r.collector.Decoded(kCollectorReportPath);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(text(bodies[0], "note"), "");
  EXPECT_EQ(text(bodies[1], "note"), "again");
  // Signed out: no account members, and the self-check gets no nodes.
  const GeneralObject& state = obj(list(bodies[1], "checks")[0]);
  EXPECT_FALSE(member(state, "plan"));
  EXPECT_FALSE(member(state, "planStatus"));
  EXPECT_FALSE(member(state, "expiresAt"));
  EXPECT_FALSE(member(state, "usableUntil"));
  std::lock_guard g(r.mu);
  ASSERT_EQ(r.checkedNodes.size(), 2u);
  // Without a snapshot the self-check is still called, with an empty node list.
  EXPECT_TRUE(r.checkedNodes[1].empty());
}

// Each case scripts one collector answer. Only the code of upper-case ASCII letters and digits is
// accepted; punctuation, non-ASCII letters, lower case and a 503 all end as failed with
// CONTROL_UNAVAILABLE and no code.
TEST(Report, FailuresAndCodes) {
  struct Case {
    const char* what;
    testing::CollectorStep step;
    std::string status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"letters and digits", {.body = R"({"code":"Q1W2E3"})"}, "sent", ""},
      {"punctuation", {.body = R"({"code":"AB-12C"})"}, "failed", "CONTROL_UNAVAILABLE"},
      {"letters beyond ASCII", {.body = "{\"code\":\"\xc3\x84\xc3\x84\xc3\x84\"}"}, "failed", "CONTROL_UNAVAILABLE"},
      {"lower case", {.body = R"({"code":"ab12cd"})"}, "failed", "CONTROL_UNAVAILABLE"},
      {"server error", {.status = 503}, "failed", "CONTROL_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    ReportRig r(false);
    r.collector.Script(kCollectorReportPath, c.step);
    Status st = r.Send("n");
    EXPECT_EQ(r.rig.controller->View().Report.Status, c.status) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.what;
      EXPECT_EQ(r.rig.controller->View().Report.Code.value_or(""), "Q1W2E3") << c.what;
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(CodeOf(st.error()), c.error) << c.what;
      EXPECT_FALSE(r.rig.controller->View().Report.Code) << c.what;
    }
  }
}

// Without feed URLs the telemetry is not enabled, so sendReport fails before it marks the report
// as sending: the status stays idle and no report is offered.
TEST(Report, WithoutUploadAddressTheStatusStays) {
  Rig rig;
  rig.build.UpdateFeedURLs.clear();
  auto telemetry =
      NewTelemetry(rig.dir + "/telemetry.json", rig.http, rig.build, [] { return TelemetryInfo{}; }, rig.clock);
  rig.Make([&](ControllerDeps& d) { d.Telemetry = telemetry; });
  Status st = rig.peer().SendReport(Background(), "n");
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "CONFIGURATION_REQUIRED");
  EXPECT_EQ(rig.controller->View().Report.Status, "idle");
  EXPECT_FALSE(rig.controller->View().ReportAvailable);
}

// The code the user quotes belongs to the session it was sent in: after a
// sign-out, or a sign-in after a session that ended otherwise, the report
// panel starts empty.
TEST(Report, ANewSessionShowsNoEarlierCode) {
  struct Case {
    const char* what;
    std::vector<std::string> commands;
  };
  const std::vector<Case> cases = {
      {"signed out", {R"({"type":"logout"})"}},
      {"signed out and in", {R"({"type":"logout"})", R"({"type":"login","email":"b@kestrune.net","password":"pw"})"}},
      {"signed in over a session that ended otherwise",
       {R"({"type":"login","email":"b@kestrune.net","password":"pw"})"}},
  };
  // Each case sends a report in the first session, runs commands that change the session, and
  // expects the view back at a default ReportView. A report sent afterwards must show its code as
  // usual.
  for (const Case& c : cases) {
    ReportRig r(false, std::make_shared<OpenPanel>());
    Account a;
    a.Email = "alice@kestrune.net";
    r.rig.peer().SetSession(Session{"u-1", "alice@kestrune.net", "t", "g-1"}, a, {});
    ASSERT_TRUE(r.Send("")) << c.what;
    ASSERT_EQ(r.rig.controller->View().Report, (ReportView{.Status = "sent", .Code = "AB12CD"})) << c.what;
    // Command results are ignored; only their effect on the report view is checked.
    for (const std::string& cmd : c.commands) (void)r.rig.Run(cmd);
    EXPECT_EQ(r.rig.controller->View().Report, ReportView{}) << c.what;
    // A report of the new session is shown as ever.
    r.collector.SetReportCode("ZX90QW");
    ASSERT_TRUE(r.Send("")) << c.what;
    EXPECT_EQ(r.rig.controller->View().Report, (ReportView{.Status = "sent", .Code = "ZX90QW"})) << c.what;
  }
}

// One still being sent at the sign-out ends without showing its code to the
// next session.
TEST(ReportConcurrent, AReportEndingAfterTheSignOutShowsNoCode) {
  ReportRig r(false);
  HeldReport first(r, "first");
  // Waits until the collector is holding the report, so the sign-out surely comes while the report
  // is in flight.
  ASSERT_TRUE(first.Arrived());
  (void)r.rig.Run(R"({"type":"logout"})");
  EXPECT_EQ(r.rig.controller->View().Report.Status, "sending") << "the one in flight is left to end";
  EXPECT_TRUE(first.Release());
  EXPECT_EQ(r.collector.Decoded(kCollectorReportPath).size(), 1u);
  // The send itself succeeded, but the session counter changed meanwhile, so the view is reset
  // instead of showing the code.
  EXPECT_EQ(r.rig.controller->View().Report, ReportView{});
}

TEST(ReportConcurrent, OneReportInFlight) {
  ReportRig r(false);
  HeldReport first(r, "first");
  ASSERT_TRUE(first.Arrived());
  EXPECT_EQ(r.rig.controller->View().Report, (ReportView{.Status = "sending", .Code = std::nullopt}));
  // Returns Ok at once while the first is sending and posts nothing, so the collector holds only
  // the first body.
  EXPECT_TRUE(r.Send("second")) << "a report while one is sending succeeds and does nothing";
  EXPECT_TRUE(first.Release());
  const std::vector<GeneralObject> bodies = r.collector.Decoded(kCollectorReportPath);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(text(bodies[0], "note"), "first");
  EXPECT_EQ(r.rig.controller->View().Report.Status, "sent");
}

}  // namespace
}  // namespace kestrune
