/*
 * Tests of ExpiryReminders drive Check with an account built by finiteAccount, whose only varying
 * parts are the expiry and the id, and record what the save and notify hooks see through Hooks.
 * Each test can then compare the reminders given, the states written and the in-memory State.
 * Table-driven cases cover threshold choice, key digests, the ladder, renewal and forgetting,
 * accounts that are never reminded, hook failures, gating on server time, cancellation, the
 * stillValid predicate and Restore's validation. A fixture backed by a JSON store plays separate
 * program runs that restore from one file. A threaded test checks that concurrent checks give a
 * single reminder.
 */
#include "core/controller/reminders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "core/foundation/storage.h"
#include "core/controller/diagnostics.h"

namespace kestrune {
namespace {

using namespace std::literals;

// One day in milliseconds; the remaining times in the tables are multiples of it or small offsets
// from it.
constexpr int64_t kDay = 86400000;
constexpr int64_t kNow = 1'800'000'000'000;  // a whole second, so the expiry text is exact

// Every eligibility field is set to the value that allows a reminder (finite expiry, plan yes,
// session valid, not banned), so a check's outcome depends only on the expiry and the clocks. The
// expiry is stored as text through utcText, so it must survive that round trip exactly.
Account finiteAccount(int64_t expiryMs, std::string id = "u-1") {
  return Account{.AccountID = std::move(id), .Email = "alice@kestrune.net", .PlanName = "Pro",
                 .SessionStatus = "valid", .ServiceAllowed = "yes", .Banned = "no", .HasPlan = "yes",
                 .TrafficExhausted = "no", .ExpiryKind = "finite", .ExpiresAt = utcText(expiryMs),
                 .QuotaKind = "unknown", .UsedBytes = std::nullopt, .QuotaBytes = std::nullopt,
                 .ResetAt = std::nullopt, .ObservedAt = "2026-01-15T08:30:00Z", .SourceEndpointID = "primary",
                 .AuthorizationEvidence = "plan-active"};
}

// Records what the hooks saw; each hook can be told to fail.
struct Hooks {
  // One copy of each state the save hook accepted, in call order; a save made to fail adds
  // nothing.
  std::vector<ReminderState> saved;
  // The remaining milliseconds of every notify call, including the calls that were made to fail.
  std::vector<int64_t> notified;
  // The flags are read when a hook runs, not when it is built, so a test can flip them between
  // checks on the same object.
  bool failSave = false, failNotify = false;
  ExpiryReminders::SaveFunc Save() {
    // The lambda captures this, so a Hooks must outlive every ExpiryReminders built from it; each
    // test keeps both in one scope.
    return [this](const ReminderState& s) -> Status {
      if (failSave) return Fail(kStorageFailed);
      saved.push_back(s);
      return Ok();
    };
  }
  ExpiryReminders::NotifyFunc Notify() {
    return [this](const Context&, int64_t remaining) -> Status {
      notified.push_back(remaining);
      // The call is recorded before the failure is returned, so a notify that fails still counts
      // in notified.
      return failNotify ? Fail(kComponentsUnavailable) : Ok();
    };
  }
};

// The threshold given is the smallest in-range day count d with remaining ≤ d days. For example, 5
// days left with {7, 3} gives 7, and 3 days less an hour gives 3. Counts outside 1 to 30 are
// ignored. Any remaining time of 0 or less gives threshold 0, whatever the list holds.
TEST(ExpiryReminders, ThresholdFollowsTheSmallestQualifyingDayCount) {
  struct Case {
    std::string name;
    std::vector<int64_t> days;
    int64_t remaining;
    std::optional<int64_t> threshold;  // none: nothing given
  };
  const std::vector<Case> cases = {
      {"five days left", {7, 3}, 5 * kDay, 7},
      {"eight days left", {7, 3}, 8 * kDay, std::nullopt},
      {"exactly seven days", {7, 3}, 7 * kDay, 7},
      {"a millisecond over seven days", {7, 3}, 7 * kDay + 1, std::nullopt},
      {"two days 23 hours", {7, 3}, 3 * kDay - 3600000, 3},
      {"order of the list does not matter", {3, 7}, 2 * kDay, 3},
      {"out-of-range day counts ignored", {0, 31, -1}, 5 * kDay, std::nullopt},
      {"a valid count among invalid ones", {0, 31, -1, 10}, 5 * kDay, 10},
      {"thirty is the largest", {30}, 30 * kDay, 30},
      {"empty list", {}, kDay, std::nullopt},
      {"expired exactly now", {7, 3}, 0, 0},
      {"expired some time ago", {7, 3}, -5000, 0},
      {"expired with an empty list", {}, -kDay, 0},
  };
  for (const Case& c : cases) {
    Hooks h;
    ExpiryReminders r("tenant-a", h.Save(), h.Notify());
    // The four-argument Check passes kNow as the server's time too, so the expired cases are
    // believed; an empty stillValid counts as true.
    ASSERT_TRUE(r.Check(finiteAccount(kNow + c.remaining), c.days, kNow, {})) << c.name;
    if (!c.threshold) {
      EXPECT_TRUE(h.saved.empty()) << c.name;
      EXPECT_TRUE(h.notified.empty()) << c.name;
      continue;
    }
    // A given reminder means exactly one save, holding one event, plus one notify call with the
    // exact remaining milliseconds.
    ASSERT_EQ(h.saved.size(), 1u) << c.name;
    ASSERT_EQ(h.saved[0].Events.size(), 1u) << c.name;
    const ReminderEvent& e = h.saved[0].Events[0];
    EXPECT_EQ(e.ThresholdDays, *c.threshold) << c.name;
    EXPECT_EQ(e.ExpiresAt, kNow + c.remaining) << c.name;
    EXPECT_EQ(e.Key, reminderKey("tenant-a", "u-1", kNow + c.remaining)) << c.name;
    EXPECT_EQ(h.notified, std::vector<int64_t>{c.remaining}) << c.name;
  }
}

// Each case compares reminderKey with a fixed 64-digit hex digest. The inputs include non-ASCII
// bytes, control and quote characters, and negative, zero and very large expiries, so any change
// to how the key text is built breaks these cases.
TEST(ExpiryReminders, KeyIsTheDigestOfTheJSONTexts) {
  // Expected digests from Node.js: sha256("[" + JSON.stringify(tenant) + "," +
  // JSON.stringify(accountId) + "," + String(expiry) + "]"); lone surrogates here
  // in their kept three-byte form.
  struct Case {
    std::string tenant, account;
    int64_t expiry;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"tenant-a", "u-1", 1700000000000, "4567c5cf643ea03337552ebde16a4e5600980610872715e4f087264dc257afb2"},
      {"\xe7\xa7\x9f\xe6\x88\xb7\"\\", "id\n\x01\t", -5,
       "014dc6716d9e7bbbf09c0ab8bb8cbfd4c17e122dab4e4d5395277c1f2a403c45"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "\xf0\x9f\x98\x80</script>", 0,
       "51289cba3c00095b8e33b132b7869fa7a928148152a6660b9b7918a9ae1aeecd"},
      {"\xed\xa0\x80x", "\xed\xbf\xbf", 9007199254740991,
       "77b64d6729bf04a4bed016cf222d886b62c121297ea07ba7e178c423bfbd5b76"},
  };
  for (const Case& c : cases) EXPECT_EQ(reminderKey(c.tenant, c.account, c.expiry), c.key) << c.key;
}

// The expiry stays fixed while the clock moves. Reminder 7 comes at 5 days, then nothing until
// under 3 days, then 3, then 0 at expiry, and nothing afterwards. Each new threshold replaces the
// event for the same key, so State keeps one event.
TEST(ExpiryReminders, LadderGivesEachThresholdOnce) {
  Hooks h;
  ExpiryReminders r("tenant-a", h.Save(), h.Notify());
  const int64_t expiry = kNow + 5 * kDay;
  const Account a = finiteAccount(expiry);
  const std::vector<int64_t> days{7, 3};
  // Walk the remaining time down and record what each check gives.
  const std::vector<std::pair<int64_t, std::optional<int64_t>>> walk = {
      {5 * kDay, 7},
      {5 * kDay - 1000, std::nullopt},
      {3 * kDay + 1, std::nullopt},
      {3 * kDay - 3600000, 3},
      {kDay, std::nullopt},
      {0, 0},
      {-kDay, std::nullopt},
  };
  size_t given = 0;
  for (const auto& [remaining, threshold] : walk) {
    // The clock is expiry minus remaining, so each table value is exactly what notify should
    // receive.
    ASSERT_TRUE(r.Check(a, days, expiry - remaining, {}));
    if (!threshold) {
      EXPECT_EQ(h.notified.size(), given) << remaining;
      continue;
    }
    ++given;
    ASSERT_EQ(h.notified.size(), given) << remaining;
    EXPECT_EQ(h.notified.back(), remaining);
    // The tighter record replaces the looser one for the same expiry.
    const ReminderState s = r.State();
    ASSERT_EQ(s.Events.size(), 1u) << remaining;
    EXPECT_EQ(s.Events[0].ThresholdDays, *threshold);
  }
  // One save per reminder given; the checks that gave nothing wrote nothing.
  EXPECT_EQ(h.saved.size(), given);
}

TEST(ExpiryReminders, RenewalStartsANewLadderAndOldDatesAreForgotten) {
  Hooks h;
  ExpiryReminders r("tenant-a", h.Save(), h.Notify());
  const int64_t first = kNow + 2 * kDay;
  // Two days left with {7, 3} goes straight to threshold 3; threshold 7 is not given as well.
  ASSERT_TRUE(r.Check(finiteAccount(first), {7, 3}, kNow, {}));
  ASSERT_EQ(r.State().Events.size(), 1u);
  EXPECT_EQ(r.State().Events[0].ThresholdDays, 3);

  // Renewed to six days out: a new key, so the ladder restarts at 7.
  const int64_t renewed = kNow + 6 * kDay;
  // The new expiry yields a new key, so the old event stays and a second one is appended with the
  // ladder starting again at 7.
  ASSERT_TRUE(r.Check(finiteAccount(renewed), {7, 3}, kNow + 1000, {}));
  ReminderState s = r.State();
  ASSERT_EQ(s.Events.size(), 2u);
  EXPECT_EQ(s.Events[1].ThresholdDays, 7);
  EXPECT_EQ(s.Events[1].ExpiresAt, renewed);
  EXPECT_EQ(h.notified.size(), 2u);

  // The old expiry date is kept until 30 days after it, then dropped.
  const int64_t later = first + kReminderForgetMs - 1;
  // At first + kReminderForgetMs - 1 the first expiry is still inside the keep window, so u-2's
  // new reminder makes three events.
  ASSERT_TRUE(r.Check(finiteAccount(later + 2 * kDay, "u-2"), {7, 3}, later, {}));
  EXPECT_EQ(r.State().Events.size(), 3u);
  // One millisecond later the window has passed, and the state after this check no longer holds
  // the first expiry.
  ASSERT_TRUE(r.Check(finiteAccount(later + 3 * kDay, "u-3"), {7, 3}, later + 1, {}));
  s = r.State();
  for (const ReminderEvent& e : s.Events) EXPECT_NE(e.ExpiresAt, first);
}

// Each case spoils one field of an account that has already expired. Check must still succeed but
// neither save nor notify, so an account that does not qualify is passed over silently rather than
// reported as an error.
TEST(ExpiryReminders, AccountsThatAreNeverReminded) {
  struct Case {
    std::string name;
    std::function<void(Account&)> edit;
  };
  const std::vector<Case> cases = {
      {"unlimited", [](Account& a) { a.ExpiryKind = "unlimited"; }},
      {"plan unknown", [](Account& a) { a.HasPlan = "unknown"; }},
      {"no plan", [](Account& a) { a.HasPlan = "no"; }},
      {"banned", [](Account& a) { a.Banned = "yes"; }},
      {"session invalid", [](Account& a) { a.SessionStatus = "invalid"; }},
      {"session unknown", [](Account& a) { a.SessionStatus = "unknown"; }},
      {"no expiry time", [](Account& a) { a.ExpiresAt.reset(); }},
  };
  for (const Case& c : cases) {
    Hooks h;
    ExpiryReminders r("tenant-a", h.Save(), h.Notify());
    Account a = finiteAccount(kNow - kDay);  // expired: would be reminded otherwise
    c.edit(a);
    ASSERT_TRUE(r.Check(a, {7, 3}, kNow, {})) << c.name;
    EXPECT_TRUE(h.saved.empty()) << c.name;
    EXPECT_TRUE(h.notified.empty()) << c.name;
  }
}

TEST(ExpiryReminders, SaveAndNotifyFailures) {
  const Account a = finiteAccount(kNow + 2 * kDay);
  {
    // Without a save hook nothing is shown and nothing is remembered.
    Hooks h;
    // With a null save hook, Check fails with kStorageFailed before notifying, so nothing is shown
    // that could not be recorded.
    ExpiryReminders r("tenant-a", nullptr, h.Notify());
    Status st = r.Check(a, {7, 3}, kNow, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(CodeOf(st.error()), kStorageFailed);
    EXPECT_TRUE(h.notified.empty());
    EXPECT_TRUE(r.State().Events.empty());
  }
  {
    // A shown reminder the file cannot take is reported, and not shown again.
    Hooks h;
    ExpiryReminders r("tenant-a", h.Save(), h.Notify());
    // Set after construction; the hook reads the flag on each call.
    h.failSave = true;
    Status st = r.Check(a, {7, 3}, kNow, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(CodeOf(st.error()), kStorageFailed);
    EXPECT_FALSE(isReminderNotShown(st.error()));
    // Notify ran and then the save failed. The event is still kept in memory, so the check a
    // second later gives nothing even though the first check returned an error.
    EXPECT_EQ(h.notified.size(), 1u);
    EXPECT_EQ(r.State().Events.size(), 1u);
    ASSERT_TRUE(r.Check(a, {7, 3}, kNow + 1000, {}));
    EXPECT_EQ(h.notified.size(), 1u);
  }
  {
    // A notification nobody saw (no notification service) is reported, kept
    // out of the file, and offered again an hour later.
    Hooks h;
    h.failNotify = true;
    ExpiryReminders r("tenant-a", h.Save(), h.Notify());
    Status st = r.Check(a, {7, 3}, kNow, {});
    ASSERT_FALSE(st);
    // The notify error's code passes through unchanged, and isReminderNotShown tells it apart from
    // a storage failure.
    EXPECT_EQ(CodeOf(st.error()), kComponentsUnavailable);
    EXPECT_TRUE(isReminderNotShown(st.error()));
    EXPECT_EQ(h.notified.size(), 1u);
    EXPECT_TRUE(h.saved.empty());
    EXPECT_TRUE(r.State().Events.empty());
    // One millisecond short of kReminderRetryMs after the failed attempt, notify is not even
    // called.
    ASSERT_TRUE(r.Check(a, {7, 3}, kNow + kReminderRetryMs - 1, {}));
    EXPECT_EQ(h.notified.size(), 1u);
    h.failNotify = false;
    // At exactly kReminderRetryMs the reminder is offered again; this time it shows and is saved
    // as the whole in-memory state.
    ASSERT_TRUE(r.Check(a, {7, 3}, kNow + kReminderRetryMs, {}));
    EXPECT_EQ(h.notified.size(), 2u);
    ASSERT_EQ(h.saved.size(), 1u);
    EXPECT_EQ(h.saved.back(), r.State());
    EXPECT_EQ(r.State().Events.size(), 1u);
    ASSERT_TRUE(r.Check(a, {7, 3}, kNow + kReminderRetryMs + 1000, {}));
    EXPECT_EQ(h.notified.size(), 2u);
  }
}

TEST(ExpiryReminders, ADayWithoutANotificationServiceWritesNothing) {
  Hooks h;
  h.failNotify = true;
  ExpiryReminders r("tenant-a", h.Save(), h.Notify());
  const Account a = finiteAccount(kNow + 2 * kDay);
  // The tick checks once a second.
  for (int64_t t = kNow; t < kNow + kDay; t += 1000) (void)r.Check(a, {7, 3}, t, {});
  EXPECT_TRUE(h.saved.empty());
  EXPECT_EQ(h.notified.size(), 24u);
}

// The plan really ends 10 days after real. For steps 0 to 2 the clock reads 10 days past expiry,
// yet nothing is given: without a server time, or with one showing 10 days left, the plan is not
// treated as expired. At steps 5 and 6 the clock reaches expiry, but a missing server time or one
// just before expiry holds back the 0 reminder. It comes only at step 7, where both times are past
// expiry.
TEST(ExpiryReminders, ExpiredOnlyWhenTheServersTimeSaysSo) {
  const int64_t real = kNow;
  const int64_t expiry = real + 10 * kDay;
  struct Step {
    int64_t clock;                     // what our clock says
    std::optional<int64_t> serverNow;  // the panel's time, when known
    std::optional<int64_t> threshold;  // the reminder given, if any
  };
  // The clock runs 20 days ahead, then is set right; the plan really ends in 10 days.
  const std::vector<Step> steps = {
      {real + 20 * kDay, std::nullopt, std::nullopt},
      {real + 20 * kDay, real, std::nullopt},
      {real + 20 * kDay + 1000, real + 1000, std::nullopt},
      {real + 3 * kDay + 1, real + 3 * kDay + 1, 7},
      {real + 7 * kDay + 1, real + 7 * kDay + 1, 3},
      {expiry, std::nullopt, std::nullopt},
      {expiry, expiry - 1, std::nullopt},
      {expiry + 1000, expiry + 1000, 0},
  };
  Hooks h;
  ExpiryReminders r("tenant-a", h.Save(), h.Notify());
  size_t given = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(r.Check(Background(), finiteAccount(expiry), {7, 3}, steps[i].clock, steps[i].serverNow, {}));
    if (steps[i].threshold) ++given;
    ASSERT_EQ(h.notified.size(), given);
    // Saves and notifies move together: every given reminder is written once and nothing else is
    // written.
    ASSERT_EQ(h.saved.size(), given);
    if (steps[i].threshold) {
      EXPECT_EQ(r.State().Events.back().ThresholdDays, *steps[i].threshold);
    }
  }
}

TEST(ExpiryReminders, EndedScopeShowsNothing) {
  Hooks h;
  ExpiryReminders r("tenant-a", h.Save(), h.Notify());
  Context ended = NewContext(Background());
  ended.Cancel();
  // With a scope that has already been cancelled, Check returns kCancelled and neither hook runs.
  Status st = r.Check(ended, finiteAccount(kNow + 2 * kDay), {7, 3}, kNow, kNow, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st.error()), kCancelled);
  EXPECT_TRUE(h.notified.empty());
  EXPECT_TRUE(h.saved.empty());
}

TEST(ExpiryReminders, StillValidPredicate) {
  const Account a = finiteAccount(kNow + 2 * kDay);
  {
    Hooks h;
    ExpiryReminders r("tenant-a", h.Save(), h.Notify());
    // A predicate that is false from the start gives nothing and still succeeds.
    ASSERT_TRUE(r.Check(a, {7, 3}, kNow, [] { return false; }));
    EXPECT_TRUE(h.saved.empty());
    EXPECT_TRUE(h.notified.empty());
  }
  {
    // The session went away just before showing: neither shown nor recorded.
    Hooks h;
    int asked = 0;
    ExpiryReminders r("tenant-a", h.Save(), h.Notify());
    // asked reaching 2 shows the predicate is consulted twice; the second answer alone drops the
    // reminder, without saving and without an error.
    ASSERT_TRUE(r.Check(a, {7, 3}, kNow, [&] { return ++asked == 1; }));
    EXPECT_EQ(asked, 2);
    EXPECT_TRUE(h.saved.empty());
    EXPECT_TRUE(h.notified.empty());
    EXPECT_TRUE(r.State().Events.empty());
  }
}

// Each case first restores a valid before state, then a one-event state changed by the case. A
// failing case must return kInvalidInput and leave before in place; a passing case must install
// the state exactly. The cases probe the schema version, key length and case, thresholds -1 and
// 31, the expiry bounds and the event count around kReminderEventLimit.
TEST(ExpiryReminders, RestoreRefusesBrokenStates) {
  const ReminderEvent good{.Key = std::string(64, 'a'), .ThresholdDays = 3, .ExpiresAt = kNow};
  struct Case {
    std::string name;
    std::function<void(ReminderState&)> edit;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"valid", [](ReminderState&) {}, true},
      {"schema 2", [](ReminderState& s) { s.SchemaVersion = 2; }, false},
      {"upper-case key", [](ReminderState& s) { s.Events[0].Key = std::string(64, 'A'); }, false},
      {"short key", [](ReminderState& s) { s.Events[0].Key = std::string(63, 'a'); }, false},
      {"threshold 31", [](ReminderState& s) { s.Events[0].ThresholdDays = 31; }, false},
      {"threshold -1", [](ReminderState& s) { s.Events[0].ThresholdDays = -1; }, false},
      {"expiry past 2^53-1", [](ReminderState& s) { s.Events[0].ExpiresAt = 9007199254740992; }, false},
      {"expiry at -(2^53-1)", [](ReminderState& s) { s.Events[0].ExpiresAt = -9007199254740991; }, true},
      {"256 events", [&](ReminderState& s) { s.Events.assign(256, good); }, true},
      {"257 events", [&](ReminderState& s) { s.Events.assign(257, good); }, false},
  };
  for (const Case& c : cases) {
    Hooks h;
    ExpiryReminders r("tenant-a", h.Save(), h.Notify());
    ReminderState before;
    // ExpiresAt 1 and key 'b' make before differ from every case state, so an unchanged state is
    // detectable.
    before.Events = {ReminderEvent{.Key = std::string(64, 'b'), .ThresholdDays = 7, .ExpiresAt = 1}};
    ASSERT_TRUE(r.Restore(before));
    ReminderState s;
    s.Events = {good};
    c.edit(s);
    Status st = r.Restore(s);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    EXPECT_EQ(r.State(), c.ok ? s : before) << c.name;
    if (!c.ok) {
      EXPECT_EQ(CodeOf(st.error()), kInvalidInput) << c.name;
    }
  }
}

class ExpiryRemindersFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named by process id and test name and emptied both before and after, so runs and tests never
    // share a file.
    dir = std::filesystem::temp_directory_path() /
          ("reminders-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::unique_ptr<JSONStore<ReminderState>> store() {
    return NewJSONStore<ReminderState>((dir / "reminders.json").string(), kRemindersFileLimit);
  }
  // One run of the program: restored from the file as the shell does.
  std::unique_ptr<ExpiryReminders> run(JSONStore<ReminderState>& file, std::vector<int64_t>& shown) {
    auto r = std::make_unique<ExpiryReminders>(
        "tenant-a", [&file](const ReminderState& s) { return file.Save(s); },
        [&shown](int64_t remaining) -> Status {
          shown.push_back(remaining);
          return Ok();
        });
    Result<std::optional<ReminderState>> stored = file.Load();
    if (stored && *stored) (void)r->Restore(**stored);
    return r;
  }
  std::filesystem::path dir;
};

TEST_F(ExpiryRemindersFile, OncePerThresholdAcrossRuns) {
  auto file = store();
  std::vector<int64_t> shown;
  const Account a = finiteAccount(kNow + 5 * kDay);
  // First run: 5 days left gives threshold 7, and it is written to the file.
  ASSERT_TRUE(run(*file, shown)->Check(a, {7, 3}, kNow, {}));
  ASSERT_EQ(shown.size(), 1u);
  // Two later runs at the same threshold give nothing; a tighter one is given.
  ASSERT_TRUE(run(*file, shown)->Check(a, {7, 3}, kNow + 60000, {}));
  ASSERT_TRUE(run(*file, shown)->Check(a, {7, 3}, kNow + kDay, {}));
  EXPECT_EQ(shown.size(), 1u);
  // Two days left crosses 3, so a fourth run gives the second reminder and the file keeps only
  // that tighter event.
  ASSERT_TRUE(run(*file, shown)->Check(a, {7, 3}, kNow + 3 * kDay, {}));
  EXPECT_EQ(shown.size(), 2u);
  Result<std::optional<ReminderState>> stored = file->Load();
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->Events.size(), 1u);
  EXPECT_EQ((*stored)->Events[0].ThresholdDays, 3);
}

