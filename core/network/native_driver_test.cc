/*
 * Tests NativeDriver and its free functions against a FakeHelper that answers on a local endpoint
 * and can be scripted per action, with a FakeClock so that heartbeats, call limits and scripted
 * delays advance only when a test moves the clock. NativeDriverTest binds each driver to one
 * shared helper, records failure reports, and swaps the administrator prompt for a counter. Table
 * tests that check request counts or connections build a fresh helper or driver for each row, so
 * earlier rows leave no trace. NativeRepairTest adds a temporary resources tree holding a
 * shell-script helper whose digest the manifest names, so a repair runs real programs through
 * runPromptProgram. Each driver call is counted as two fake requests, the action and its hello.
 */
#include "core/network/native_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/service/envelope.h"
#include <unistd.h>
#include "testing/fake_helper.h"
#include "testing/fixtures.h"
#include "testing/native_fixture.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FailureRecorder;
using testing::FakeHelper;
using testing::HelperFault;
using testing::HelperRequest;
using testing::HelperStep;
using testing::SampleCandidate;
using testing::SampleNode;

// Reduces a Status to "ok" or its error code, so every table can compare results as plain strings.
std::string codeOf(const Status& st) { return st ? std::string("ok") : CodeOf(st.error()); }
template <typename T>
std::string codeOf(const Result<T>& r) {
  return r ? std::string("ok") : CodeOf(r.error());
}

// Keeps the fake's recorded requests for one action, in the order they arrived; the copy does not
// change as later requests come in.
std::vector<HelperRequest> requestsOf(const FakeHelper& helper, std::string_view action) {
  std::vector<HelperRequest> out;
  for (const HelperRequest& r : helper.Requests()) {
    if (r.action == action) out.push_back(r);
  }
  return out;
}

// A direct transport that only counts.
class CountingTransport final : public Transport {
 public:
  // Always answers 204, so a test can tell from the count alone whether HelperTransport went
  // direct.
  Result<HTTPResponse> Request(const Context&, const HTTPRequest&) override {
    ++calls;
    return HTTPResponse{.Status = 204};
  }
  // Atomic because some tests send requests from a std::async thread while the test thread reads
  // the count.
  std::atomic<int> calls{0};
};

class NativeDriverTest : public ::testing::Test {
 protected:
  // Without a started helper there is no endpoint to hand the drivers, so the whole test stops
  // here.
  void SetUp() override { ASSERT_TRUE(helper.Start()); }
  // The endpoint and failure callback are always replaced. The prompt is replaced only when the
  // caller left it empty, so repair tests keep their own prompt while the others get one that just
  // counts and succeeds.
  std::unique_ptr<NativeDriver> makeDriver(NativeDriverSetup setup = {}) {
    setup.endpoint = helper.Endpoint();
    setup.failed = [this](std::string_view code) { failures(code); };
    if (!setup.prompt) setup.prompt = [this](const Context&, const std::vector<std::string>&) {
      ++prompts;
      return Ok();
    };
    return std::make_unique<NativeDriver>(std::move(setup));
  }
  // An unscripted fake answers "status" as ready, so Initialize is expected to leave the driver
  // verified.
  std::unique_ptr<NativeDriver> verifiedDriver() {
    auto d = makeDriver();
    (void)d->Initialize(Background());
    EXPECT_TRUE(d->Verified());
    return d;
  }
  // Moves the fake clock through one heartbeat period once the ticker waits.
 public:
  // Waits until the heartbeat's ticker is waiting on the clock before moving it; moving it earlier
  // lets the period pass without a beat.
  void tick() {
    ASSERT_TRUE(clock.AwaitTimers(1));
    clock.Advance(kHeartbeatPeriod);
  }

  // Declared before helper because the helper is built with this clock, and members are built in
  // declaration order.
  FakeClock clock;
  FakeHelper helper{clock};
  FailureRecorder failures;
  std::atomic<int> prompts{0};
};

