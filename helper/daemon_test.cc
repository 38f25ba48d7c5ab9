/*
 * Runs the helper daemon's request handling against a fake applier and a fake transport, so the
 * tickets, the order of steps, the heartbeat and the core's end can be driven without nftables or
 * a network. Each test builds request lines with line(), passes them through Handle or
 * HandleHello, and decodes the reply strictly. FakeSteps writes each step it is asked for into the
 * fixture's calls vector, and the tests compare that record against what the daemon should have
 * run. The clock is a FakeClock that only tests move, and Watch is called by hand. The core's end,
 * though, reaches the daemon's own watch thread through the fake's notify, which is why calls is
 * locked and waited on.
 */
#include "helper/daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/foundation/json.h"
#include "core/foundation/json_tree.h"
#include "core/network/rules.h"
#include "core/service/envelope.h"
#include "helper/identity_key.h"
#include "helper/request.h"

namespace kestrune {
namespace {

constexpr std::string_view kProduct = "kestrune-unit";
// The build id that every reply must echo; send() checks it on each decoded reply.
const std::string kBuild(64, 'b');

// Stands in for the applier. failOn makes the step with that name fail with NETWORK_CONFLICT;
// ended and saturated are atomics because the daemon's watch thread reads them while tests write
// them.
struct FakeSteps final : ConnectionSteps {
  std::vector<std::string>* calls;
  std::string failOn;
  std::atomic<bool> ended{false};
  std::atomic<bool> saturated{false};
  bool endInStart = false;
  std::function<void()> notify;
  std::mutex mu;  // over calls, for the daemon's own watch
  std::condition_variable cv;
  explicit FakeSteps(std::vector<std::string>* c) : calls(c) {}
  // The step is recorded, and waiters are woken, before the failure check, so a failing step still
  // shows up in calls.
  Status record(std::string what) {
    {
      std::lock_guard lock(mu);
      calls->push_back(what);
    }
    cv.notify_all();
    if (what == failOn) return Fail(kNetworkConflict);
    return Ok();
  }
  bool CoreEnded() const override { return ended; }
  bool Saturated() const override { return saturated; }
  // The daemon sets this in its constructor and clears it in its destructor; EndCore calls
  // whatever it holds.
  void NotifyCoreEnded(std::function<void()> n) override { notify = std::move(n); }
  // The core dies by itself, as a kill from outside would make it.
  void EndCore() {
    ended = true;
    // This wakes the daemon's coreWatch thread, which then runs Watch on its own thread, not the
    // test's.
    notify();
  }
  // Searches the whole record, so a test clears calls first; otherwise an earlier "stop" would
  // satisfy the wait at once.
  bool AwaitCall(const std::string& what) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return std::find(calls->begin(), calls->end(), what) != calls->end(); });
  }
  Status Cleanup() override { return record("cleanup"); }
  Status Protect(const HelperCandidate&) override { return record("protect"); }
  // Resets ended as AppliedConnection::Start does, so a core ended in an earlier case does not
  // count against the new start.
  Status Start(const HelperCandidate&) override {
    ended = false;
    Status st = record("start");
    if (endInStart) EndCore();  // the notice comes before the step is done
    return st;
  }
  Result<ConnectionProof> Probe() override {
    // Recorded without the lock or a wake-up; no test waits for "probe".
    calls->push_back("probe");
    // UDP and IPv6 stay false; ProbeReturnsTheMeasuredProof checks that the reply carries exactly
    // these four flags.
    return ConnectionProof{.TCP = true, .DNS = true};
  }
  // Clears ended, as the real Stop does, so the next Watch does not see the old core as ended.
  Status Stop() override {
    ended = false;
    return record("stop");
  }
};

// Fails only for the down.test URL; any other request is echoed back, its URL as the x-url header
// and its body unchanged.
struct FakeTransport final : Transport {
  Result<HTTPResponse> Request(const Context&, const HTTPRequest& req) override {
    if (req.URL == "https://down.test/") return Fail(kControlUnavailable);
    return HTTPResponse{.Status = 200, .Headers = {{"x-url", req.URL}}, .Body = req.Body};
  }
};

