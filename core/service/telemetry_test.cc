/*
 * Exercises the telemetry queue, its file, its uploads, its run loop, problem reports and the
 * observed transport against a fake collector served over HTTPS. Each test gets a fresh temporary
 * directory, a collector signed by a test CA, and a fake clock that drives both the wall times
 * stamped on events and the loop's timers. Collector scripts are queued steps that set a reply,
 * drop the connection or run a hook while a post is in flight, which lets a test change the queue
 * mid-upload. File-system wrappers hold or fail the rename that completes a write, so tests can
 * order concurrent writes or simulate a crash between sending and saving.
 */
#include "core/service/telemetry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/storage.h"
#include "testing/fake_collector.h"
#include "testing/fixtures.h"
#include "testing/test_ca.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using fixtures::ReadFile;
using fixtures::repeat;
using fixtures::WriteFile;
using testing::CollectorStep;
using testing::FakeCollector;
using testing::kCollectorReportPath;
using testing::kCollectorTelemetryPath;
using testing::TestCA;

// Waits, bounded, for a state that a worker reaches on its own.
bool eventually(const std::function<bool()>& pred) {
  // The bound is real time, not fake-clock time, so a stuck worker fails the test after 10 s
  // instead of hanging; the predicate is polled every millisecond.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// NaN for a missing or non-number member, so any EXPECT_EQ against a number fails, since NaN
// equals nothing.
double numberOf(const GeneralObject& o, std::string_view name) {
  const GeneralValue* v = o.Find(name);
  return v != nullptr && v->If<double>() != nullptr ? *v->If<double>() : std::nan("");
}

// The "<absent>" marker makes a missing or non-text member compare unequal to any expected text,
// including "".
std::string textOf(const GeneralObject& o, std::string_view name) {
  const GeneralValue* v = o.Find(name);
  return v != nullptr && v->If<std::string>() != nullptr ? *v->If<std::string>() : "<absent>";
}

// A one-member event whose "n" lets tests trace order and duplicates across queue, file and
// collector.
GeneralObject numbered(int n) { return GeneralObject().Set("n", n); }

// The queue file as the next start reads it.
TelemetryQueue fileQueue(const std::string& path) {
  // A failed read or decode is recorded as a test failure but still returns an empty queue, so the
  // caller's later checks run and report too.
  TelemetryQueue q;
  std::optional<std::string> bytes = ReadFile(path);
  EXPECT_TRUE(bytes.has_value()) << path;
  if (bytes) {
    EXPECT_TRUE(DecodeGeneral(*bytes, &q)) << bytes->substr(0, 200);
  }
  return q;
}

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so each test gets its own directory and no queue file
    // carries over between tests.
    std::string tmpl = (fs::temp_directory_path() / "kestrune-telemetry-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/telemetry.json";
    // The collector must be up before any Telemetry exists, since make() needs its feed URL.
    ASSERT_TRUE(collector_.Start());
  }
  void TearDown() override {
    // The collector stops before the directory goes; a removal error is ignored so teardown never
    // fails the test.
    collector_.Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The fixed info hook leaves Platform and Arch at their defaults, which the body checks expect
  // as "linux" and "x64"; a null files argument means the real file system.
  std::shared_ptr<Telemetry> make(std::vector<std::string> feeds, std::shared_ptr<FileSystem> files = nullptr) {
    BuildConfig build;
    build.UpdateFeedURLs = std::move(feeds);
    return NewTelemetry(path_, http_, build, [] { return TelemetryInfo{.Email = "a@kestrune.net", .Version = "1.2.3", .OS = "12"}; },
                        clock_, std::move(files));
  }
  // One feed on the collector, which gives exactly one upload base.
  std::shared_ptr<Telemetry> make() { return make({collector_.FeedURL()}); }

  TestCA ca_;
  FakeCollector collector_{ca_};
  FakeClock clock_;
  // The transport trusts only the test CA's bundle, which is what lets it reach the fake
  // collector's certificate.
  std::shared_ptr<Transport> http_ = NewDirectHTTPSTransport(ca_.BundlePath());
  std::string dir_;
  std::string path_;
};

// ------------------------------------------------------------ events

TEST_F(TelemetryTest, RecordKeepsOrDropsEventsByTheRules) {
  // Builds n members m0, m1, … with number values, plus an optional extra member holding the text
  // "x".
  auto members = [](int n, std::string_view extra = "") {
    GeneralObject o;
    for (int i = 0; i < n; ++i) o.Set("m" + std::to_string(i), i);
    if (!extra.empty()) o.Set(extra, "x");
    return o;
  };
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    std::string type;
    GeneralObject fields;
    bool kept;
  } cases[] = {
      {"no members", "t", GeneralObject(), true},
      {"38 members, 40 with type and at", "t", members(38), true},
      {"39 members", "t", members(39), false},
      {"39 members, one named type", "t", members(38, "type"), true},
      {"39 members, one named at", "t", members(38, "at"), true},
      {"name starting with a digit", "t", GeneralObject().Set("1a", 1), false},
      {"name with a hyphen", "t", GeneralObject().Set("a-b", 1), false},
      {"name of 33 characters", "t", GeneralObject().Set("a" + repeat("b", 32), 1), false},
      {"name of 32 characters", "t", GeneralObject().Set("a" + repeat("b", 31), 1), true},
      {"letter, underscore, digit", "t", GeneralObject().Set("a_1", 1), true},
      {"null, boolean, text", "t", GeneralObject().Set("a", nullptr).Set("b", true).Set("c", "x"), true},
      {"long text is shortened", "t", GeneralObject().Set("a", repeat("x", 600)), true},
      {"type of 600 bytes", repeat("t", 600), GeneralObject(), false},
      {"type of 512 bytes", repeat("t", 512), GeneralObject(), true},
      {"nested list", "t", GeneralObject().Set("a", GeneralList{1}), false},
      {"nested object", "t", GeneralObject().Set("a", GeneralObject().Set("b", 1)), false},
      {"invalid UTF-8 text", "t", GeneralObject().Set("a", "\xff"), false},
      {"not a number", "t", GeneralObject().Set("a", std::nan("")), false},
      {"infinity", "t", GeneralObject().Set("a", inf), false},
  };
  // Only the default single-feed instance is used; no upload happens here.
  auto t = make();
  for (const Case& c : cases) {
    const size_t before = t->Recent(kTelemetryMaxEvents).size();
    // Advancing 3 ms per case gives each kept event an "at" distinct from the previous one and
    // equal to the clock at the moment of recording.
    clock_.Advance(std::chrono::milliseconds(3));
    t->Record(c.type, c.fields, false);
    std::vector<GeneralObject> now = t->Recent(kTelemetryMaxEvents);
    // A dropped event must leave the count unchanged rather than add a partial event.
    if (!c.kept) {
      EXPECT_EQ(now.size(), before) << c.name;
      continue;
    }
    ASSERT_EQ(now.size(), before + 1) << c.name;
    const GeneralObject& e = now.back();
    EXPECT_EQ(textOf(e, "type"), c.type) << c.name;
    EXPECT_EQ(numberOf(e, "at"), double(clock_.WallMs())) << c.name;
    // Kept events pass the same validity rules after Record has normalised them, which the
    // shortened-text case depends on.
    EXPECT_TRUE(validTelemetryEvent(e)) << c.name;
  }
}