// Three hundred distinct accounts get one reminder each, but the file keeps only
// kReminderEventLimit events, dropping the oldest first. Since 300 - 256 = 44, u-0 to u-43 are
// gone and u-44 leads.
TEST_F(ExpiryRemindersFile, KeepsTheNewest256) {
  auto file = store();
  std::vector<int64_t> shown;
  auto r = run(*file, shown);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(r->Check(finiteAccount(kNow + 2 * kDay, "u-" + std::to_string(i)), {7, 3}, kNow, {})) << i;
  }
  EXPECT_EQ(shown.size(), 300u);
  Result<std::optional<ReminderState>> stored = file->Load();
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((*stored)->Events.size(), 256u);
  EXPECT_EQ((*stored)->Events.front().Key, reminderKey("tenant-a", "u-44", kNow + 2 * kDay));
  EXPECT_EQ((*stored)->Events.back().Key, reminderKey("tenant-a", "u-299", kNow + 2 * kDay));
  // The first 44 were dropped, so they are due again.
  ASSERT_TRUE(run(*file, shown)->Check(finiteAccount(kNow + 2 * kDay, "u-0"), {7, 3}, kNow, {}));
  EXPECT_EQ(shown.size(), 301u);
}

// Eight threads check the same account at once, and the save hook sleeps to lengthen the critical
// section. Because Check holds its lock across save and notify, the threads after the first find
// the event already present: one save and one notify.
TEST(ExpiryReminders, ConcurrentChecksGiveOneReminder) {
  std::atomic<int> saves = 0, notes = 0;
  ExpiryReminders r(
      "tenant-a",
      [&](const ReminderState&) -> Status {
        ++saves;
        std::this_thread::sleep_for(2ms);  // widen the window two unlocked checks would share
        return Ok();
      },
      [&](int64_t) -> Status {
        ++notes;
        return Ok();
      });
  const Account a = finiteAccount(kNow + 2 * kDay);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(r.Check(a, {7, 3}, kNow, {})); });
  }
  // Clearing the vector joins every jthread, so the counts are read only after all checks have
  // ended.
  threads.clear();
  EXPECT_EQ(saves.load(), 1);
  EXPECT_EQ(notes.load(), 1);
}

}  // namespace
}  // namespace kestrune
