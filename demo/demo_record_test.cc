#include "demo/demo_record.h"

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "demo/demo_watch.h"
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

// What scripts/demo_left.sh, which make run asks before it builds anything,
// makes of the record: it must refuse exactly what the demo would.
RecordRead scriptReads(const std::string& path) {
  return testing::RunCommand({"env", "KESTRUNE_DEMO_RECORD=" + path, "KESTRUNE_DEMO_STAGE=/nonexistent",
                              "KESTRUNE_DEMO_HELPERS=/nonexistent", KESTRUNE_SOURCE_DIR "/scripts/demo_left.sh",
                              "check"})
             ? RecordRead::Whole
             : RecordRead::Damaged;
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
               .namespaces = {{4026532001, "kestrune-t4242-1-d777-server"}, {4026532002, ""}}};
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
    std::vector<RecordedNamespace> namespaces = {};
  } cases[] = {
      {"no demo line", "tmp /tmp/kestrune-demo-1\n", false, "", 0},
      {"a directory outside the demo's pattern", "pid 1 2\ntmp /home/user\n", true, "", 0},
      {"a way out of the pattern", "pid 1 2\ntmp /tmp/kestrune-demo-1/../../etc\n", true, "", 0},
      {"init is never a group", "pid 1 2\ngroup 1 0\ngroup 0 0\ngroup -5 0\ngroup 300 9\n", true, "", 1},
      // A name leads to a namespace only under /run/netns and of the pattern
      // of this very demo: its id and its start time.
      {"namespace names", "pid 1 2\nnetns 11 kestrune-t1-4-d2-client\nnetns 12 ../../proc/1/ns/net\n"
       "netns 13 kestrune-t1/../../x\nnetns 14 default\nnetns 15\n"
       "netns 16 kestrune-t1-4-client\nnetns 17 kestrune-t1-4-d3-client\nnetns 18 kestrune-t5-4-d2-client\n"
       "netns 19 kestrune-t1-4-d22-client\nnetns 20 kestrune-t1-x-d2-client\n", true, "", 0,
       {{11, "kestrune-t1-4-d2-client"}, {12, ""}, {13, ""}, {14, ""}, {15, ""}, {16, ""}, {17, ""}, {18, ""},
        {19, ""}, {20, ""}}},
      // What does not read whole is not taken at all.
      {"garbage lines", "pid 7 8\nnonsense\ngroup 300 9\ntmp /tmp/kestrune-demo-7\n", false, "", 0},
      {"a group that does not parse", "pid 7 8\ngroup x y\n", false, "", 0},
      {"a netns that does not parse", "pid 7 8\nnetns x kestrune-t7-1-d8-server\n", false, "", 0},
      {"cut short", "pid 7 8\ngroup 300 9\ngroup 301", false, "", 0},
      {"cut short after a whole line's digits", "pid 7 8\ngroup 300 9", false, "", 0},
      {"two demo lines", "pid 7 8\npid 9 10\n", false, "", 0},
      {"a word too many", "pid 7 8\ngroup 300 9 10\n", false, "", 0},
      {"empty", "", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path) << c.text;
    std::optional<DemoRecord> r = DemoRecord::Load(path);
    ASSERT_EQ(r.has_value(), c.loads);
    EXPECT_EQ(scriptReads(path), c.loads ? RecordRead::Whole : RecordRead::Damaged);
    if (!r) continue;
    EXPECT_EQ(r->tmpDir, c.tmpDir);
    EXPECT_EQ(r->groups.size(), c.groups);
    EXPECT_EQ(r->namespaces, c.namespaces);
  }
  EXPECT_FALSE(DemoRecord::Load(dir + "/none"));
  DemoRecord out;
  EXPECT_EQ(DemoRecord::Read(dir + "/none", &out), RecordRead::Absent);
  std::ofstream(path) << "pid 7 8\nnonsense\n";
  EXPECT_EQ(DemoRecord::Read(path, &out), RecordRead::Damaged);
  fs::remove(path);
  fs::create_directory(path);  // there, but not a file that reads
  EXPECT_EQ(DemoRecord::Read(path, &out), RecordRead::Damaged);
}

