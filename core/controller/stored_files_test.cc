// The stores' files through the controller: a file that will never read is
// set aside once and the setting starts again, a read that failed is read
// again at the store's next use, and the signed records keep their rollback
// floor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "core/foundation/storage.h"
#include "testing/checks_rig.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using checks::Rig;

// Milliseconds in a day: 24 × 60 × 60 × 1000 = 86400000, used below to set a published resource's
// expiry one day past the rig's clock.
constexpr int64_t kDay = 86400000;
constexpr std::string_view kCheck = R"({"type":"check-update"})";
constexpr std::string_view kDownload = R"({"type":"download-update"})";
// The update text the view shows once an index has been refused; startMeetingAnOlderIndex waits
// for the view to show it.
constexpr std::string_view kUnverified = "无法验证更新，请稍后重试";

std::string fileText(const std::string& path) {
  Result<std::string> text = readBounded(path, 64 << 20);
  return text ? *text : std::string("<none>");
}

// A fatal assertion here ends only this helper, as gtest does for any helper, and the calling test
// goes on with a recorded failure.
void writeFile(const std::string& path, const std::string& text) { ASSERT_TRUE(AtomicWrite(path, text)); }

template <typename T>
std::string encoded(const T& record) {
  // A failed encode is recorded and gives an empty string, so the comparison or write that follows
  // fails visibly instead of crashing.
  Result<std::string> text = EncodeJSON(record);
  EXPECT_TRUE(text);
  return text.value_or("");
}

// What a later build leaves behind: one member this build does not know.
std::string withLaterMember(std::string json) {
  // Inserting at offset 1 puts the member right after the opening brace: {"a":1} becomes
  // {"later":1,"a":1}. The text must start with '{' and hold at least one member, which every
  // encoded record here does.
  json.insert(1, R"("later":1,)");
  return json;
}

template <typename T>
std::optional<T> decoded(const std::string& path, size_t cap) {
  // Both a failed read and a failed decode give nullopt, so an EXPECT_EQ against a record fails
  // when the file is gone or no longer decodes.
  T out{};
  Result<std::string> text = readBounded(path, cap);
  if (!text || !DecodeStrict(*text, &out, cap)) return std::nullopt;
  return out;
}

int resets(Rig& rig, const std::string& name) {
  int n = 0;
  // recordReset logs the base name of the set-aside path, so a file at dir/preferences.json set
  // aside to preferences.json.unreadable is counted under that name.
  for (const DiagnosticsEvent& e : rig.peer().Events()) n += e.Stage == kStageReset && e.Code == name;
  return n;
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  // lstat does not follow a symlink. Masking with 07777 keeps the permission and special bits, and
  // a failed stat gives 0, which never equals 0600.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string prefsCommand(const std::string& mode, const std::string& theme) {
  // Mode and theme are spliced in unescaped, so callers pass plain words only.
  return R"({"type":"preferences","preferences":{"mode":")" + mode +
         R"(","nodeId":null,"autoConnect":false,"launchAtLogin":false,"closeBehavior":"tray","theme":")" + theme +
         R"("}})";
}

// Mode "global" and theme "dark" differ from the defaults the view shows (mode "rule"), so a
// restored or lost file can be told apart.
Preferences storedPrefs() {
  Preferences p;
  p.Mode = "global";
  p.NodeID = "n-1";
  p.AutoConnect = true;
  p.CloseBehavior = "ask";
  p.Theme = "dark";
  return p;
}

PolicyRecord policyRecord(Rig& rig, const std::string& envelope) {
  // Verified against the rig's clock and build so the record carries the watermark the controller
  // would compute itself; on failure the record gets an empty Watermark.
  Result<VerifiedPolicy> v = VerifyPolicy(envelope, std::nullopt, rig.now(), rig.build);
  EXPECT_TRUE(v);
  return PolicyRecord{.Envelope = envelope, .Watermark = v ? v->Watermark : Watermark{}};
}