// Initialize returns ok in every row. Verified follows the reply's "ready" member, while a
// "RecoveryRequired" state is reported once through the failure callback whatever "ready" says. A
// refusal or a dropped reply leaves the driver unverified and reports nothing.
TEST_F(NativeDriverTest, InitializeFollowsTheStatusReply) {
  struct {
    std::string name;
    std::optional<HelperStep> status;
    bool verified;
    size_t reports;
  } cases[] = {
      {"ready", std::nullopt, true, 0},
      {"not ready", HelperStep{.members = {{"ready", "false"}}}, false, 0},
      {"ready but recovery required", HelperStep{.members = {{"state", R"("RecoveryRequired")"}}}, true, 1},
      {"not ready and recovery required",
       HelperStep{.members = {{"state", R"("RecoveryRequired")"}, {"ready", "false"}}}, false, 1},
      {"refused", HelperStep::Failing("NETWORK_CONFLICT"), false, 0},
      {"dropped", HelperStep{.fault = HelperFault::kDrop}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own recorder and driver, so a row counts only the reports it caused.
    FailureRecorder local;
    NativeDriverSetup setup;
    setup.endpoint = helper.Endpoint();
    setup.failed = [&local](std::string_view code) { local(code); };
    NativeDriver driver(std::move(setup));
    // A row with no step takes the fake's default reply, which the first row shows to be ready.
    if (c.status) helper.Script("status", *c.status);
    EXPECT_EQ(codeOf(driver.Initialize(Background())), "ok");
    EXPECT_EQ(driver.Verified(), c.verified);
    EXPECT_EQ(local.Codes(), std::vector<std::string>(c.reports, "NETWORK_RECOVERY_REQUIRED"));
  }
}

// Rules or a mode the driver rejects fail with INVALID_INPUT before anything is sent. A reply
// without a usable ticket becomes COMPONENTS_UNAVAILABLE, a helper code is passed through, and a
// dropped reply becomes COMPONENTS_UNAVAILABLE.
TEST_F(NativeDriverTest, PrepareFailures) {
  Candidate badRules = SampleCandidate();
  badRules.Rules.Sections[0].Domains = {"nonsense"};
  Candidate badMode = SampleCandidate();
  badMode.Mode = "direct";
  struct {
    std::string name;
    Candidate candidate;
    std::optional<HelperStep> prepare;
    std::string code;
    bool sent;
  } cases[] = {
      {"rules invalid", badRules, std::nullopt, "INVALID_INPUT", false},
      {"mode not rule or global", badMode, std::nullopt, "INVALID_INPUT", false},
      {"no ticket", SampleCandidate(), HelperStep{.members = {{"ticket", std::nullopt}}}, "COMPONENTS_UNAVAILABLE",
       true},
      {"empty ticket", SampleCandidate(), HelperStep{.members = {{"ticket", R"("")"}}}, "COMPONENTS_UNAVAILABLE",
       true},
      {"helper refuses", SampleCandidate(), HelperStep::Failing("NETWORK_CONFLICT"), "NETWORK_CONFLICT", true},
      {"helper gone", SampleCandidate(), HelperStep{.fault = HelperFault::kDrop}, "COMPONENTS_UNAVAILABLE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = makeDriver();
    // The helper is shared across rows, so only the requests this row adds are counted.
    const size_t before = requestsOf(helper, "prepare").size();
    if (c.prepare) helper.Script("prepare", *c.prepare);
    EXPECT_EQ(codeOf(driver->Prepare(Background(), c.candidate)), c.code);
    EXPECT_EQ(requestsOf(helper, "prepare").size(), before + (c.sent ? 1 : 0));
    EXPECT_EQ(driver->Ticket(), "");  // a failed prepare keeps the previous one: none
    // A row that fails before sending leaves its scripted step unused; clearing the scripts keeps
    // that step from answering the next row.
    helper.ClearScripts();
  }
}

// Each node is sent with keys in sorted order. A present but empty wsPath is sent empty, an absent
// method is left out, and the pool nodes get their own "ai" from their regions. The first ticket
// this fake hands out is "ticket-1", and the driver keeps it.
TEST_F(NativeDriverTest, PrepareSendsTheNodeRecordsOnly) {
  auto driver = makeDriver();
  Candidate c = SampleCandidate();
  ProxyNode empties = SampleNode("b.example.com", std::nullopt);
  empties.WSPath = "";  // present but empty is sent empty
  empties.Method = std::nullopt;
  c.Pool = {empties, SampleNode("c.example.com", "HK")};
  Result<std::string> ticket = driver->Prepare(Background(), c);
  ASSERT_TRUE(ticket) << ticket.error().Text();
  std::vector<HelperRequest> sent = requestsOf(helper, "prepare");
  ASSERT_EQ(sent.size(), 1u);
  const std::string node =
      R"({"ai":true,"credential":"0a5b1c2d-0000-4000-8000-000000000001","host":"node.example.com",)"
      R"("port":443,"protocol":"vless","security":"tls","sni":"node.example.com","transport":"tcp"})";
  const std::string b =
      R"({"ai":false,"credential":"0a5b1c2d-0000-4000-8000-000000000001","host":"b.example.com",)"
      R"("port":443,"protocol":"vless","security":"tls","sni":"node.example.com","transport":"tcp","wsPath":""})";
  const std::string hk =
      R"({"ai":false,"credential":"0a5b1c2d-0000-4000-8000-000000000001","host":"c.example.com",)"
      R"("port":443,"protocol":"vless","security":"tls","sni":"node.example.com","transport":"tcp"})";
  EXPECT_EQ(sent[0].Member("candidate"), R"({"authorizedUntil":1900000000000,"automatic":false,"mode":"rule",)"
                                         R"("node":)" + node + R"(,"pool":[)" + b + "," + hk +
                                             R"(],"rules":{"schemaVersion":2,"sections":[{"domains":["domain:example.cn"],"ips":["10.0.0.0/8"],)"
                                             R"("target":"direct"}]}})");
  EXPECT_EQ(*ticket, "ticket-1");
  EXPECT_EQ(driver->Ticket(), "ticket-1");
}

// The table fixes the rule: no region, an empty one, CN, HK and MO give false, while any other
// gives true. Lower-case "cn" gives true, so the comparison is case-sensitive. The region and id
// never leave the client, and a candidate with no pool sends an empty array instead of leaving the
// member out.
TEST_F(NativeDriverTest, NodeRegionDecidesAI) {
  struct {
    std::optional<std::string> region;
    bool ai;
  } cases[] = {{std::nullopt, false}, {"", false}, {"CN", false}, {"HK", false},
               {"MO", false},         {"JP", true}, {"US", true},  {"cn", true}};
  for (const auto& c : cases) {
    JSONObject n = nativeNode(SampleNode("h", c.region));
    const JSONElement* ai = n.Find("ai");
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(*ai->If<bool>(), c.ai) << c.region.value_or("(none)");
    EXPECT_EQ(n.Find("region"), nullptr);
    EXPECT_EQ(n.Find("id"), nullptr);
  }
  Candidate lone = SampleCandidate();
  Result<std::string> text = EncodeJSON(nativeCandidate(lone));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("pool":[])"), std::string::npos) << *text;
}

// Each ticket action sends the ticket it was given and no deadline. A probe reply without a proof
// becomes CONNECT_TIMEOUT, a helper code is passed through, and a code the client does not know
// becomes COMPONENTS_UNAVAILABLE.
TEST_F(NativeDriverTest, TicketActionsAndTheirFailures) {
  auto driver = verifiedDriver();
  ASSERT_TRUE(driver->Prepare(Background(), SampleCandidate()));
  const std::string t = "ticket-1";
  EXPECT_EQ(codeOf(driver->Protect(Background(), t, clock.Mono())), "ok");
  EXPECT_EQ(codeOf(driver->Start(Background(), t)), "ok");
  helper.Script("probe", {.members = {{"proof", R"({"tcp":true,"udp":false,"dns":true,"ipv6":false})"}}});
  Result<NetworkProof> proof = driver->Probe(Background(), t);
  ASSERT_TRUE(proof);
  EXPECT_EQ(*proof, (NetworkProof{.TCP = true, .UDP = false, .DNS = true, .IPv6 = false}));
  EXPECT_EQ(codeOf(driver->Probe(Background(), t)), "CONNECT_TIMEOUT");  // no proof
  EXPECT_EQ(codeOf(driver->Commit(Background(), t)), "ok");
  // back() checks the latest request of each action, which is the one this test just made.
  for (std::string action : {"protect", "start", "probe", "commit"}) {
    EXPECT_EQ(requestsOf(helper, action).back().Member("ticket"), R"("ticket-1")") << action;
    EXPECT_FALSE(requestsOf(helper, action).back().Member("deadline")) << action;
  }
  helper.Script("start", HelperStep::Failing("NETWORK_CONFLICT"));
  EXPECT_EQ(codeOf(driver->Start(Background(), t)), "NETWORK_CONFLICT");
  helper.Script("commit", HelperStep::Failing("NOT_A_CODE"));
  EXPECT_EQ(codeOf(driver->Commit(Background(), t)), "COMPONENTS_UNAVAILABLE");
}

// An unverified driver holding no ticket opens no connection at all. A verified one sends "stop"
// even without a ticket, with an empty ticket. A successful stop clears the ticket and keeps the
// driver verified, while a failed stop keeps the ticket and marks the driver unverified.
TEST_F(NativeDriverTest, CleanupTable) {
  struct {
    std::string name;
    bool verified;
    bool prepared;
    std::optional<HelperStep> stop;
    std::optional<std::string> sentTicket;  // nullopt: nothing sent
    std::string code;
    bool verifiedAfter;
    std::string ticketAfter;
  } cases[] = {
      {"nothing held, unverified", false, false, std::nullopt, std::nullopt, "ok", false, ""},
      {"nothing held, verified", true, false, std::nullopt, R"("")", "ok", true, ""},
      {"ticket held", true, true, std::nullopt, R"("ticket-1")", "ok", true, ""},
      {"stop refused", true, true, HelperStep::Failing("NETWORK_CONFLICT"), R"("ticket-1")", "NETWORK_CONFLICT",
       false, "ticket-1"},
      {"helper gone", true, true, HelperStep{.fault = HelperFault::kDrop}, R"("ticket-1")",
       "COMPONENTS_UNAVAILABLE", false, "ticket-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh helper per row, so the counts of stops and connections start at zero.
    FakeHelper fresh(clock);
    ASSERT_TRUE(fresh.Start());
    NativeDriverSetup setup;
    setup.endpoint = fresh.Endpoint();
    NativeDriver driver(std::move(setup));
    if (c.verified) (void)driver.Initialize(Background());
    if (c.prepared) {
      ASSERT_TRUE(driver.Prepare(Background(), SampleCandidate()));
    }
    if (c.stop) fresh.Script("stop", *c.stop);
    EXPECT_EQ(codeOf(driver.Cleanup(Background())), c.code);
    std::vector<HelperRequest> stops = requestsOf(fresh, "stop");
    if (c.sentTicket) {
      ASSERT_EQ(stops.size(), 1u);
      EXPECT_EQ(stops[0].Member("ticket"), c.sentTicket);
    } else {
      EXPECT_TRUE(stops.empty());
      EXPECT_EQ(fresh.Connections(), 0u);
    }
    EXPECT_EQ(driver.Verified(), c.verifiedAfter);
    EXPECT_EQ(driver.Ticket(), c.ticketAfter);
  }
}

// ---------------------------------------------------------------- heartbeat

TEST_F(NativeDriverTest, HeartbeatCarriesTicketAndDeadline) {
  // Beats carry the held ticket and the current authorisation deadline. A new SetAuthorizedUntil
  // reaches the very next beat without another prepare, and healthy beats report nothing.
  auto driver = verifiedDriver();
  // kAlways answers every later beat the same way, so no beat falls back to a default reply.
  helper.Script("heartbeat", {.members = {{"owned", "true"}, {"state", R"("Connected")"}}}, FakeHelper::kAlways);
  ASSERT_TRUE(driver->Prepare(Background(), SampleCandidate()));
  tick();
  ASSERT_TRUE(helper.AwaitRequests(6));  // status, prepare, heartbeat: each with its hello
  // The first beat carried the candidate's own authorizedUntil; the next one must carry this value
  // instead.
  driver->SetAuthorizedUntil(1'950'000'000'000);
  tick();
  ASSERT_TRUE(helper.AwaitRequests(8));
  std::vector<HelperRequest> beats = requestsOf(helper, "heartbeat");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0].Member("ticket"), R"("ticket-1")");
  EXPECT_EQ(beats[0].Member("authorizedUntil"), "1900000000000");
  EXPECT_EQ(beats[1].Member("authorizedUntil"), "1950000000000");
  EXPECT_TRUE(failures.Codes().empty());
  EXPECT_TRUE(driver->Verified());
}

// The first beat is healthy and the second hits the row's fault; every later beat is refused. If
// the heartbeat kept running after its report, those refusals would add requests and reports, so
// the row sees exactly one report, two beats and an unverified driver.
TEST_F(NativeDriverTest, HeartbeatLossReportsOnce) {
  struct {
    std::string name;
    HelperStep step;
    std::chrono::milliseconds hold;  // moves the clock past a held answer
  } cases[] = {
      {"not owned", {.members = {{"owned", "false"}}}, 0ms},
      {"disconnected", {.members = {{"state", R"("Disconnected")"}}}, 0ms},
      {"recovery required", {.members = {{"state", R"("RecoveryRequired")"}}}, 0ms},
      {"refused", HelperStep::Failing("NETWORK_CONFLICT"), 0ms},
      {"dropped", {.fault = HelperFault::kDrop}, 0ms},
      {"over its 1.8 s", {.delay = 2000ms}, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Its own clock, so that AwaitTimers below counts only this driver's timers.
    FakeClock clk;
    FakeHelper fresh(clk);
    ASSERT_TRUE(fresh.Start());
    FailureRecorder seen;
    NativeDriverSetup setup;
    setup.endpoint = fresh.Endpoint();
    setup.failed = [&seen](std::string_view code) { seen(code); };
    NativeDriver driver(std::move(setup));
    (void)driver.Initialize(Background());
    // A connection held until the scripted answer.
    fresh.Script("heartbeat", {.members = {{"owned", "true"}, {"state", R"("Connected")"}}});
    fresh.Script("heartbeat", c.step);
    fresh.Script("heartbeat", HelperStep::Failing("NETWORK_CONFLICT"), FakeHelper::kAlways);
    ASSERT_TRUE(driver.Prepare(Background(), SampleCandidate()));
    // Status and prepare with their hellos make four requests, and each beat adds two, so the loop
    // waits for 6 and then 8.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(clk.AwaitTimers(1));
      clk.Advance(kHeartbeatPeriod);
      ASSERT_TRUE(fresh.AwaitRequests(6 + 2 * size_t(i)));
    }
    // The 2000 ms hold is longer than the heartbeat call's limit named in the row, so moving the
    // clock by it ends the held beat by that limit.
    if (c.hold > 0ms) {
      ASSERT_TRUE(clk.AwaitTimers(3));  // ticker, the call's limit, the fake's delay
      clk.Advance(c.hold);
    }
    ASSERT_TRUE(seen.Await(1));
    // The worker ended with its report: later periods send nothing.
    for (int i = 0; i < 3; ++i) clk.Advance(kHeartbeatPeriod);
    EXPECT_EQ(requestsOf(fresh, "heartbeat").size(), 2u);
    EXPECT_EQ(seen.Codes(), std::vector<std::string>{"NETWORK_RECOVERY_REQUIRED"});
    EXPECT_FALSE(driver.Verified());
  }
}

// The first beat is held for 1000 ms, so Cleanup arrives while it is in flight. Four periods then
// pass the hold and later ticks, yet no further beat is sent and nothing is reported. The driver
// stays verified because the stop succeeded.
TEST_F(NativeDriverTest, HeartbeatNeverReportsWhileClosing) {
  auto driver = verifiedDriver();
  helper.Script("heartbeat", {.delay = 1000ms});  // in flight when the clean-up comes
  helper.Script("heartbeat", HelperStep::Failing("NETWORK_CONFLICT"), FakeHelper::kAlways);
  ASSERT_TRUE(driver->Prepare(Background(), SampleCandidate()));
  tick();
  ASSERT_TRUE(helper.AwaitRequests(6));
  ASSERT_EQ(codeOf(driver->Cleanup(Background())), "ok");
  for (int i = 0; i < 4; ++i) clock.Advance(kHeartbeatPeriod);
  EXPECT_EQ(requestsOf(helper, "heartbeat").size(), 1u);
  EXPECT_TRUE(failures.Codes().empty());
  EXPECT_TRUE(driver->Verified());
}

// The second prepare takes "ticket-2" and replaces the first heartbeat, so every beat seen carries
// only the new ticket. One status and two prepares with hellos make six requests, so beats bring
// the count to 8, 10 and 12.
TEST_F(NativeDriverTest, SecondPrepareEndsTheFirstHeartbeat) {
  auto driver = verifiedDriver();
  ASSERT_TRUE(driver->Prepare(Background(), SampleCandidate()));
  ASSERT_TRUE(driver->Prepare(Background(), SampleCandidate()));
  helper.Script("heartbeat", {.members = {{"owned", "true"}, {"state", R"("Connected")"}}}, FakeHelper::kAlways);
  // The new worker's ticker may start after a period has been moved past:
  // move on until its heartbeat arrives.
  for (size_t i = 0; i < 3; ++i) {
    bool arrived = false;
    // Up to twenty periods, each with 250 ms of real waiting, give the new ticker time to start
    // before the test gives up.
    for (int round = 0; round < 20 && !arrived; ++round) {
      clock.Advance(kHeartbeatPeriod);
      arrived = helper.AwaitRequests(8 + 2 * i, 250ms);
    }
    ASSERT_TRUE(arrived);
  }
  std::vector<HelperRequest> beats = requestsOf(helper, "heartbeat");
  for (const HelperRequest& r : beats) EXPECT_EQ(r.Member("ticket"), R"("ticket-2")");
  EXPECT_GE(beats.size(), 3u);
  EXPECT_TRUE(failures.Codes().empty());
}

// ---------------------------------------------------------------- control, install, transport

TEST_F(NativeDriverTest, ControlCarriesTheRequest) {
  // The request goes out as the "http" member with keys sorted, and the reply's "http" member is
  // decoded into the response. A reply without "http" gives CONTROL_UNAVAILABLE, which does not
  // unverify the driver.
  auto driver = verifiedDriver();
  helper.Script("control", {.members = {{"http", R"({"Status":200,"Headers":{"x":"1"},"Body":"hi"})"}}});
  Result<HTTPResponse> r = driver->Control(
      Background(), {.URL = "https://a.example/x", .Method = "POST", .Headers = {{"k", "v"}}, .Body = "b",
                     .MaxBytes = 10});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (HTTPResponse{200, {{"x", "1"}}, "hi"}));
  EXPECT_EQ(requestsOf(helper, "control")[0].Member("http"),
            R"({"Body":"b","Headers":{"k":"v"},"MaxBytes":10,"Method":"POST","URL":"https://a.example/x"})");
  EXPECT_EQ(codeOf(driver->Control(Background(), {.URL = "https://a.example/"})), "CONTROL_UNAVAILABLE");
  EXPECT_TRUE(driver->Verified());  // the helper answered
}

// Before Initialize, Install fails with COMPONENTS_UNAVAILABLE and sends nothing. Once verified,
// it sends the artifact id, the path and the envelope as "stage-update", and a refusal code comes
// back unchanged.
TEST_F(NativeDriverTest, InstallStagesOnlyWithAVerifiedHelper) {
  auto driver = makeDriver();
  EXPECT_EQ(codeOf(driver->Install(Background(), Artifact{.ID = "a-1"}, "/tmp/u.deb", "env")), "COMPONENTS_UNAVAILABLE");
  EXPECT_TRUE(requestsOf(helper, "stage-update").empty());
  (void)driver->Initialize(Background());
  EXPECT_EQ(codeOf(driver->Install(Background(), Artifact{.ID = "a-1"}, "/tmp/u.deb", "env")), "ok");
  std::vector<HelperRequest> staged = requestsOf(helper, "stage-update");
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].Member("artifactId"), R"("a-1")");
  EXPECT_EQ(staged[0].Member("artifactPath"), R"("/tmp/u.deb")");
  EXPECT_EQ(staged[0].Member("releaseEnvelope"), R"("env")");
  helper.Script("stage-update", HelperStep::Failing("UPDATE_VERIFY_FAILED"));
  EXPECT_EQ(codeOf(driver->Install(Background(), Artifact{.ID = "a-1"}, "/tmp/u.deb", "env")), "UPDATE_VERIFY_FAILED");
}

