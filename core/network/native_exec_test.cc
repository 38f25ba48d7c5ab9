/*
 * Tests the file check and the process handling against real files and shell scripts in a fresh
 * temporary directory. A table of cases drives verifyNativeExecutable through size, mode, digest
 * and file-type refusals. The spawn tests run one script that records its arguments, directory,
 * environment, input and process group. A second script leaves a grandchild that ignores SIGTERM,
 * showing that only SIGKILL to the group ends both and that no signal follows the reap. A missing
 * program and an empty argument list must both fail to start.
 */
#include "core/network/native_exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Reference digest from OpenSSL's one-shot SHA256, in the same lower-case hex that the code under
// test requires.
std::string hexSHA256(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char c : md) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// A correct digest in upper case must still be refused, since the comparison is exact.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class NativeExecTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the Xs with a unique suffix and creates the directory; TearDown removes it
  // along with everything the test wrote.
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-native-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream creates the file with the default mode, then chmod sets the exact mode a case
  // needs, for example 0775 for group-writable.
  std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0755) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Gives an empty string while the file does not exist yet, which the polling loop in the group
  // test relies on.
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string dir_;
};

TEST_F(NativeExecTest, VerifiesOnlyAnUnalteredPrivateRegularFile) {
  const std::string body(1000, 'x');
  const std::string digest = hexSHA256(body);
  struct Case {
    std::string what;
    std::function<std::string()> make;  // gives the path to check
    std::string digest;
    int64_t limit;
    bool ok;
  };
  // Each case creates file "a" afresh and it is removed afterwards, so modes and contents do not
  // leak between cases; the two limit rows show the size test is strict: 1000 bytes pass at 1001
  // and fail at 1000.
  const std::vector<Case> cases = {
      {"the file", [&] { return write("a", body); }, digest, 1 << 20, true},
      {"one byte under the limit", [&] { return write("a", body); }, digest, 1001, true},
      {"exactly the limit", [&] { return write("a", body); }, digest, 1000, false},
      {"upper-case digest", [&] { return write("a", body); }, upper(digest), 1 << 20, false},
      {"short digest", [&] { return write("a", body); }, digest.substr(1), 1 << 20, false},
      {"another file's digest", [&] { return write("a", body + "y"); }, digest, 1 << 20, false},
      {"group-writable", [&] { return write("a", body, 0775); }, digest, 1 << 20, false},
      {"writable by others", [&] { return write("a", body, 0757); }, digest, 1 << 20, false},
      {"read-only owner", [&] { return write("a", body, 0500); }, digest, 1 << 20, true},
      {"missing", [&] { return dir_ + "/missing"; }, digest, 1 << 20, false},
      {"a directory", [&] { return dir_; }, digest, 1 << 20, false},
      {"a symbolic link to the file",
       [&] {
         // lstat sees the link itself, so this is refused even though its target alone would pass.
         const std::string target = write("a", body);
         fs::remove(dir_ + "/link");
         fs::create_symlink(target, dir_ + "/link");
         return dir_ + "/link";
       },
       digest, 1 << 20, false},
      {"a FIFO", [&] {
         ::mkfifo((dir_ + "/fifo").c_str(), 0600);
         // lstat reports a FIFO, so the check refuses it before the open, which would block on a
         // FIFO with no writer.
         return dir_ + "/fifo";
       }, digest, 1 << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.make();
    Status st = verifyNativeExecutable(path, c.digest, c.limit);
    // Only success against failure is compared; every failure must also carry
    // kComponentsUnavailable.
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(CodeOf(st.error()), kComponentsUnavailable);
    }
    fs::remove(dir_ + "/a");
  }
}

TEST_F(NativeExecTest, ParentIDIsOurProcessInDecimal) { EXPECT_EQ(probeParentID(), std::to_string(::getpid())); }

