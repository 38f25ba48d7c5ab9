/*
 * Tests NetworkEvents in three layers: the settle rule through direct Sample calls on a fake
 * clock, the worker through Start and Stop, and the real address reader inside a private network
 * namespace. Addresses is the controllable source; tests change it between samples, and its read
 * count lets worker tests see that a tick has sampled. Worker tests first await the ticker's timer
 * on the fake clock, then advance it, then spin on a counter with a ten-second real-time cap, so
 * each second yields exactly one sample.
 */
#include "core/network/netevents.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/netns.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

// Only "lo" is marked Internal, so loopback entries in these fixtures drop out of the digest;
// every address gets the same netmask and scope 0.
NetworkAddress v4(std::string name, std::string address) {
  const bool internal = name == "lo";
  return {std::move(name), "IPv4", std::move(address), "255.255.255.0", 0, internal};
}

// An address source the test sets between samples.
class Addresses {
 public:
  // Clears a pending failure, so a Set after Fail makes the next read succeed again.
  void Set(std::vector<NetworkAddress> list) {
    std::lock_guard g(mu_);
    list_ = std::move(list);
    failing_ = false;
  }
  void Fail() {
    std::lock_guard g(mu_);
    failing_ = true;
  }
  size_t Reads() {
    std::lock_guard g(mu_);
    return reads_;
  }
  NetworkAddressSource Source() {
    return [this]() -> Result<std::vector<NetworkAddress>> {
      std::lock_guard g(mu_);
      // Failing reads are counted too; worker tests wait on this count to know a tick has sampled.
      ++reads_;
      if (failing_) return kestrune::Fail(Error::IO(EIO, "listing"));
      return list_;
    };
  }

 private:
  std::mutex mu_;
  std::vector<NetworkAddress> list_;
  bool failing_ = false;
  size_t reads_ = 0;
};

const std::vector<NetworkAddress> kHome = {v4("eth0", "192.168.1.10"), v4("lo", "127.0.0.1")};
const std::vector<NetworkAddress> kCafe = {v4("eth0", "10.0.0.7"), v4("lo", "127.0.0.1")};
const std::vector<NetworkAddress> kHotel = {v4("eth0", "172.16.0.9"), v4("lo", "127.0.0.1")};

// Each step sets the addresses (when given), moves the clock and samples.
struct Step {
  std::optional<std::vector<NetworkAddress>> set;
  bool reports;
};

