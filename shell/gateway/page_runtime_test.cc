/*
 * Drives PageRuntime through the full handler, with the security filter in front, the embedded
 * test files behind and a RecordingTarget as the bridge's target. The tests cover a forwarded
 * command, system queries, origin refusals and file serving beside calls. Two concurrent tests
 * have calls wait for the bridge to start; one ends a call by a cancel request, the other by
 * ending the scope.
 */
#include "shell/gateway/page_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "shell/gateway/assets.h"
#include "shell/gateway/gateway_test_kit.h"

namespace kestrune {

KESTRUNE_DECLARE_EMBEDDED(testPageFiles);

namespace {

using namespace std::chrono_literals;

using gatewaytest::RecordingTarget;

// Members are built in declaration order: bridge wraps target, runtime needs bridge and scope, and
// handler holds runtime by reference, so the handler is only valid while the Fixture lives.
struct Fixture {
  std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();
  std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>(target);
  Context scope = NewContext(Background());
  PageRuntime runtime{bridge, scope, SystemInfo{"linux", "x64", true}};
  GatewayHandler handler = gatewayHandler(runtime, *frontendHandler(testPageFiles()));

  GatewayResponse post(std::string body, std::vector<Header> headers = {}) {
    return handler(gatewaytest::runtimePost(std::move(body), std::move(headers)));
  }
  static std::string call(std::string_view id, std::string_view command) {
    return gatewaytest::bridgeCall(id, command);
  }
};

TEST(PageRuntime, AnswersTheBridgeCommand) {
  Fixture f;
  // Without MarkStarted a command waits, which the concurrent tests rely on.
  f.bridge->MarkStarted();
  // Member order and spacing of the page's text do not matter: the command goes on as JSON.
  GatewayResponse r = f.post(Fixture::call("1", R"({ "type" : "state" })"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(r.body.find(R"("ok":true)"), std::string::npos);
  EXPECT_NE(r.body.find(R"("brand":"answered")"), std::string::npos);
  ASSERT_EQ(f.target->Seen().size(), 1u);
  // The target receives the command re-encoded from parsed JSON, so it is parsed here rather than
  // compared as text.
  Result<JSONValue> seen = StrictJSON(f.target->Seen()[0], 1000);
  ASSERT_TRUE(seen.has_value());
  ASSERT_TRUE(seen->Find("type").has_value());
  EXPECT_EQ(seen->Find("type")->Text(), "state");
}

TEST(PageRuntime, SystemQueriesAndRefusals) {
  Fixture f;
  f.bridge->MarkStarted();
  struct Case {
    std::string body;
    std::vector<Header> headers;
    int status;
    std::string bodyPart;
  };
  // The last two cases carry the same call. A foreign Origin is refused with 403 by the filter;
  // the app's own origin is passed through.
  const std::vector<Case> cases = {
      {R"({"object":8,"method":0})", {}, 200, R"("os":"linux")"},
      {R"({"object":8,"method":1})", {}, 200, R"("dark":true)"},
      {R"({"object":8,"method":2})", {}, 200, "{}"},
      {Fixture::call("x", R"({"type":"state"})"), {{"Origin", "https://evil.example"}}, 403, "Forbidden\n"},
      {Fixture::call("x", R"({"type":"state"})"), {{"Origin", "kestrune://app"}}, 200, R"("ok":true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    GatewayResponse r = f.post(c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.bodyPart), std::string::npos) << r.body;
  }
  EXPECT_EQ(f.target->Seen().size(), 1u);  // only the call from the app's own origin arrived
}

TEST(PageRuntime, ServesFilesBesideCalls) {
  Fixture f;
  GatewayRequest r;
  r.method = "GET";
  r.host = "app";
  r.path = "/assets/kestrune-runtime.js";
  GatewayResponse resp = f.handler(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_NE(resp.body.find(std::string(kBridgeCommandName)), std::string::npos);
  EXPECT_EQ(resp.Get("Permissions-Policy"), std::string(kPermissionsPolicy));
}

TEST(PageRuntime, ConcurrentCancelOfAWaitingCall) {
  Fixture f;
  auto waiting =
      std::async(std::launch::async, [&] { return f.post(Fixture::call("slow", R"({"type":"disconnect"})")); });
  auto other = std::async(std::launch::async, [&] { return f.post(Fixture::call("kept", R"({"type":"sync"})")); });
  // Both wait for the start; cancel only the first by its call id.
  for (int i = 0; i < 3000 && f.runtime.Pending() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.runtime.Pending(), 2u);
  // The cancel request names only "slow", so only that context is cancelled.
  GatewayResponse cancel = f.post(R"({"object":10,"method":0,"args":{"call-id":"slow"}})");
  EXPECT_EQ(cancel.status, 200);
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  GatewayResponse r = waiting.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("ok":false)"), std::string::npos);
  EXPECT_NE(r.body.find(R"("error":"CANCELLED")"), std::string::npos);
  // A cancelled call still answers 200, with ok false, the CANCELLED error and the target's
  // current view.
  EXPECT_NE(r.body.find(R"("brand":"current")"), std::string::npos);
  // The other call still waits, since the bridge has not started.
  EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout);
  f.bridge->MarkStarted();
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
  EXPECT_NE(other.get().body.find(R"("ok":true)"), std::string::npos);
  // Only the sync command reached the target; the cancelled one never did.
  ASSERT_EQ(f.target->Seen().size(), 1u);
  EXPECT_NE(f.target->Seen()[0].find("sync"), std::string::npos);
  EXPECT_EQ(f.runtime.Pending(), 0u);
}

TEST(PageRuntime, ConcurrentScopeEndCancelsEveryCall) {
  Fixture f;
  auto waiting = std::async(std::launch::async, [&] { return f.post(Fixture::call("a", R"({"type":"sync"})")); });
  for (int i = 0; i < 3000 && f.runtime.Pending() < 1; ++i) std::this_thread::sleep_for(10ms);
  // Ending the root scope cancels the waiting call's derived context without any cancel request.
  f.scope.Cancel();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_NE(waiting.get().body.find(R"("error":"CANCELLED")"), std::string::npos);
  EXPECT_TRUE(f.target->Seen().empty());
}

}  // namespace
}  // namespace kestrune
