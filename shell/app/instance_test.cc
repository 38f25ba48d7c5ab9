#include "shell/app/instance.h"
#include "shell/app/app_test_kit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// A launch while the first quits (it says no to showing) waits: it gets its
// window from the first if that quit fails and the first says yes again, and
// becomes the first itself once the old process has gone.
TEST(SingleInstanceTest, ConcurrentALaunchDuringAQuitWaitsForTheWindow) {
  struct Case {
    const char* name;
    bool quitFails;  // else the old process goes
  };
  for (const Case& c : {Case{"the quit fails", true}, Case{"the old process goes", false}}) {
    SCOPED_TRACE(c.name);
    auto dir = apptest::tempDir("instance");
    std::atomic<bool> quitting{true};
    apptest::HitCounter shows, asked;
    auto first = std::make_unique<SingleInstance>();
    ASSERT_EQ(first
                  ->Acquire(dir.string(), std::function<bool()>([&] {
                              asked.hit();
                              if (quitting.load()) return false;
                              shows.hit();
                              return true;
                            }))
                  .value_or(InstanceRole::Second),
              InstanceRole::First);
    std::atomic<int> role{-1};
    SingleInstance second;
    std::jthread launch([&] {
      auto r = second.Acquire(dir.string(), [] {});
      role = r ? static_cast<int>(*r) : -2;
    });
    ASSERT_TRUE(asked.await(3)) << "the launch did not ask again";
    EXPECT_EQ(role.load(), -1) << "the launch left while the first was quitting";
    if (c.quitFails) {
      quitting = false;
      launch.join();
      EXPECT_EQ(role.load(), static_cast<int>(InstanceRole::Second));
      EXPECT_EQ(shows.get(), 1);
    } else {
      first.reset();
      launch.join();
      EXPECT_EQ(role.load(), static_cast<int>(InstanceRole::First));
      EXPECT_EQ(shows.get(), 0);
    }
    first.reset();
    std::filesystem::remove_all(dir);
  }
}

// A launch that connects and is then held up before sending its request (a
// loaded machine) still gets its answer, and the window is shown once; a
// connection that never brings the whole request shows nothing.
TEST(SingleInstanceTest, ConcurrentTheFirstShowsOnlyForAWholeRequest) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;  // sent one after the other, a pause before each
    bool shown;
  };
  const Case cases[] = {
      {"a late request", {"show\n"}, true},
      {"a request in pieces", {"sh", "ow\n"}, true},
      {"nothing", {}, false},
      {"half a request", {"sho"}, false},
      {"another request", {"open\n"}, false},
  };
  auto dir = apptest::tempDir("instance");
  apptest::HitCounter shows;
  SingleInstance first;
  ASSERT_EQ(first.Acquire(dir.string(), [&] { shows.hit(); }).value_or(InstanceRole::Second), InstanceRole::First);
  int want = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "instance.sock").string();
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    for (const std::string& part : c.parts) {
      std::this_thread::sleep_for(200ms);  // the first has accepted the connection by now
      ASSERT_EQ(send(fd, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()))
          << "the first closed the connection before the request was sent: " << strerror(errno);
    }
    shutdown(fd, SHUT_WR);
    // The answer, then the first closes: what it did is done by then.
    std::string answer;
    char b = 0;
    while (recv(fd, &b, 1, 0) == 1) answer += b;
    close(fd);
    if (c.shown) ++want;
    EXPECT_EQ(answer, c.shown ? "1" : "");
    EXPECT_EQ(shows.get(), want);
  }
  std::filesystem::remove_all(dir);
}

// A first too busy to answer at once (a loaded machine) is waited for: asking
// again meanwhile would have it show its window once for every request.
TEST(SingleInstanceTest, ConcurrentABusyFirstIsAskedOnceAndShowsOnce) {
  auto dir = apptest::tempDir("instance");
  apptest::HitCounter shows;
  SingleInstance first;
  ASSERT_EQ(first
                .Acquire(dir.string(), std::function<bool()>([&] {
                           std::this_thread::sleep_for(2500ms);
                           shows.hit();
                           return true;
                         }))
                .value_or(InstanceRole::Second),
            InstanceRole::First);
  SingleInstance second;
  auto r = second.Acquire(dir.string(), [] {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, InstanceRole::Second);
  std::this_thread::sleep_for(3000ms);  // a request left behind would be answered by now
  EXPECT_EQ(shows.get(), 1);
  std::filesystem::remove_all(dir);
}

// A first that never says yes and never goes: the launch leaves after its wait.
TEST(SingleInstanceTest, ConcurrentTheWaitIsBounded) {
  auto dir = apptest::tempDir("instance");
  SingleInstance first;
  ASSERT_EQ(first.Acquire(dir.string(), std::function<bool()>([] { return false; })).value_or(InstanceRole::Second),
            InstanceRole::First);
  SingleInstance second;
  const auto start = std::chrono::steady_clock::now();
  auto r = second.Acquire(dir.string(), [] {}, 600ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, InstanceRole::Second);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 10s);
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
