// The demo's stage against the real helper: a build tree in a checkout of a
// user's own is refused as an app root, its stage is installed from.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/foundation/json.h"
#include "core/foundation/schema.h"
#include "core/foundation/storage.h"
#include "demo/app_stage.h"
#include "helper/helper_e2e_fixture.h"
#include "helper/install.h"
#include "testing/netns.h"

namespace kestrune::demo {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 4242;
constexpr std::string_view kStagePrefix = "kestrune-stage-test-";

// Stages of runs killed before their clean-up; a running process's are its own.
void removeStaleStages() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/run", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kStagePrefix)) continue;
    const int pid = std::atoi(name.c_str() + kStagePrefix.size());
    if (pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH)) continue;
    RemoveAppRoot(e.path().string());
  }
}

class AppStageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RemoveStaleNamespaces();
    helper_e2e::removeStaleProducts();
    removeStaleStages();
    product = helper_e2e::testProductId();
    char tmpl[] = "/tmp/kestrune-stage-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The build as a clone into a home directory holds it: all the user's.
    build = dir / "home" / "checkout" / "build";
    const fs::path from = KESTRUNE_APP_ROOT;
    fs::create_directories(build / "bin");
    fs::copy_file(from / "bin/kestrune", build / "bin/kestrune");
    fs::copy(from / "share", build / "share", fs::copy_options::recursive);
    // The test's own product, which the helper takes from the app root.
    Result<std::string> config = readBounded((build / "share/kestrune/build-config.json").string(), kBuildConfigMaxBytes);
    BuildConfig parsed;
    ASSERT_TRUE(config && DecodeStrict(*config, &parsed, config->size()));
    parsed.ProductID = product;
    std::ofstream(build / "share/kestrune/build-config.json", std::ios::trunc) << EncodeJSON(parsed).value_or("");
    for (const auto& e : fs::recursive_directory_iterator(dir / "home")) ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown((dir / "home").c_str(), kUser, kUser), 0);
    stage = "/run/" + std::string(kStagePrefix) + std::to_string(::getpid());
    ASSERT_TRUE(client.Create()) << client.Error();
  }
  void TearDown() override {
    std::string out;
    EXPECT_TRUE(client.Run({"env", "KESTRUNE_HELPER_NAMESPACE_ONLY=1", KESTRUNE_HELPER, "uninstall", "--product-id", product}, &out))
        << out;
    EXPECT_FALSE(fs::exists(PathsFor(product).root));
    EXPECT_TRUE(RemoveAppRoot(stage.string()));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The install the demo runs, from the helper under root.
  bool install(const fs::path& root, std::string* out) {
    return client.Run({"env", "KESTRUNE_HELPER_NAMESPACE_ONLY=1", "PKEXEC_UID=" + std::to_string(kUser),
                       (root / "share/kestrune/native/linux-x64/helper").string(), "install", "--app", root.string(),
                       "--product-id", product},
                      out);
  }

  testing::NetworkNamespace client{"client"};
  std::string product;
  fs::path dir, build, stage;
};

TEST_F(AppStageInstall, TheHelperInstallsFromTheStageOfAUsersCheckout) {
  std::string out;
  EXPECT_FALSE(install(build, &out)) << "an app root its user can change must be refused";
  EXPECT_NE(out.find("not root's alone"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(PathsFor(product).root));

  ASSERT_TRUE(StageAppRoot(build.string(), stage.string()));
  out.clear();
  ASSERT_TRUE(install(stage, &out)) << out << client.Error();
  Result<InstallRecord> record = ReadInstallRecord(PathsFor(product).root);
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_EQ(record->AppRoot, stage.string());
  EXPECT_EQ(record->Installer, int64_t(kUser));
  EXPECT_FALSE(record->HostNamespace);
}

}  // namespace
}  // namespace kestrune::demo