TEST_F(TelemetryTest, NormalizeShortensTextsAtCharacterBoundaries) {
  // Multi-byte characters are written as byte escapes so the byte counts in the cases are exact.
  const std::string e = "\xc3\xa9";          // é, 2 bytes
  const std::string euro = "\xe2\x82\xac";   // €, 3 bytes
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {repeat(e, 300), repeat(e, 256)},
      {"a" + repeat(euro, 200), "a" + repeat(euro, 170)},
      {repeat("a", 511) + e, repeat("a", 511)},
      {repeat("a", 512), repeat("a", 512)},
      {repeat("\xff", 600), repeat("\xff", 512)},  // an invalid byte is one character
      {repeat("a", 510) + "\xe2\x82" + "zz", repeat("a", 510) + "\xe2\x82"},
  };
  for (const Case& c : cases) {
    GeneralObject out = normalizeEvent(GeneralObject().Set("t", c.in));
    EXPECT_EQ(textOf(out, "t"), c.out) << c.in.size();
    // Every result fits the 512-byte limit, whatever the input's encoding.
    EXPECT_LE(textOf(out, "t").size(), kTelemetryMaxText);
  }
  // Names are left to the validity check; whole numbers stay numbers.
  GeneralObject out = normalizeEvent(GeneralObject().Set("1x", 5));
  // The invalid name "1x" survives normalising; only the later validity check refuses it.
  EXPECT_EQ(numberOf(out, "1x"), 5.0);
}