// The four head members come in a fixed order and members is spliced in raw: line("stop",
// "\"ticket\":\"t\"") gives {"protocol":1,...,"action":"stop","ticket":"t"}.
std::string line(std::string_view action, std::string members = "", std::string_view id = "r1") {
  std::string s = R"({"protocol":1,"productId":")" + std::string(kProduct) + R"(","id":")" + std::string(id) +
                  R"(","action":")" + std::string(action) + "\"";
  if (!members.empty()) s += "," + members;
  return s + "}";
}

// Left open after "authorizedUntil": so that callers append a number and the closing brace.
const std::string kCandidate =
    R"("candidate":{"node":{"protocol":"shadowsocks","host":"198.18.0.2","port":8388,"credential":"pw","method":"aes-256-gcm",)"
    R"("transport":"tcp","security":"none","ai":false},"pool":[],"mode":"global","rules":{"schemaVersion":2,"sections":[]},)"
    R"("authorizedUntil":)";

class DaemonTest : public ::testing::Test {
 protected:
  // heartbeatGrace of 5s means a 3s gap between beats keeps the connection and a 6s gap lapses it.
  // installer 4242 is the uid PeerAllowed admits besides root.
  void SetUp() override {
    auto steps = std::make_unique<FakeSteps>(&calls);
    fake = steps.get();
    Result<HelperKey> key = HelperKey::Generate();
    ASSERT_TRUE(key);
    publicPEM = key->PublicPEM().value_or("");
    daemon = std::make_unique<HelperDaemon>(
        DaemonOptions{.productId = std::string(kProduct), .buildId = kBuild, .version = "1", .installer = 4242,
                      .heartbeatGrace = std::chrono::seconds(5), .stagingDir = "/nonexistent", .clock = &clock},
        std::move(*key), std::move(steps), std::make_shared<FakeTransport>());
    // Start runs the staging clear-out (the error_code overload of directory_iterator leaves a
    // missing directory empty) and Cleanup; its "cleanup" entry is then dropped from calls.
    ASSERT_TRUE(daemon->Start());
    calls.clear();
  }

  // Even a refusal is built from reply(), so protocol, product and build are checked on every
  // answer, not only on successful ones.
  nativeReply send(const std::string& text) {
    std::string out = daemon->Handle(text, Background());
    EXPECT_TRUE(out.ends_with("\n"));
    nativeReply r;
    Status st = DecodeStrict(out, &r, out.size());
    EXPECT_TRUE(st) << out;
    EXPECT_EQ(r.Protocol, 1);
    EXPECT_EQ(r.ProductID, kProduct);
    EXPECT_EQ(r.BuildID, kBuild);
    return r;
  }
  std::string prepare() {
    // Authorised ten minutes (600000 ms) past the fake clock's wall time.
    nativeReply r = send(line("prepare", kCandidate + std::to_string(clock.WallMs() + 600000) + "}"));
    EXPECT_TRUE(r.OK) << r.Error.value_or("");
    return r.Ticket.value_or("");
  }
  std::string ticketed(std::string_view action, std::string_view ticket) {
    nativeReply r = send(line(action, R"("ticket":")" + std::string(ticket) + "\""));
    // "?" marks a refusal that carried no error code.
    return r.OK ? "ok" : r.Error.value_or("?");
  }

  std::string publicPEM;
  FakeClock clock;
  std::vector<std::string> calls;
  FakeSteps* fake = nullptr;
  std::unique_ptr<HelperDaemon> daemon;
};

// Ready is true because Start's Cleanup succeeded; Owned is false because no ticket has been
// issued.
TEST_F(DaemonTest, StatusEchoesTheRequestAndStartsDisconnected) {
  nativeReply r = send(line("status", "", "abc"));
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.ID, "abc");
  EXPECT_TRUE(r.Ready);
  EXPECT_EQ(r.State, "Disconnected");
  EXPECT_FALSE(r.Owned);
}

