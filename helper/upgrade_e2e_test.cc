// The package's upgrade, end to end with the real helper program run from
// an app root as the package installs it: the installed helper is replaced
// by the app root's however the install command spelled that root, and the
// upgrade says what it did either way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/foundation/json.h"
#include "helper/helper_e2e_fixture.h"
#include "helper/identity_key.h"
#include "helper/install.h"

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

TEST_F(HelperUpgrade, ReplacesTheHelperWhateverSpellingOfTheAppRootInstalledIt) {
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
      {"another app root's helper", appRoot, "/usr/lib/kestrune-elsewhere", false, "/usr/lib/kestrune-elsewhere's"},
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