PolicyRecord releaseRecord(Rig& rig, int64_t sequence) {
  const std::string envelope = rig.Index(sequence);
  Result<VerifiedRelease> v = VerifyRelease(envelope, rig.build, std::nullopt, rig.now());
  EXPECT_TRUE(v);
  return PolicyRecord{.Envelope = envelope, .Watermark = v ? v->Watermark : Watermark{}};
}

// ------------------------------------------------------------------ preferences

TEST(StoredFiles, PreferencesThatDoNotReadAreSetAsideOnceAndSavesGoOn) {
  // An unknown member makes the file one that will never read: readPreferencesLocked sets it
  // aside, reports STORAGE_FAILED and keeps the defaults.
  Rig rig;
  const std::string path = rig.dir + "/preferences.json";
  const std::string bytes = withLaterMember(encoded(storedPrefs()));
  writeFile(path, bytes);
  // The original is world-readable, so the later check shows that the set-aside copy ends up at
  // 0600 and not at the original's mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  rig.Make([&](ControllerDeps& d) { d.Preferences = NewJSONStore<Preferences>(path, 16384, rig.files); });
  ASSERT_TRUE(rig.controller->Start(Background()));

  const AppView v = rig.controller->View();
  EXPECT_EQ(v.Error.value_or(""), "STORAGE_FAILED");
  EXPECT_EQ(v.Preferences.Mode, "rule") << "the defaults";
  EXPECT_EQ(resets(rig, "preferences.json.unreadable"), 1);
  EXPECT_EQ(fileText(path + ".unreadable"), bytes);
  EXPECT_EQ(modeOf(path + ".unreadable"), 0600u);

  // The save after a set-aside writes a fresh preferences.json and leaves the set-aside bytes as
  // they were.
  CommandResult r = rig.Run(prefsCommand("global", "light"));
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  std::optional<Preferences> file = decoded<Preferences>(path, 16384);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Theme, "light");
  EXPECT_EQ(fileText(path + ".unreadable"), bytes);

  // The next run reads the new file and has nothing to say.
  rig.controller.reset();
  rig.Make([&](ControllerDeps& d) { d.Preferences = NewJSONStore<Preferences>(path, 16384, rig.files); });
  ASSERT_TRUE(rig.controller->Start(Background()));
  EXPECT_EQ(rig.controller->View().Preferences, *file);
  EXPECT_EQ(resets(rig, "preferences.json.unreadable"), 0);
  // Reading the rewritten file gives no reason to set anything aside, so no second set-aside copy
  // appears beside the first.
  EXPECT_FALSE(std::filesystem::exists(path + ".unreadable.2"));
}