TEST_F(DaemonTest, HelloSignsTheChallengeForThisBuild) {
  // 48 lowercase hex characters, the only form lowerHex accepts for a challenge.
  const std::string challenge(48, 'a');
  bool ok = false;
  std::string out = daemon->HandleHello(line("hello", R"("challenge":")" + challenge + "\""), &ok);
  ASSERT_TRUE(ok);
  Result<nativeReply> r = decodeNativeReply(out, "r1", kProduct, kBuild);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Signature);
  // The public half as the client reads it from the installed file.
  std::optional<std::string> raw = ed25519KeyOfFirstPEMBlock(publicPEM);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(nativeHandshakeValid(*r, *raw, challenge, kProduct, kBuild));
  EXPECT_FALSE(nativeHandshakeValid(*r, *raw, std::string(48, 'b'), kProduct, kBuild));
  EXPECT_FALSE(nativeHandshakeValid(*r, std::string(32, '\0'), challenge, kProduct, kBuild));
  // A short challenge fails the hex check, a status line fails the hello decode or its action
  // check, and an extra member fails the strict decoder; none of them is signed.
  for (const std::string& bad : {line("hello", R"("challenge":"short")"), line("status"),
                                line("hello", R"("challenge":")" + challenge + R"(","x":1)")}) {
    bool signedIt = true;
    Result<nativeReply> refused = decodeNativeReply(daemon->HandleHello(bad, &signedIt), "r1", kProduct, kBuild);
    ASSERT_TRUE(refused) << bad;
    EXPECT_FALSE(signedIt) << bad;
    EXPECT_EQ(refused->Error, "INVALID_INPUT") << bad;
    EXPECT_FALSE(refused->Signature);
  }
}

TEST_F(DaemonTest, StepsMoveOnlyWithTheCurrentTicketAndInOrder) {
  const std::string first = prepare();
  // The second prepare takes down whatever the first left running and issues a new ticket, so the
  // first ticket names nothing from then on.
  ASSERT_EQ(first.size(), 48u);
  const std::string ticket = prepare();  // a second prepare makes the first stale
  ASSERT_NE(ticket, first);
  EXPECT_EQ(daemon->State(), "Preparing");
  calls.clear();

  // Each row traces step()'s rule: protect needs Preparing, start needs protect, and commit or
  // probe need start, all under the current ticket. A refused step leaves the state as it was.
  struct Row {
    std::string action, ticket, want, state;
  } rows[] = {
      {"protect", first, "NETWORK_CONFLICT", "Preparing"},
      {"protect", "", "NETWORK_CONFLICT", "Preparing"},
      {"start", ticket, "NETWORK_CONFLICT", "Preparing"},  // before protect
      {"protect", ticket, "ok", "Connecting"},
      {"protect", ticket, "NETWORK_CONFLICT", "Connecting"},  // twice
      {"commit", ticket, "NETWORK_CONFLICT", "Connecting"},   // before start
      {"start", first, "NETWORK_CONFLICT", "Connecting"},
      {"start", ticket, "ok", "Connecting"},
      {"probe", ticket, "ok", "Connecting"},
      {"commit", first, "NETWORK_CONFLICT", "Connecting"},
      {"commit", ticket, "ok", "Connected"},
      {"stop", first, "NETWORK_CONFLICT", "Connected"},
      {"stop", "", "NETWORK_CONFLICT", "Connected"},
      {"stop", ticket, "ok", "Disconnected"},
      {"stop", "", "ok", "Disconnected"},  // nothing held
      {"protect", ticket, "NETWORK_CONFLICT", "Disconnected"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ticketed(row.action, row.ticket), row.want) << row.action << " " << row.ticket;
    EXPECT_EQ(daemon->State(), row.state) << row.action;
  }
  // Refused steps never reach the fake, and commit runs no step. The last "stop" comes from the
  // ticketless stop, allowed because nothing is held, which still calls the applier.
  EXPECT_EQ(calls, (std::vector<std::string>{"protect", "start", "probe", "stop", "stop"}));
}

