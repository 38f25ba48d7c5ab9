// Quitting and tearing the controller down while background work is stuck or
// still writing: the quit keeps its limit, and nothing a late worker touches
// is gone under it (run under the sanitizers too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/controller/lifecycle_fakes_test.h"
#include "testing/signer.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::Signer;

// The real session record's writes go through it; a write can be made to take
// a while in real time and then fail, as a disk that gave up would.
class SlowFailingSession final : public SessionStore {
 public:
  Status Clear() override { return Ok(); }
  Result<std::optional<Persisted>> Load() override { return std::optional<Persisted>(); }
  std::string Mode() override { return std::string(kSessionModeEncrypted); }
  Status Save(const Persisted&, StillValid) override {
    if (!slow) return Ok();
    entered.Add();
    std::this_thread::sleep_for(300ms);
    return Fail(kStorageFailed);
  }
  std::atomic<bool> slow{false};
  Counter entered;
};

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

struct ShutdownBench {
  int64_t now() const { return world.fake.WallMs(); }
  // Signed in with a plan two days from its end: the next tick has a reminder to give.
  void remindable() {
    LifecyclePeer peer = world.Peer();
    peer.SetState(validSession(), validAccount(now() + 2 * kDayMs), std::nullopt);
    peer.Schedule();
  }
  Signer signer = Signer::Generate();
  LifecycleWorld world{lifecycleBuild(signer.PublicKeyPEM())};
};

TEST(ControllerShutdown, DestroyedWhileABackgroundWriteFailsLate) {
  ShutdownBench b;
  auto store = std::make_shared<SlowFailingSession>();
  b.world.Make([&](ControllerDeps& d) { d.Secure = store; });
  LifecyclePeer peer = b.world.Peer();
  peer.SetState(validSession(), validAccount(b.now() + 30 * kDayMs), std::nullopt);
  store->slow = true;
  ASSERT_TRUE(peer.AccountCurrent("g-1", validAccount(b.now() + 31 * kDayMs)));
  ASSERT_TRUE(store->entered.AwaitAtLeast(1));
  // No Stop: the failing write reports into a controller that is going away.
  b.world.controller.reset();
  EXPECT_EQ(store->entered.Get(), 1);
}

TEST(ControllerShutdown, ConcurrentStopKeepsItsLimitWhileANotificationHangs) {
  struct Case {
    std::string name;
    bool hookHonoursScope;
    std::chrono::milliseconds limit;
  };
  // A hook that ignores its scope is left behind at the limit; one that
  // honours it ends with the quit, long before the limit. Either way Stop
  // returns within the bound below, which a Stop that waited for the hook's
  // 6 s, or for the 10 s limit, cannot meet.
  constexpr int64_t kStopWithinMs = 4000;
  const std::vector<Case> cases = {{"ignores the scope", false, 1s}, {"honours the scope", true, 10s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShutdownBench b;
    auto entered = std::make_shared<Counter>(), left = std::make_shared<Counter>();
    const bool honours = c.hookHonoursScope;
    b.world.reminders = std::make_shared<ExpiryReminders>(
        b.world.build.TenantID, [](const ReminderState&) -> Status { return Ok(); },
        ExpiryReminders::NotifyFunc([entered, left, honours](const Context& ctx, int64_t) -> Status {
          entered->Add();
          (void)Sleep(honours ? ctx : Background(), SystemClock(), 6s);
          left->Add();
          return ctx.Done() ? Fail(kCancelled) : Ok();
        }));
    b.world.Make();
    LifecyclePeer peer = b.world.Peer();
    b.remindable();
    peer.Tick();
    ASSERT_TRUE(entered->AwaitAtLeast(1));

    const auto started = std::chrono::steady_clock::now();
    Context limit = WithTimeout(Background(), SystemClock(), c.limit);
    (void)b.world.controller->Stop(limit);
    EXPECT_LT(msSince(started), kStopWithinMs);
    EXPECT_EQ(left->Get() == 1, honours) << "the hook did not see the quit";
    // The hook may still run: destroying waits for it.
    b.world.controller.reset();
    EXPECT_EQ(left->Get(), 1);
    EXPECT_TRUE(b.world.reminders->State().Events.empty()) << "recorded a reminder nobody saw";
  }
}

}  // namespace
}  // namespace kestrune