// Before Initialize the request goes direct even though the helper is scripted to answer.
// Afterwards it goes through the helper and direct is not called again. A transport with no driver
// always goes direct.
TEST_F(NativeDriverTest, TransportGoesThroughTheHelperOnlyWhileVerified) {
  auto driver = std::shared_ptr<NativeDriver>(makeDriver());
  auto direct = std::make_shared<CountingTransport>();
  HelperTransport transport(driver, direct);
  helper.Script("control", {.members = {{"http", R"({"Status":200,"Headers":{},"Body":""})"}}}, FakeHelper::kAlways);
  ASSERT_TRUE(transport.Request(Background(), {.URL = "https://a.example/"}));
  EXPECT_EQ(direct->calls, 1);
  (void)driver->Initialize(Background());
  ASSERT_TRUE(transport.Request(Background(), {.URL = "https://a.example/"}));
  EXPECT_EQ(direct->calls, 1);
  EXPECT_EQ(requestsOf(helper, "control").size(), 1u);
  HelperTransport none(nullptr, direct);
  ASSERT_TRUE(none.Request(Background(), {.URL = "https://a.example/"}));
  EXPECT_EQ(direct->calls, 2);
}

// A helper that dies while no connection stands must not keep the driver
// verified: requests would keep going to it and failing.
TEST_F(NativeDriverTest, ControlWithoutAnswerMarksUnverified) {
  // A failure the helper answers keeps the driver verified. A drop or a malformed line gives
  // COMPONENTS_UNAVAILABLE and unverifies it. The 12000 ms hold passes the control call's limit,
  // which gives CONTROL_UNAVAILABLE and also unverifies it.
  struct {
    std::string name;
    HelperStep step;
    std::chrono::milliseconds hold;
    std::string code;
    bool verifiedAfter;
  } cases[] = {
      {"helper answers with a failure", HelperStep::Failing("CONTROL_UNAVAILABLE"), 0ms, "CONTROL_UNAVAILABLE", true},
      {"helper drops the request", {.fault = HelperFault::kDrop}, 0ms, "COMPONENTS_UNAVAILABLE", false},
      {"malformed answer", {.fault = HelperFault::kRawLine, .raw = "{\n"}, 0ms, "COMPONENTS_UNAVAILABLE", false},
      {"over the call's limit", {.delay = 12000ms}, 12000ms, "CONTROL_UNAVAILABLE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clk;
    FakeHelper fresh(clk);
    ASSERT_TRUE(fresh.Start());
    NativeDriverSetup setup;
    setup.endpoint = fresh.Endpoint();
    auto driver = std::make_shared<NativeDriver>(std::move(setup));
    (void)driver->Initialize(Background());
    auto direct = std::make_shared<CountingTransport>();
    HelperTransport transport(driver, direct);
    fresh.Script("control", c.step);
    auto pending =
        std::async(std::launch::async, [&] { return transport.Request(Background(), {.URL = "https://a.example/"}); });
    if (c.hold > 0ms) {
      // No heartbeat runs here, so the two timers are the call's limit and the fake's delay.
      ASSERT_TRUE(clk.AwaitTimers(2));
      clk.Advance(c.hold);
    }
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(codeOf(pending.get()), c.code);
    EXPECT_EQ(driver->Verified(), c.verifiedAfter);
    EXPECT_EQ(direct->calls, 0);  // a failing helper call is not retried directly
    // A still-verified driver sends the second request to the helper again, which has nothing
    // scripted and may fail, so only an unverified driver must succeed, and it does so directly.
    ASSERT_TRUE(transport.Request(Background(), {.URL = "https://a.example/"}) || c.verifiedAfter);
    EXPECT_EQ(direct->calls, c.verifiedAfter ? 0 : 1);
  }
  // The helper gone altogether.
  auto driver = std::shared_ptr<NativeDriver>(verifiedDriver());
  // With the helper stopped nothing answers, so Control fails with COMPONENTS_UNAVAILABLE and the
  // driver loses its verification.
  helper.Stop();
  EXPECT_EQ(codeOf(driver->Control(Background(), {.URL = "https://a.example/"})), "COMPONENTS_UNAVAILABLE");
  EXPECT_FALSE(driver->Verified());
}

// When the caller's own scope ends the result is CANCELLED and the driver stays verified, unlike a
// call that runs past its limit. AwaitTimers(2) makes sure the call is in flight before it is
// cancelled.
TEST_F(NativeDriverTest, ControlCancelledByTheCallerKeepsVerified) {
  auto driver = verifiedDriver();
  helper.Script("control", {.delay = 5000ms});
  Context ctx = NewContext(Background());
  auto pending = std::async(std::launch::async, [&] { return driver->Control(ctx, {.URL = "https://a.example/"}); });
  ASSERT_TRUE(clock.AwaitTimers(2));
  ctx.Cancel();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(codeOf(pending.get()), "CANCELLED");
  EXPECT_TRUE(driver->Verified());
}

}  // namespace
}  // namespace kestrune