TEST_F(DaemonTest, ProbeReturnsTheMeasuredProof) {
  const std::string ticket = prepare();
  ASSERT_EQ(ticketed("protect", ticket), "ok");
  ASSERT_EQ(ticketed("start", ticket), "ok");
  nativeReply r = send(line("probe", R"("ticket":")" + ticket + "\""));
  ASSERT_TRUE(r.Proof);
  EXPECT_EQ(*r.Proof, (NetworkProof{.TCP = true, .UDP = false, .DNS = true, .IPv6 = false}));
}

// takeDown keeps the ticket on a failed step, so the later stop with that ticket is current and
// succeeds.
TEST_F(DaemonTest, AFailedStepTakesTheConnectionDownAndKeepsTheTicketForCleanUp) {
  const std::string ticket = prepare();
  fake->failOn = "start";
  ASSERT_EQ(ticketed("protect", ticket), "ok");
  EXPECT_EQ(ticketed("start", ticket), "NETWORK_CONFLICT");
  EXPECT_EQ(calls.back(), "stop");
  EXPECT_EQ(daemon->State(), "Disconnected");
  EXPECT_EQ(ticketed("stop", ticket), "ok");
}

TEST_F(DaemonTest, MalformedRequestsChangeNothing) {
  const std::string ticket = prepare();
  calls.clear();
  // Each line fails before any action runs. The reasons include bad JSON, a wrong protocol or
  // product, a missing id, an unknown or miscased action, and an extra or missing member (the
  // heartbeat lacks authorizedUntil, the stage-update lacks releaseEnvelope).
  const std::string bad[] = {
      "",
      "not json",
      "[]",
      line("status", R"("extra":1)"),
      R"({"protocol":2,"productId":"kestrune-unit","id":"r1","action":"status"})",
      R"({"protocol":1,"productId":"other-product","id":"r1","action":"status"})",
      R"({"protocol":1,"productId":"kestrune-unit","action":"status"})",
      line("Status"),
      line("unknown"),
      line("prepare", R"("candidate":{"node":{}})"),
      line("prepare", kCandidate + "1,\"x\":true}"),
      line("protect"),
      line("protect", R"("ticket":5)"),
      line("heartbeat", R"("ticket":")" + ticket + "\""),
      line("control", R"("http":{"URL":"https://a.test/"})"),
      line("stage-update", R"("artifactId":"a","artifactPath":"/x")"),
      line("stop", R"("ticket":")" + ticket + R"(","more":1)"),
  };
  for (const std::string& text : bad) {
    nativeReply r = send(text);
    EXPECT_FALSE(r.OK) << text;
    EXPECT_EQ(r.Error, "INVALID_INPUT") << text;
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(daemon->Ticket(), ticket);
  // The ticket and the state are unchanged, so no refused line touched the prepared connection.
  EXPECT_EQ(daemon->State(), "Preparing");
}

// The patterns of a prepare are checked within the request's time: a set too
// costly to check is refused at once, one whose check cannot finish in time
// is refused as cancelled; neither prepares anything.
TEST_F(DaemonTest, PrepareRulesAreCheckedWithinTheRequestsTime) {
  // Builds n regexp rules, each padded with unit while the pattern stays at or under 512
  // characters. Backslashes are doubled for JSON, and the rules replace the empty sections of the
  // candidate.
  auto withPatterns = [&](const std::string& tag, int n, std::string_view unit) {
    std::string domains;
    for (int i = 0; i < n; ++i) {
      std::string p = "(?i)0" + tag + std::to_string(i);
      while (p.size() + unit.size() <= 512) p += unit;
      std::string escaped;
      for (char ch : p) escaped += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
      domains += (i ? ",\"regexp:" : "\"regexp:") + escaped + "\"";
    }
    std::string candidate = kCandidate + std::to_string(clock.WallMs() + 600000) + "}";
    const std::string empty = R"("sections":[])";
    candidate.replace(candidate.find(empty), empty.size(),
                      R"("sections":[{"target":"block","domains":[)" + domains + "]}]");
    // Canonical order: only such a line may be this long.
    return R"({"action":"prepare",)" + candidate + R"(,"id":"r1","productId":")" + std::string(kProduct) +
           R"(","protocol":1})";
  };
  const std::string costly = withPatterns("prep", 2000, "\\pL{0}");
  const uint64_t before = RuleRegexpCompilations();
  nativeReply r = send(costly);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "INVALID_INPUT");
  // Refused by the work budget after a few patterns.
  EXPECT_LT(RuleRegexpCompilations() - before, 50u);

  const std::string cheap = withPatterns("late", 20, "[a-z]");
  // A context cancelled before the request: CheckPrepareRules gets it and refuses with CANCELLED,
  // before any ticket is issued.
  Context ended = NewContext(Background());
  ended.Cancel();
  const std::string out = daemon->Handle(cheap, ended);
  nativeReply late;
  ASSERT_TRUE(DecodeStrict(out, &late, out.size())) << out;
  EXPECT_FALSE(late.OK);
  EXPECT_EQ(late.Error, "CANCELLED");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(daemon->Ticket(), "");

  // In time, the same request prepares.
  r = send(cheap);
  EXPECT_TRUE(r.OK) << r.Error.value_or("");
  EXPECT_FALSE(r.Ticket.value_or("").empty());
}