TEST_F(TelemetryTest, CallerTypeAndAtAreReplaced) {
  auto t = make();
  // The caller's "type" and "at" are overwritten; "at" is the start wall time because the clock
  // has not moved.
  t->Record("connect", GeneralObject().Set("type", "mine").Set("at", 1).Set("n", 5), false);
  std::vector<GeneralObject> got = t->Recent(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(textOf(got[0], "type"), "connect");
  EXPECT_EQ(numberOf(got[0], "at"), double(FakeClock::kStartWallMs));
  EXPECT_EQ(numberOf(got[0], "n"), 5.0);
}

TEST_F(TelemetryTest, QueueKeepsTheNewestThousand) {
  auto t = make();
  // 1001 records against a cap of 1000: the oldest, n = 0, is evicted.
  for (int i = 0; i < 1001; ++i) t->Record("x", numbered(i), false);
  std::vector<GeneralObject> all = t->Recent(5000);
  ASSERT_EQ(all.size(), kTelemetryMaxEvents);
  EXPECT_EQ(numberOf(all.front(), "n"), 1.0);
  EXPECT_EQ(numberOf(all.back(), "n"), 1000.0);
  // Recent returns the newest 3 oldest first (998, 999, 1000); asking for more than are queued
  // returns them all, and 0 returns none.
  std::vector<GeneralObject> recent = t->Recent(3);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(numberOf(recent.front(), "n"), 998.0);
  EXPECT_TRUE(t->Recent(0).empty());
}

// ------------------------------------------------------------ the file

TEST_F(TelemetryTest, WritesAtOnceThenAtMostEveryFifteenSeconds) {
  auto t = make();
  // Constructing the object alone writes nothing; the file first appears with an event.
  EXPECT_FALSE(fs::exists(path_)) << "the install id is written with the first event, not before";
  t->Record("a", {}, false);
  TelemetryQueue q = fileQueue(path_);
  EXPECT_EQ(q.Install, t->Install());
  EXPECT_EQ(q.Install.size(), 36u);
  ASSERT_EQ(q.Events.size(), 1u);

  // Write timing traced: first event written at once (t = 0); "b" at t = 10 waits; urgent "c"
  // writes all three and restarts the 15 s window; "d" at t = 15 is 5 s after that write and
  // waits; "e" at t = 26 is 16 s after it and writes five.
  clock_.Advance(std::chrono::seconds(10));
  t->Record("b", {}, false);
  EXPECT_EQ(fileQueue(path_).Events.size(), 1u) << "a second event within 15 s waits";
  t->Record("c", {}, true);
  EXPECT_EQ(fileQueue(path_).Events.size(), 3u) << "an urgent event is written at once";

  clock_.Advance(std::chrono::seconds(5));
  t->Record("d", {}, false);
  EXPECT_EQ(fileQueue(path_).Events.size(), 3u);
  clock_.Advance(std::chrono::seconds(11));
  t->Record("e", {}, false);
  EXPECT_EQ(fileQueue(path_).Events.size(), 5u);
  const std::string raw = ReadFile(path_).value_or("");
  // The raw text puts "install" before "events", orders event members alphabetically ("at" before
  // "type"), and writes "at" as the fake clock's start in milliseconds.
  EXPECT_EQ(raw.rfind("{\"install\":\"" + t->Install() + "\",\"events\":[{\"at\":1700000000000,\"type\":\"a\"}", 0), 0u)
      << raw;
}

TEST_F(TelemetryTest, RestartKeepsInstallAndEvents) {
  std::string install;
  {
    // The first instance is destroyed at the end of this scope; Persist forces out "b", which
    // arrived within 15 s of "a" and would otherwise not be on disk.
    auto t = make();
    t->Record("a", GeneralObject().Set("note", "<&>"), false);
    t->Record("b", {}, false);
    t->Persist();
    install = t->Install();
  }
  auto again = make();
  EXPECT_EQ(again->Install(), install);
  std::vector<GeneralObject> events = again->Recent(10);
  ASSERT_EQ(events.size(), 2u);
  // Characters that the writer escapes come back unchanged after a restart.
  EXPECT_EQ(textOf(events[0], "note"), "<&>");
  EXPECT_EQ(textOf(events[1], "type"), "b");
}

TEST_F(TelemetryTest, UnreadableFilesStartEmptyWithANewInstall) {
  const std::string goodEvent = R"({"type":"x","at":1})";
  struct Case {
    std::string name;
    std::string bytes;
    bool kept;
  } cases[] = {
      {"lenient names and unknown members", R"({"INSTALL":"keep-me","Events":[)" + goodEvent + R"(],"extra":1})", true},
      {"null events", R"({"install":"keep-me","events":null})", true},
      {"not JSON", "{", false},
      {"install over 64 code points", R"({"install":")" + repeat("a", 65) + R"(","events":[]})", false},
      {"an event with a nested value", R"({"install":"i","events":[{"a":[1]}]})", false},
      {"an empty event", R"({"install":"i","events":[{}]})", false},
      {"1001 events", R"({"install":"i","events":)" + fixtures::listOf(1001, [&](int) { return goodEvent; }) + "}",
       false},
      {"over 4 MiB", R"({"install":"i","events":[],"pad":")" + repeat("a", kTelemetryFileCap) + R"("})", false},
  };
  for (const Case& c : cases) {
    // Each case overwrites the file before the next instance loads it; nothing is recorded, so no
    // instance writes back.
    WriteFile(path_, c.bytes);
    auto t = make();
    if (c.kept) {
      EXPECT_EQ(t->Install(), "keep-me") << c.name;
    } else {
      EXPECT_EQ(t->Install().size(), 36u) << c.name;
      EXPECT_TRUE(t->Recent(10).empty()) << c.name;
    }
  }
  fs::remove(path_);
  // With no file, each instance makes its own id, and since neither writes, the second cannot read
  // the first's.
  EXPECT_NE(make()->Install(), make()->Install()) << "no file: a new install id each time";
}

// A full queue of large events once made a file that its own reader refused,
// so the next start lost the queue and the install id.
TEST_F(TelemetryTest, FileStaysWithinTheReadCap) {
  std::string install;
  {
    auto t = make();
    // Each "<" escapes to six bytes, so two 512-character texts make an event of over 6 KB and a
    // full queue of about 6 MB, over the 4194304-byte cap.
    const std::string wide = repeat("<", kTelemetryMaxText);  // six bytes each when written
    for (int i = 0; i < int(kTelemetryMaxEvents); ++i) {
      t->Record("x", GeneralObject().Set("n", i).Set("a", wide).Set("b", wide), false);
    }
    t->Persist();
    install = t->Install();
    ASSERT_EQ(t->Recent(5000).size(), kTelemetryMaxEvents) << "the queue in memory keeps them all";
  }
  // The file is cut to the cap while memory keeps all 1000; the events kept end at the newest (n =
  // 999) and have no gaps.
  EXPECT_LE(fs::file_size(path_), kTelemetryFileCap);
  auto again = make();
  EXPECT_EQ(again->Install(), install);
  std::vector<GeneralObject> kept = again->Recent(5000);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(numberOf(kept.back(), "n"), 999.0) << "the newest events are the ones kept";
  for (size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(numberOf(kept[i], "n"), numberOf(kept[i - 1], "n") + 1);
}

// Blocks the first rename into the queue file until released.
class HeldRename : public ForwardingFileSystem {
 public:
  explicit HeldRename(std::string target) : target_(std::move(target)) {}
  // Only the first rename into the target waits; it signals AwaitHeld, then blocks until Release,
  // and still completes the rename afterwards.
  int Rename(const std::string& from, const std::string& to) override {
    bool hold = false;
    {
      std::unique_lock lk(mu_);
      // Disarming inside the lock means any later rename passes straight through without waiting.
      if (armed_ && to == target_) {
        armed_ = false;
        held_ = true;
        hold = true;
        cv_.notify_all();
        // The wait releases mu_, so AwaitHeld and Release can take it while the writer is blocked.
        cv_.wait(lk, [&] { return released_; });
      }
    }
    (void)hold;
    return ForwardingFileSystem::Rename(from, to);
  }
  void Arm() {
    std::lock_guard lk(mu_);
    armed_ = true;
  }
  void AwaitHeld() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const std::string target_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
};

// Two writes used to run side by side on their copies, so the older one
// could land last.
TEST_F(TelemetryTest, ConcurrentPersistNeverWritesAnOlderCopy) {
  auto files = std::make_shared<HeldRename>(path_);
  auto t = make({collector_.FeedURL()}, files);
  // "a" is written at once as the first event; "b" comes within 15 s and stays unwritten until the
  // Persist below.
  t->Record("a", {}, false);  // written at once
  t->Record("b", {}, false);
  files->Arm();
  // The older write copies "a" and "b" and blocks at its rename while holding the write lock.
  std::jthread older([&] { t->Persist(); });  // copies a, b and stops before its rename
  files->AwaitHeld();
  // "c" goes in memory only, since it is neither urgent nor 15 s after the last write.
  t->Record("c", {}, false);
  std::promise<void> newerDone;
  std::jthread newer([&] {
    t->Persist();
    newerDone.set_value();
  });
  // Unserialised, the newer write finishes here; serialised, it waits.
  (void)newerDone.get_future().wait_for(std::chrono::milliseconds(300));
  files->Release();
  older.join();
  newer.join();
  EXPECT_EQ(fileQueue(path_).Events.size(), 3u);
}

// ------------------------------------------------------------ uploads

TEST_F(TelemetryTest, FlushPostsBatchesOfTwoHundred) {
  auto t = make();
  // 450 events go out as 200, 200 and 50, in order, and the queue and file are both empty
  // afterwards.
  for (int i = 0; i < 450; ++i) t->Record("x", numbered(i).Set("s", "<b>&"), false);
  ASSERT_TRUE(t->Flush(Background()));
  std::vector<GeneralObject> bodies = collector_.Decoded(kCollectorTelemetryPath);
  ASSERT_EQ(bodies.size(), 3u);
  std::vector<size_t> sizes;
  for (const GeneralObject& b : bodies) sizes.push_back(b.Find("events")->If<GeneralList>()->size());
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50}));
  std::vector<GeneralObject> events = collector_.Events();
  ASSERT_EQ(events.size(), 450u);
  for (int i = 0; i < 450; ++i) ASSERT_EQ(numberOf(events[i], "n"), double(i));
  EXPECT_TRUE(t->Recent(10).empty());
  EXPECT_TRUE(fileQueue(path_).Events.empty());

  const GeneralObject& b = bodies[0];
  EXPECT_EQ(textOf(b, "install"), t->Install());
  EXPECT_EQ(textOf(b, "email"), "a@kestrune.net");
  EXPECT_EQ(textOf(b, "version"), "1.2.3");
  EXPECT_EQ(textOf(b, "platform"), "linux");
  EXPECT_EQ(textOf(b, "arch"), "x64");
  EXPECT_EQ(textOf(b, "os"), "12");
  const std::string raw = collector_.Bodies(kCollectorTelemetryPath)[0];
  EXPECT_EQ(raw.rfind(R"({"arch":"x64","email":"a@kestrune.net","events":[{"at":1700000000000,"n":0,"s":"\u003cb\u003e\u0026","type":"x"},)", 0),
            0u)
      << raw.substr(0, 200);
  const auto headers = collector_.Server().Requests()[0];
  EXPECT_EQ(headers.Value("content-type"), "application/json");
}

