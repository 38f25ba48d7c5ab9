// A store's file that failed to load: one that will never read is moved
// aside whole, one that could not be read now stays and blocks saves only
// while it is there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/foundation/schema.h"
#include "core/foundation/storage.h"
#include "testing/file_faults.h"
#include "testing/fixtures.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using fixtures::ReadFile;
using fixtures::WriteFile;

Preferences prefs(std::string mode, std::string theme = "system") {
  return Preferences{std::move(mode), std::nullopt, false, false, "tray", std::move(theme)};
}

std::string encoded(const Preferences& p) {
  Result<std::string> e = EncodeJSON(p);
  EXPECT_TRUE(e);
  return e.value_or("");
}

int modeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class StoreSetAside : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-aside-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    file_ = root_ + "/data/preferences.json";
    fs::create_directories(root_ + "/data");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::unique_ptr<JSONStore<Preferences>> store() { return NewJSONStore<Preferences>(file_, 16384, files_); }

  std::string root_;
  std::string file_;
  std::shared_ptr<testing::ReadFaults> files_ = std::make_shared<testing::ReadFaults>();
};

TEST_F(StoreSetAside, FileThatNeverReadsIsMovedWholeAndSavesGoOn) {
  std::string later = encoded(prefs("global"));
  later.insert(1, R"("later":1,)");
  std::string broken = encoded(prefs("rule"));
  broken.replace(broken.find("\"rule\""), 6, "\"auto\"");
  struct Case {
    const char* what;
    std::string content;
    bool directory = false;
  };
  const std::vector<Case> cases = {
      {"a member of a later build", later},
      {"not JSON", "{\"mode\":"},
      {"empty", ""},
      {"over the cap", encoded(prefs("rule")) + std::string(16384, ' ')},
      {"rule broken", broken},
      {"a directory", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ + "/data");
    fs::create_directories(root_ + "/data");
    if (c.directory) {
      fs::create_directories(file_ + "/inside");
    } else {
      WriteFile(file_, c.content);
      ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
    }
    auto s = store();
    ASSERT_FALSE(s->Load());
    ASSERT_FALSE(s->Save(prefs("global"))) << "not before it is moved";

    Result<std::optional<std::string>> moved = s->SetAside();
    ASSERT_TRUE(moved && *moved);
    EXPECT_EQ(**moved, file_ + ".unreadable");
    EXPECT_FALSE(fs::exists(file_));
    if (c.directory) {
      EXPECT_TRUE(fs::is_directory(**moved + "/inside"));
    } else {
      EXPECT_EQ(ReadFile(**moved), c.content);
      EXPECT_EQ(modeOf(**moved), 0600);
    }
    // Moved once: a second call has nothing to move.
    Result<std::optional<std::string>> again = s->SetAside();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);

    ASSERT_TRUE(s->Save(prefs("global", "dark")));
    Result<std::optional<Preferences>> loaded = s->Load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, prefs("global", "dark"));
  }
}

// A refused permission too: the file may be good (mode 0000 for a moment,
// another user's), and its owner can give the access back.
TEST_F(StoreSetAside, ReadErrorMovesNothingAndHealsOnceTheFileReads) {
  for (int err : {EIO, EMFILE, ENFILE, EACCES, EPERM}) {
    SCOPED_TRACE(err);
    const std::string stored = encoded(prefs("global"));
    WriteFile(file_, stored);
    files_->Fail(file_, err, 1);
    auto s = store();
    ASSERT_FALSE(s->Load());
    EXPECT_EQ(s->Unread(), file_) << "named as unreadable now";
    Result<std::optional<std::string>> moved = s->SetAside();
    ASSERT_TRUE(moved);
    EXPECT_FALSE(*moved);
    // Unread, it may still hold what the user had: no save replaces it.
    ASSERT_FALSE(s->Save(prefs("rule")));
    EXPECT_EQ(ReadFile(file_), stored);
    EXPECT_FALSE(fs::exists(file_ + ".unreadable"));

    Result<std::optional<Preferences>> loaded = s->Load();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, prefs("global"));
    EXPECT_FALSE(s->Unread());
    ASSERT_TRUE(s->Save(prefs("rule")));
    EXPECT_EQ(ReadFile(file_), encoded(prefs("rule")));
  }
}

// What the store guarded is gone (its caller removed it): saves go on
// without another load.
TEST_F(StoreSetAside, UnreadFileRemovedByItsCallerNoLongerBlocksSaves) {
  WriteFile(file_, encoded(prefs("global")));
  files_->Fail(file_, EIO, 1);
  auto s = store();
  ASSERT_FALSE(s->Load());
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  ASSERT_TRUE(s->Save(prefs("rule")));
  EXPECT_EQ(ReadFile(file_), encoded(prefs("rule")));
}

// Its caller holds a verified copy of what the file held: the next save
// replaces it, and only that load's permission counts.
TEST_F(StoreSetAside, UnreadFileItsCallerHoldsACopyOfIsReplacedByTheNextSave) {
  const std::string stored = encoded(prefs("global"));
  WriteFile(file_, stored);
  files_->Fail(file_, EACCES, 2);
  auto s = store();
  s->ReplaceUnread();  // before any load: nothing to allow
  ASSERT_FALSE(s->Load());
  ASSERT_FALSE(s->Save(prefs("rule")));
  s->ReplaceUnread();
  ASSERT_FALSE(s->Load()) << "a new load takes the permission back";
  ASSERT_FALSE(s->Save(prefs("rule")));
  EXPECT_EQ(ReadFile(file_), stored);

  files_->Fail(file_, EIO, 1);
  ASSERT_FALSE(s->Load());
  s->ReplaceUnread();
  ASSERT_TRUE(s->Save(prefs("rule")));
  EXPECT_EQ(ReadFile(file_), encoded(prefs("rule")));
  EXPECT_FALSE(s->Unread()) << "the file is the store's own again";
  ASSERT_TRUE(s->Save(prefs("global", "dark")));
  EXPECT_EQ(ReadFile(file_), encoded(prefs("global", "dark")));

  // A file that will never read is set aside, never replaced this way.
  WriteFile(file_, "{");
  ASSERT_FALSE(s->Load());
  s->ReplaceUnread();
  ASSERT_FALSE(s->Save(prefs("rule")));
  EXPECT_EQ(ReadFile(file_), "{");
}