TEST_F(DaemonTest, HeartbeatExtendsAndItsAbsenceTakesTheConnectionDown) {
  const std::string ticket = prepare();
  ASSERT_EQ(ticketed("protect", ticket), "ok");
  ASSERT_EQ(ticketed("start", ticket), "ok");
  ASSERT_EQ(ticketed("commit", ticket), "ok");
  const std::string beat = R"("ticket":")" + ticket + R"(","authorizedUntil":)";
  // Each round Watch sees 3s since the last beat, inside the 5s grace, and the heartbeat then
  // resets lastBeat_ and extends authorizedUntil_.
  for (int i = 0; i < 4; ++i) {
    clock.Advance(std::chrono::seconds(3));
    daemon->Watch();
    nativeReply r = send(line("heartbeat", beat + std::to_string(clock.WallMs() + 600000)));
    EXPECT_TRUE(r.OK);
    EXPECT_TRUE(r.Owned);
    EXPECT_EQ(r.State, "Connected");
  }
  // A wrong ticket is still answered OK but not Owned, and it refreshes neither the beat nor the
  // authorisation.
  nativeReply stale = send(line("heartbeat", R"("ticket":"other","authorizedUntil":1)"));
  EXPECT_TRUE(stale.OK);
  EXPECT_FALSE(stale.Owned);
  calls.clear();
  // 6s without a beat is past the grace; Watch takes the connection down to RecoveryRequired and
  // keeps the ticket.
  clock.Advance(std::chrono::seconds(6));
  daemon->Watch();
  EXPECT_EQ(calls, std::vector<std::string>{"stop"});
  // Owned because the kept ticket is still current; the beat refreshes nothing, since
  // RecoveryRequired holds no connection.
  nativeReply after = send(line("heartbeat", beat + std::to_string(clock.WallMs() + 600000)));
  EXPECT_TRUE(after.Owned);
  EXPECT_EQ(after.State, "RecoveryRequired");
  EXPECT_EQ(send(line("status")).State, "RecoveryRequired");
  // Until the client cleans up.
  EXPECT_EQ(ticketed("stop", ticket), "ok");
  EXPECT_EQ(daemon->State(), "Disconnected");
}

