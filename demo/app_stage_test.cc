/*
 * Checks StageAppRoot against a fake build in a temporary directory whose home part is chowned to
 * a non-root user, as a clone into a home directory would be. SetUp writes small client, helper
 * and core files and a manifest with their real SHA-256 digests, so an unspoiled tree stages
 * cleanly. Each test stages, plants or spoils something first, then checks contents, owners, modes
 * and cleanup. The fixture chowns files, so it must run as root.
 */
#include "demo/app_stage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "core/service/envelope.h"
#include "helper/trusted_files.h"

namespace kestrune::demo {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 4242;  // the newcomer who cloned the project

std::string readBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void writeBytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The helper's file name is a parameter so cases can point it outside the tree; the core's path
// and the other fields stay fixed, with a build id of 64 characters.
std::string manifestOf(const std::string& helperSha, const std::string& coreSha, const std::string& helperFile) {
  return R"({"buildId":")" + std::string(64, 'a') + R"(","components":[)"
         R"({"file":")" + helperFile + R"(","sha256":")" + helperSha + R"(","target":"linux-x64","type":"helper"},)"
         R"({"file":"native/linux-x64/xray","sha256":")" + coreSha + R"(","target":"linux-x64","type":"core"}],)"
         R"("core":"v2ray","coreVersion":"4.34.0","helperProtocol":1,"schemaVersion":1,"verified":true})";
}

// A build tree in a checkout of a user's own, as a clone into a home
// directory is: <tmp>/home (the user's) /checkout/build.
class AppStage : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrune-stage-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    build = dir / "home" / "checkout" / "build";
    stage = dir / "stage";
    writeBytes(build / "bin" / "kestrune", "#!/bin/sh\necho client\n");
    writeBytes(build / "share/kestrune/native/linux-x64/helper", "helper bytes");
    writeBytes(build / "share/kestrune/native/linux-x64/xray", "core bytes");
    writeBytes(build / "share/kestrune/build-config.json", R"({"productId":"kestrune-network"})");
    // writeManifest digests the same literals written above, so the manifest matches the files as
    // written.
    writeManifest("native/linux-x64/helper");
    // lchown changes symlinks themselves rather than their targets; with the chown of home below,
    // every entry under home belongs to kUser.
    for (const auto& e : fs::recursive_directory_iterator(dir / "home")) ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown((dir / "home").c_str(), kUser, kUser), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void writeManifest(const std::string& helperFile) {
    writeBytes(build / "share/kestrune/native-manifest.json",
               manifestOf(*sha256Hex("helper bytes"), *sha256Hex("core bytes"), helperFile));
  }

  fs::path dir, build, stage;
};