TEST(StoredFiles, PreferencesReadErrorHealsAtTheNextSave) {
  struct Case {
    const char* what;
    int err;
    bool connected;  // a mode change while connected, else a disconnect
  };
  // Each errno is injected into exactly one read (Refused is 1), so the start-up read fails and
  // the next read at a save succeeds.
  const Case cases[] = {
      {"disconnect", EIO, false},
      {"mode change while connected", EMFILE, true},
      {"no permission, then a disconnect", EACCES, false},
      {"not permitted, then a mode change", EPERM, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    const std::string path = rig.dir + "/preferences.json";
    Preferences stored = storedPrefs();
    // The file holds mode "rule", so the switch to "global" in the connected case is a visible
    // change in the file.
    stored.Mode = "rule";
    writeFile(path, encoded(stored));
    rig.files->Fail(path, c.err, 1);
    auto driver = std::make_shared<checks::WillingDriver>();
    rig.Make([&](ControllerDeps& d) {
      d.Preferences = NewJSONStore<Preferences>(path, 16384, rig.files);
      d.NetworkDriver = driver;
    });
    ASSERT_TRUE(rig.controller->Start(Background()));
    EXPECT_EQ(rig.controller->View().Error.value_or(""), "STORAGE_FAILED");
    EXPECT_EQ(rig.files->Refused(path), 1);
    // A read error only marks the store unread; nothing is set aside, and the file's bytes stay
    // untouched for the next read.
    EXPECT_EQ(resets(rig, "preferences.json.unreadable"), 0) << "a read error moves nothing";
    EXPECT_EQ(fileText(path), encoded(stored));
    int unreadable = 0;
    for (const DiagnosticsEvent& e : rig.peer().Events()) {
      unreadable += e.Stage == kStageUnreadable && e.Code == "preferences.json";
    }
    // noteUnread remembers each path in saidUnread, so repeated failed reads of one file name it
    // in the diagnostics once.
    EXPECT_EQ(unreadable, 1) << "the file is named once";

    // The command's save reads the file again first, so it succeeds and writes the new mode,
    // instead of failing on the store shut at start-up.
    if (c.connected) {
      ProxyNode node;
      node.ID = "n-1";
      ASSERT_TRUE(rig.peer().Connected(node));
      CommandResult r = rig.Run(prefsCommand("global", "dark"));
      EXPECT_NE(r.Error.value_or(""), "STORAGE_FAILED");
      std::optional<Preferences> file = decoded<Preferences>(path, 16384);
      ASSERT_TRUE(file);
      EXPECT_EQ(file->Mode, "global");
    } else {
      // The wish to stay disconnected is written into what the file held.
      ASSERT_TRUE(rig.Run(R"({"type":"disconnect"})").OK);
      // Every other field matches what the file held (node n-1, theme dark): the save was built on
      // the re-read file, not on the defaults.
      stored.AutoConnect = false;
      EXPECT_EQ(decoded<Preferences>(path, 16384), stored);
      EXPECT_EQ(rig.controller->View().Preferences, stored);
    }
  }
}

// ------------------------------------------------------------------ policy

// What an accepted policy leaves: the record and its floor.
void acceptPolicy(Rig& rig, const std::string& envelope) {
  rig.policyFeed.Publish(envelope);
  rig.peer().CheckPolicy();
  ASSERT_TRUE(rig.peer().PolicyWatermark());
  // The watermark is compared with one computed apart from the controller by policyRecord.
  ASSERT_EQ(rig.peer().PolicyWatermark(), policyRecord(rig, envelope).Watermark);
}

// A new run over the same directory.
void restart(Rig& rig) {
  // The old controller is destroyed first, so the new one reads the files its predecessor left
  // behind.
  rig.controller.reset();
  rig.Make();
  ASSERT_TRUE(rig.controller->Start(Background()));
}

TEST(StoredFiles, PolicyThatDoesNotReadIsSetAsideAndKeepsItsFloor) {
  Rig rig;
  const std::string path = rig.dir + "/policy.json";
  rig.Make();
  ASSERT_TRUE(rig.controller->Start(Background()));
  acceptPolicy(rig, rig.Policy(5));
  // A later build's file; the feed replays an older policy: the floor still bars it.
  const std::string bytes = withLaterMember(fileText(path));
  writeFile(path, bytes);
  // Version 3 is served before the restart, so start-up's own check meets it while policy.json is
  // gone and the floor alone must refuse it.
  rig.policyFeed.Publish(rig.Policy(3));
  restart(rig);
  EXPECT_EQ(rig.controller->View().Error.value_or(""), "POLICY_INVALID");
  EXPECT_EQ(resets(rig, "policy.json.unreadable"), 1);
  EXPECT_EQ(fileText(path + ".unreadable"), bytes);
  // A file that was set aside is no read error, so floorStandIn is never asked and no policy is in
  // force.
  EXPECT_FALSE(rig.peer().PolicyWatermark());
  EXPECT_FALSE(std::filesystem::exists(path));

  // Version 5 sits at the floor, not below it, so it is taken; each accepted document rewrites
  // policy.json.
  for (int64_t version : {5, 6}) {
    const std::string envelope = rig.Policy(version);
    rig.policyFeed.Publish(envelope);
    rig.peer().CheckPolicy();
    ASSERT_TRUE(rig.peer().PolicyWatermark()) << version;
    EXPECT_EQ(rig.peer().PolicyWatermark()->Version, version);
    std::optional<PolicyRecord> file = decoded<PolicyRecord>(path, 1 << 20);
    ASSERT_TRUE(file) << version;
    EXPECT_EQ(file->Envelope, envelope);
  }
  // Later saves write policy.json anew and never set it aside again.
  EXPECT_EQ(resets(rig, "policy.json.unreadable"), 1);
}

// The floor is the last accepted document's version and digest, in a record
// of its own: a damaged, moved or replaced policy file never lowers it, in
// the run that finds it or in any later one.
TEST(StoredFiles, PolicyFloorHoldsOverDamagedAndOlderFilesAndRestarts) {
  struct Case {
    const char* what;
    std::function<void(Rig&, const std::string& path)> damage;
  };
  const std::vector<Case> cases = {
      {"cut short", [](Rig&, const std::string& path) { writeFile(path, fileText(path).substr(0, 100)); }},
      {"one bad byte",
       [](Rig&, const std::string& path) {
         std::string bytes = fileText(path);
         // One byte in the middle becomes 0x01, so the file no longer verifies whatever field it
         // lands in.
         bytes[bytes.size() / 2] = '\x01';
         writeFile(path, bytes);
       }},
      {"an older signed record",
       [](Rig& rig, const std::string& path) { writeFile(path, encoded(policyRecord(rig, rig.Policy(3)))); }},
      {"moved away", [](Rig&, const std::string& path) { std::filesystem::remove(path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    const std::string path = rig.dir + "/policy.json";
    rig.Make();
    ASSERT_TRUE(rig.controller->Start(Background()));
    const std::string five = rig.Policy(5);
    acceptPolicy(rig, five);
    c.damage(rig, path);
    // After the clock moves, rig.Policy(5) yields another document under version 5; the floor
    // keeps the accepted one's digest and refuses it.
    rig.clock.Advance(std::chrono::seconds(5));
    // The feed replays an older policy, then another document under version 5.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "the run that finds it" : "the next run");
      rig.policyFeed.Publish(rig.Policy(4));
      restart(rig);
      EXPECT_FALSE(rig.peer().PolicyWatermark());
      rig.policyFeed.Publish(rig.Policy(5));
      rig.peer().CheckPolicy();
      EXPECT_FALSE(rig.peer().PolicyWatermark()) << "two documents under one version";
    }
    // The document the floor was taken from, and a newer one, are taken.
    acceptPolicy(rig, five);
    acceptPolicy(rig, rig.Policy(6));
    restart(rig);
    ASSERT_TRUE(rig.peer().PolicyWatermark());
    EXPECT_EQ(rig.peer().PolicyWatermark()->Version, 6);
  }
}

TEST(StoredFiles, PolicyReadErrorHealsAtTheNextCheck) {
  Rig rig;
  const std::string path = rig.dir + "/policy.json";
  const PolicyRecord stored = policyRecord(rig, rig.Policy(5));
  writeFile(path, encoded(stored));
  // One failed read at start-up leaves the policy store unread until the next check reads it
  // again.
  rig.files->Fail(path, EIO, 1);
  rig.policyFeed.Publish(rig.Policy(4));
  rig.Make();
  ASSERT_TRUE(rig.controller->Start(Background()));
  EXPECT_EQ(rig.files->Refused(path), 1);
  // The first check read the file again: its policy is in force and bars the older one.
  ASSERT_TRUE(rig.peer().PolicyWatermark());
  EXPECT_EQ(*rig.peer().PolicyWatermark(), stored.Watermark);
  // Reading the file again must not rewrite or move it: it still holds the stored record byte for
  // byte.
  EXPECT_EQ(decoded<PolicyRecord>(path, 1 << 20), stored);

  const std::string newer = rig.Policy(6);
  rig.policyFeed.Publish(newer);
  rig.peer().CheckPolicy();
  ASSERT_TRUE(rig.peer().PolicyWatermark());
  EXPECT_EQ(rig.peer().PolicyWatermark()->Version, 6);
  // Once the store has been read again, saves work as usual, and the newer document replaces the
  // file.
  std::optional<PolicyRecord> file = decoded<PolicyRecord>(path, 1 << 20);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Envelope, newer);
}

// ------------------------------------------------------------------ release index

// Starts with the feed serving sequence 6, below the stored 7: start-up's own
// check meets it and must refuse it.
void startMeetingAnOlderIndex(Rig& rig) {
  // The index is published before Make, so the check that Start runs meets it.
  rig.releaseFeed.Publish(rig.Index(6));
  rig.Make();
  ASSERT_TRUE(rig.controller->Start(Background()));
  // The check runs in the background, so the test waits on the view; a failure prints the update
  // text it saw.
  ASSERT_TRUE(rig.AwaitView([](const AppView& v) { return v.Update == kUnverified; })) << rig.controller->View().Update;
}

TEST(StoredFiles, ReleaseIndexThatDoesNotReadIsSetAsideAndKeepsItsFloor) {
  Rig rig;
  const std::string path = rig.dir + "/release-index.json";
  rig.releaseFeed.Publish(rig.Index(7));
  rig.Make();
  ASSERT_TRUE(rig.controller->Start(Background()));
  ASSERT_TRUE(rig.peer().CheckUpdate(Background(), true));
  ASSERT_EQ(rig.peer().Held().watermark->Version, 7);
  // An unknown member makes release-index.json one that will never read, so the next start sets it
  // aside and only the floor record bars sequence 6.
  const std::string bytes = withLaterMember(fileText(path));
  writeFile(path, bytes);
  rig.controller.reset();
  startMeetingAnOlderIndex(rig);
  EXPECT_EQ(resets(rig, "release-index.json.unreadable"), 1);
  EXPECT_EQ(fileText(path + ".unreadable"), bytes);
  EXPECT_FALSE(rig.peer().Held().watermark);

  // Sequence 7 equals the floor's, so it passes, and the accepted index is written to a new
  // release-index.json.
  const std::string same = rig.Index(7);
  rig.releaseFeed.Publish(same);
  ASSERT_TRUE(rig.peer().CheckUpdate(Background(), true));
  ASSERT_TRUE(rig.peer().Held().watermark);
  EXPECT_EQ(rig.peer().Held().watermark->Version, 7);
  std::optional<PolicyRecord> file = decoded<PolicyRecord>(path, 1 << 20);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Envelope, same);
}

TEST(StoredFiles, ReleaseFloorHoldsOverDamagedAndOlderFilesAndRestarts) {
  struct Case {
    const char* what;
    std::function<void(Rig&, const std::string& path)> damage;
  };
  const std::vector<Case> cases = {
      {"cut short", [](Rig&, const std::string& path) { writeFile(path, fileText(path).substr(0, 100)); }},
      {"an older signed record",
       [](Rig& rig, const std::string& path) { writeFile(path, encoded(releaseRecord(rig, 6))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    const std::string path = rig.dir + "/release-index.json";
    const std::string seven = rig.Index(7);
    rig.releaseFeed.Publish(seven);
    rig.Make();
    ASSERT_TRUE(rig.controller->Start(Background()));
    ASSERT_TRUE(rig.peer().CheckUpdate(Background(), true));
    c.damage(rig, path);
    // After the clock moves, rig.Index(7) yields another index under sequence 7, which the floor's
    // digest refuses.
    rig.clock.Advance(std::chrono::seconds(5));
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "the run that finds it" : "the next run");
      rig.controller.reset();
      startMeetingAnOlderIndex(rig);
      EXPECT_FALSE(rig.peer().Held().watermark);
      // Another index under the same sequence is refused as well.
      rig.releaseFeed.Publish(rig.Index(7));
      EXPECT_FALSE(rig.peer().CheckUpdate(Background(), true));
      EXPECT_FALSE(rig.peer().Held().watermark);
    }
    // The exact index the floor was taken from is accepted.
    rig.releaseFeed.Publish(seven);
    ASSERT_TRUE(rig.peer().CheckUpdate(Background(), true));
    EXPECT_EQ(rig.peer().Held().watermark->Version, 7);
  }
}

TEST(StoredFiles, ReleaseIndexReadErrorHealsAtTheNextCheck) {
  Rig rig;
  const std::string path = rig.dir + "/release-index.json";
  const PolicyRecord stored = releaseRecord(rig, 7);
  writeFile(path, encoded(stored));
  // One failed read at start-up; startMeetingAnOlderIndex's check then reads the file again and
  // holds sequence 7 before judging the served 6.
  rig.files->Fail(path, EIO, 1);
  startMeetingAnOlderIndex(rig);
  // Read again by the check: the stored sequence barred the older index.
  EXPECT_EQ(rig.peer().Held().watermark, stored.Watermark);
  EXPECT_EQ(decoded<PolicyRecord>(path, 1 << 20), stored);

  const std::string newer = rig.Index(8);
  rig.releaseFeed.Publish(newer);
  // The check command both accepts sequence 8 and rewrites the file with its envelope and
  // watermark.
  CommandResult r = rig.Run(kCheck);
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  std::optional<PolicyRecord> file = decoded<PolicyRecord>(path, 1 << 20);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Envelope, newer);
  EXPECT_EQ(file->Watermark.Version, 8);
}

// ------------------------------------------------------------------ rules

TEST(StoredFiles, RulesFileThatDoesNotReadIsSetAsideAndTheNextApplyWrites) {
  Rig rig;
  const std::string path = rig.dir + "/rules.json";
  // A rules cache with no body and no identities, plus an unknown member, so the start-up restore
  // sets it aside through restoreRules.
  const std::string bytes =
      withLaterMember(encoded(ResourceCache{.PolicyEnvelope = rig.Policy(1), .Body = std::nullopt, .Identities = {}}));
  writeFile(path, bytes);
  rig.Make();
  ASSERT_TRUE(rig.controller->Start(Background()));
  EXPECT_EQ(resets(rig, "rules.json.unreadable"), 1);
  EXPECT_EQ(fileText(path + ".unreadable"), bytes);

  // The resource expires one day after the rig's clock, so it stays valid throughout the test.
  const Resource r = rig.rules.Publish("/cn-3.json", "cn", 3, testing::RulesBody(testing::TestRules(40, 20, 7)),
                                       rig.now() + kDay);
  rig.policyFeed.Publish(rig.Policy(2, r));
  rig.peer().CheckPolicy();
  // The apply runs in the background; the test waits until the coordinator's fingerprint shows the
  // new rules are in use before reading the file.
  ASSERT_TRUE(rig.AwaitView([&](const AppView&) { return rig.coordinator->Fingerprint() == r.SHA256; }));
  std::optional<ResourceCache> file = decoded<ResourceCache>(path, kResourceCacheMaxBytes);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Body);
}

