// The floors' own records through the controller: a record that was changed
// on disk, one another build left, or one that cannot be read never locks
// the policy or the release index out, in the run that finds it or the next;
// the stored document stands on its own and still bars older ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "core/foundation/storage.h"
#include "core/service/floor.h"
#include "testing/checks_rig.h"
#include "testing/signer.h"

namespace kestrune {
namespace {

using checks::Rig;

constexpr std::string_view kUnverified = "无法验证更新，请稍后重试";
constexpr int64_t kMaxSafe = 9007199254740991;

std::string fileText(const std::string& path) {
  Result<std::string> text = readBounded(path, 64 << 20);
  return text ? *text : std::string("<none>");
}

void writeFile(const std::string& path, const std::string& text) { ASSERT_TRUE(AtomicWrite(path, text)); }

std::string encoded(const PolicyRecord& record) {
  Result<std::string> text = EncodeJSON(record);
  EXPECT_TRUE(text);
  return text.value_or("");
}

std::optional<PolicyRecord> decoded(const std::string& path) {
  PolicyRecord out;
  Result<std::string> text = readBounded(path, kFloorFileMaxBytes);
  if (!text || !DecodeStrict(*text, &out, kFloorFileMaxBytes)) return std::nullopt;
  return out;
}

std::string legacyRecord(int64_t version, const std::string& hash) {
  return R"({"hash":")" + hash + R"(","version":)" + std::to_string(version) + "}";
}

// The build that shares the data directory: the shipped one.
BuildConfig shippedLike(const BuildConfig& build) {
  BuildConfig other = build;
  other.Environment = "production";
  other.Channel = "stable";
  return other;
}

int events(Rig& rig, std::string_view stage, const std::string& name) {
  int n = 0;
  for (const DiagnosticsEvent& e : rig.peer().Events()) n += e.Stage == stage && e.Code == name;
  return n;
}

void restart(Rig& rig) {
  rig.controller.reset();
  rig.Make();
  ASSERT_TRUE(rig.controller->Start(Background()));
}

// Where the floors are kept, and what another build accepted.
struct Scene {
  PolicyRecord accepted;  // what this build's record holds
  std::string floor;      // this build's record
  std::string legacy;     // the one name earlier builds all shared
  PolicyRecord other;     // a document the shipped build accepted, and its own floor store
  std::shared_ptr<FloorStore> otherStore;
};

struct Damage {
  const char* what;
  std::function<void(const Scene&)> apply;
  bool setAside;  // this build's record does not verify: moved away once, like one cut short
};

// The cases the testers made, for either document; `bump` is the version
// with one digit raised (5 -> 9).
std::vector<Damage> damages(int64_t bump) {
  auto keyed = [](const Scene& s, const PolicyRecord& r) { writeFile(s.floor, encoded(r)); };
  return {
      {"one hex digit of the hash",
       [=](const Scene& s) {
         const Watermark& w = s.accepted.Watermark;
         keyed(s, {s.accepted.Envelope, {w.Version, testing::OtherHexDigit(w.Hash)}});
       },
       true},
      {"a version digit raised",
       [=](const Scene& s) { keyed(s, {s.accepted.Envelope, {bump, s.accepted.Watermark.Hash}}); }, true},
      {"a version of 2^53-1",
       [=](const Scene& s) { keyed(s, {s.accepted.Envelope, {kMaxSafe, s.accepted.Watermark.Hash}}); }, true},
      {"one character of the signature",
       [=](const Scene& s) {
         keyed(s, {testing::OtherSignatureCharacter(s.accepted.Envelope), s.accepted.Watermark});
       },
       true},
      {"another build's record in this build's file", [=](const Scene& s) { keyed(s, s.other); }, true},
      {"another build's floor in its own file",
       [](const Scene& s) { ASSERT_TRUE(s.otherStore->Save(s.other)); }, false},
      {"an earlier build's record, one hex digit changed",
       [](const Scene& s) {
         const Watermark& w = s.accepted.Watermark;
         writeFile(s.legacy, legacyRecord(w.Version, testing::OtherHexDigit(w.Hash)));
       },
       false},
      {"an earlier build's record, a version digit raised",
       [=](const Scene& s) { writeFile(s.legacy, legacyRecord(bump, s.accepted.Watermark.Hash)); }, false},
      {"an earlier build's record of 2^53-1",
       [](const Scene& s) { writeFile(s.legacy, legacyRecord(kMaxSafe, s.accepted.Watermark.Hash)); }, false},
      {"an earlier shipped build's record at the shared name",
       [](const Scene& s) { writeFile(s.legacy, legacyRecord(s.other.Watermark.Version, s.other.Watermark.Hash)); },
       false},
  };
}

// ------------------------------------------------------------------ both documents

// Starts with the feed serving an older index than the stored one: start-up's
// own check meets it and refuses it.
void startMeetingAnOlderIndex(Rig& rig, int64_t sequence) {
  rig.releaseFeed.Publish(rig.Index(sequence));
  rig.controller.reset();
  rig.Make();
  ASSERT_TRUE(rig.controller->Start(Background()));
  ASSERT_TRUE(rig.AwaitView([](const AppView& v) { return v.Update == kUnverified; })) << rig.controller->View().Update;
}

// One signed document as the cases use it.
struct Document {
  const char* kind;              // in the floor's file name
  const char* legacy;            // the name earlier builds all shared
  std::string_view readError;    // what start-up shows when its file does not read
  std::function<std::string(Rig&, int64_t)> envelope;
  // Publishes it and runs the feed's check.
  std::function<Status(Rig&, const std::string&)> offer;
  // A new run whose start-up meets an older document in the feed.
  std::function<void(Rig&, int64_t)> restartMeetingOlder;
  std::function<std::optional<Watermark>(Rig&)> held;
  // A document another build accepted, verified for it.
  std::function<Result<PolicyRecord>(Rig&, const BuildConfig&, int64_t)> other;
  std::function<std::shared_ptr<FloorStore>(const std::string&, const BuildConfig&)> store;
};

const Document kPolicy{
    "policy",
    "policy-floor.json",
    "POLICY_INVALID",
    [](Rig& rig, int64_t v) { return rig.Policy(v); },
    [](Rig& rig, const std::string& envelope) {
      rig.policyFeed.Publish(envelope);
      rig.peer().CheckPolicy();
      return Ok();
    },
    [](Rig& rig, int64_t v) {
      rig.policyFeed.Publish(rig.Policy(v));
      restart(rig);
    },
    [](Rig& rig) { return rig.peer().PolicyWatermark(); },
    [](Rig& rig, const BuildConfig& other, int64_t v) -> Result<PolicyRecord> {
      const std::string envelope = rig.rules.PolicyEnvelope(other, std::nullopt, rig.now(), v);
      Result<VerifiedPolicy> verified = VerifyPolicy(envelope, std::nullopt, rig.now(), other);
      if (!verified) return std::unexpected(verified.error());
      return PolicyRecord{envelope, verified->Watermark};
    },
    [](const std::string& dir, const BuildConfig& b) { return NewPolicyFloorStore(dir, b); },
};

const Document kRelease{
    "release-index",
    "release-index-floor.json",
    "UPDATE_VERIFY_FAILED",
    [](Rig& rig, int64_t v) { return rig.Index(v); },
    [](Rig& rig, const std::string& envelope) {
      rig.releaseFeed.Publish(envelope);
      return rig.peer().CheckUpdate(Background(), true);
    },
    [](Rig& rig, int64_t v) { startMeetingAnOlderIndex(rig, v); },
    [](Rig& rig) { return rig.peer().Held().watermark; },
    [](Rig& rig, const BuildConfig& other, int64_t v) -> Result<PolicyRecord> {
      ReleaseIndex index = rig.host.Index(v, rig.now());
      index.Environment = other.Environment;
      index.Channel = other.Channel;
      const std::string envelope = rig.host.SignedIndex(index);
      Result<VerifiedRelease> verified = VerifyRelease(envelope, other, std::nullopt, rig.now());
      if (!verified) return std::unexpected(verified.error());
      return PolicyRecord{envelope, verified->Watermark};
    },
    [](const std::string& dir, const BuildConfig& b) { return NewReleaseFloorStore(dir, b); },
};

// One case in a function of its own, so a failed assertion ends only that
// case. The document at version 5 is accepted, the case is made, and two runs
// start meeting version 4 in the feed.
void damagedFloorCase(const Document& doc, const Damage& d) {
  Rig rig;
  const std::string name = FloorFileName(doc.kind, rig.build);
  const std::string floor = rig.dir + "/" + name;
  rig.Make();
  ASSERT_TRUE(rig.controller->Start(Background()));
  const std::string five = doc.envelope(rig, 5);
  ASSERT_TRUE(doc.offer(rig, five));
  const std::optional<PolicyRecord> accepted = decoded(floor);
  ASSERT_TRUE(accepted) << "the accepted document is the floor's record";
  ASSERT_EQ(accepted->Envelope, five);
  ASSERT_EQ(doc.held(rig), accepted->Watermark);

  const BuildConfig other = shippedLike(rig.build);
  Result<PolicyRecord> otherRecord = doc.other(rig, other, 9);
  ASSERT_TRUE(otherRecord);
  const Scene scene{*accepted, floor, rig.dir + "/" + doc.legacy, *otherRecord, doc.store(rig.dir, other)};
  d.apply(scene);
  const std::string left = fileText(floor);
  const std::string otherFloor = rig.dir + "/" + FloorFileName(doc.kind, other);
  const std::string otherLeft = fileText(otherFloor), legacyLeft = fileText(scene.legacy);

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the run that finds it" : "the next run");
    doc.restartMeetingOlder(rig, 4);
    // The stored document is in force and still bars the older one.
    EXPECT_EQ(doc.held(rig), accepted->Watermark);
    const std::optional<std::string> error = rig.controller->View().Error;
    EXPECT_NE(error.value_or(""), doc.readError);
    if (run == 0 && d.setAside) {
      EXPECT_EQ(error.value_or(""), "STORAGE_FAILED") << "as for a record cut short";
    }
    EXPECT_EQ(events(rig, kStageReset, name + ".unreadable"), run == 0 && d.setAside ? 1 : 0);
    EXPECT_EQ(decoded(floor), accepted) << "the record is the document's again";
    Status same = doc.offer(rig, five);
    EXPECT_TRUE(same) << (same ? "" : same.error().Text());
    EXPECT_EQ(doc.held(rig), accepted->Watermark);
  }
  if (d.setAside) {
    EXPECT_EQ(fileText(floor + ".unreadable"), left);
  }
  EXPECT_EQ(fileText(otherFloor), otherLeft) << "another build's floor is its own";
  EXPECT_EQ(fileText(scene.legacy), legacyLeft);

  const std::string six = doc.envelope(rig, 6);
  ASSERT_TRUE(doc.offer(rig, six));
  ASSERT_TRUE(doc.held(rig));
  EXPECT_EQ(doc.held(rig)->Version, 6);
  ASSERT_TRUE(decoded(floor));
  EXPECT_EQ(decoded(floor)->Envelope, six);
}

TEST(FloorRecords, APolicyFloorThatDoesNotVerifyOrIsAnotherBuildsNeverLocksThePolicyOut) {
  for (const Damage& d : damages(9)) {
    SCOPED_TRACE(d.what);
    damagedFloorCase(kPolicy, d);
  }
}

TEST(FloorRecords, AReleaseFloorThatDoesNotVerifyOrIsAnotherBuildsNeverLocksTheIndexOut) {
  for (const Damage& d : damages(9)) {
    SCOPED_TRACE(d.what);
    damagedFloorCase(kRelease, d);
  }
}

// A floor's record that cannot be read shows as the policy file's own read
// error; nothing newer is taken until it reads, then the check goes on.
TEST(FloorRecords, AnUnreadablePolicyFloorIsShownAndHealsOnceItReads) {
  Rig rig;
  const std::string name = FloorFileName("policy", rig.build);
  const std::string floor = rig.dir + "/" + name;
  rig.Make();
  ASSERT_TRUE(rig.controller->Start(Background()));
  const std::string five = rig.Policy(5);
  rig.policyFeed.Publish(five);
  rig.peer().CheckPolicy();
  const std::optional<PolicyRecord> accepted = decoded(floor);
  ASSERT_TRUE(accepted);
  const std::string six = rig.Policy(6);
  rig.policyFeed.Publish(six);
  rig.files->Fail(floor, EACCES, 1000);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the run that finds it" : "the next run");
    restart(rig);
    EXPECT_EQ(rig.controller->View().Error.value_or(""), "POLICY_INVALID");
    EXPECT_EQ(events(rig, kStageUnreadable, name), 1);
    EXPECT_EQ(rig.peer().PolicyWatermark(), accepted->Watermark) << "the stored policy";
    rig.peer().CheckPolicy();
    EXPECT_EQ(rig.peer().PolicyWatermark(), accepted->Watermark);
    EXPECT_EQ(events(rig, kStageUnreadable, name), 1) << "named once a run";
  }
  EXPECT_EQ(decoded(floor), accepted) << "left as it was";
  EXPECT_FALSE(std::filesystem::exists(floor + ".unreadable"));

  rig.files->Fail(floor, EACCES, 0);
  rig.peer().CheckPolicy();
  ASSERT_TRUE(rig.peer().PolicyWatermark());
  EXPECT_EQ(rig.peer().PolicyWatermark()->Version, 6);
  ASSERT_TRUE(decoded(floor));
  EXPECT_EQ(decoded(floor)->Envelope, six);
}

// The update check says the floor's file could not be read, not that the
// index failed to verify; once it reads, the check goes on.
TEST(FloorRecords, AnUnreadableReleaseFloorIsAStorageErrorAndHealsOnceItReads) {
  Rig rig;
  const std::string name = FloorFileName("release-index", rig.build);
  const std::string floor = rig.dir + "/" + name;
  const std::string seven = rig.Index(7);
  rig.releaseFeed.Publish(seven);
  rig.Make();
  ASSERT_TRUE(rig.controller->Start(Background()));
  ASSERT_TRUE(rig.peer().CheckUpdate(Background(), true));
  const std::optional<PolicyRecord> accepted = decoded(floor);
  ASSERT_TRUE(accepted);
  const std::string eight = rig.Index(8);
  rig.releaseFeed.Publish(eight);
  rig.files->Fail(floor, EACCES, 1000);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the run that finds it" : "the next run");
    restart(rig);
    ASSERT_TRUE(rig.AwaitView([](const AppView& v) { return v.Update == kUpdateUnreadable; }))
        << rig.controller->View().Update;
    EXPECT_EQ(rig.controller->View().Error.value_or(""), "UPDATE_VERIFY_FAILED") << "as the index's read error";
    EXPECT_EQ(events(rig, kStageUnreadable, name), 1);
    EXPECT_EQ(rig.peer().Held().watermark, accepted->Watermark) << "the stored index";
    const CommandResult r = rig.Run(R"({"type":"check-update"})");
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error.value_or(""), "STORAGE_FAILED");
    EXPECT_EQ(rig.controller->View().Update, kUpdateUnreadable);
    EXPECT_EQ(rig.peer().Held().watermark, accepted->Watermark);
  }
  EXPECT_EQ(decoded(floor), accepted) << "left as it was";

  rig.files->Fail(floor, EACCES, 0);
  const CommandResult r = rig.Run(R"({"type":"check-update"})");
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  EXPECT_EQ(rig.peer().Held().watermark->Version, 8);
  ASSERT_TRUE(decoded(floor));
  EXPECT_EQ(decoded(floor)->Envelope, eight);
}

}  // namespace
}  // namespace kestrune