TEST_F(AppStage, CopiesTheBuildIntoATreeOfRootsAlone) {
  ASSERT_TRUE(StageAppRoot(build.string(), stage.string()));
  for (const char* file : {"bin/kestrune", "share/kestrune/native/linux-x64/helper",
                           "share/kestrune/native/linux-x64/xray", "share/kestrune/native-manifest.json",
                           "share/kestrune/build-config.json"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(readBytes(stage / file), readBytes(build / file));
  }
  struct Want {
    const char* path;
    mode_t mode;
  };
  // The empty path is the stage's top directory, which is 0755 only after a complete fill.
  // Components get 0755 like programs, the two data files get 0644, and every entry must be owned
  // by root.
  for (const Want& w : {Want{"", 0755}, Want{"bin", 0755}, Want{"bin/kestrune", 0755}, Want{"share/kestrune", 0755},
                        Want{"share/kestrune/native/linux-x64", 0755}, Want{"share/kestrune/native/linux-x64/helper", 0755},
                        Want{"share/kestrune/native/linux-x64/xray", 0755},
                        Want{"share/kestrune/native-manifest.json", 0644},
                        Want{"share/kestrune/build-config.json", 0644}}) {
    SCOPED_TRACE(w.path);
    struct stat st {};
    ASSERT_EQ(::lstat((stage / w.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, w.mode);
  }
  // What the helper's install asks of an app root: the stage passes, the
  // user's checkout does not.
  EXPECT_TRUE(OpenRootOnlyDir(stage.string()));
  // The build under a home owned by kUser is expected to fail the same check.
  EXPECT_FALSE(OpenRootOnlyDir(build.string()));
  EXPECT_TRUE(RemoveAppRoot(stage.string()));
  EXPECT_FALSE(fs::exists(stage));
}

TEST_F(AppStage, ReplacesWhatAKilledRunLeft) {
  writeBytes(stage / "share/kestrune/planted", "x");
  // remove_all deletes this symlink rather than what it points to, which the /etc/passwd check
  // below confirms.
  fs::create_symlink("/etc", stage / "bin");
  ASSERT_EQ(::chown((stage / "share/kestrune/planted").c_str(), kUser, kUser), 0);
  ASSERT_TRUE(StageAppRoot(build.string(), stage.string()));
  EXPECT_FALSE(fs::exists(stage / "share/kestrune/planted"));
  EXPECT_FALSE(fs::is_symlink(stage / "bin"));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  EXPECT_EQ(readBytes(stage / "bin/kestrune"), readBytes(build / "bin/kestrune"));
}

TEST_F(AppStage, RefusesABuildItCannotVouchFor) {
  struct Case {
    const char* name;
    std::function<void(AppStage&)> spoil;
    std::string_view code;
  };
  // Every spoil is expected to end in COMPONENTS_UNAVAILABLE: missing files through openSource,
  // bad names through plainRelative, and a bad or coreless manifest through the manifest checks.
  const Case cases[] = {
      {"helper changed after the build", [](AppStage& t) { writeBytes(t.build / "share/kestrune/native/linux-x64/helper", "other"); },
       kComponentsUnavailable},
      {"core missing", [](AppStage& t) { fs::remove(t.build / "share/kestrune/native/linux-x64/xray"); },
       kComponentsUnavailable},
      // Sound bytes where the name leads: only the name can be refused.
      {"manifest names a file outside the tree",
       [](AppStage& t) {
         // from is build/share/kestrune, so three ".." steps reach build's parent; this file would
         // pass the digest check, and plainRelative refuses the name at its first "..".
         writeBytes(t.build.parent_path() / "outside/helper", "helper bytes");
         t.writeManifest("../../../outside/helper");
       },
       kComponentsUnavailable},
      {"manifest names an absolute file",
       [](AppStage& t) {
         writeBytes(t.dir / "elsewhere/helper", "helper bytes");
         // A leading slash fails plainRelative before any file is opened.
         t.writeManifest((t.dir / "elsewhere/helper").string());
       },
       kComponentsUnavailable},
      {"manifest unreadable", [](AppStage& t) { writeBytes(t.build / "share/kestrune/native-manifest.json", "{"); },
       kComponentsUnavailable},
      {"manifest without a core",
       [](AppStage& t) {
         // This manifest decodes; an empty component list fails only the helper-and-core check.
         writeBytes(t.build / "share/kestrune/native-manifest.json",
                    R"({"buildId":")" + std::string(64, 'a') + R"(","components":[],"core":"v2ray","coreVersion":"4.34.0",)"
                    R"("helperProtocol":1,"schemaVersion":1,"verified":true})");
       },
       kComponentsUnavailable},
      {"client missing", [](AppStage& t) { fs::remove(t.build / "bin/kestrune"); }, kComponentsUnavailable},
      {"build configuration missing", [](AppStage& t) { fs::remove(t.build / "share/kestrune/build-config.json"); },
       kComponentsUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first TearDown discards the fixture's own tree, so every case starts from a fresh,
    // unspoiled build.
    TearDown();
    SetUp();
    c.spoil(*this);
    Status st = StageAppRoot(build.string(), stage.string());
    ASSERT_FALSE(st);
    const AppError* app = st.error().FindApp();
    ASSERT_NE(app, nullptr) << st.error().Text();
    EXPECT_EQ(app->Code, c.code) << st.error().Text();
    // symlink_status also counts a dangling symlink left at stage.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stage))) << "a refused stage is left behind";
    // The stage's share/kestrune is dir/stage/share/kestrune, so three ".." steps from there land
    // on dir, and a copy under the refused name would have created dir/outside.
    EXPECT_FALSE(fs::exists(dir / "outside")) << "written outside the stage";
    EXPECT_FALSE(fs::exists(dir / "elsewhere/helper.new")) << "written outside the stage";
  }
}

}  // namespace
}  // namespace kestrune::demo