// While every flow of the core is taken, the replies say so; the connection
// stands and its state machine is untouched.
TEST_F(DaemonTest, AConnectionWhoseFlowsAreAllTakenIsReportedSaturatedAndStands) {
  // reply() reports Saturated only over the Connected state, so Preparing and Connecting show
  // through unchanged.
  fake->saturated = true;  // only a standing connection is reported so
  const std::string ticket = prepare();
  EXPECT_EQ(send(line("status")).State, "Preparing");
  ASSERT_EQ(ticketed("protect", ticket), "ok");
  ASSERT_EQ(ticketed("start", ticket), "ok");
  EXPECT_EQ(send(line("status")).State, "Connecting");
  ASSERT_EQ(ticketed("commit", ticket), "ok");
  const std::string beat = R"("ticket":")" + ticket + R"(","authorizedUntil":)";
  struct {
    bool saturated;
    const char* reported;
  } const rounds[] = {{true, "Saturated"}, {true, "Saturated"}, {false, "Connected"}, {true, "Saturated"}};
  for (const auto& round : rounds) {
    fake->saturated = round.saturated;
    clock.Advance(std::chrono::seconds(3));
    daemon->Watch();
    nativeReply r = send(line("heartbeat", beat + std::to_string(clock.WallMs() + 600000)));
    EXPECT_TRUE(r.OK);
    EXPECT_TRUE(r.Owned);
    EXPECT_EQ(r.State, round.reported);
    EXPECT_EQ(send(line("status")).State, round.reported);
    EXPECT_EQ(daemon->State(), "Connected");
  }
  // Still a standing connection: its steps and its stop work as ever.
  EXPECT_EQ(ticketed("commit", ticket), "ok");
  EXPECT_EQ(ticketed("stop", "someone-else"), "NETWORK_CONFLICT");
  calls.clear();
  clock.Advance(std::chrono::seconds(6));
  daemon->Watch();
  EXPECT_EQ(calls, std::vector<std::string>{"stop"}) << "a lapsed heartbeat takes it down as ever";
  EXPECT_EQ(send(line("status")).State, "RecoveryRequired");
  EXPECT_EQ(ticketed("stop", ticket), "ok");
  EXPECT_EQ(send(line("status")).State, "Disconnected");
}

TEST_F(DaemonTest, ACoreThatEndsTakesTheConnectionDownAtOnce) {
  const std::string ticket = prepare();
  for (std::string_view step : {"protect", "start", "commit"}) ASSERT_EQ(ticketed(step, ticket), "ok") << step;
  calls.clear();
  // No clock moves and nothing calls Watch: the core's end alone must do it.
  fake->EndCore();
  ASSERT_TRUE(fake->AwaitCall("stop"));
  const std::string beat = R"("ticket":")" + ticket + R"(","authorizedUntil":)" + std::to_string(clock.WallMs() + 600000);
  nativeReply r = send(line("heartbeat", beat));
  EXPECT_EQ(r.State, "RecoveryRequired");
  EXPECT_EQ(send(line("status")).State, "RecoveryRequired");
  // The state is no longer held but the ticket is kept, so only a stop with that ticket passes.
  EXPECT_EQ(ticketed("stop", "someone-else"), "NETWORK_CONFLICT") << "the ticket's owner cleans up";
  EXPECT_EQ(ticketed("stop", ticket), "ok");
  EXPECT_EQ(daemon->State(), "Disconnected");
}

// The log says why the connection went: a core that ended by itself, or a
// stop of the helper (which, in one service, ends the core as well).
TEST_F(DaemonTest, TheLogSaysWhetherTheCoreEndedOrAStopWasAsked) {
  constexpr std::string_view kCoreLine = "the proxy core ended or stopped answering";
  constexpr std::string_view kStopLine = "a stop of the helper was asked";
  enum class End { CoreAlone, CoreAfterAStop, Shutdown };
  struct Case {
    const char* name;
    End end;
    std::string_view want;
    std::string_view never;
  };
  // The ones with a stop last: a stop, once asked, stays asked.
  const Case cases[] = {
      {"the core ends by itself", End::CoreAlone, kCoreLine, kStopLine},
      {"the stop's signal ends the core first", End::CoreAfterAStop, kStopLine, kCoreLine},
      {"the daemon shuts down", End::Shutdown, kStopLine, kCoreLine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ticket = prepare();
    for (std::string_view step : {"protect", "start", "commit"}) ASSERT_EQ(ticketed(step, ticket), "ok") << step;
    {
      // Locked because the watch thread may still be recording into calls.
      std::lock_guard lock(fake->mu);
      calls.clear();
    }
    ::testing::internal::CaptureStderr();
    if (c.end == End::Shutdown) {
      daemon->Shutdown();
    } else {
      if (c.end == End::CoreAfterAStop) daemon->StopAsked();
      fake->EndCore();
    }
    const bool stopped = fake->AwaitCall("stop");
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stopped);
    EXPECT_NE(log.find(c.want), std::string::npos) << log;
    EXPECT_EQ(log.find(c.never), std::string::npos) << log;
    // After an ended core the kept ticket is current. After Shutdown the ticket is cleared and the
    // state is Disconnected, so the stop passes as nothing held.
    EXPECT_EQ(ticketed("stop", ticket), "ok");
  }
}

