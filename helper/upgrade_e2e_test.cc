// The package's upgrade, end to end with the real helper program run from
// an app root as the package installs it: the installed helper is replaced
// by the app root's whatever app root (and spelling of it) it came from, the
// upgrade says what it replaced, and it leaves alone a helper whose package
// went away while it waited.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/foundation/json.h"
#include "helper/helper_e2e_fixture.h"
#include "helper/identity_key.h"
#include "helper/install.h"
#include "helper/upgrade.h"
#include "testing/child_process.h"

namespace kestrune {
namespace {

using namespace helper_e2e;  // NOLINT: the fixture and its servers
namespace fs = std::filesystem;

class HelperUpgrade : public HelperE2E {
 protected:
  std::string installed(std::string_view file) const {
    return readBounded("/usr/lib/" + product + "/" + std::string(file), size_t(1) << 20).value_or("");
  }

  // The record as an older install (or another app root's) left it.
  void storeAppRoot(const std::string& spelled) const {
    Result<InstallRecord> record = ReadInstallRecord("/usr/lib/" + product);
    ASSERT_TRUE(record) << record.error().Text();
    record->AppRoot = spelled;
    std::ofstream(fs::path("/usr/lib") / product / std::string(kInstallRecordFile), std::ios::trunc)
        << EncodeJSON(*record).value_or("");
  }
};

TEST_F(HelperUpgrade, ReplacesTheHelperWhateverAppRootOrSpellingInstalledIt) {
  appRoot = stageAppRoot(product);
  ASSERT_FALSE(appRoot.empty());
  const std::string packaged = appRoot + "/share/kestrune/native/" + std::string(kNativeTarget) + "/helper";
  const std::string inner = "/" + fs::path(appRoot).relative_path().parent_path().string() + "//" +
                            fs::path(appRoot).filename().string();
  struct Case {
    std::string name;
    std::string spelled;  // what the install command named
    std::string olderRecord = "";  // what an older install stored instead, if set
    bool replaced = true;
    std::string said = "replaced";
  };
  const Case cases[] = {
      {"as it is", appRoot},
      {"a trailing slash", appRoot + "/"},
      {"a leading double slash", "/" + appRoot},
      {"a double slash inside", inner},
      {"a trailing slash stored by an older install", appRoot, appRoot + "/"},
      {"a double slash stored by an older install", appRoot, inner + "//"},
      {"another app root's helper", appRoot, "/usr/lib/kestrune-elsewhere", true,
       "the helper of /usr/lib/kestrune-elsewhere was replaced with " + appRoot + "'s"},
      {"another app root's, spelled with a slash", appRoot, "/usr/lib/kestrune-elsewhere/", true,
       "the helper of /usr/lib/kestrune-elsewhere was replaced with " + appRoot + "'s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_TRUE(client.Run({"env", "KESTRUNE_HELPER_NAMESPACE_ONLY=1", "PKEXEC_UID=" + std::to_string(kInstaller),
                            KESTRUNE_HELPER, "install", "--app", c.spelled},
                           &out))
        << out;
    Result<InstallRecord> record = ReadInstallRecord("/usr/lib/" + product);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->AppRoot, appRoot) << "stored in one spelling";
    if (!c.olderRecord.empty()) storeAppRoot(c.olderRecord);
    const std::string key = installed(kHelperPublicKeyFile);
    const std::string pid = recordedPid(product, kDaemonPidFile);
    ASSERT_NE(key, "");

    // As the package's postinst runs it: the packaged program, as root.
    out.clear();
    ASSERT_TRUE(client.Run({packaged, "upgrade", "--product-id", product}, &out)) << out;
    EXPECT_NE(out.find("helper: upgrade: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << out;
    // A replaced helper has a new identity and a new daemon that answers.
    EXPECT_EQ(installed(kHelperPublicKeyFile) != key, c.replaced) << out;
    if (c.replaced) {
      Result<InstallRecord> after = ReadInstallRecord("/usr/lib/" + product);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->AppRoot, appRoot);
      EXPECT_NE(recordedPid(product, kDaemonPidFile), pid);
      Result<nativeReply> status = call(endpoint(), "status");
      ASSERT_TRUE(status) << status.error().Text() << log();
      EXPECT_TRUE(status->Ready);
    } else {
      EXPECT_EQ(recordedPid(product, kDaemonPidFile), pid);
      EXPECT_TRUE(running(pid));
    }
  }
}

