/*
 * Tests the bridge's start gate with a recording target and, at the end, the real controller. The
 * threaded cases launch commands with std::async and check they are still pending after a short
 * wait. They then release them by MarkStarted, a fake-clock advance or cancellation, and assert
 * what reached the target.
 */
#include "shell/gateway/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/controller/controller.h"
#include "core/controller/test_stubs.h"
#include "core/foundation/errors.h"
#include "shell/gateway/gateway_test_kit.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

using gatewaytest::RecordingTarget;

// Per these tests, the recording target reports brand "current" from View and "answered" from
// Command, which tells a cancelled answer from one that ran.
void expectCancelled(const CommandResult& r) {
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, std::string(kCancelled));
  EXPECT_EQ(r.State.Brand, "current");
}

// The ended scope is checked before anything else, so even "state" on a started bridge is not
// passed on.
TEST(BridgeTest, EndedScopeAnswersAtOnceEvenAfterStart) {
  auto target = std::make_shared<RecordingTarget>();
  Bridge bridge(target);
  bridge.MarkStarted();
  Context ctx = NewContext(Background());
  ctx.Cancel();
  expectCancelled(bridge.Command(ctx, R"({"type":"state"})"));
  EXPECT_EQ(target->Seen().size(), 0u);
}

TEST(BridgeTest, StartedBridgePassesTheRawCommand) {
  auto target = std::make_shared<RecordingTarget>();
  Bridge bridge(target);
  bridge.MarkStarted();
  bridge.MarkStarted();  // a second close changes nothing
  CommandResult r = bridge.Command(Background(), R"({"type":"disconnect"})");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.State.Brand, "answered");
  ASSERT_EQ(target->Seen().size(), 1u);
  EXPECT_EQ(target->Seen()[0], R"({"type":"disconnect"})");
}

