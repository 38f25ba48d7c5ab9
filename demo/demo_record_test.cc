#include "demo/demo_record.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/child_process.h"
#include "testing/netns.h"

namespace kestrune::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 && ProcessStart(pid) != 0; }

// Whether a process of the group runs (a zombie waiting to be reaped does not).
bool groupRuns(pid_t group) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state, parent, pgrp;
    rest >> state >> parent >> pgrp;
    if (state != "Z" && pgrp == std::to_string(group)) return true;
  }
  return false;
}

// A process group as the demo starts one: a leader and a child of its own.
void startGroup(testing::ChildProcess& child, const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {"/bin/sh", "-c", "sleep 600 & wait"});
  ASSERT_TRUE(child.Start({.argv = argv, .env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}})) << child.Error();
}

class DemoRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = "/tmp/kestrune-demo-test-" + std::to_string(::getpid());
    fs::create_directories(dir);
    path = dir + "/record";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir, path;
};

TEST_F(DemoRecordTest, SavedRecordReadsBack) {
  DemoRecord r{.pid = 4242,
               .started = 777,
               .tmpDir = "/tmp/kestrune-demo-4242",
               .groups = {{100, 5}, {200, 6}},
               .namespaces = {4026532001, 4026532002}};
  ASSERT_TRUE(r.Save(path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::optional<DemoRecord> back = DemoRecord::Load(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->started, 777u);
  EXPECT_EQ(back->tmpDir, r.tmpDir);
  ASSERT_EQ(back->groups.size(), 2u);
  EXPECT_EQ(back->groups[1].leader, 200);
  EXPECT_EQ(back->groups[1].started, 6u);
  EXPECT_EQ(back->namespaces, r.namespaces);
  EXPECT_FALSE(fs::exists(path + ".new"));
}

TEST_F(DemoRecordTest, LoadTakesOnlyWhatIsTheDemos) {
  const struct {
    std::string name, text;
    bool loads;
    std::string tmpDir;
    size_t groups;
  } cases[] = {
      {"no demo line", "tmp /tmp/kestrune-demo-1\n", false, "", 0},
      {"a directory outside the demo's pattern", "pid 1 2\ntmp /home/user\n", true, "", 0},
      {"a way out of the pattern", "pid 1 2\ntmp /tmp/kestrune-demo-1/../../etc\n", true, "", 0},
      {"init is never a group", "pid 1 2\ngroup 1 0\ngroup 0 0\ngroup -5 0\ngroup 300 9\n", true, "", 1},
      {"garbage lines are passed over", "pid 7 8\nnonsense\ngroup x y\ntmp /tmp/kestrune-demo-7\n", true,
       "/tmp/kestrune-demo-7", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path) << c.text;
    std::optional<DemoRecord> r = DemoRecord::Load(path);
    ASSERT_EQ(r.has_value(), c.loads);
    if (!r) continue;
    EXPECT_EQ(r->tmpDir, c.tmpDir);
    EXPECT_EQ(r->groups.size(), c.groups);
  }
  EXPECT_FALSE(DemoRecord::Load(dir + "/none"));
}

TEST_F(DemoRecordTest, DemoAliveOnlyForTheSameProcess) {
  EXPECT_TRUE((DemoRecord{.pid = ::getpid(), .started = ProcessStart(::getpid())}).DemoAlive());
  EXPECT_FALSE((DemoRecord{.pid = ::getpid(), .started = ProcessStart(::getpid()) + 1}).DemoAlive());
  testing::ChildProcess gone;
  ASSERT_TRUE(gone.Start({.argv = {"/bin/true"}}));
  const uint64_t started = ProcessStart(gone.Pid());
  gone.Stop();
  EXPECT_FALSE((DemoRecord{.pid = gone.Pid(), .started = started}).DemoAlive());
}

// What a demo killed with SIGKILL leaves: process groups whose parent is gone,
// and a namespace whose name was removed while a process keeps it alive.
TEST_F(DemoRecordTest, EndRecordedEndsGroupsAndNamelessNamespaces) {
  testing::RemoveStaleNamespaces();
  testing::ChildProcess recorded, inNamespace, reused, unrelated;
  startGroup(recorded);
  startGroup(unrelated);
  startGroup(reused);
  uint64_t inode = 0;
  {
    testing::NetworkNamespace ns("record");
    ASSERT_TRUE(ns.Create()) << ns.Error();
    inode = NamespaceInode("/run/netns/" + ns.Name());
    ASSERT_NE(inode, 0u);
    startGroup(inNamespace, {"/usr/bin/ip", "netns", "exec", ns.Name()});
    // Both of its processes are inside before the name goes.
    for (int i = 0; i < 200; ++i) {
      bool both = false;
      for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string n = e.path().filename().string();
        if (n != std::to_string(inNamespace.Pid()) && NamespaceInode("/proc/" + n + "/ns/net") == inode) both = true;
      }
      if (both && NamespaceInode("/proc/" + std::to_string(inNamespace.Pid()) + "/ns/net") == inode) break;
      std::this_thread::sleep_for(10ms);
    }
  }  // the name is gone; the namespace lives on in its processes
  ASSERT_TRUE(alive(inNamespace.Pid()));
  ASSERT_EQ(NamespaceInode("/proc/" + std::to_string(inNamespace.Pid()) + "/ns/net"), inode);

  const std::string tmp = "/tmp/kestrune-demo-" + std::to_string(::getpid()) + "-test";
  fs::create_directories(tmp + "/inner");
  DemoRecord record{.pid = ::getpid(),
                    .started = ProcessStart(::getpid()),
                    .tmpDir = tmp,
                    // A group whose leader's id was taken again later is not the demo's.
                    .groups = {{recorded.Pid(), ProcessStart(recorded.Pid())},
                               {reused.Pid(), ProcessStart(reused.Pid()) + 1}},
                    .namespaces = {inode}};
  EXPECT_TRUE(EndRecorded(record, 10s));
  EXPECT_TRUE(recorded.Wait(5s).has_value());
  EXPECT_TRUE(inNamespace.Wait(5s).has_value());
  EXPECT_FALSE(groupRuns(recorded.Pid()));
  EXPECT_FALSE(groupRuns(inNamespace.Pid()));
  for (const auto& e : fs::directory_iterator("/proc")) {
    EXPECT_NE(NamespaceInode(e.path().string() + "/ns/net"), inode) << e.path();
  }
  EXPECT_TRUE(groupRuns(unrelated.Pid()));
  EXPECT_TRUE(groupRuns(reused.Pid()));
  EXPECT_FALSE(fs::exists(tmp));
}

}  // namespace
}  // namespace kestrune::demo