TEST_F(StoreSetAside, RepeatedFailuresKeepTheEarlierFiles) {
  auto name = [&](int n) { return file_ + ".unreadable" + (n == 1 ? std::string() : "." + std::to_string(n)); };
  auto bad = [](int round) { return "{\"round\":" + std::to_string(round) + "}"; };
  const int rounds = kSetAsideNames + 2;
  for (int round = 1; round <= rounds; ++round) {
    WriteFile(file_, bad(round));
    auto s = store();
    ASSERT_FALSE(s->Load());
    Result<std::optional<std::string>> moved = s->SetAside();
    ASSERT_TRUE(moved && *moved) << round;
    EXPECT_EQ(**moved, name(std::min(round, kSetAsideNames)));
  }
  // The earliest files whole; the last name holds the latest failure.
  for (int n = 1; n < kSetAsideNames; ++n) EXPECT_EQ(ReadFile(name(n)), bad(n)) << n;
  EXPECT_EQ(ReadFile(name(kSetAsideNames)), bad(rounds));
  EXPECT_FALSE(fs::exists(name(kSetAsideNames + 1)));
}

// Something that is no file on the last name: the earlier files stay, the
// refused one goes, and the store is not shut for good.
TEST_F(StoreSetAside, DirectoryOnTheLastNameNeverShutsTheStore) {
  auto name = [&](int n) { return file_ + ".unreadable" + (n == 1 ? std::string() : "." + std::to_string(n)); };
  for (int n = 1; n < kSetAsideNames; ++n) WriteFile(name(n), "earlier " + std::to_string(n));
  fs::create_directories(name(kSetAsideNames) + "/inside");
  WriteFile(file_, "{\"round\":17}");
  auto s = store();
  ASSERT_FALSE(s->Load());
  Result<std::optional<std::string>> moved = s->SetAside();
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(**moved, file_) << "removed, not moved";
  EXPECT_FALSE(fs::exists(file_));
  for (int n = 1; n < kSetAsideNames; ++n) EXPECT_EQ(ReadFile(name(n)), "earlier " + std::to_string(n));
  EXPECT_TRUE(fs::is_directory(name(kSetAsideNames) + "/inside"));
  ASSERT_TRUE(s->Save(prefs("rule")));
  EXPECT_EQ(ReadFile(file_), encoded(prefs("rule")));
}

// The mode is set before the file moves, so a kill between the two never
// leaves it readable by others under its new name.
TEST_F(StoreSetAside, FileIsPrivateBeforeItMoves) {
  struct Watch final : ForwardingFileSystem {
    std::vector<int> modes;  // of the file at each rename
    int RenameNoReplace(const std::string& from, const std::string& to) override {
      modes.push_back(modeOf(from));
      return ForwardingFileSystem::RenameNoReplace(from, to);
    }
    int Rename(const std::string& from, const std::string& to) override {
      modes.push_back(modeOf(from));
      return ForwardingFileSystem::Rename(from, to);
    }
  };
  auto watch = std::make_shared<Watch>();
  WriteFile(file_, "not a record");
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  auto s = NewJSONStore<Preferences>(file_, 16384, watch);
  ASSERT_FALSE(s->Load());
  Result<std::optional<std::string>> moved = s->SetAside();
  ASSERT_TRUE(moved && *moved);
  ASSERT_FALSE(watch->modes.empty());
  for (int mode : watch->modes) EXPECT_EQ(mode, 0600);
  EXPECT_EQ(modeOf(**moved), 0600);
}

TEST_F(StoreSetAside, LinkIsMovedAndItsTargetLeftAlone) {
  const std::string target = root_ + "/elsewhere.json";
  WriteFile(target, "not a record");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(target.c_str(), file_.c_str()), 0);
  auto s = store();
  ASSERT_FALSE(s->Load());
  Result<std::optional<std::string>> moved = s->SetAside();
  ASSERT_TRUE(moved && *moved);
  EXPECT_TRUE(fs::is_symlink(**moved));
  EXPECT_EQ(fs::read_symlink(**moved), target);
  EXPECT_EQ(ReadFile(target), "not a record");
  EXPECT_EQ(modeOf(target), 0644);
  ASSERT_TRUE(s->Save(prefs("rule")));
  EXPECT_FALSE(fs::is_symlink(file_));
  EXPECT_EQ(ReadFile(target), "not a record");
}

TEST_F(StoreSetAside, NothingMovesWithoutAFailedDecode) {
  const std::string stored = encoded(prefs("global"));
  WriteFile(file_, stored);
  auto fresh = store();
  Result<std::optional<std::string>> moved = fresh->SetAside();
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved) << "never loaded";
  ASSERT_TRUE(fresh->Load());
  moved = fresh->SetAside();
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved) << "loaded";
  EXPECT_EQ(ReadFile(file_), stored);
}

}  // namespace
}  // namespace kestrune
