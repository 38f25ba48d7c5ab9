#include "shell/app/instance.h"
#include "shell/app/app_test_kit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DataDirTest, CreatedWithMissingParentsPrivate) {
  auto root = apptest::tempDir("instance");
  auto home = root / "a" / "b";
  Result<std::string> dir = ensureDataDir(home.string(), "com.example.kestrune");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, (home / "com.example.kestrune").string());
  for (auto p : {root / "a", home, home / "com.example.kestrune"}) EXPECT_EQ(modeOf(p), 0700u) << p;
  // Again: it exists, fine.
  EXPECT_TRUE(ensureDataDir(home.string(), "com.example.kestrune").has_value());
  std::filesystem::remove_all(root);
}

TEST(DataDirTest, Failures) {
  auto root = apptest::tempDir("instance");
  std::ofstream(root / "file") << "x";
  struct Case {
    const char* name;
    std::string home;
    std::string appId;
  } cases[] = {
      {"no config home", "", "app"},
      {"no app id", root.string(), ""},
      {"a file in the way", root.string(), "file"},
      {"a file as a parent", (root / "file").string(), "app"},
  };
  for (const Case& c : cases) EXPECT_FALSE(ensureDataDir(c.home, c.appId).has_value()) << c.name;
  std::filesystem::remove_all(root);
}

TEST(StartsHiddenTest, OnlyTheExactArgumentAfterTheProgram) {
  struct Case {
    std::vector<std::string> argv;
    bool hidden;
  } cases[] = {
      {{"kestrune"}, false},
      {{"kestrune", "--hidden"}, true},
      {{"kestrune", "--hidden", "--autostart"}, true},
      {{"kestrune", "--autostart", "--hidden"}, true},
      {{"kestrune", "--autostart"}, false},
      {{"kestrune", "-hidden"}, false},
      {{"kestrune", "--hidden=1"}, false},
      {{"kestrune", "--hiddenx"}, false},
      {{"--hidden"}, false},  // the program name itself does not count
  };
  for (const Case& c : cases) EXPECT_EQ(startsHidden(c.argv), c.hidden) << ::testing::PrintToString(c.argv);
}

// A second launch asks the first to show its window and leaves; once the
// first has gone, the next launch is the first again.
TEST(SingleInstanceTest, ConcurrentSecondLaunchShowsTheFirst) {
  auto dir = apptest::tempDir("instance");
  apptest::HitCounter shows;
  {
    SingleInstance first;
    auto role = first.Acquire(dir.string(), [&] { shows.hit(); });
    ASSERT_TRUE(role.has_value());
    EXPECT_EQ(*role, InstanceRole::First);
    for (int i = 1; i <= 2; ++i) {
      SingleInstance second;
      auto r = second.Acquire(dir.string(), [] { ADD_FAILURE() << "the second launch shows nothing"; });
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, InstanceRole::Second);
      EXPECT_TRUE(shows.await(i));
    }
  }
  SingleInstance again;
  auto r = again.Acquire(dir.string(), [] {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, InstanceRole::First);
  std::filesystem::remove_all(dir);
}

// The lock is per process too: a child process sees the parent's instance.
TEST(SingleInstanceTest, ConcurrentAnotherProcessIsSecond) {
  auto dir = apptest::tempDir("instance");
  apptest::HitCounter shows;
  SingleInstance first;
  ASSERT_EQ(first.Acquire(dir.string(), [&] { shows.hit(); }).value_or(InstanceRole::Second), InstanceRole::First);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SingleInstance child;
    auto r = child.Acquire(dir.string(), [] {});
    _exit(r.has_value() && *r == InstanceRole::Second ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(shows.await(1));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestrune
