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
  // An earlier build's record at or below the document this build's record
  // holds: it bars nothing more, and goes.
  bool earlierRemoved = false;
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
       false, true},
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
  const char* file;              // the document's own file
  std::string_view readError;    // what start-up shows when its file does not verify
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
    "policy.json",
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
    "release-index.json",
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
  EXPECT_EQ(fileText(scene.legacy), d.earlierRemoved ? "<none>" : legacyLeft);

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

// A floor's record that cannot be read is a storage error, not a policy that
// failed to verify; nothing newer is taken until it reads, then the check goes on.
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
    EXPECT_EQ(rig.controller->View().Error.value_or(""), "STORAGE_FAILED");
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
    EXPECT_EQ(rig.controller->View().Error.value_or(""), "STORAGE_FAILED") << "not an index that failed to verify";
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

// ------------------------------------------------------------------ earlier builds' records

// What an earlier build left after taking version 5, whose document was set
// aside before the upgrade: its bare record alone.
PolicyRecord earlierBuildTookFive(Rig& rig, const Document& doc) {
  Result<PolicyRecord> five = doc.other(rig, rig.build, 5);
  EXPECT_TRUE(five);
  writeFile(rig.dir + "/" + doc.legacy, legacyRecord(5, five ? five->Watermark.Hash : std::string(64, '0')));
  return five.value_or(PolicyRecord{});
}

// The version each document's feed replays after the upgrade.
struct Upgrade {
  const Document& doc;
  int64_t older;
};
const Upgrade kUpgrades[] = {{kPolicy, 4}, {kRelease, 1}};

// What the feed offers once the older document has been refused.
struct Arrival {
  const char* what;
  std::function<std::string(Rig&, const Document&, const PolicyRecord& five)> envelope;
};

void earlierRecordAloneCase(const Upgrade& u, const Arrival& a) {
  Rig rig;
  const Document& doc = u.doc;
  const std::string floor = rig.dir + "/" + FloorFileName(doc.kind, rig.build);
  const std::string earlier = rig.dir + "/" + doc.legacy;
  const PolicyRecord five = earlierBuildTookFive(rig, doc);
  const std::string left = fileText(earlier);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the first run after the upgrade" : "the next run");
    doc.restartMeetingOlder(rig, u.older);
    EXPECT_FALSE(doc.held(rig)) << "the older document is refused";
    EXPECT_FALSE(rig.controller->View().Error) << "a floor is no failure";
    EXPECT_EQ(fileText(earlier), left) << "kept until a document at or above it";
    EXPECT_FALSE(std::filesystem::exists(floor)) << "never taken as a document";
  }

  const std::string envelope = a.envelope(rig, doc, five);
  Status taken = doc.offer(rig, envelope);
  ASSERT_TRUE(taken) << taken.error().Text();
  ASSERT_TRUE(doc.held(rig));
  const std::optional<PolicyRecord> record = decoded(floor);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Envelope, envelope) << "this build's record holds it";
  EXPECT_EQ(doc.held(rig), record->Watermark);
  EXPECT_FALSE(std::filesystem::exists(earlier)) << "and the earlier record is gone";

  doc.restartMeetingOlder(rig, u.older);
  EXPECT_EQ(doc.held(rig), record->Watermark) << "this build's record bars the older one now";
}

TEST(FloorRecords, AnEarlierBuildsRecordAloneBarsOlderDocumentsUntilOneAtOrAboveItIsKept) {
  const std::vector<Arrival> arrivals = {
      {"the document it was taken from", [](Rig&, const Document&, const PolicyRecord& five) { return five.Envelope; }},
      {"another document under its version",
       [](Rig& rig, const Document& doc, const PolicyRecord& five) {
         rig.clock.Advance(std::chrono::seconds(5));
         const std::string other = doc.envelope(rig, 5);
         EXPECT_NE(other, five.Envelope);
         return other;
       }},
      {"a newer one", [](Rig& rig, const Document& doc, const PolicyRecord&) { return doc.envelope(rig, 6); }},
  };
  for (const Upgrade& u : kUpgrades) {
    for (const Arrival& a : arrivals) {
      SCOPED_TRACE(std::string(u.doc.kind) + ", then " + a.what);
      earlierRecordAloneCase(u, a);
    }
  }
}

// A stored document is held to the earlier build's record too: one below it
// is refused, one at or above it is restored and becomes this build's record.
TEST(FloorRecords, AStoredDocumentBelowAnEarlierBuildsRecordIsRefused) {
  for (const Upgrade& u : kUpgrades) {
    for (const int64_t stored : {4, 5, 6}) {
      SCOPED_TRACE(std::string(u.doc.kind) + " " + std::to_string(stored) + " stored");
      Rig rig;
      const Document& doc = u.doc;
      const std::string floor = rig.dir + "/" + FloorFileName(doc.kind, rig.build);
      const std::string earlier = rig.dir + "/" + doc.legacy;
      earlierBuildTookFive(rig, doc);
      const std::string left = fileText(earlier);
      Result<PolicyRecord> record = doc.other(rig, rig.build, stored);
      ASSERT_TRUE(record);
      writeFile(rig.dir + "/" + doc.file, encoded(*record));
      for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "the first run after the upgrade" : "the next run");
        doc.restartMeetingOlder(rig, u.older);
        if (stored < 5) {
          EXPECT_FALSE(doc.held(rig));
          EXPECT_EQ(rig.controller->View().Error.value_or(""), doc.readError);
          EXPECT_EQ(fileText(earlier), left);
          EXPECT_FALSE(std::filesystem::exists(floor));
        } else {
          EXPECT_EQ(doc.held(rig), record->Watermark);
          EXPECT_FALSE(rig.controller->View().Error);
          EXPECT_EQ(decoded(floor), record);
          EXPECT_FALSE(std::filesystem::exists(earlier));
        }
      }
    }
  }
}

// This build's floor store, whose saves can be refused.
class RefusingFloor final : public FloorRecordStore {
 public:
  explicit RefusingFloor(std::shared_ptr<FloorStore> inner) : inner(std::move(inner)) {}
  Result<std::optional<PolicyRecord>> Load() override { return inner->Load(); }
  Status Save(const PolicyRecord& r, StillValid still) override {
    if (refuse) return Fail(kStorageFailed);
    return inner->Save(r, std::move(still));
  }
  Result<std::optional<std::string>> SetAside() override { return inner->SetAside(); }
  std::optional<std::string> Unread() override { return inner->Unread(); }
  std::shared_ptr<FloorStore> inner;
  bool refuse = true;
};

// The earlier record goes only once this build's own holds the document:
// until then it alone still bars the older one.
TEST(FloorRecords, AnEarlierBuildsRecordStaysUntilThisBuildsRecordIsWritten) {
  for (const Upgrade& u : kUpgrades) {
    SCOPED_TRACE(u.doc.kind);
    Rig rig;
    const Document& doc = u.doc;
    const std::string earlier = rig.dir + "/" + doc.legacy;
    const PolicyRecord five = earlierBuildTookFive(rig, doc);
    const std::string left = fileText(earlier);
    std::shared_ptr<RefusingFloor> own;
    auto make = [&] {
      rig.controller.reset();
      rig.Make([&](ControllerDeps& d) {
        own = std::make_shared<RefusingFloor>(doc.store(rig.dir, rig.build));
        (doc.kind == std::string_view("policy") ? d.PolicyFloor : d.ReleaseFloor) = own;
      });
      ASSERT_TRUE(rig.controller->Start(Background()));
    };
    make();
    ASSERT_TRUE(doc.offer(rig, five.Envelope));
    ASSERT_EQ(doc.held(rig), five.Watermark);
    EXPECT_EQ(fileText(earlier), left) << "this build's record could not be written";

    // The document's file is gone too, and the feed replays the older one:
    // the earlier record alone bars it, at start and at the next check.
    (void)doc.offer(rig, doc.envelope(rig, u.older));
    std::filesystem::remove(rig.dir + "/" + doc.file);
    make();
    (void)doc.offer(rig, doc.envelope(rig, u.older));
    EXPECT_FALSE(doc.held(rig));
    EXPECT_EQ(fileText(earlier), left);

    own->refuse = false;
    ASSERT_TRUE(doc.offer(rig, five.Envelope));
    EXPECT_EQ(doc.held(rig), five.Watermark);
    EXPECT_FALSE(std::filesystem::exists(earlier));
  }
}

// An earlier record that cannot be read now holds back everything newer, as
// this build's own does; one that will never read bars nothing and goes with
// the first document kept.
TEST(FloorRecords, AnEarlierBuildsRecordThatDoesNotReadIsShownOrGoes) {
  for (const Upgrade& u : kUpgrades) {
    SCOPED_TRACE(u.doc.kind);
    const Document& doc = u.doc;
    {
      SCOPED_TRACE("no permission");
      Rig rig;
      const std::string earlier = rig.dir + "/" + doc.legacy;
      const PolicyRecord five = earlierBuildTookFive(rig, doc);
      rig.files->Fail(earlier, EACCES, 1000);
      restart(rig);
      EXPECT_EQ(rig.controller->View().Error.value_or(""), "STORAGE_FAILED");
      EXPECT_EQ(events(rig, kStageUnreadable, doc.legacy), 1);
      (void)doc.offer(rig, doc.envelope(rig, u.older));
      EXPECT_FALSE(doc.held(rig)) << "nothing is taken";
      rig.files->Fail(earlier, EACCES, 0);
      (void)doc.offer(rig, doc.envelope(rig, u.older));
      EXPECT_FALSE(doc.held(rig)) << "read now, it bars the older one";
      ASSERT_TRUE(doc.offer(rig, five.Envelope));
      EXPECT_EQ(doc.held(rig), five.Watermark);
      EXPECT_FALSE(std::filesystem::exists(earlier));
    }
    {
      SCOPED_TRACE("cut short");
      Rig rig;
      const std::string earlier = rig.dir + "/" + doc.legacy;
      writeFile(earlier, legacyRecord(5, std::string(64, 'a')).substr(0, 30));
      restart(rig);
      Status taken = doc.offer(rig, doc.envelope(rig, u.older));
      ASSERT_TRUE(taken) << taken.error().Text();
      ASSERT_TRUE(doc.held(rig));
      EXPECT_EQ(doc.held(rig)->Version, u.older);
      EXPECT_FALSE(std::filesystem::exists(earlier));
    }
  }
}

// ------------------------------------------------------------------ documents that cannot be read

struct UnreadDocument {
  const char* what;
  int err;
  bool ownRecord;     // this build's floor record holds the accepted document
  bool recordUnread;  // and cannot be read either
};

// The document's file cannot be read: where the floor's record verified, it
// stands in for it (the policy in force, the index's watermark, and a newer
// document replaces the file); otherwise the user is told that this machine's
// file could not be read, and nothing newer is taken until it reads.
void unreadDocumentCase(const Document& doc, const UnreadDocument& c) {
  Rig rig;
  const std::string path = rig.dir + "/" + doc.file;
  const std::string floor = rig.dir + "/" + FloorFileName(doc.kind, rig.build);
  rig.Make();
  ASSERT_TRUE(rig.controller->Start(Background()));
  const std::string five = doc.envelope(rig, 5);
  ASSERT_TRUE(doc.offer(rig, five));
  const std::optional<Watermark> fiveMark = doc.held(rig);
  ASSERT_TRUE(fiveMark);
  if (!c.ownRecord) std::filesystem::remove(floor);
  if (c.recordUnread) rig.files->Fail(floor, c.err, 1000);
  rig.files->Fail(path, c.err, 1000);
  const std::string stored = fileText(path);
  const bool standsIn = c.ownRecord && !c.recordUnread;

  if (doc.kind == std::string_view("policy")) {
    doc.restartMeetingOlder(rig, 4);
  } else {
    rig.releaseFeed.Publish(rig.Index(4));
    restart(rig);
    const std::string_view status = standsIn ? kUnverified : kUpdateUnreadable;
    ASSERT_TRUE(rig.AwaitView([&](const AppView& v) { return v.Update == status; })) << rig.controller->View().Update;
  }
  EXPECT_EQ(events(rig, kStageUnreadable, doc.file), 1);
  const std::string six = doc.envelope(rig, 6);
  Status offered = doc.offer(rig, six);
  if (standsIn) {
    EXPECT_FALSE(rig.controller->View().Error) << "nothing was lost";
    ASSERT_TRUE(offered) << offered.error().Text();
    ASSERT_TRUE(doc.held(rig));
    EXPECT_EQ(doc.held(rig)->Version, 6);
    ASSERT_TRUE(decoded(path));
    EXPECT_EQ(decoded(path)->Envelope, six) << "the file is replaced";
    ASSERT_TRUE(decoded(floor));
    EXPECT_EQ(decoded(floor)->Envelope, six);
    return;
  }
  EXPECT_EQ(rig.controller->View().Error.value_or(""), "STORAGE_FAILED");
  EXPECT_FALSE(doc.held(rig));
  if (doc.kind == std::string_view("release-index")) {
    ASSERT_FALSE(offered);
    EXPECT_EQ(CodeOf(offered.error()), "STORAGE_FAILED");
    EXPECT_EQ(rig.controller->View().Update, kUpdateUnreadable);
  }
  EXPECT_EQ(fileText(path), stored) << "left as it was";

  rig.files->Fail(path, c.err, 0);
  rig.files->Fail(floor, c.err, 0);
  offered = doc.offer(rig, six);
  ASSERT_TRUE(offered) << offered.error().Text();
  ASSERT_TRUE(doc.held(rig));
  EXPECT_EQ(doc.held(rig)->Version, 6);
  ASSERT_TRUE(decoded(path));
  EXPECT_EQ(decoded(path)->Envelope, six);
}

TEST(FloorRecords, ADocumentThatCannotBeReadIsStoodInForByItsFloorOrShown) {
  const UnreadDocument cases[] = {
      {"no permission, the floor's record stands in", EACCES, true, false},
      {"a read error, the floor's record stands in", EIO, true, false},
      {"no permission and no floor record", EACCES, false, false},
      {"a read error in both files", EIO, true, true},
  };
  for (const Document* doc : {&kPolicy, &kRelease}) {
    for (const UnreadDocument& c : cases) {
      SCOPED_TRACE(std::string(doc->kind) + ": " + c.what);
      unreadDocumentCase(*doc, c);
    }
  }
}

}  // namespace
}  // namespace kestrune
