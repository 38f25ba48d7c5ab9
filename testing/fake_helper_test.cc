/*
 * Exercises FakeHelper through the product's own rpc call, where each call dials a new connection
 * and sends a "hello" before its action, so every call adds one connection and two recorded
 * requests. The first test checks per-action script order, endless scripts and ClearScripts. The
 * second checks ticket numbering and that Stop cuts short a delayed answer.
 */
#include "testing/fake_helper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::testing {
namespace {

// Folds a call into one string, the reply's state on success and the error's code otherwise, so
// scripted failures and the default "Disconnected" compare alike.
std::string callCode(const FakeHelper& helper, std::string_view action) {
  Result<nativeReply> r = rpc(helper.Endpoint(), Background(), action, {});
  return r ? r->State : CodeOf(r.error());
}

TEST(TestKitFakeHelper, ScriptsRunInOrderPerActionThenTheDefault) {
  FakeHelper helper;
  ASSERT_TRUE(helper.Start());
  helper.Script("status", HelperStep::Failing("NETWORK_CONFLICT"), 2);
  helper.Script("status", {.members = {{"state", R"("Connected")"}}});
  helper.Script("probe", HelperStep::Failing("CONNECT_TIMEOUT"), FakeHelper::kAlways);

  std::vector<std::string> got;
  // Expected: the two failing status scripts, then the one-shot override, then the default once
  // the status queue is spent.
  for (int i = 0; i < 4; ++i) got.push_back(callCode(helper, "status"));
  EXPECT_EQ(got, (std::vector<std::string>{"NETWORK_CONFLICT", "NETWORK_CONFLICT", "Connected", "Disconnected"}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(callCode(helper, "probe"), "CONNECT_TIMEOUT");
  helper.ClearScripts();
  EXPECT_EQ(callCode(helper, "probe"), "Disconnected");

  const std::vector<HelperRequest> reqs = helper.Requests();
  // Eight calls (four status, four probe), each preceded by its hello, give 16 requests on 8
  // connections; reqs[1] is the first status request.
  ASSERT_EQ(reqs.size(), 16u);
  EXPECT_EQ(helper.Connections(), 8u);
  EXPECT_EQ(reqs[1].Member("productId"), R"("kestrune-test")");
  EXPECT_EQ(reqs[1].Member("protocol"), "1");
  EXPECT_EQ(reqs[1].Member("missing"), std::nullopt);
  EXPECT_TRUE(helper.AwaitClosed(8));
}

TEST(TestKitFakeHelper, TicketsAreFreshAndStopEndsHeldAnswers) {
  FakeClock clock;
  FakeHelper helper(clock);
  ASSERT_TRUE(helper.Start());
  Result<nativeReply> a = rpc(helper.Endpoint(), Background(), "prepare", {});
  Result<nativeReply> b = rpc(helper.Endpoint(), Background(), "prepare", {});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Ticket, "ticket-1");
  EXPECT_EQ(b->Ticket, "ticket-2");

  helper.Script("status", {.delay = std::chrono::hours(1)});
  std::jthread call([&] {
    Result<nativeReply> r = rpc(helper.Endpoint(), Background(), "status", {});
    EXPECT_EQ(r ? "ok" : CodeOf(r.error()), "COMPONENTS_UNAVAILABLE");
  });
  // The two prepare calls make four requests, and the held call's hello and status make six, so
  // the status request is known to be waiting.
  ASSERT_TRUE(helper.AwaitRequests(6));
  helper.Stop();  // the held answer never comes; the call sees the connection end
  call.join();
  // Three connections ended: two prepares and the held status call.
  EXPECT_TRUE(helper.AwaitClosed(3));
}

}  // namespace
}  // namespace kestrune::testing