// Trace of the staying change: baseline kHome at t=0, kCafe seen at t=1 and pending since 1, at
// t=2 only 1 s has passed, at t=3 3-1=2 reaches kNetworkSettle and reports, and from t=4 the
// digest equals the accepted one.
TEST(NetworkEvents, SettleTable) {
  auto with = [](std::vector<NetworkAddress> base, NetworkAddress extra) {
    base.push_back(std::move(extra));
    return base;
  };
  // Internal is true, so this entry is skipped just like the IPv4 loopback.
  NetworkAddress loopback6{"lo", "IPv6", "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0, true};
  struct {
    std::string name;
    std::vector<Step> steps;  // one second apart; the first is the baseline
  } cases[] = {
      {"first sample never reports", {{kCafe, false}}},
      {"a change that stays reports once, 2 s after it was seen",
       {{kHome, false}, {kCafe, false}, {{}, false}, {{}, true}, {{}, false}, {{}, false}}},
      {"a flap within 2 s reports nothing", {{kHome, false}, {kCafe, false}, {kHome, false}, {{}, false}, {{}, false}}},
      {"another new set restarts the wait",
       {{kHome, false}, {kCafe, false}, {kHotel, false}, {{}, false}, {{}, true}}},
      {"tunnel interfaces do not count",
       {{kHome, false}, {with(kHome, v4("utun50", "10.8.0.1")), false}, {with(kHome, v4("ProxyTun", "10.9.0.1")), false},
        {with(kHome, v4("vbtun0", "10.7.0.1")), false}, {{}, false}, {{}, false}}},
      {"near-names of tunnels count",
       {{kHome, false}, {with(kHome, v4("utun5", "10.8.0.1")), false}, {{}, false}, {{}, true}}},
      {"loopback does not count", {{kHome, false}, {with(kHome, loopback6), false}, {{}, false}, {{}, false}}},
      {"order does not count",
       {{kHome, false}, {std::vector<NetworkAddress>(kHome.rbegin(), kHome.rend()), false}, {{}, false}, {{}, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Addresses source;
    NetworkEvents events(source.Source(), clock);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      if (c.steps[i].set) source.Set(*c.steps[i].set);
      if (i > 0) clock.Advance(1s);
      EXPECT_EQ(events.Sample(), c.steps[i].reports) << "step " << i;
    }
  }
}

// A failed read returns before the lock, leaving the baseline and the pending digest alone: kCafe
// is pending since t=1, the read at t=2 fails, and at t=3 the 2 s since t=1 have passed, so it
// reports.
TEST(NetworkEvents, FailingReadKeepsTheState) {
  FakeClock clock;
  Addresses source;
  NetworkEvents events(source.Source(), clock);
  source.Fail();
  EXPECT_FALSE(events.Sample());  // no baseline taken
  source.Set(kHome);
  EXPECT_FALSE(events.Sample());  // baseline
  source.Set(kCafe);
  clock.Advance(1s);
  EXPECT_FALSE(events.Sample());
  source.Fail();
  clock.Advance(1s);
  EXPECT_FALSE(events.Sample());
  source.Set(kCafe);
  clock.Advance(1s);
  EXPECT_TRUE(events.Sample());  // pending since before the failure
}

// A list holding only loopback hashes like the empty list, because Internal entries are dropped
// before the lines are joined.
TEST(NetworkEvents, DigestOfTheEmptySet) {
  EXPECT_EQ(networkAddressDigest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(networkAddressDigest({v4("lo", "127.0.0.1")}), networkAddressDigest({}));
}

// Start's own sample, the first read, takes the kHome baseline; kCafe is then first read on tick 1
// and reported on tick 3, and tick 4 adds nothing.
TEST(NetworkEvents, ConcurrentWorkerReportsThroughTheCallback) {
  FakeClock clock;
  Addresses source;
  source.Set(kHome);
  std::atomic<int> reports{0};
  NetworkEvents events(source.Source(), clock, [&](const Context& ctx) {
    // The callback receives the worker's context, which only Stop cancels, so it is live while the
    // worker runs.
    EXPECT_FALSE(ctx.Done());
    ++reports;
    return Ok();
  });
  events.Stop();  // not started: returns at once
  events.Start();
  // worker_ is already set, so this Start returns without sampling.
  events.Start();  // one worker
  source.Set(kCafe);
  // One sample per second, each awaited before the clock moves again.
  for (size_t i = 1; i <= 4; ++i) {
    // The advance must land on a ticker that is already waiting, or a tick could be skipped and
    // the read count would stall.
    ASSERT_TRUE(clock.AwaitTimers(1));
    clock.Advance(1s);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (source.Reads() < 1 + i && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  // A read is counted before its report is made: wait for the report itself,
  // so Stop never ends the scope under a running callback.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (reports.load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  events.Stop();
  EXPECT_EQ(reports.load(), 1);
  // After Stop has joined the worker, its ticker no longer holds a timer on the clock.
  EXPECT_EQ(clock.Timers(), 0u);
  events.Stop();
}

// A Stop while Start takes its baseline must not leave a dead worker in the
// slot: the next Start samples again.
TEST(NetworkEvents, ConcurrentStopDuringTheFirstSampleLeavesItStartable) {
  FakeClock clock;
  Addresses source;
  source.Set(kHome);
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> reads{0};
  std::atomic<int> reports{0};
  NetworkEvents events(
      [&, read = source.Source()]() {
        if (reads++ == 0) {
          reached.set_value();
          released.wait();
        }
        return read();
      },
      clock, [&](const Context&) {
        ++reports;
        return Ok();
      });
  // The source blocks its first read until released, holding Start inside its first Sample with
  // the lock released.
  std::thread starting([&] { events.Start(); });
  ASSERT_EQ(reached.get_future().wait_for(10s), std::future_status::ready);
  // This Stop bumps starts_ and takes the placeholder, a default jthread that is not joinable, so
  // it returns without waiting.
  events.Stop();
  release.set_value();
  // Back under the lock, Start sees starts_ changed and returns without launching a worker.
  starting.join();
  EXPECT_EQ(clock.Timers(), 0u);

  // The blocked read still set the kHome baseline, so this Start's sample matches it and the wait
  // for kCafe begins on the first tick.
  events.Start();
  ASSERT_TRUE(clock.AwaitTimers(1));
  source.Set(kCafe);
  // At most four ticks; the loop stops as soon as the change has been reported.
  for (int i = 0; i < 4 && reports.load() == 0; ++i) {
    ASSERT_TRUE(clock.AwaitTimers(1));
    const int before = reads.load();
    clock.Advance(1s);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (reads.load() == before && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (reports.load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  events.Stop();
  EXPECT_EQ(reports.load(), 1);
}

// The real address source inside a private namespace: an idle interface gets
// an address, and the detector sees exactly one change.
TEST(NetworkEvents, DummyInterfaceInANamespace) {
  testing::RemoveStaleNamespaces();
  testing::NetworkNamespace ns("netevents");
  ASSERT_TRUE(ns.Create()) << ns.Error();
  // A veth pair kept inside: this kernel has no dummy driver, and nothing
  // else needs the peer.
  ASSERT_TRUE(ns.Run({"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"})) << ns.Error();
  ASSERT_TRUE(ns.Run({"ip", "link", "set", "d0", "up"})) << ns.Error();
  ASSERT_TRUE(ns.Run({"ip", "-6", "addr", "add", "fe80::1/64", "dev", "d0", "nodad"})) << ns.Error();

  FakeClock clock;
  std::vector<bool> reports;
  std::vector<NetworkAddress> seen;
  unsigned index = 0;
  std::thread inside([&] {
    testing::InNamespace in(ns);
    ASSERT_TRUE(in.Joined());
    // The interface index is the ScopeID expected for the link-local address on d0.
    index = ::if_nametoindex("d0");
    NetworkEvents events(readNetworkAddresses, clock);
    // The baseline already holds the link-local IPv6 address added before the detector was made.
    reports.push_back(events.Sample());
    ASSERT_TRUE(ns.Run({"ip", "addr", "add", "10.9.8.7/24", "dev", "d0"})) << ns.Error();
    for (int i = 0; i < 5; ++i) {
      clock.Advance(1s);
      reports.push_back(events.Sample());
    }
    // An address with a label belongs to its interface like any other.
    ASSERT_TRUE(ns.Run({"ip", "addr", "add", "10.9.9.1/16", "dev", "d0", "label", "d0:1"})) << ns.Error();
    for (int i = 0; i < 4; ++i) {
      clock.Advance(1s);
      reports.push_back(events.Sample());
    }
    Result<std::vector<NetworkAddress>> all = readNetworkAddresses();
    ASSERT_TRUE(all);
    seen = *all;
  });
  inside.join();
  // Sample 0 is the baseline; the /24 address is seen at t=1 and reported at t=3, and the labelled
  // address is seen at t=6 and reported at t=8.
  EXPECT_EQ(reports, (std::vector<bool>{false, false, false, true, false, false, false, false, true, false}));
  auto has = [&](const NetworkAddress& a) { return std::find(seen.begin(), seen.end(), a) != seen.end(); };
  EXPECT_TRUE(has({"lo", "IPv4", "127.0.0.1", "255.0.0.0", 0, true}));
  EXPECT_TRUE(has({"d0", "IPv4", "10.9.8.7", "255.255.255.0", 0, false}));
  EXPECT_TRUE(has({"d0", "IPv4", "10.9.9.1", "255.255.0.0", 0, false}));
  // A link-local IPv6 address carries its interface index as ScopeID, and its /64 prefix appears
  // as a netmask in IPv6 text form.
  EXPECT_TRUE(has({"d0", "IPv6", "fe80::1", "ffff:ffff:ffff:ffff::", int64_t(index), false}));
}

}  // namespace
}  // namespace kestrune