TEST_F(DemoRecordTest, NamespaceNamesCarryTheDemosStart) {
  const DemoRecord demo{.pid = ::getpid(), .started = ProcessStart(::getpid())};
  testing::NetworkNamespace ns(DemoNamespaceRole(demo.started, "server"));
  EXPECT_TRUE(DemoNamespaceName(demo, ns.Name())) << ns.Name();
  EXPECT_TRUE(ns.Name().ends_with("-server")) << ns.Name();
  // A later process of the same id (another start time) names its own apart.
  const DemoRecord later{.pid = demo.pid, .started = demo.started + 1};
  EXPECT_FALSE(DemoNamespaceName(later, ns.Name())) << ns.Name();
  testing::NetworkNamespace plain("server");
  EXPECT_FALSE(DemoNamespaceName(demo, plain.Name())) << plain.Name();
  const DemoRecord saved{.pid = demo.pid, .started = demo.started, .namespaces = {{11, ns.Name()}}};
  ASSERT_TRUE(saved.Save(path));
  std::optional<DemoRecord> back = DemoRecord::Load(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->namespaces, (std::vector<RecordedNamespace>{{11, ns.Name()}}));
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Cut anywhere, a line's end included, a record no longer reads whole: what
// it named after the cut would otherwise be dropped without a word.
TEST_F(DemoRecordTest, EveryCutOfARecordIsDamaged) {
  const DemoRecord r{.pid = 4242,
                     .started = 777,
                     .tmpDir = "/tmp/kestrune-demo-4242",
                     .groups = {{100, 5}, {200, 6}},
                     .namespaces = {{4026532001, "kestrune-t4242-1-d777-server"}, {4026532002, ""}}};
  ASSERT_TRUE(r.Save(path));
  const std::string whole = readAll(path);
  ASSERT_TRUE(whole.ends_with("\n"));
  int lineEnds = 0;
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
    DemoRecord out;
    EXPECT_EQ(DemoRecord::Read(path, &out), RecordRead::Damaged) << "cut at " << cut << ": " << whole.substr(0, cut);
    const bool lineEnd = cut > 0 && whole[cut - 1] == '\n';
    lineEnds += lineEnd;
    if (lineEnd || cut % 16 == 1) {
      EXPECT_EQ(scriptReads(path), RecordRead::Damaged) << "cut at " << cut;
    }
  }
  EXPECT_EQ(lineEnds, 7) << "the form line, six lines of what it names, and the end line";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << whole;
  DemoRecord out;
  EXPECT_EQ(DemoRecord::Read(path, &out), RecordRead::Whole);
  EXPECT_EQ(scriptReads(path), RecordRead::Whole);
  fs::remove(path);
  EXPECT_EQ(scriptReads(path), RecordRead::Whole) << "no record: nothing to refuse";
}