TEST_F(DaemonTest, ACoreThatEndsWhileItsStartReturnsIsTakenDownByTheNextWatch) {
  const std::string ticket = prepare();
  ASSERT_EQ(ticketed("protect", ticket), "ok");
  calls.clear();  // nothing runs beside the test yet
  // The notice arrives inside Start while step still holds opMu_. Before started_ is set, Watch
  // counts an ended core only until the step is done, and then waits behind opMu_.
  fake->endInStart = true;
  ASSERT_EQ(ticketed("start", ticket), "ok");
  // Once step has set started_, either this Watch or the thread's own finds the ended core;
  // whichever takes opMu_ second sees the state already down.
  daemon->Watch();  // the server's periodic one, should the notice have come too early
  EXPECT_EQ(daemon->State(), "RecoveryRequired");
  EXPECT_TRUE(fake->AwaitCall("stop"));
}

TEST_F(DaemonTest, AStopWithATicketFromBeforeARestartEndsNothingAndSucceeds) {
  // A fresh helper (the daemon of SetUp) holds no ticket: the client of the
  // helper that died must be able to clean up and connect again.
  EXPECT_EQ(ticketed("stop", "ticket-of-the-helper-before"), "ok");
  EXPECT_EQ(daemon->State(), "Disconnected");
  const std::string ticket = prepare();
  // Preparing holds a connection, so a ticket that is not current is refused and the issued one is
  // left in place.
  EXPECT_EQ(ticketed("stop", "ticket-of-the-helper-before"), "NETWORK_CONFLICT");
  EXPECT_EQ(daemon->Ticket(), ticket);
}

TEST_F(DaemonTest, APastAuthorisationTakesTheConnectionDownAtOnce) {
  const std::string ticket = prepare();
  // The heartbeat stores the past authorisation, and its own Watch then finds WallMs beyond it and
  // takes the connection down before the reply is written.
  nativeReply r = send(line("heartbeat", R"("ticket":")" + ticket + R"(","authorizedUntil":)" +
                                             std::to_string(clock.WallMs() - 1)));
  EXPECT_EQ(r.State, "RecoveryRequired");
  EXPECT_EQ(calls.back(), "stop");
  // A stop without ticket is fine once nothing is redirected.
  EXPECT_EQ(ticketed("stop", ""), "ok");
}

TEST_F(DaemonTest, ControlCarriesTheRequestAndReportsTransportFailures) {
  nativeReply r = send(line("control", R"("http":{"URL":"https://up.test/","Method":"POST","Headers":{},"Body":"hi","MaxBytes":0})"));
  ASSERT_TRUE(r.OK);
  ASSERT_TRUE(r.HTTP);
  EXPECT_EQ(r.HTTP->Status, 200);
  EXPECT_EQ(r.HTTP->Body, "hi");
  EXPECT_EQ(r.HTTP->Headers.at("x-url"), "https://up.test/");
  // control replies with the transport's code when it is known and with CONTROL_UNAVAILABLE
  // otherwise; here both give CONTROL_UNAVAILABLE.
  nativeReply down = send(line("control", R"("http":{"URL":"https://down.test/","Method":"","Headers":{},"Body":"","MaxBytes":0})"));
  EXPECT_FALSE(down.OK);
  EXPECT_EQ(down.Error, "CONTROL_UNAVAILABLE");
}

// Only uid 0 and the installer uid 4242 from SetUp are admitted; any other uid is refused.
TEST_F(DaemonTest, PeersAreRootAndTheInstallerOnly) {
  EXPECT_TRUE(daemon->PeerAllowed(0));
  EXPECT_TRUE(daemon->PeerAllowed(4242));
  EXPECT_FALSE(daemon->PeerAllowed(4243));
  EXPECT_FALSE(daemon->PeerAllowed(65534));
}

}  // namespace
}  // namespace kestrune