TEST(StoredFiles, RulesReadErrorHealsAtTheNextApplyWithItsLedger) {
  Rig rig;
  const std::string path = rig.dir + "/rules.json";
  // An earlier run took version 5 of "cn".
  const ResourceCache stored{.PolicyEnvelope = rig.Policy(1),
                             .Body = std::nullopt,
                             .Identities = {{.ID = "cn", .SHA256 = std::string(64, 'a'), .Version = 5}}};
  // The ledger entry records version 5 of "cn" with a 64-character digest.
  writeFile(path, encoded(stored));
  // One failed read at start-up: the store stays unread, and nothing is set aside.
  rig.files->Fail(path, EIO, 1);
  rig.Make();
  ASSERT_TRUE(rig.controller->Start(Background()));
  EXPECT_EQ(rig.files->Refused(path), 1);
  EXPECT_EQ(resets(rig, "rules.json.unreadable"), 0);

  // An older version is refused by the ledger read again, before any download.
  const Resource older = rig.rules.Publish("/cn-4.json", "cn-4", 4, testing::RulesBody(testing::TestRules(40, 20, 4)),
                                           rig.now() + kDay);
  // The apply reads the ledger again first and refuses version 4 before requesting anything, so
  // the download path sees no request.
  ASSERT_FALSE(rig.coordinator->Apply(Background(), rig.Policy(2, older)));
  EXPECT_TRUE(rig.rules.Requests("/cn-4.json").empty());
  // A refused apply leaves the file as stored.
  EXPECT_EQ(decoded<ResourceCache>(path, kResourceCacheMaxBytes), stored);

  const Resource newer = rig.rules.Publish("/cn-6.json", "cn-6", 6, testing::RulesBody(testing::TestRules(40, 20, 6)),
                                           rig.now() + kDay);
  Status applied = rig.coordinator->Apply(Background(), rig.Policy(3, newer));
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_EQ(rig.coordinator->Fingerprint(), newer.SHA256);
  std::optional<ResourceCache> file = decoded<ResourceCache>(path, kResourceCacheMaxBytes);
  ASSERT_TRUE(file);
  // The ledger keeps the earlier entry first and adds the new version 6 after it, so two entries
  // are expected.
  ASSERT_EQ(file->Identities.size(), 2u);
  EXPECT_EQ(file->Identities[0], stored.Identities[0]);
  EXPECT_EQ(file->Identities[1].Version, 6);
}