TEST_F(TelemetryTest, BasesAreTriedInOrderUntilOneAccepts) {
  FakeCollector second(ca_);
  ASSERT_TRUE(second.Start());
  struct Case {
    std::string name;
    // Case fields give each collector's scripted step (nullopt: it answers 200), the expected post
    // count on each and the expected error code.
    std::optional<CollectorStep> first;   // nullopt: 200
    std::optional<CollectorStep> other;
    size_t firstPosts, otherPosts;
    std::string error;  // empty: success
  } cases[] = {
      {"first accepts", std::nullopt, std::nullopt, 1, 0, ""},
      {"first 503", CollectorStep{.status = 503}, std::nullopt, 1, 1, ""},
      {"first 404", CollectorStep{.status = 404}, std::nullopt, 1, 1, ""},
      {"first drops", CollectorStep{.drop = true}, std::nullopt, 1, 1, ""},
      {"both fail", CollectorStep{.status = 503}, CollectorStep{.drop = true}, 1, 1, "CONTROL_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    // Removing the file gives each case a fresh queue; collectors keep bodies across cases, so
    // posts are counted as differences from before.
    fs::remove(path_);
    FakeCollector& a = collector_;
    const size_t aBefore = a.Bodies(kCollectorTelemetryPath).size();
    const size_t bBefore = second.Bodies(kCollectorTelemetryPath).size();
    if (c.first) a.Script(kCollectorTelemetryPath, *c.first);
    if (c.other) second.Script(kCollectorTelemetryPath, *c.other);
    auto t = make({a.FeedURL(), "http://" + a.Base().substr(8) + "/plain", "not a url", second.FeedURL("localhost")});
    ASSERT_EQ(t->URLs(), (std::vector<std::string>{a.Base(), second.Base("localhost")})) << c.name;
    t->Record("x", numbered(1), false);
    // A 503, a 404 or a dropped connection each move on to the next base; only when all bases fail
    // does Flush return CONTROL_UNAVAILABLE with the event still queued.
    Status st = t->Flush(Background());
    EXPECT_EQ(a.Bodies(kCollectorTelemetryPath).size() - aBefore, c.firstPosts) << c.name;
    EXPECT_EQ(second.Bodies(kCollectorTelemetryPath).size() - bBefore, c.otherPosts) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
      EXPECT_TRUE(t->Recent(10).empty()) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(CodeOf(st.error()), c.error) << c.name;
      EXPECT_EQ(t->Recent(10).size(), 1u) << c.name << ": a failed upload keeps the queue";
    }
    // Scripts are cleared so an unused step cannot answer the next case.
    a.ClearScripts();
    second.ClearScripts();
  }
}

