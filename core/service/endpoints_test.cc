/*
 * Drives EndpointPool with a FakeClock so block and stickiness ends can be hit to the millisecond.
 * Each fixture test starts at the fake clock's start time. Failures are fed in threes to open
 * blocks. The lists of ids that Candidates returns are compared, with and without a policy.
 */
#include "core/service/endpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/foundation/runtime.h"

namespace kestrune {
namespace {

using std::chrono::milliseconds;

// Reduces a candidate list to its ids so orders compare as plain vectors.
std::vector<std::string> ids(const std::vector<APIEndpoint>& list) {
  std::vector<std::string> out;
  for (const APIEndpoint& ep : list) out.push_back(ep.ID);
  return out;
}

using IDs = std::vector<std::string>;

class EndpointPoolTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // Priorities 20, 10, 10 in configuration order: base order B, C, A.
  EndpointPool pool{{{"A", "https://a.kestrune.net", 20},
                     {"B", "https://b.kestrune.net", 10},
                     {"C", "https://c.kestrune.net", 10}},
                    [this] { return clock.WallMs(); }};

  // Named after the moment it samples. It returns the candidate ids at the fake clock's current
  // time.
  IDs now(const std::optional<Policy>& policy = std::nullopt) { return ids(pool.Candidates(policy)); }
  void advance(int64_t ms) { clock.Advance(milliseconds(ms)); }
  void fail(const std::string& id, int times) {
    for (int i = 0; i < times; ++i) pool.Failure(id);
  }
  static Policy ordered(IDs order, IDs disabled = {}) {
    Policy p;
    p.Endpoints.OrderedIDs = std::move(order);
    p.Endpoints.TemporarilyDisabledIDs = std::move(disabled);
    return p;
  }
};

TEST_F(EndpointPoolTest, PriorityOrderIsStable) { EXPECT_EQ(now(), (IDs{"B", "C", "A"})); }

TEST_F(EndpointPoolTest, PolicyOrderAndExclusions) {
  EXPECT_EQ(now(ordered({"A", "C", "B"})), (IDs{"A", "C", "B"}));
  EXPECT_EQ(now(ordered({"C", "A", "B"}, {"A"})), (IDs{"C", "B"}));  // healthy, still left out
  EXPECT_EQ(now(ordered({"C", "A", "B"}, {"A", "B", "C"})), IDs{});
  // Nothing of the policy sticks to the pool.
  EXPECT_EQ(now(), (IDs{"B", "C", "A"}));
}

TEST_F(EndpointPoolTest, BlocksGrowOneTwoFourThenFiveMinutes) {
  // Five blocks in a row: the fourth and fifth both last 300000 because the doubling is capped.
  const int64_t blocks[] = {60000, 120000, 240000, 300000, 300000};
  for (int64_t block : blocks) {
    fail("B", 2);
    EXPECT_EQ(now(), (IDs{"B", "C", "A"})) << "two failures open no block";
    fail("B", 1);
    EXPECT_EQ(now(), (IDs{"C", "A"})) << block;
    advance(block - 1);
    EXPECT_EQ(now(), (IDs{"C", "A"})) << block << " ms less one";
    advance(1);
    // The block ends at exactly its end time, since Candidates keeps only blocks ending after now.
    EXPECT_EQ(now(), (IDs{"B", "C", "A"})) << "a block ending now is over: " << block;
  }
}

TEST_F(EndpointPoolTest, FailuresDuringABlockCountTowardTheNext) {
  fail("C", 3);
  advance(10000);
  // The first block ends at 60000. This one, the second, lasts 120000 from t = 10000, so it ends
  // at 130000.
  fail("C", 3);  // the second block starts from this moment
  advance(50000);
  EXPECT_EQ(now(), (IDs{"B", "A"}));  // the first block would have ended here
  // Advances by 69999 to t = 129999, one millisecond before the second block ends.
  advance(120000 - 50000 - 1);
  EXPECT_EQ(now(), (IDs{"B", "A"}));
  advance(1);
  EXPECT_EQ(now(), (IDs{"B", "C", "A"}));
}

TEST_F(EndpointPoolTest, SuccessResetsFailuresAndBlockCount) {
  fail("B", 2);
  // Clears the two failures, so two more stay under the threshold of three.
  pool.Success("B");
  fail("B", 2);
  EXPECT_EQ(now(), (IDs{"B", "C", "A"}));
  pool.Success("B");
  // Two blocks, then a success: the next block is the first again.
  fail("B", 3);
  advance(60000);
  fail("B", 3);
  advance(120000);
  // At t = 180000 the second block has just ended. Success erases its record, so the next three
  // failures open a 60000 block ending at 240000, not 240000 long.
  pool.Success("B");
  fail("B", 3);
  advance(59999);
  EXPECT_EQ(now(), (IDs{"C", "A"}));
  advance(1);
  EXPECT_EQ(now(), (IDs{"B", "C", "A"}));
}

TEST_F(EndpointPoolTest, LastSuccessGoesFirstForTenMinutes) {
  pool.Success("A");
  EXPECT_EQ(now(), (IDs{"A", "B", "C"}));
  EXPECT_EQ(now(ordered({"C", "B", "A"})), (IDs{"A", "C", "B"}));
  // Stickiness lasts until 600000. It still holds at 599999 and is gone at 600000.
  advance(599999);
  EXPECT_EQ(now(), (IDs{"A", "B", "C"}));
  advance(1);
  EXPECT_EQ(now(), (IDs{"B", "C", "A"}));
}

TEST_F(EndpointPoolTest, OneFailureEndsStickinessAtOnce) {
  pool.Success("C");
  EXPECT_EQ(now(), (IDs{"C", "B", "A"}));
  // A single failure leaves C unblocked at one failure but ends its stickiness.
  pool.Failure("C");
  EXPECT_EQ(now(), (IDs{"B", "C", "A"}));  // not blocked, only no longer first
  // A failure of another endpoint leaves the sticky one in front.
  pool.Success("A");
  // B's failure leaves A sticky; A rotated before B, C gives A, B, C.
  pool.Failure("B");
  EXPECT_EQ(now(), (IDs{"A", "B", "C"}));
}

TEST_F(EndpointPoolTest, StickyEndpointStillObeysExclusions) {
  pool.Success("A");
  // A is sticky but disabled by the policy, so it is dropped rather than moved to the front.
  EXPECT_EQ(now(ordered({"B", "C", "A"}, {"A"})), (IDs{"B", "C"}));
  pool.Success("B");
  fail("C", 3);
  // C is blocked and A disabled, so only the sticky B remains.
  EXPECT_EQ(now(ordered({"C", "A", "B"}, {"A"})), IDs{"B"});
}

TEST_F(EndpointPoolTest, EverythingBlockedLeavesNothing) {
  for (const char* id : {"A", "B", "C"}) fail(id, 3);
  EXPECT_EQ(now(), IDs{});
  // A policy order cannot bring back blocked endpoints.
  EXPECT_EQ(now(ordered({"A", "B", "C"})), IDs{});
  advance(60000);
  EXPECT_EQ(now(), (IDs{"B", "C", "A"}));
}

// With no clock given, the pool reads the wall clock. The 60000 block on A outlasts the test. B is
// listed once whether or not it is sticky.
TEST(EndpointPool, ReadsTheWallClockWithoutOne) {
  EndpointPool pool({{"A", "https://a.kestrune.net", 1}, {"B", "https://b.kestrune.net", 2}});
  for (int i = 0; i < 3; ++i) pool.Failure("A");
  EXPECT_EQ(ids(pool.Candidates(std::nullopt)), IDs{"B"});
  pool.Success("B");
  EXPECT_EQ(ids(pool.Candidates(std::nullopt)), IDs{"B"});
  // A pool with no endpoints yields an empty list, not an error.
  EXPECT_TRUE(NewEndpointPool({})->Candidates(std::nullopt).empty());
}

}  // namespace
}  // namespace kestrune