// ------------------------------------------------------------------ downloads

// A record that failed to load at selection is discarded with the
// download's files; the next download writes its record again at once.
TEST(StoredFiles, DownloadRecordThatFailedToLoadDoesNotBlockTheNextDownload) {
  for (const bool readError : {true, false}) {
    SCOPED_TRACE(readError ? "a read error" : "a later build's record");
    Rig rig;
    const std::string record = rig.dir + "/updates/pending.json";
    std::filesystem::create_directories(rig.dir + "/updates");
    ::chmod((rig.dir + "/updates").c_str(), 0700);
    // A pending record from an earlier download, either failing one read or carrying an unknown
    // member.
    DownloadRecord earlier{.SchemaVersion = 1, .Artifact = rig.host.PackageArtifact(), .CreatedAt = rig.now()};
    writeFile(record, readError ? encoded(earlier) : withLaterMember(encoded(earlier)));
    if (readError) rig.files->Fail(record, EIO, 1);
    rig.Make();
    rig.releaseFeed.Publish(rig.Index(7));
    // The check's selection loads the record; either kind of failure discards the record file
    // along with its download's files.
    ASSERT_TRUE(rig.Run(kCheck).OK);
    EXPECT_EQ(rig.files->Refused(record), readError ? 1 : 0);
    // For the record with the unknown member, the file is removed without any read being refused.
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_EQ(rig.controller->View().Download.Status, "available");

    ASSERT_TRUE(rig.Run(kDownload).OK);
    // Waiting for either end state keeps the test from hanging on a failed download; the next line
    // then requires the ready one.
    EXPECT_TRUE(rig.AwaitView([](const AppView& v) {
      return v.Download.Status == "ready" || v.Download.Status == "failed";
    }));
    // The finished download wrote its own record again, marked Complete.
    EXPECT_EQ(rig.controller->View().Download.Status, "ready");
    std::optional<DownloadRecord> file = decoded<DownloadRecord>(record, kDownloadRecordMaxBytes);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->Complete);
  }
}

}  // namespace
}  // namespace kestrune