// Changed after it was written, or written by another form, it is damaged too.
TEST_F(DemoRecordTest, AChangedRecordIsDamaged) {
  const DemoRecord r{.pid = 4242, .started = 777, .groups = {{100, 5}, {200, 6}}};
  ASSERT_TRUE(r.Save(path));
  const std::string whole = readAll(path);
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = whole;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  const size_t endAt = whole.rfind("end ");
  const struct {
    std::string name, text;
  } cases[] = {
      {"a group's leader changed", replaced("group 200 6", "group 201 6")},
      {"a line left out", replaced("group 100 5\n", "")},
      {"a line after the end", whole + "group 300 7\n"},
      {"the end line twice", whole + whole.substr(endAt)},
      {"the end line alone", whole.substr(endAt)},
      {"another digest", replaced(whole.substr(endAt + 4, 8), "00000000")},
      {"a later form", replaced("kestrune-demo-record 2", "kestrune-demo-record 3")},
      {"an end line in an earlier form's record", "pid 1 2\ngroup 300 9\nend\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    DemoRecord out;
    EXPECT_EQ(DemoRecord::Read(path, &out), RecordRead::Damaged) << c.name;
    EXPECT_EQ(scriptReads(path), RecordRead::Damaged) << c.name;
  }
}

// A record of the form before the end line existed, left by a demo killed
// with its watchdog before this build: read as it was then, so what it names
// is still ended.
TEST_F(DemoRecordTest, AnEarlierFormsRecordIsStillActedOn) {
  testing::ChildProcess named;
  startGroup(named);
  std::ofstream(path, std::ios::binary)
      << "pid 1 1\ngroup " << named.Pid() << " " << ProcessStart(named.Pid()) << "\n";
  DemoRecord left;
  ASSERT_EQ(DemoRecord::Read(path, &left), RecordRead::Whole);
  EXPECT_EQ(scriptReads(path), RecordRead::Whole);
  ASSERT_EQ(left.groups.size(), 1u);
  EXPECT_TRUE(EndRecorded(left, 10s));
  EXPECT_TRUE(named.Wait(5s).has_value());
  EXPECT_FALSE(groupRuns(named.Pid()));
}

// A record that does not read whole is kept, and nothing it names is ended:
// the start that finds it refuses and says why.
TEST_F(DemoRecordTest, ADamagedRecordIsKeptAndNothingIsEnded) {
  const std::vector<std::pair<std::string, std::string>> damage = {
      {"cut short", ""},
      {"a line that does not parse", "nonsense\n"},
      {"cut at a line's end", "cut"},
  };
  for (const auto& [what, extra] : damage) {
    SCOPED_TRACE(what);
    testing::ChildProcess named;
    startGroup(named);
    std::ostringstream text;
    text << "pid 1 1\ngroup " << named.Pid() << " " << ProcessStart(named.Pid()) << "\n" << extra;
    std::string bytes = text.str();
    if (extra.empty()) bytes.pop_back();  // the last newline never written
    if (extra == "cut") {
      // As this build writes it, ended just after the group's line.
      const DemoRecord r{.pid = 1, .started = 1, .groups = {{named.Pid(), ProcessStart(named.Pid())}},
                         .namespaces = {{4026532001, ""}}};
      ASSERT_TRUE(r.Save(path));
      const std::string whole = readAll(path);
      bytes = whole.substr(0, whole.find("\nnetns ") + 1);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    std::string error;
    EXPECT_FALSE(EndEarlierDemo(dir + "/no-build", &error, path));
    EXPECT_NE(error.find("does not read whole"), std::string::npos) << error;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(readAll(path), bytes) << "the record is kept as it was";
    EXPECT_TRUE(alive(named.Pid()));
    EXPECT_TRUE(groupRuns(named.Pid()));
    named.Stop();
  }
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

// Waits until a process of the namespace's own is inside it.
void awaitInside(const testing::ChildProcess& child, uint64_t inode) {
  for (int i = 0; i < 500 && NamespaceInode("/proc/" + std::to_string(child.Pid()) + "/ns/net") != inode; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(NamespaceInode("/proc/" + std::to_string(child.Pid()) + "/ns/net"), inode);
}

// Every process of the group has ended and been reaped by whoever reaps it.
void awaitGroupGone(pid_t group) {
  for (int i = 0; i < 1000 && ::kill(-group, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(::kill(-group, 0), 0);
}

// A process at the id given, as the kernel hands out an id again (here at
// once rather than after a lap of the id space), leading a group of its own;
// -1 while the id is still taken.
pid_t startAt(pid_t pid, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  clone_args ca{};
  ca.exit_signal = SIGCHLD;
  ca.set_tid = reinterpret_cast<uint64_t>(&pid);
  ca.set_tid_size = 1;
  const long got = ::syscall(SYS_clone3, &ca, sizeof ca);
  if (got == 0) {
    ::setpgid(0, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid_t(got);
}

pid_t startAtWhenFree(pid_t pid, const std::vector<std::string>& argv) {
  for (int i = 0; i < 500; ++i) {
    const pid_t got = startAt(pid, argv);
    if (got > 0) return got;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// What a demo killed with SIGKILL leaves: process groups whose parent is gone,
// a namespace under the name the demo gave it, and one whose name was removed
// while a process of a recorded group keeps it alive.
TEST_F(DemoRecordTest, EndRecordedEndsGroupsAndNamespacesThatAreStillTheDemos) {
  testing::RemoveStaleNamespaces();
  testing::ChildProcess recorded, inNamed, leaderInNameless, otherInNameless, unrelated;
  startGroup(recorded);
  startGroup(unrelated);
  testing::NetworkNamespace named("record");
  ASSERT_TRUE(named.Create()) << named.Error();
  const uint64_t namedInode = NamespaceInode("/run/netns/" + named.Name());
  startGroup(inNamed, {"/usr/bin/ip", "netns", "exec", named.Name()});
  ASSERT_NO_FATAL_FAILURE(awaitInside(inNamed, namedInode));
  uint64_t nameless = 0;
  std::string namelessName;
  {
    testing::NetworkNamespace ns("nameless");
    ASSERT_TRUE(ns.Create()) << ns.Error();
    nameless = NamespaceInode("/run/netns/" + ns.Name());
    namelessName = ns.Name();
    startGroup(leaderInNameless, {"/usr/bin/ip", "netns", "exec", ns.Name()});
    startGroup(otherInNameless, {"/usr/bin/ip", "netns", "exec", ns.Name()});
    ASSERT_NO_FATAL_FAILURE(awaitInside(leaderInNameless, nameless));
    ASSERT_NO_FATAL_FAILURE(awaitInside(otherInNameless, nameless));
  }  // the name is gone; the namespace lives on in its processes
  ASSERT_TRUE(alive(otherInNameless.Pid()));

  const std::string tmp = "/tmp/kestrune-demo-" + std::to_string(::getpid()) + "-test";
  fs::create_directories(tmp + "/inner");
  DemoRecord record{.pid = ::getpid(),
                    .started = ProcessStart(::getpid()),
                    .tmpDir = tmp,
                    .groups = {{recorded.Pid(), ProcessStart(recorded.Pid())},
                               {leaderInNameless.Pid(), ProcessStart(leaderInNameless.Pid())}},
                    .namespaces = {{namedInode, named.Name()}, {nameless, namelessName}}};
  EXPECT_TRUE(EndRecorded(record, 10s));
  for (testing::ChildProcess* c : {&recorded, &inNamed, &leaderInNameless, &otherInNameless}) {
    EXPECT_TRUE(c->Wait(5s).has_value()) << c->Pid();
    EXPECT_FALSE(groupRuns(c->Pid())) << c->Pid();
  }
  for (const auto& e : fs::directory_iterator("/proc")) {
    const uint64_t ns = NamespaceInode(e.path().string() + "/ns/net");
    EXPECT_TRUE(ns != nameless && ns != namedInode) << e.path();
  }
  EXPECT_TRUE(groupRuns(unrelated.Pid()));
  EXPECT_FALSE(fs::exists(tmp));
}

// The record of a killed demo whose numbers the kernel has since handed to
// others: a namespace number now another's, group ids now others'. None of
// those may be touched, while what still is the demo's is ended.
TEST_F(DemoRecordTest, EndRecordedSparesWhatTookTheDemosNumbers) {
  testing::RemoveStaleNamespaces();
  // A stranger in a namespace holding a number the record names: the demo's
  // namespace of that number is gone with its name; the stranger's has none.
  testing::ChildProcess stranger, elsewhere, recorded;
  uint64_t taken = 0;
  std::string goneName;
  {
    testing::NetworkNamespace ns("stranger");
    ASSERT_TRUE(ns.Create()) << ns.Error();
    taken = NamespaceInode("/run/netns/" + ns.Name());
    goneName = ns.Name();
    startGroup(stranger, {"/usr/bin/ip", "netns", "exec", ns.Name()});
    ASSERT_NO_FATAL_FAILURE(awaitInside(stranger, taken));
  }
  // A name the demo gave still there, but leading to another namespace.
  testing::NetworkNamespace other("other");
  ASSERT_TRUE(other.Create()) << other.Error();
  startGroup(elsewhere, {"/usr/bin/ip", "netns", "exec", other.Name()});
  ASSERT_NO_FATAL_FAILURE(awaitInside(elsewhere, NamespaceInode("/run/netns/" + other.Name())));

  // Group ids the demo's leaders had, taken again after the whole group ended:
  // one whose new leader runs, one whose new leader has gone (its child
  // stays in the group).
  std::vector<RecordedGroup> oldGroups;
  for (int i = 0; i < 2; ++i) {
    testing::ChildProcess old;
    startGroup(old);
    oldGroups.push_back({old.Pid(), ProcessStart(old.Pid())});
    old.Stop();
    ASSERT_NO_FATAL_FAILURE(awaitGroupGone(oldGroups.back().leader));
  }
  const pid_t runningLeader = startAtWhenFree(oldGroups[0].leader, {"/bin/sh", "-c", "sleep 600 & wait"});
  const pid_t goneLeader = startAtWhenFree(oldGroups[1].leader, {"/bin/sh", "-c", "sleep 600 & exit 0"});
  ASSERT_EQ(runningLeader, oldGroups[0].leader);
  ASSERT_EQ(goneLeader, oldGroups[1].leader);
  ASSERT_EQ(::waitpid(goneLeader, nullptr, 0), goneLeader);
  ASSERT_TRUE(groupRuns(goneLeader));  // the child, leaderless

  startGroup(recorded);
  std::vector<RecordedGroup> groups = oldGroups;
  groups.push_back({recorded.Pid(), ProcessStart(recorded.Pid())});
  DemoRecord record{.pid = 1,
                    .started = 1,
                    .groups = groups,
                    .namespaces = {{taken, goneName}, {taken, other.Name()}, {taken, ""}}};
  EXPECT_TRUE(EndRecorded(record, 10s));
  EXPECT_TRUE(recorded.Wait(5s).has_value());
  EXPECT_FALSE(groupRuns(recorded.Pid()));
  EXPECT_TRUE(groupRuns(stranger.Pid()));
  EXPECT_EQ(NamespaceInode("/proc/" + std::to_string(stranger.Pid()) + "/ns/net"), taken);
  EXPECT_TRUE(groupRuns(elsewhere.Pid()));
  EXPECT_TRUE(alive(runningLeader));
  EXPECT_TRUE(groupRuns(runningLeader));
  EXPECT_TRUE(groupRuns(goneLeader));
  ::kill(-runningLeader, SIGKILL);
  ::kill(-goneLeader, SIGKILL);
  ::waitpid(runningLeader, nullptr, 0);
}

}  // namespace
}  // namespace kestrune::demo
