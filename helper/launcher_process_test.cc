// The launcher as a process, built with a recorder in place of v2ray: what it
// execs, with which input, environment and process group, and that a refusal
// starts nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "helper/launcher.h"
#include "testing/child_process.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using namespace std::chrono_literals;

const std::string kConfig =
    R"({"inbounds":[{"listen":"127.0.0.1","port":20000,"protocol":"socks","settings":{"accounts":[{"pass":"0123456789abcdef0123456789abcdef","user":"u"}],"auth":"password","udp":false},"tag":"health"}],"log":{"access":"none","error":"none","loglevel":"none"},"outbounds":[{"protocol":"trojan","settings":{"servers":[{"address":"node.example","password":"secret","port":443}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":false,"fingerprint":"hellochrome_120","serverName":"node.example"}},"tag":"proxy"}],"routing":{"domainStrategy":"AsIs","rules":[{"inboundTag":["health"],"outboundTag":"proxy","type":"field"}]}})";
const std::vector<std::string> kArgs = {"run", "-format", "json", "-config", "stdin:"};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class LauncherProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kestrune-launcher-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the launcher as the runtime does; gives its wait status.
  int Run(const std::vector<std::string>& args, const std::string& input, ChildProcess& child) {
    std::vector<std::string> argv = {KESTRUNE_XRAY_RECORDER};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string native = fs::path(KESTRUNE_XRAY_RECORDER).parent_path().string();
    EXPECT_TRUE(child.Start({.argv = argv,
                             .env = {"LANG=C", "XRAY_LOCATION_ASSET=" + native, "RECORD_DIR=" + dir_.string()},
                             .cwd = native,
                             .input = input}))
        << child.Error();
    std::optional<int> st = child.Wait(10s);
    EXPECT_TRUE(st.has_value());
    return st.value_or(-1);
  }

  fs::path dir_;
};

TEST_F(LauncherProcess, ExecsTheCoreInItsOwnPlaceWithTheCheckedConfiguration) {
  ChildProcess child;
  const int st = Run(kArgs, kConfig, child);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << child.Stderr();

  EXPECT_EQ(readFile(dir_ / "argv"), std::string(KESTRUNE_RECORDER_SCRIPT) + "\n-config\nstdin:\n-format\njson\n");
  std::string expected = kConfig;
  const std::string_view fingerprint = R"("fingerprint":"hellochrome_120",)";
  expected.erase(expected.find(fingerprint), fingerprint.size());
  EXPECT_EQ(readFile(dir_ / "stdin"), expected);
  // Same process (exec, not a child), still leading the group it was started in.
  std::istringstream ids(readFile(dir_ / "pid"));
  pid_t pid = 0, pgid = 0;
  ids >> pid >> pgid;
  EXPECT_EQ(pid, child.Pid());
  EXPECT_EQ(pgid, child.Pid());
  const std::string env = readFile(dir_ / "env");
  EXPECT_NE(env.find("LANG=C\n"), std::string::npos) << env;
  EXPECT_NE(env.find("XRAY_LOCATION_ASSET="), std::string::npos) << env;
  EXPECT_EQ(readFile(dir_ / "cwd"), fs::path(KESTRUNE_XRAY_RECORDER).parent_path().string() + "\n");
  EXPECT_NE(child.Stderr().find("fingerprint"), std::string::npos) << child.Stderr();
}

TEST_F(LauncherProcess, RefusesBadInputWithNothingStarted) {
  std::string reality = kConfig;
  reality.replace(reality.find(R"("security":"tls")"), 16, R"("security":"reality")");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string_view says;
  };
  const Case cases[] = {
      {"no arguments", {}, kConfig, "usage"},
      {"v2ray's own form", {"-config", "stdin:", "-format", "json"}, kConfig, "usage"},
      {"an extra argument", {"run", "-format", "json", "-config", "stdin:", "-test"}, kConfig, "usage"},
      {"a file", {"run", "-format", "json", "-config", "/etc/hostname"}, kConfig, "usage"},
      {"empty input", kArgs, "", "empty"},
      {"garbage", kArgs, "\x01garbage{", "JSON"},
      {"one byte over the limit", kArgs, kConfig + std::string(kCoreConfigMaxBytes + 1 - kConfig.size(), ' '), "input over"},
      {"far over the limit", kArgs, std::string(3 * kCoreConfigMaxBytes, '{'), "input over"},
      {"reality", kArgs, reality, "reality"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child;
    const int st = Run(c.args, c.input, child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << st;
    EXPECT_TRUE(fs::is_empty(dir_)) << "the core was started";
    const std::string err = child.Stderr();
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  // At exactly the cap the input is read whole and used.
  ChildProcess child;
  const int st = Run(kArgs, kConfig + std::string(kCoreConfigMaxBytes - kConfig.size(), ' '), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << child.Stderr();
  EXPECT_TRUE(fs::exists(dir_ / "stdin"));
}

}  // namespace
}  // namespace kestrune