// Shell commands (the menu's disconnect, renewal-return on focus) come
// through here too: none may reach the controller before its start returned.
TEST(BridgeTest, ConcurrentCommandsWaitForTheStart) {
  auto target = std::make_shared<RecordingTarget>();
  Bridge bridge(target);
  const std::vector<std::string> commands = {R"({"type":"disconnect"})", R"({"type":"renewal-return"})",
                                             R"({"type":"sync"})", R"({"type":"connect"})"};
  std::vector<std::future<CommandResult>> answers;
  for (const std::string& c : commands) {
    answers.push_back(std::async(std::launch::async, [&bridge, c] { return bridge.Command(Background(), c); }));
  }
  // No answer within 200 ms stands for still waiting; nothing has reached the target and the
  // bridge is not yet started.
  for (auto& a : answers) EXPECT_EQ(a.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(target->Seen().size(), 0u);
  EXPECT_FALSE(bridge.Started());
  bridge.MarkStarted();
  for (auto& a : answers) {
    // Once marked, all four waiting commands go through and each reaches the target once.
    ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(a.get().OK);
  }
  EXPECT_EQ(target->Seen().size(), commands.size());
}

TEST(BridgeTest, OnlyStateAnswersBeforeTheStart) {
  struct Case {
    std::string raw;
    bool atOnce;
  };
  // Only an object whose single "type" is exactly the string "state" passes, with whitespace
  // allowed. A different case, an array, truncated text, a repeated key or an empty string all
  // wait.
  const std::vector<Case> cases = {
      {R"({"type":"state"})", true},
      {R"( { "type" : "state" } )", true},
      {R"({"type":"sync"})", false},
      {R"({"type":"State"})", false},
      {R"({"type":["state"]})", false},
      {R"(["state"])", false},
      {R"({"type":"state")", false},
      {R"({"type":"state","type":"sync"})", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(answersBeforeStart(c.raw), c.atOnce);
    auto target = std::make_shared<RecordingTarget>();
    Bridge bridge(target);
    // Waiting cases are not sent through Command here: on the real clock each would block for the
    // full 20 s bound.
    if (c.atOnce) {
      EXPECT_TRUE(bridge.Command(Background(), c.raw).OK);  // not started, yet answered
      EXPECT_EQ(target->Seen().size(), 1u);
    }
  }
}

// A start that hangs holds commands only up to the bound, then lets them through.
TEST(BridgeTest, ConcurrentStartBoundReleasesCommands) {
  FakeClock clock;
  auto target = std::make_shared<RecordingTarget>();
  // The fake clock makes the bound exact: after 19 s the command still waits, and one more second
  // reaches 20 s and releases it, though the bridge was never started.
  Bridge bridge(target, clock, std::chrono::seconds(20));
  auto answer =
      std::async(std::launch::async, [&] { return bridge.Command(Background(), R"({"type":"disconnect"})"); });
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
  clock.Advance(std::chrono::seconds(19));
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(target->Seen().empty());
  clock.Advance(std::chrono::seconds(1));
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(answer.get().OK);
  EXPECT_EQ(target->Seen(), std::vector<std::string>{R"({"type":"disconnect"})"});
}

TEST(BridgeTest, ConcurrentCancelWhileWaiting) {
  auto target = std::make_shared<RecordingTarget>();
  Bridge bridge(target);
  Context ctx = NewContext(Background());
  auto answer = std::async(std::launch::async, [&] { return bridge.Command(ctx, R"({"type":"disconnect"})"); });
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);
  // Cancelling the caller's scope ends the wait with CANCELLED, and marking the start afterwards
  // must not run the abandoned command.
  ctx.Cancel();
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
  expectCancelled(answer.get());
  bridge.MarkStarted();
  EXPECT_EQ(target->Seen().size(), 0u);  // the cancelled command never runs later
}

TEST(BridgeTest, ConcurrentWaitStartedEndsWithScope) {
  auto target = std::make_shared<RecordingTarget>();
  Bridge bridge(target);
  Context ctx = NewContext(Background());
  // Cancellation may land before or after the waiter blocks; either way the wait comes back
  // CANCELLED, and after MarkStarted a fresh wait returns ok at once.
  auto waited = std::async(std::launch::async, [&] { return bridge.WaitStarted(ctx); });
  ctx.Cancel();
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  Status st = waited.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(CodeOf(st.error()), kCancelled);
  bridge.MarkStarted();
  EXPECT_TRUE(bridge.WaitStarted(Background()).has_value());
}

// The real controller behind the bridge, with stores in memory and a panel
// that is never reached (the controller tests' own stand-ins).
TEST(BridgeTest, ConcurrentRealControllerAnswersOnlyAfterTheStart) {
  FakeClock clock;
  // Build.Name is what the view reports as Brand, checked against "Kestrune" below.
  ControllerDeps d;
  d.Build.ProductID = "kestrune-network";
  d.Build.Name = "Kestrune";
  d.Build.Environment = "test";
  d.Build.AdapterID = "v2board-explicit-v1";
  d.Build.APIEndpoints = {APIEndpoint{.ID = "primary", .BaseURL = "https://127.0.0.1:1/", .Priority = 0}};
  d.Panel = std::make_shared<stubs::NoPanel>();
  d.Secure = std::make_shared<stubs::MemorySession>();
  d.Preferences = std::make_shared<stubs::MemoryPrefs>();
  d.Time = &clock;
  std::unique_ptr<ClientController> controller = NewClientController(std::move(d));
  Bridge bridge(controllerTarget(*controller));

  Context cancelled = NewContext(Background());
  cancelled.Cancel();
  // With the real controller too, a cancelled scope gets the current view back and the command
  // does not run.
  CommandResult early = bridge.Command(cancelled, R"({"type":"state"})");
  EXPECT_FALSE(early.OK);
  EXPECT_EQ(early.Error, std::string(kCancelled));
  EXPECT_EQ(early.State.Brand, controller->View().Brand);

  // "state" reads the view at once; anything else waits for the start.
  CommandResult state = bridge.Command(Background(), R"({"type":"state"})");
  EXPECT_TRUE(state.OK);
  EXPECT_EQ(state.State.Brand, "Kestrune");
  // "bogus" is not "state", so it waits for the start like any other command; only then does the
  // controller reject it as invalid input.
  auto other = std::async(std::launch::async, [&] { return bridge.Command(Background(), R"({"type":"bogus"})"); });
  EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
  bridge.MarkStarted();
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
  CommandResult r = other.get();
  EXPECT_FALSE(r.OK);  // the raw text is the controller's to parse, strictly
  EXPECT_EQ(r.Error, std::string(kInvalidInput));
}

}  // namespace
}  // namespace kestrune