// What an administrator may do, and a user allowed the product's action did
// before it was refused her: a helper installed from a root-owned copy of the
// app root holding an older build. The upgrade replaces it all the same,
// says so, and nothing of the old helper runs afterwards.
TEST_F(HelperUpgrade, ReplacesAHelperInstalledFromARootOwnedCopyOfAnOlderBuild) {
  appRoot = stageAppRoot(product);
  ASSERT_FALSE(appRoot.empty());
  const std::string native = "/share/kestrune/native/" + std::string(kNativeTarget) + "/helper";
  const std::string copy = appRoot + "-copy";
  struct Remove {
    std::string path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removeCopy{copy};
  ASSERT_TRUE(testing::RunCommand({"cp", "-a", appRoot, copy}));
  // The copy's manifest names another build, as an older package's would.
  const std::string manifestPath = copy + "/share/kestrune/native-manifest.json";
  NativeManifest manifest;
  Result<std::string> text = readBounded(manifestPath, kNativeManifestMaxBytes);
  ASSERT_TRUE(text && DecodeStrict(*text, &manifest, text->size()));
  const std::string thisBuild = manifest.BuildID;
  manifest.BuildID = std::string(64, '0');
  std::ofstream(manifestPath, std::ios::trunc) << EncodeJSON(manifest).value_or("");

  std::string out;
  ASSERT_TRUE(client.Run({"env", "KESTRUNE_HELPER_NAMESPACE_ONLY=1", "SUDO_UID=" + std::to_string(kInstaller),
                          copy + native, "install", "--app", copy},
                         &out))
      << out;
  Result<InstallRecord> before = ReadInstallRecord("/usr/lib/" + product);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->AppRoot, copy);
  ASSERT_EQ(before->BuildID, std::string(64, '0'));
  const std::string daemon = recordedPid(product, kDaemonPidFile);
  const std::string supervisor = recordedPid(product, kSupervisorPidFile);
  ASSERT_TRUE(running(daemon) && running(supervisor));

  out.clear();
  ASSERT_TRUE(client.Run({appRoot + native, "upgrade", "--product-id", product}, &out)) << out;
  EXPECT_NE(out.find("helper: upgrade: the helper of " + copy + " was replaced with " + appRoot + "'s and started"),
            std::string::npos)
      << out;
  Result<InstallRecord> after = ReadInstallRecord("/usr/lib/" + product);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->AppRoot, appRoot);
  EXPECT_EQ(after->BuildID, thisBuild);
  EXPECT_EQ(after->Installer, kInstaller) << "the same user connects as before";
  EXPECT_FALSE(after->HostNamespace);
  EXPECT_FALSE(running(daemon)) << "the old daemon still runs";
  EXPECT_FALSE(running(supervisor)) << "the old supervisor still runs";
  // Nothing runs the replaced program any more.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const fs::path exe = fs::read_symlink(e.path() / "exe", ec);
    EXPECT_NE(exe.string(), "/usr/lib/" + product + "/helper (deleted)") << e.path();
  }
  // The new daemon answers as this build.
  Result<nativeReply> status = call(endpoint(), "status");
  ASSERT_TRUE(status) << status.error().Text() << log();
  EXPECT_TRUE(status->Ready);
}

// A removal that took dpkg's lock once the dpkg the upgrade waited for had
// ended: the upgrade finds its program gone, says the package is being
// removed (not that the helper's components failed) and leaves the helper to
// the removal.
TEST_F(HelperUpgrade, AnUpgradeWhosePackageWentAwayWhileItWaitedSaysSo) {
  ASSERT_TRUE(install());
  const std::string program = appRoot + "/share/kestrune/native/" + std::string(kNativeTarget) + "/helper";
  const std::string key = installed(kHelperPublicKeyFile);
  const std::string daemon = recordedPid(product, kDaemonPidFile);
  testing::ChildProcess dpkg;
  ASSERT_TRUE(dpkg.Start({.argv = {"/usr/bin/sleep", "60"}})) << dpkg.Error();
  testing::ChildProcess upgrade;
  ASSERT_TRUE(upgrade.Start({.argv = {"/usr/bin/ip", "netns", "exec", client.Name(), program, "upgrade", "--after",
                                      std::to_string(dpkg.Pid()), "--product-id", product},
                             .env = {"LANG=C"},
                             .keepStderr = true,
                             .keepStdout = true}))
      << upgrade.Error();
  // Waiting: it holds the pidfd of the process it waits for.
  const auto waiting = within(std::chrono::seconds(10), [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(upgrade.Pid()) + "/fd", ec)) {
      if (fs::read_symlink(e.path(), ec).string() == "anon_inode:[pidfd]") return true;
    }
    return false;
  });
  ASSERT_TRUE(waiting) << upgrade.Stderr();
  ASSERT_TRUE(fs::remove(program));
  dpkg.Stop();
  const std::optional<int> ended = upgrade.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(ended) << upgrade.Stderr();
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << upgrade.Stderr();
  const std::string said = upgrade.Stderr();
  EXPECT_NE(said.find("helper: upgrade: the package of " + appRoot + " is being removed"), std::string::npos) << said;
  EXPECT_EQ(said.find("网络组件不可用"), std::string::npos) << said;
  EXPECT_EQ(installed(kHelperPublicKeyFile), key) << "left to the removal";
  EXPECT_EQ(recordedPid(product, kDaemonPidFile), daemon);
  EXPECT_TRUE(running(daemon));
}

// What the helper's walk refuses is refused before anything is stopped.
TEST_F(HelperUpgrade, InstallRefusesAnAppRootWithDotsAndKeepsTheHelper) {
  appRoot = stageAppRoot(product);
  ASSERT_FALSE(appRoot.empty());
  ASSERT_TRUE(install());
  const std::string key = installed(kHelperPublicKeyFile);
  const std::string pid = recordedPid(product, kDaemonPidFile);
  const std::string parent = fs::path(appRoot).parent_path().string();
  const std::string name = fs::path(appRoot).filename().string();
  for (const std::string& spelled : std::vector<std::string>{parent + "/./" + name, parent + "/../" +
                                                             fs::path(parent).filename().string() + "/" + name,
                                                             appRoot.substr(1)}) {
    SCOPED_TRACE(spelled);
    std::string out;
    EXPECT_FALSE(client.Run({"env", "KESTRUNE_HELPER_NAMESPACE_ONLY=1", "PKEXEC_UID=" + std::to_string(kInstaller),
                             KESTRUNE_HELPER, "install", "--app", spelled},
                            &out));
    EXPECT_NE(out, "") << "a refusal says why";
    EXPECT_EQ(installed(kHelperPublicKeyFile), key);
    EXPECT_EQ(recordedPid(product, kDaemonPidFile), pid);
    EXPECT_TRUE(running(pid));
  }
}

}  // namespace
}  // namespace kestrune