TEST_F(TelemetryTest, SameHostTwiceGivesTwoBases) {
  // Bases are not deduplicated: two feeds on one host give that host twice.
  auto t = make({collector_.FeedURL(), collector_.Server().URL("/other.json")});
  EXPECT_EQ(t->URLs(), (std::vector<std::string>{collector_.Base(), collector_.Base()}));
}

TEST_F(TelemetryTest, WithoutBasesNothingIsSent) {
  auto t = make({});
  EXPECT_FALSE(t->Enabled());
  // With no base an event still queues, Flush succeeds without posting, and Report fails with
  // CONFIGURATION_REQUIRED; the collector sees no request.
  t->Record("x", {}, true);
  EXPECT_TRUE(t->Flush(Background()));
  EXPECT_EQ(t->Recent(10).size(), 1u);
  Result<std::string> code = t->Report(Background(), "n", {}, {});
  ASSERT_FALSE(code);
  EXPECT_EQ(CodeOf(code.error()), "CONFIGURATION_REQUIRED");
  EXPECT_TRUE(collector_.Server().Requests().empty());
}

TEST_F(TelemetryTest, ScopeEndingBetweenBasesStopsAtOnce) {
  FakeCollector second(ca_);
  ASSERT_TRUE(second.Start());
  Context ctx = NewContext(Background());
  // The hook cancels the scope while the first base's post is in flight; its 503 answer then ends
  // Flush with CANCELLED before the second base is tried, and the event stays queued.
  collector_.Script(kCollectorTelemetryPath, {.status = 503, .before = [&] { ctx.Cancel(); }});
  auto t = make({collector_.FeedURL(), second.FeedURL()});
  t->Record("x", {}, false);
  Status st = t->Flush(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), "CANCELLED");
  EXPECT_TRUE(second.Bodies(kCollectorTelemetryPath).empty());
  EXPECT_EQ(t->Recent(10).size(), 1u);
}

// Removal used to count matching (at, type) pairs from the head: when the cap
// pushed the batch's head out during the post, alike newer events that were
// never sent took the place of sent ones and were removed unsent.
TEST_F(TelemetryTest, FlushRemovesExactlyTheEventsSent) {
  auto t = make();
  // All 1000 share one "at" and one type, because the clock never moves, so only the sequence
  // number tells them apart.
  for (int i = 0; i < 1000; ++i) t->Record("x", numbered(i), false);  // one "at" for all
  collector_.Script(kCollectorTelemetryPath, {.before = [&] {
                      // While the first batch (n 0 to 199) is in flight, five more events push n 0
                      // to 4 out of the cap; removal must then take exactly n 5 to 199 and leave n
                      // 200 to 1004 to be sent once each.
                      for (int i = 1000; i < 1005; ++i) t->Record("x", numbered(i), false);
                    }});
  ASSERT_TRUE(t->Flush(Background()));
  std::vector<GeneralObject> got = collector_.Events();
  std::map<int, int> seen;
  for (const GeneralObject& e : got) ++seen[int(numberOf(e, "n"))];
  for (int i = 5; i < 1005; ++i) EXPECT_EQ(seen[i], 1) << "event " << i;
  EXPECT_TRUE(t->Recent(10).empty());
}

TEST_F(TelemetryTest, EventsAddedDuringAnUploadStayQueued) {
  auto t = make();
  for (int i = 0; i < 5; ++i) t->Record("x", numbered(i), false);
  std::atomic<bool> first = true;
  // The first post fails with 503 after adding n 5 to 7, so the queue holds n 0 to 7.
  collector_.Script(kCollectorTelemetryPath, {.status = 503, .before = [&] {
                      if (first.exchange(false)) {
                        for (int i = 5; i < 8; ++i) t->Record("x", numbered(i), false);
                      }
                    }});
  ASSERT_FALSE(t->Flush(Background()));
  // The next Flush sends n 0 to 7, adding n 8 to 10 during that post, then sends n 8 to 10 in a
  // second post: three bodies in all.
  collector_.Script(kCollectorTelemetryPath, {.before = [&] {
                      for (int i = 8; i < 11; ++i) t->Record("x", numbered(i), false);
                    }});
  // A second Flush while it runs returns at once without posting.
  collector_.Script(kCollectorTelemetryPath, {.before = [&] { EXPECT_TRUE(t->Flush(Background())); }});
  ASSERT_TRUE(t->Flush(Background()));
  std::vector<GeneralObject> got = collector_.Events();
  ASSERT_EQ(got.size(), 11u);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(numberOf(got[i], "n"), double(i));
  EXPECT_EQ(collector_.Bodies(kCollectorTelemetryPath).size(), 3u) << "one failed, two accepted, none from the inner Flush";
}

