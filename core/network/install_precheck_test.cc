/*
 * Builds a fake host in a fresh directory under /tmp: a set-user-ID pkexec script, a Unix socket
 * listening as the system bus, a polkit service file and an app root. Each case breaks one part
 * and expects COMPONENTS_UNAVAILABLE, or ok where the change is allowed. SetUp and TearDown are
 * re-run per case, so every case starts from the intact host. Because rootOnlyPath requires each
 * directory to be owned by root, the cases expecting ok pass only when the test runs as root. A
 * second test checks promptUnavailableText on pkexec's messages.
 */
#include "core/network/install_precheck.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "testing/fixtures.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// A host with every part of the prompt in place, under a directory of root's:
// a set-user-ID pkexec, a listening system bus, polkit's activation file and
// an app root nobody but root can change.
class InstallPrecheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Directly under /tmp rather than the configured temporary directory, so the ancestors checked
    // by rootOnlyPath are / and /tmp.
    char tmpl[] = "/tmp/kestrune-precheck-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    host.pkexec = dir + "/pkexec";
    fixtures::WriteFile(host.pkexec, "#!/bin/sh\n");
    // 04755 is set-user-ID plus execute for others, which pkexecUsable requires when the caller is
    // not root.
    ASSERT_EQ(::chmod(host.pkexec.c_str(), 04755), 0);
    host.systemBus = dir + "/system_bus_socket";
    bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, host.systemBus.c_str());
    ASSERT_EQ(::bind(bus, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening is what lets the precheck's connect succeed.
    ASSERT_EQ(::listen(bus, 4), 0);
    host.polkitService = dir + "/org.freedesktop.PolicyKit1.service";
    fixtures::WriteFile(host.polkitService, "[D-BUS Service]\n");
    appRoot = dir + "/app";
    fs::create_directories(appRoot + "/share");
    // The mode create_directories gives depends on the umask; chmod fixes it so that no group or
    // other write bit is set.
    ASSERT_EQ(::chmod(appRoot.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (bus >= 0) ::close(bus);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

 public:
  std::string dir, appRoot;
  int bus = -1;
  InstallHost host;
};

TEST_F(InstallPrecheckTest, EveryPartMustBeThere) {
  struct Case {
    std::string name;
    std::function<void(InstallPrecheckTest&)> arrange;
    bool possible;
  };
  const Case cases[] = {
      {"everything in place", [](InstallPrecheckTest&) {}, true},
      {"pkexec missing (not installed)", [](InstallPrecheckTest& t) { ::unlink(t.host.pkexec.c_str()); }, false},
      {"pkexec without its set-user-ID bit", [](InstallPrecheckTest& t) { ::chmod(t.host.pkexec.c_str(), 0755); },
       false},
      {"pkexec without its set-user-ID bit, run by root",
       [](InstallPrecheckTest& t) {
         ::chmod(t.host.pkexec.c_str(), 0755);
         // A root caller does not need the set-user-ID bit, so this case stays possible.
         t.host.root = true;
       },
       true},
      {"no system bus listening", [](InstallPrecheckTest& t) {
         ::close(t.bus);
         // The socket file remains, but nothing listens on it, so the connect fails.
         t.bus = -1;
       }, false},
      {"no system bus socket at all", [](InstallPrecheckTest& t) { t.host.systemBus = t.dir + "/none"; }, false},
      {"polkit not installed", [](InstallPrecheckTest& t) { ::unlink(t.host.polkitService.c_str()); }, false},
      {"app root writable by others", [](InstallPrecheckTest& t) { ::chmod(t.appRoot.c_str(), 0777); }, false},
      {"app root writable by its group", [](InstallPrecheckTest& t) { ::chmod(t.appRoot.c_str(), 0775); }, false},
      {"app root sticky is still writable", [](InstallPrecheckTest& t) { ::chmod(t.appRoot.c_str(), 01777); }, false},
      {"a directory above it writable by others", [](InstallPrecheckTest& t) { ::chmod(t.dir.c_str(), 0777); }, false},
      {"a directory above it not root's", [](InstallPrecheckTest& t) { ::chown(t.dir.c_str(), 65534, 65534); }, false},
      {"app root through a link",
       [](InstallPrecheckTest& t) {
         fs::create_directory_symlink(t.appRoot, t.dir + "/link");
         t.appRoot = t.dir + "/link";
       },
       false},
      {"app root missing", [](InstallPrecheckTest& t) { t.appRoot += "/none"; }, false},
      {"app root relative", [](InstallPrecheckTest& t) { t.appRoot = "app"; }, false},
      {"app root with a parent step", [](InstallPrecheckTest& t) { t.appRoot += "/share/.."; }, false},
      {"app root with a trailing slash", [](InstallPrecheckTest& t) { t.appRoot += "/"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown then SetUp rebuilds the whole host, since the previous case's change may have
    // broken any part of it.
    TearDown();
    SetUp();
    c.arrange(*this);
    const Status st = checkAdministratorInstall(host, appRoot);
    EXPECT_EQ(st ? std::string("ok") : CodeOf(st.error()), c.possible ? "ok" : "COMPONENTS_UNAVAILABLE");
  }
}

TEST(PromptUnavailableText, ToldApartFromARefusal) {
  const struct {
    std::string said;
    bool unavailable;
  } cases[] = {
      {"Error getting authority: Error initializing authority: Could not connect: No such file or directory\n", true},
      {"Error executing command as another user: No authentication agent found.\n", true},
      {"Error executing command as another user: Not authorized\n\nThis incident has been reported.\n", false},
      {"Error executing command as another user: Request dismissed\n", false},
      {"", false},
  };
  // Only the two untranslated texts count as unavailable; refusals, dismissals and empty output do
  // not.
  for (const auto& c : cases) EXPECT_EQ(promptUnavailableText(c.said), c.unavailable) << c.said;
}

}  // namespace
}  // namespace kestrune