TEST_F(NativeExecTest, StartsWithExactlyTheGivenEnvironmentDirectoryAndInput) {
  // Output goes to $OUT because unset stdout is /dev/null; field 5 of /proc/$$/stat is the process
  // group id.
  const std::string script = write("record.sh",
                                   "#!/bin/sh\n"
                                   "{ echo \"args:$*\"; echo \"cwd:$(pwd)\"; env | sort; echo \"pgid:$(cut -d' ' -f5 /proc/$$/stat)\";"
                                   "  echo \"pid:$$\"; echo \"in:$(cat)\"; } > \"$OUT\"\n");
  const std::string out = dir_ + "/out";
  int in[2];
  // O_CLOEXEC keeps the write end out of the child; otherwise cat would never see end of input and
  // the script would hang.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  Result<std::unique_ptr<NativeChild>> child = NativeChild::Start(
      {.argv = {script, "probe-core", "42"}, .env = {"LANG=C", "OUT=" + out}, .cwd = dir_, .stdinFd = in[0]});
  ::close(in[0]);
  ASSERT_TRUE(child) << child.error().Text();
  // Written after the start and then closed, which gives cat its input followed by end of file.
  ASSERT_EQ(::write(in[1], "config", 6), 6);
  ::close(in[1]);
  const int st = (*child)->Wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);

  std::string got = read(out);
  EXPECT_NE(got.find("args:probe-core 42\n"), std::string::npos) << got;
  EXPECT_NE(got.find("cwd:" + dir_ + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find("in:config\n"), std::string::npos) << got;
  // The shell adds PWD, SHLVL and _ of its own; nothing else may come in.
  std::istringstream lines(got);
  std::vector<std::string> env;
  for (std::string line; std::getline(lines, line);) {
    // Keeps lines whose first '=' comes before any ':', which are environment lines; for "LANG=C"
    // find(':') is npos and therefore larger.
    if (line.find('=') != std::string::npos && line.find(':') > line.find('=')) {
      const std::string name = line.substr(0, line.find('='));
      if (name != "PWD" && name != "SHLVL" && name != "_") env.push_back(line);
    }
  }
  // env | sort emits the lines in order, so LANG comes before OUT.
  EXPECT_EQ(env, (std::vector<std::string>{"LANG=C", "OUT=" + out}));
  const std::string pid = std::to_string((*child)->Pid());
  // The group id equals the child's pid, which shows that group 0 made it the leader.
  EXPECT_NE(got.find("pgid:" + pid + "\n"), std::string::npos) << "a process group of its own: " << got;
}

TEST_F(NativeExecTest, TerminateReachesTheWholeGroupAndNeverFollowsTheReap) {
  // The child leaves a grandchild that ignores SIGTERM; only SIGKILL to the
  // group ends both.
  const std::string script = write("tree.sh",
                                   "#!/bin/sh\n"
                                   "trap '' TERM\n"
                                   "sh -c 'trap \"\" TERM; echo $$ > \"$1\"; while :; do sleep 1; done' x \"$GRAND\" &\n"
                                   "wait\n");
  const std::string grand = dir_ + "/grand";
  Result<std::unique_ptr<NativeChild>> child =
      NativeChild::Start({.argv = {script}, .env = {"GRAND=" + grand}});
  ASSERT_TRUE(child) << child.error().Text();
  NativeChild& c = **child;
  std::string grandPid;
  // Polls until the pid line ends with a newline; the signal-0 probe fails the test if the whole
  // group is gone.
  while ((grandPid = read(grand)).empty() || grandPid.back() != '\n') {
    ASSERT_EQ(::kill(-c.Pid(), 0), 0) << "the group ended before the grandchild started";
    ::usleep(2000);
  }
  const pid_t g = std::stoi(grandPid);

  terminateNativeChild(c, false);
  EXPECT_EQ(::kill(g, 0), 0) << "SIGTERM is ignored by the grandchild";
  terminateNativeChild(c, true);
  // Wait reports the child's own death by the same group SIGKILL.
  const int st = c.Wait();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_EQ(c.Status(), st);
  // The grandchild was killed by the same group signal; init reaps it.
  for (int i = 0; i < 2000 && ::kill(g, 0) == 0; ++i) {
    std::ifstream stat("/proc/" + std::to_string(g) + "/stat");
    std::string s;
    std::getline(stat, s);
    if (s.find(") Z") != std::string::npos) break;
    ::usleep(1000);
  }
  std::ifstream stat("/proc/" + std::to_string(g) + "/stat");
  std::string s;
  std::getline(stat, s);
  // Empty once the entry is gone after the reap, or state Z while it awaits its reaper; either
  // means it was killed.
  EXPECT_TRUE(s.empty() || s.find(") Z") != std::string::npos) << s;

  // Reaped: the id is no longer ours to signal.
  EXPECT_FALSE(c.SignalGroup(0));
}

TEST_F(NativeExecTest, MissingProgramIsUnavailable) {
  // A path that does not exist cannot start, and Start passes the spawn's code through.
  Result<std::unique_ptr<NativeChild>> child = NativeChild::Start({.argv = {dir_ + "/missing"}});
  ASSERT_FALSE(child);
  EXPECT_EQ(CodeOf(child.error()), kComponentsUnavailable);
  // An empty NativeSpawn fails the empty-argv check before any process is created.
  EXPECT_FALSE(NativeChild::Start({}).has_value());
}

}  // namespace
}  // namespace kestrune
