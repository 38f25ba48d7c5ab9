/*
 * Runs runOpener against throwaway shell scripts. The tests check how exit statuses map to
 * results, that the URL arrives as exactly one argument with the opener's output discarded, and
 * that an opener outliving its limit counts as success. Such an opener must also run in its own
 * session and be reaped by a later call.
 */
#include "shell/hooks/open_link.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/hooks/temp_dir_fixture.h"
#include "testing/fixtures.h"

namespace kestrune {
namespace {

using fixtures::ReadFile;
using fixtures::WriteFile;

using namespace std::chrono_literals;

class OpenLinkTest : public ::testing::Test {
 protected:

  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir + "/" + name;
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    // owner_all replaces the whole mode, leaving 0700, so each script is executable by its owner
    // alone.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  TempDir scratch;
  const std::string dir = scratch.path;
};

TEST_F(OpenLinkTest, TheOpenerExitStatusDecides) {
  struct Case {
    std::string body;
    bool ok;
  };
  // A TERM signal the script sends to itself ends it by a signal, which is the third failure path
  // in runOpener.
  const std::vector<Case> cases = {
      {"exit 0", true},
      {"exit 3", false},  // xdg-open: no handler for the URL
      {"kill -TERM $$", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string program = script("opener" + std::to_string(i++), c.body);
    EXPECT_EQ(static_cast<bool>(runOpener({program, "https://example.com/"}, 10s)), c.ok) << c.body;
  }
  // The ENOENT from posix_spawnp is kept as the error's number.
  Status missing = runOpener({dir + "/no-such-opener", "https://example.com/"}, 10s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

TEST_F(OpenLinkTest, TheURLIsOneArgumentAndNothingReachesOurTerminal) {
  const std::string out = dir + "/seen";
  // The script records its argument count and its first argument; its echo lines go to stdout and
  // stderr, which runOpener points at /dev/null.
  const std::string program = script("opener", "printf '%s|%s' \"$#\" \"$1\" > " + out + "; echo noise; echo noise >&2");
  const std::string url = "https://example.com/a b?c=$(id)&d='e'";
  ASSERT_TRUE(xdgOpen(program)(url));
  EXPECT_EQ(ReadFile(out), "1|" + url);
}

TEST_F(OpenLinkTest, AnOpenerThatStaysWithTheBrowserCountsAsOpened) {
  const std::string pidFile = dir + "/pid";
  // exec makes sleep keep the script's pid, so the recorded pid is the very child that runOpener
  // left running at the 300ms limit.
  const std::string program = script("opener", "echo $$ > " + pidFile + "; exec sleep 60");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runOpener({program, "https://example.com/"}, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  std::optional<std::string> pid = ReadFile(pidFile);
  ASSERT_TRUE(pid);
  const pid_t child = std::stoi(*pid);
  EXPECT_EQ(::getsid(child), child) << "not in a session of its own";
  // After the kill, the pid lingers as a zombie and kill(pid, 0) still succeeds on it; the loop
  // stops once a runOpener call reaps it, after at most 200 rounds of about 20ms.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // The next call reaps it.
  for (int i = 0; i < 200 && ::kill(child, 0) == 0; ++i) {
    (void)runOpener({"true"}, 10s);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(::kill(child, 0), 0) << "left as a zombie";
}

}  // namespace
}  // namespace kestrune