// Fails every write once the collector has taken the first batch, as a
// process killed between the upload and the file update leaves things.
class CrashAfterSend : public ForwardingFileSystem {
 public:
  std::atomic<bool> crashed = false;
  // Once crashed is set, every write fails at its rename with EIO, so the file keeps what it held
  // before the crash.
  int Rename(const std::string& from, const std::string& to) override {
    if (crashed) {
      errno = EIO;
      return -1;
    }
    return ForwardingFileSystem::Rename(from, to);
  }
};

TEST_F(TelemetryTest, CrashBetweenSendAndPersistResendsOnlyThatBatch) {
  auto files = std::make_shared<CrashAfterSend>();
  std::string install;
  {
    auto t = make({collector_.FeedURL()}, files);
    for (int i = 0; i < 450; ++i) t->Record("x", numbered(i), false);
    // The file holds all 450 before any upload.
    t->Persist();
    install = t->Install();
    // The first batch's hook sets the crash flag while the collector takes that batch, so it is
    // accepted but its removal never reaches the file.
    collector_.Script(kCollectorTelemetryPath, {.before = [&] { files->crashed = true; }});
    // The dead process reaches nothing more.
    collector_.Script(kCollectorTelemetryPath, {.drop = true}, FakeCollector::kAlways);
    EXPECT_FALSE(t->Flush(Background()));
  }
  // Clearing the scripts stops the lasting drop from reaching the second instance.
  collector_.ClearScripts();
  auto again = make();
  EXPECT_EQ(again->Install(), install);
  ASSERT_TRUE(again->Flush(Background()));
  std::map<int, int> seen;
  for (const GeneralObject& e : collector_.Events()) ++seen[int(numberOf(e, "n"))];
  // The restart reloads all 450 and sends them again: n 0 to 199 reach the collector twice and the
  // rest once.
  for (int i = 0; i < 450; ++i) EXPECT_EQ(seen[i], i < 200 ? 2 : 1) << "event " << i;
  EXPECT_TRUE(fileQueue(path_).Events.empty());
}

TEST_F(TelemetryTest, ConcurrentRecordFlushAndPersistLoseNothing) {
  auto t = make();
  constexpr int kWriters = 4;
  constexpr int kEach = 200;
  std::atomic<int> writing = kWriters;
  std::vector<std::jthread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // 800 distinct values, under the 1000 cap, so eviction cannot explain a loss; every 50th
      // event is urgent and forces its own write.
      for (int i = 0; i < kEach; ++i) t->Record("x", GeneralObject().Set("n", w * kEach + i), i % 50 == 0);
      --writing;
    });
  }
  threads.emplace_back([&] {
    while (writing > 0) (void)t->Flush(Background());
  });
  threads.emplace_back([&] {
    while (writing > 0) t->Persist();
  });
  // Clearing the jthreads joins them, and the flusher and persister stop once all writers finish.
  threads.clear();
  ASSERT_TRUE(t->Flush(Background()));
  std::map<int, int> seen;
  for (const GeneralObject& e : collector_.Events()) ++seen[int(numberOf(e, "n"))];
  // Every value must arrive exactly once: none lost and none sent twice, whatever the interleaving
  // of Record, Flush and Persist.
  ASSERT_EQ(seen.size(), size_t(kWriters * kEach));
  for (const auto& [n, times] : seen) EXPECT_EQ(times, 1) << "event " << n;
  EXPECT_TRUE(fileQueue(path_).Events.empty());
}

// ------------------------------------------------------------ the loop

class TelemetryRunTest : public TelemetryTest {
 protected:
  void start(std::shared_ptr<Telemetry> t) {
    t_ = std::move(t);
    loop_.Go([this](const Context& ctx) { t_->Run(ctx); });
    // Run arms one tick timer before it waits, and the test proceeds only after it exists.
    ASSERT_TRUE(clock_.AwaitTimers(1)) << "the tick timer";
  }
  // One tick, taken by the loop before this returns.
  void tick() {
    clock_.Advance(kTelemetryTick);
    // A single pending timer again means the loop has handled this tick and armed the next.
    ASSERT_TRUE(eventually([&] { return clock_.Timers() == 1; })) << "the next tick timer";
  }
  void TearDown() override {
    // The loop stops before the collector so Run never posts to a stopped server.
    loop_.Stop();
    TelemetryTest::TearDown();
  }

  std::shared_ptr<Telemetry> t_;
  TaskGroup loop_;
};