namespace kestrune {
namespace {

// ---------------------------------------------------------------- repair

// A resources directory with a helper that records its arguments, and a
// manifest that names its digest. The path holds both kinds of quote.
class NativeRepairTest : public NativeDriverTest {
 protected:
  // The process id and a random id keep parallel runs apart. The resources path holds single and
  // double quotes so that any quoting slip in the install command would show.
  void SetUp() override {
    NativeDriverTest::SetUp();
    dir = std::filesystem::temp_directory_path() / ("repair-" + std::to_string(::getpid()) + "-" + randomNativeID().substr(0, 8));
    resources = (dir / "res o'ne \"two\"").string();
    std::filesystem::create_directories(resources + "/native/linux-x64");
    source = resources + "/native/linux-x64/helper";
    record = (dir / "args").string();
    // The helper script writes each argument on a line of its own into the record, which later
    // shows what the install ran.
    writeHelper("#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shellQuote(record) + "\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Recomputes the digest each time, so the manifest from setup() matches whatever script was
  // written last. Mode 0755 matters because a loosely permitted file (0777) is refused.
  void writeHelper(const std::string& script) {
    fixtures::WriteFile(source, script);
    ASSERT_EQ(::chmod(source.c_str(), 0755), 0);
    digest = *sha256Hex(script);
  }
  // The entries for another platform and for another component carry digests that never match, so
  // a repair works only if it picks the linux-x64 helper entry. The app root carries quotes as
  // well.
  NativeDriverSetup setup(AdministratorPrompt prompt) {
    NativeDriverSetup s;
    s.manifest.Components = {{"darwin-x64", "helper", "helper", std::string(64, '0')},
                             {"linux-x64", "core", "xray", std::string(64, '1')},
                             {"linux-x64", "helper", "helper", digest}};
    s.resources = resources;
    s.appRoot = (dir / "app 'root'").string();
    s.prompt = std::move(prompt);
    return s;
  }
  // Runs the program the way pkexec would once allowed: as root.
  static Status asRoot(const Context& ctx, const std::vector<std::string>& argv) { return runPromptProgram(ctx, argv); }

  std::filesystem::path dir;
 public:
  std::string resources, source, record, digest;
};

// The first status says not ready, so EnsureReady repairs. This source is not the packaged helper,
// so asRoot runs the shell install command, which runs the copied script. The next status takes
// the default ready reply, which verifies the driver.
TEST_F(NativeRepairTest, InstallsThroughThePromptWithQuotesIntact) {
  helper.Script("status", {.members = {{"ready", "false"}}});  // before: not installed
  auto driver = makeDriver(setup(asRoot));
  EXPECT_EQ(codeOf(driver->EnsureReady(Background())), "ok");
  EXPECT_TRUE(driver->Verified());
  // The app root alone, its quote intact: the helper takes everything it
  // trusts from there, nothing from the command.
  EXPECT_EQ(fixtures::ReadFile(record).value_or(""), "install\n--app\n" + (dir / "app 'root'").string() + "\n");
}

// A connection the driver does not own gives NETWORK_CONFLICT without a prompt, while its own
// connection is repaired with one prompt. Helper file, manifest and precheck failures stop the
// repair before any prompt. For an exit status of 127 the prompt's message decides between
// COMPONENTS_UNAVAILABLE and PERMISSION_REQUIRED. "Still not ready" scripts two not-ready
// statuses, one before the install and one after it.
TEST_F(NativeRepairTest, FailureTable) {
  struct {
    std::string name;
    std::function<void(NativeRepairTest&, NativeDriverSetup&)> arrange;
    bool verifiedFirst;
    std::string code;
    int prompts;
  } cases[] = {
      {"not packaged", [](NativeRepairTest&, NativeDriverSetup& s) { s.packaged = false; }, false,
       "COMPONENTS_UNAVAILABLE", 0},
      {"foreign connection", [](NativeRepairTest& t, NativeDriverSetup&) {
         t.helper.Script("status", {.members = {{"state", R"("Connected")"}}});
       }, true, "NETWORK_CONFLICT", 0},
      {"status fails", [](NativeRepairTest& t, NativeDriverSetup&) {
         t.helper.Script("status", HelperStep::Failing("NETWORK_CONFLICT"));
       }, true, "NETWORK_CONFLICT", 0},
      {"own connection is repaired", [](NativeRepairTest& t, NativeDriverSetup&) {
         t.helper.Script("status", {.members = {{"state", R"("Connected")"}, {"owned", "true"}}});
       }, true, "ok", 1},
      {"helper file missing", [](NativeRepairTest& t, NativeDriverSetup&) { std::filesystem::remove(t.source); },
       false, "COMPONENTS_UNAVAILABLE", 0},
      {"helper file altered", [](NativeRepairTest& t, NativeDriverSetup&) { fixtures::WriteFile(t.source, "x"); },
       false, "COMPONENTS_UNAVAILABLE", 0},
      {"helper file loosely permitted", [](NativeRepairTest& t, NativeDriverSetup&) { ::chmod(t.source.c_str(), 0777); },
       false, "COMPONENTS_UNAVAILABLE", 0},
      {"no manifest entry", [](NativeRepairTest&, NativeDriverSetup& s) { s.manifest.Components.pop_back(); }, false,
       "COMPONENTS_UNAVAILABLE", 0},
      {"prompt refused", [](NativeRepairTest&, NativeDriverSetup& s) {
         s.prompt = [](const Context& ctx, const std::vector<std::string>&) { return runPromptProgram(ctx, {"/bin/sh", "-c", "exit 126"}); };
       }, false, "PERMISSION_REQUIRED", 0},
      {"prompt not authorized", [](NativeRepairTest&, NativeDriverSetup& s) {
         s.prompt = [](const Context& ctx, const std::vector<std::string>&) {
           return runPromptProgram(ctx, {"/bin/sh", "-c", "echo 'Error executing command as another user: Not authorized' >&2; exit 127"});
         };
       }, false, "PERMISSION_REQUIRED", 0},
      // What pkexec says without a system bus, and without an agent to ask.
      {"prompt without a system bus", [](NativeRepairTest&, NativeDriverSetup& s) {
         s.prompt = [](const Context& ctx, const std::vector<std::string>&) {
           return runPromptProgram(ctx, {"/bin/sh", "-c", "echo 'Error getting authority: Error initializing authority: "
                                                          "Could not connect: No such file or directory' >&2; exit 127"});
         };
       }, false, "COMPONENTS_UNAVAILABLE", 0},
      {"prompt without an agent", [](NativeRepairTest&, NativeDriverSetup& s) {
         s.prompt = [](const Context& ctx, const std::vector<std::string>&) {
           return runPromptProgram(ctx, {"/bin/sh", "-c", "echo 'Error executing command as another user: No authentication "
                                                          "agent found.' >&2; exit 127"});
         };
       }, false, "COMPONENTS_UNAVAILABLE", 0},
      {"install not possible here", [](NativeRepairTest&, NativeDriverSetup& s) {
         s.precheck = [](const std::string&) { return Status(Fail(kComponentsUnavailable)); };
       }, false, "COMPONENTS_UNAVAILABLE", 0},
      {"still not ready", [](NativeRepairTest& t, NativeDriverSetup&) {
         t.helper.Script("status", {.members = {{"ready", "false"}}}, 2);
       }, false, "COMPONENTS_UNAVAILABLE", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows remove, alter or chmod the helper file, so each row rewrites it and refreshes the
    // digest first.
    writeHelper("#!/bin/sh\nexit 0\n");
    helper.ClearScripts();
    prompts = 0;
    // An empty prompt lets makeDriver put in the counting prompt; rows that set their own prompt
    // therefore count zero prompts.
    NativeDriverSetup s = setup({});
    std::unique_ptr<NativeDriver> driver;
    if (c.verifiedFirst) {
      driver = makeDriver(std::move(s));
      (void)driver->Initialize(Background());
      ASSERT_TRUE(driver->Verified());
      // Changes to the setup would come too late once the driver exists, so these rows only script
      // the status that the repair asks for.
      NativeDriverSetup unused;
      c.arrange(*this, unused);  // scripts the status the repair asks for
    } else {
      c.arrange(*this, s);
      driver = makeDriver(std::move(s));
    }
    EXPECT_EQ(codeOf(driver->Repair(Background())), c.code);
    EXPECT_EQ(prompts.load(), c.prompts);
  }
}

// RepairPossible hands the precheck the configured app root, sends nothing to the helper and runs
// no prompt. Without a precheck and with a prompt other than the product's, the check passes.
// Changing the file's mode afterwards makes it fail, so the file is checked on each call.
TEST_F(NativeRepairTest, RepairPossibleAsksNothingOfTheHelper) {
  std::string askedFor;
  NativeDriverSetup s = setup({});
  s.precheck = [&](const std::string& appRoot) {
    askedFor = appRoot;
    return Status(Fail(kComponentsUnavailable));
  };
  auto driver = makeDriver(std::move(s));
  EXPECT_EQ(codeOf(driver->RepairPossible()), "COMPONENTS_UNAVAILABLE");
  EXPECT_EQ(askedFor, (dir / "app 'root'").string());
  EXPECT_TRUE(helper.Requests().empty());
  EXPECT_EQ(prompts.load(), 0);

  auto possible = makeDriver(setup({}));
  EXPECT_EQ(codeOf(possible->RepairPossible()), "ok");
  ::chmod(source.c_str(), 0777);  // a helper file the install would refuse
  EXPECT_EQ(codeOf(possible->RepairPossible()), "COMPONENTS_UNAVAILABLE");
  EXPECT_TRUE(helper.Requests().empty());
}

// The first repair blocks inside the prompt. A second caller waits and shares its result, while a
// caller whose scope has already ended returns CANCELLED without waiting. The second one still
// pending after 50 ms shows that it waits for the first, and the prompt runs only once.
TEST_F(NativeRepairTest, ConcurrentRepairsRunThePromptOnce) {
  std::promise<void> entered, release;
  auto driver = makeDriver(setup([&](const Context&, const std::vector<std::string>&) {
    ++prompts;
    entered.set_value();
    release.get_future().wait();
    return Ok();
  }));
  auto first = std::async(std::launch::async, [&] { return driver->Repair(Background()); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  auto second = std::async(std::launch::async, [&] { return driver->Repair(Background()); });
  Context gone = NewContext(Background());
  gone.Cancel();
  EXPECT_EQ(codeOf(driver->Repair(gone)), "CANCELLED");  // a waiter whose scope ends
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(codeOf(first.get()), "ok");
  EXPECT_EQ(codeOf(second.get()), "ok");
  EXPECT_EQ(prompts.load(), 1);
}

// The file checked must be the file that runs as root: one swapped in after
// the check never runs.
TEST_F(NativeRepairTest, SwappedHelperNeverRuns) {
  // The prompt rewrites the source after the driver has built its command and before running it.
  // The install checks the digest of its own copy, which no longer matches, so it fails with
  // PERMISSION_REQUIRED and neither script ever runs.
  const std::string marker = (dir / "swapped-ran").string();
  auto driver = makeDriver(setup([&](const Context& ctx, const std::vector<std::string>& command) {
    fixtures::WriteFile(source, "#!/bin/sh\ntouch " + shellQuote(marker) + "\n");
    return asRoot(ctx, command);
  }));
  EXPECT_EQ(codeOf(driver->Repair(Background())), "PERMISSION_REQUIRED");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(record));
}

// The administrator is asked to run the packaged helper itself (the
// product's own polkit action names that program); a root shell is asked for
// only for a copy outside the package, whose tree a user may write.
TEST(NativePrompt, ThePackagedHelperRunsWithItsArgumentsAnyOtherThroughTheShell) {
  // The argv is direct only when both the helper path and the app root are the packaged ones; any
  // other pair goes through /bin/sh with the install command, which alone carries the digest.
  const std::string packagedHelper(kPackagedHelper), packagedRoot(kPackagedAppRoot);
  struct Case {
    const char* name;
    std::string source, appRoot;
    bool direct;
  } cases[] = {
      {"the package", packagedHelper, packagedRoot, true},
      {"a build tree", "/home/u/kestrune/build/share/kestrune/native/linux-x64/helper", "/home/u/kestrune/build", false},
      {"another tree under /usr", "/usr/local/lib/kestrune/share/kestrune/native/linux-x64/helper",
       "/usr/local/lib/kestrune", false},
      {"the packaged helper for another app root", packagedHelper, "/tmp/app", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> argv = nativeAdministratorCommand(c.source, c.appRoot, "00ff");
    if (c.direct) {
      EXPECT_EQ(argv, (std::vector<std::string>{c.source, "install", "--app", c.appRoot}));
    } else {
      EXPECT_EQ(argv, (std::vector<std::string>{"/bin/sh", "-c", nativeInstallCommand(c.source, c.appRoot, "00ff")}));
    }
  }
}

// A zero exit gives ok. A non-zero exit, or a program that cannot start, gives
// PERMISSION_REQUIRED. In the limit case the shell waits on a background sleep in the same process
// group; an answer within 10 s shows that the scope's end killed both processes.
TEST(NativePrompt, ExitStatusAndTimeLimit) {
  EXPECT_EQ(codeOf(runPromptProgram(Background(), {"/bin/sh", "-c", "exit 0"})), "ok");
  EXPECT_EQ(codeOf(runPromptProgram(Background(), {"/bin/sh", "-c", "exit 126"})), "PERMISSION_REQUIRED");
  EXPECT_EQ(codeOf(runPromptProgram(Background(), {"/nonexistent/prompt"})), "PERMISSION_REQUIRED");
  FakeClock clock;
  const Context limit = WithTimeout(Background(), clock, kAdministratorPromptLimit);
  auto pending = std::async(std::launch::async, [&] {
    return runPromptProgram(limit, {"/bin/sh", "-c", "sleep 300 & wait"});
  });
  // The timeout's timer must be registered before the clock moves, or advancing it would not end
  // the scope.
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(kAdministratorPromptLimit);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(codeOf(pending.get()), "PERMISSION_REQUIRED");
}

}  // namespace
}  // namespace kestrune