TEST_F(TelemetryRunTest, UrgentEventsUploadOnceAfterThePause) {
  start(make());
  t_->Record("a", {}, false);
  // Two urgent events arm a single 5 s pause timer beside the tick; nothing is posted before it
  // fires.
  t_->Record("b", {}, true);
  t_->Record("c", {}, true);
  ASSERT_TRUE(clock_.AwaitTimers(2)) << "the pause";
  EXPECT_TRUE(collector_.Bodies(kCollectorTelemetryPath).empty());
  clock_.Advance(kTelemetryUrgentPause);
  // One post carries all three, including the non-urgent "a", and the second urgent event causes
  // no second upload.
  ASSERT_TRUE(collector_.Server().AwaitRequests(1));
  ASSERT_TRUE(eventually([&] { return t_->Recent(10).empty(); }));
  EXPECT_EQ(collector_.Events().size(), 3u);
  EXPECT_EQ(collector_.Bodies(kCollectorTelemetryPath).size(), 1u);
}

TEST_F(TelemetryRunTest, FailedUploadWaitsForTheTwelfthTick) {
  // Only the first post gets 503; later posts get the default answer.
  collector_.Script(kCollectorTelemetryPath, {.status = 503});
  start(make());
  t_->Record("a", {}, true);
  ASSERT_TRUE(clock_.AwaitTimers(2));
  clock_.Advance(kTelemetryUrgentPause);
  ASSERT_TRUE(collector_.Server().AwaitRequests(1));
  // The timer count back at one means the pause has fired and its upload has ended.
  ASSERT_TRUE(eventually([&] { return clock_.Timers() == 1; })) << "the upload has ended";
  EXPECT_EQ(t_->Recent(10).size(), 1u);

  t_->Record("b", {}, false);  // within 15 s of the last write: not yet in the file
  EXPECT_EQ(fileQueue(path_).Events.size(), 1u);
  // This is tick 1; the loop below gives ticks 2 to 11, none of which upload, and the next call
  // gives tick 12.
  tick();
  ASSERT_TRUE(eventually([&] { return fileQueue(path_).Events.size() == 2; })) << "each tick writes";
  for (int i = 2; i < kTelemetryUploadTicks; ++i) tick();
  EXPECT_EQ(collector_.Bodies(kCollectorTelemetryPath).size(), 1u) << "no retry before the 12th tick";
  tick();
  // The 12th tick retries, now answered with 200, and both events leave the queue.
  ASSERT_TRUE(collector_.Server().AwaitRequests(2));
  ASSERT_TRUE(eventually([&] { return t_->Recent(10).empty(); }));
  EXPECT_EQ(collector_.Events().size(), 2u);
}

// ------------------------------------------------------------ reports

TEST_F(TelemetryTest, ReportAcceptsOnlySixLettersOrDigits) {
  struct Case {
    std::string reply;
    std::string code;  // empty: refused
  } cases[] = {
      {R"({"code":"AB12CD"})", "AB12CD"},
      {R"({"CODE":"ZX90QW","other":[1]})", "ZX90QW"},
      {R"({"code":"123456"})", "123456"},
      {"{\"code\":\"\xc3\x84\xc3\x84\xc3\x84\"}", ""},  // ÄÄÄ: six bytes, unchanged by upper-casing
      {"{\"code\":\"AB12\xc3\x84\"}", ""},                // AB12Ä
      {R"({"code":"AB-12C"})", ""},
      {R"({"code":"AB 12C"})", ""},
      {R"({"code":"AB12C!"})", ""},
      {R"({"code":"ZZ99Z_"})", ""},
      {"{\"code\":\"\xc3\xa4\xc3\xa4\xc3\xa4\"}", ""},                          // äää
      {R"({"code":"Ab12CD"})", ""},
      {R"({"code":"AB12C"})", ""},
      {R"({"code":"AB12CDE"})", ""},
      {R"({"code":5})", ""},
      {R"({"other":"AB12CD"})", ""},
      {R"(["AB12CD"])", ""},
      {"AB12CD", ""},
      {R"({"code":"AB12CD","pad":")" + repeat("x", 4096) + R"("})", ""},
  };
  auto t = make();
  for (const Case& c : cases) {
    // Each case scripts one reply, and each Report posts once.
    collector_.Script(kCollectorReportPath, {.body = c.reply});
    Result<std::string> code = t->Report(Background(), "note", {}, {});
    if (c.code.empty()) {
      ASSERT_FALSE(code) << c.reply.substr(0, 60);
      // Every refused reply surfaces as CONTROL_UNAVAILABLE.
      EXPECT_EQ(CodeOf(code.error()), "CONTROL_UNAVAILABLE") << c.reply.substr(0, 60);
    } else {
      ASSERT_TRUE(code) << c.reply << ": " << code.error().Text();
      EXPECT_EQ(*code, c.code);
    }
  }
}

TEST_F(TelemetryTest, ReportPostsNoteEventsAndChecksOnce) {
  auto t = make();
  t->Record("x", numbered(1), false);
  // A 500 fails the report, and nothing retries it: the collector ends up with two report bodies.
  collector_.Script(kCollectorReportPath, {.status = 500});
  Result<std::string> failed = t->Report(Background(), "first", {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(CodeOf(failed.error()), "CONTROL_UNAVAILABLE");

  std::vector<GeneralObject> events = t->Recent(400);
  // Events and checks go out exactly as given, including a caller-built event without "at" and an
  // unnormalised check.
  events.push_back(GeneralObject().Set("type", "local").Set("stage", "sync").Set("code", "SYNC_COMPLETE"));
  std::vector<GeneralObject> checks = {normalizeEvent(GeneralObject().Set("name", "client").Set("kind", "state")),
                                       GeneralObject().Set("name", "api").Set("ok", false).Set("ms", 12)};
  Result<std::string> code = t->Report(Background(), "it <broke>", events, checks);
  ASSERT_TRUE(code) << code.error().Text();
  // The unscripted second report gets the collector's default reply.
  EXPECT_EQ(*code, "AB12CD");

  std::vector<GeneralObject> bodies = collector_.Decoded(kCollectorReportPath);
  ASSERT_EQ(bodies.size(), 2u) << "a failed report is not retried";
  const GeneralObject& b = bodies[1];
  EXPECT_EQ(textOf(b, "note"), "it <broke>");
  EXPECT_EQ(textOf(b, "install"), t->Install());
  EXPECT_EQ(textOf(b, "platform"), "linux");
  EXPECT_EQ(*b.Find("events"), GeneralValue(GeneralList(events.begin(), events.end())));
  EXPECT_EQ(*b.Find("checks"), GeneralValue(GeneralList(checks.begin(), checks.end())));
  // The note is escaped like telemetry bodies.
  EXPECT_NE(collector_.Bodies(kCollectorReportPath)[1].find(R"("note":"it \u003cbroke\u003e")"), std::string::npos);
  EXPECT_EQ(t->Recent(10).size(), 1u) << "the report is not queued";
  // A report neither queues an event nor sends a telemetry post.
  EXPECT_TRUE(collector_.Bodies(kCollectorTelemetryPath).empty());
}

// ------------------------------------------------------------ observed transport

// Answers from a script and moves the clock as a request takes time.
class ScriptedTransport : public Transport {
 public:
  explicit ScriptedTransport(FakeClock& clock) : clock_(clock) {}
  Result<HTTPResponse> Request(const Context&, const HTTPRequest& req) override {
    // Each request moves the clock 7.9 ms, which the table reads as 7 after the test truncates
    // "ms" to an int.
    clock_.Advance(std::chrono::microseconds(7900));
    seen.push_back(req.URL);
    // A failing next is answered with a new failure of the same error.
    if (!next) return Fail(next.error());
    return *next;
  }
  Result<HTTPResponse> next = HTTPResponse{};
  std::vector<std::string> seen;

 private:
  FakeClock& clock_;
};

TEST_F(TelemetryTest, ObservedTransportRecordsHostHealthChanges) {
  auto t = make();
  auto inner = std::make_shared<ScriptedTransport>(clock_);
  ObservedTransport observed(inner, t, clock_);
  auto status = [](int s) -> Result<HTTPResponse> { return HTTPResponse{.Status = s, .Body = "b"}; };
  auto failure = [](std::string_view code) -> Result<HTTPResponse> { return Fail(code); };
  // Upper-case host letters test that the recorded host is lower-cased.
  const std::string a = "https://API.a.test/x";
  struct Step {
    std::string url;
    Result<HTTPResponse> result;
    bool cancelled;
    std::string recorded;  // members as text, empty: nothing recorded
  } steps[] = {
      {a, status(200), false, "host=api.a.test ok=1 status=200 ms=7"},
      {a, status(200), false, ""},
      {a, status(404), false, ""},
      {a, failure("CONTROL_UNAVAILABLE"), false, "host=api.a.test ok=0 code=CONTROL_UNAVAILABLE ms=7"},
      {a, status(502), false, "host=api.a.test ok=0 status=502 ms=7"},
      {a, status(200), false, "host=api.a.test ok=1 status=200 ms=7"},
      {"https://api.a.test:8443/y", status(200), false, "host=api.a.test:8443 ok=1 status=200 ms=7"},
      {"https://b.test/", failure("CANCELLED"), false, ""},
      {"https://b.test/", status(200), true, ""},
      {"https://b.test/", status(200), false, "host=b.test ok=1 status=200 ms=7"},
      {"not a url", failure("CONTROL_UNAVAILABLE"), false, ""},
  };
  for (const Step& s : steps) {
    inner->next = s.result;
    Context ctx = NewContext(Background());
    // Cancelling before the call shows a cancelled scope records nothing even when the inner
    // answer is 200.
    if (s.cancelled) ctx.Cancel();
    const size_t before = t->Recent(100).size();
    Result<HTTPResponse> r = observed.Request(ctx, HTTPRequest{.URL = s.url});
    EXPECT_EQ(r.has_value(), s.result.has_value()) << s.url;
    if (r) {
      EXPECT_EQ(*r, *s.result);
    }
    // The request reaches the inner transport with its URL unchanged, including "not a url".
    EXPECT_EQ(inner->seen.back(), s.url) << "passed on unchanged";
    std::vector<GeneralObject> now = t->Recent(100);
    if (s.recorded.empty()) {
      EXPECT_EQ(now.size(), before) << s.url;
      continue;
    }
    ASSERT_EQ(now.size(), before + 1) << s.url;
    const GeneralObject& e = now.back();
    EXPECT_EQ(textOf(e, "type"), "api");
    // Flattens the event into one text; "ok" counts as 1 only when it is the boolean true.
    std::string text = "host=" + textOf(e, "host") + " ok=" + std::to_string(e.Find("ok") && *e.Find("ok") == GeneralValue(true));
    if (e.Find("code")) text += " code=" + textOf(e, "code");
    if (e.Find("status")) text += " status=" + std::to_string(int(numberOf(e, "status")));
    text += " ms=" + std::to_string(int(numberOf(e, "ms")));
    EXPECT_EQ(text, s.recorded) << s.url;
  }
}

}  // namespace
}  // namespace kestrune
