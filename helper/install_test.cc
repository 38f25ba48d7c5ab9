/*
 * Tests for install's checks, from the environment it reads to the refusals that must leave
 * nothing behind. envOf turns a map into the Getenv that InstallerFromEnvironment,
 * PromptedInstallAllowed, HostNamespaceDecision and Install take, so each case names its
 * environment directly. The InstallFiles fixture gives each test a directory of its own, named by
 * the process id, for the records and app roots it builds. The last test calls Install itself, so
 * it needs root (Install refuses any other user with PERMISSION_REQUIRED, not the codes expected
 * here) and runs inside a network namespace of its own.
 */
#include "helper/install.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "core/foundation/json.h"
#include "core/foundation/schema.h"
#include "core/foundation/storage.h"
#include "core/network/native_driver.h"
#include "helper/trusted_files.h"
#include "testing/netns.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// The map sits behind a shared_ptr so that the lambda stays copyable, as std::function requires.
// Every copy shares one map, so the c_str pointers it returns stay valid as long as any copy
// lives. A name not in the map gives nullptr, which is how the code under test tells an unset
// variable.
Getenv envOf(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

// InstallerFromEnvironment tries PKEXEC_UID first and returns on the first one set, so with both
// set, 1000 wins over 1001. A uid of 0 means root alone and gives an empty optional. 4294967294 is
// accepted because parseUID refuses only values of 0xffffffff and above.
TEST(InstallEnvironment, TheInstallerComesFromPkexecElseSudo) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<uid_t> installer;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"PKEXEC_UID", "1000"}}, 1000},
      {{{"SUDO_UID", "1001"}}, 1001},
      {{{"PKEXEC_UID", "1000"}, {"SUDO_UID", "1001"}}, 1000},
      {{{"PKEXEC_UID", "0"}}, std::nullopt},  // root itself: nobody besides root
      {{{"SUDO_UID", "0"}}, std::nullopt},
      {{{"PKEXEC_UID", "4294967294"}}, 4294967294u},
  };
  // ASSERT rather than EXPECT, so a failed case stops before *got is read.
  for (const Case& c : cases) {
    Result<std::optional<uid_t>> got = InstallerFromEnvironment(envOf(c.env));
    ASSERT_TRUE(got) << ::testing::PrintToString(c.env);
    EXPECT_EQ(*got, c.installer) << ::testing::PrintToString(c.env);
  }
}

// Every spelling of one app root is stored, and compared, as one.
TEST(InstallEnvironment, AnAppRootHasOnePlainSpelling) {
  // As these cases expect, repeated and trailing slashes fold away. A "." or ".." component, a
  // relative path and the empty string give no path at all. Names that merely contain dots are
  // kept.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/usr/lib/kestrune", "/usr/lib/kestrune"},
      {"/usr/lib/kestrune/", "/usr/lib/kestrune"},
      {"//usr/lib/kestrune", "/usr/lib/kestrune"},
      {"/usr//lib/kestrune", "/usr/lib/kestrune"},
      {"///usr///lib///kestrune///", "/usr/lib/kestrune"},
      {"/", "/"},
      {"//", "/"},
      {"/usr/lib/./kestrune", std::nullopt},
      {"/usr/lib/kestrune/.", std::nullopt},
      {"/usr/share/../lib/kestrune", std::nullopt},
      {"/usr/lib/kestrune/..", std::nullopt},
      {"usr/lib/kestrune", std::nullopt},
      {"./usr/lib/kestrune", std::nullopt},
      {"", std::nullopt},
      // Dots inside a name are a name.
      {"/usr/lib/.kestrune/..x/", "/usr/lib/.kestrune/..x"},
  };
  for (const auto& [spelled, plain] : cases) {
    EXPECT_EQ(PlainAbsolutePath(spelled), plain) << spelled;
  }
}

TEST(InstallEnvironment, RefusesAUserIdThatIsNotPlain) {
  // Each value breaks one rule of parseUID. Empty, a sign, a leading zero, spaces, hex and a
  // decimal point do not read as a whole number. 4294967295 reaches the 0xffffffff bound, and
  // 99999999999 has 11 characters, past the limit of 10.
  for (const char* bad : {"", "-1", "+5", "01", "1a", " 1", "1 ", "0x10", "4294967295", "99999999999", "1.0"}) {
    for (const char* name : {"PKEXEC_UID", "SUDO_UID"}) {
      Result<std::optional<uid_t>> got = InstallerFromEnvironment(envOf({{name, bad}}));
      ASSERT_FALSE(got) << name << "=" << bad;
      EXPECT_EQ(CodeOf(got.error()), "INVALID_INPUT");
    }
  }
  // A broken PKEXEC_UID is not passed over for SUDO_UID.
  EXPECT_FALSE(InstallerFromEnvironment(envOf({{"PKEXEC_UID", "x"}, {"SUDO_UID", "1000"}})));
}

// The product's action runs the packaged helper for whoever an administrator
// allowed it: from there it installs the package's app root alone, however
// root's the other tree is. Every other program under the prompt, and the
// packaged one run by root without it, keeps the app root it is given.
TEST(InstallEnvironment, ThePackagedHelperUnderThePromptInstallsThePackageAlone) {
  // PromptedInstallAllowed refuses only when PKEXEC_UID is present at all, self is
  // kPackagedHelper, and the app root is not kPackagedAppRoot. That is why PKEXEC_UID "0" and "x"
  // are still refused, while SUDO_UID or no variable is allowed. Another program passes whatever
  // its root.
  const std::string packaged(kPackagedHelper), app(kPackagedAppRoot);
  struct Case {
    std::string name;
    std::string self;
    std::string appRoot;
    std::map<std::string, std::string> env;
    bool allowed;
  };
  const Case cases[] = {
      {"the package's own app root", packaged, app, {{"PKEXEC_UID", "1000"}}, true},
      {"a root-owned copy in /tmp", packaged, "/tmp/x", {{"PKEXEC_UID", "1000"}}, false},
      {"a copy in /opt", packaged, "/opt/kestrune", {{"PKEXEC_UID", "1000"}}, false},
      {"an extraction under /var/tmp", packaged, "/var/tmp/k/usr/lib/kestrune", {{"PKEXEC_UID", "1000"}}, false},
      {"a name that only starts like the package's", packaged, app + "-old", {{"PKEXEC_UID", "1000"}}, false},
      {"the package's parent", packaged, "/usr/lib", {{"PKEXEC_UID", "1000"}}, false},
      {"root through the prompt", packaged, "/tmp/x", {{"PKEXEC_UID", "0"}}, false},
      {"a prompt whose user id does not read", packaged, "/tmp/x", {{"PKEXEC_UID", "x"}}, false},
      {"an administrator through sudo", packaged, "/tmp/x", {{"SUDO_UID", "1000"}}, true},
      {"root by hand", packaged, "/tmp/x", {}, true},
      {"a checkout's copy through the shell", "/var/tmp/helper-install.AbCdEf0123/helper", "/srv/checkout/build",
       {{"PKEXEC_UID", "1000"}}, true},
      {"the demo's stage", "/run/kestrune-demo-app/share/kestrune/native/linux-x64/helper", "/run/kestrune-demo-app",
       {{"PKEXEC_UID", "1000"}}, true},
      {"a copy's own helper under the prompt", "/tmp/x/share/kestrune/native/linux-x64/helper", "/tmp/x",
       {{"PKEXEC_UID", "1000"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = PromptedInstallAllowed(c.self, c.appRoot, envOf(c.env));
    EXPECT_EQ(st.has_value(), c.allowed);
    // The refusal's text must name the app root it turned down, so an administrator can see which
    // tree was asked for.
    if (!st) {
      EXPECT_EQ(CodeOf(st.error()), "PERMISSION_REQUIRED");
      EXPECT_NE(st.error().Text().find(c.appRoot), std::string::npos) << st.error().Text();
    }
  }
}

// Only a null lookup clears the marker, so an empty value or "0" still keeps a helper out of the
// machine's own namespace. Outside the first namespace the answer is false whatever the
// environment holds.
TEST(InstallEnvironment, HostNamespaceOnlyForARealInstallFromTheFirstNamespace) {
  struct Case {
    bool initial;
    std::map<std::string, std::string> env;
    bool host;
  };
  const Case cases[] = {
      {true, {}, true},
      {true, {{"KESTRUNE_HELPER_NAMESPACE_ONLY", "1"}}, false},
      {true, {{"KESTRUNE_HELPER_NAMESPACE_ONLY", ""}}, false},
      {true, {{"KESTRUNE_HELPER_NAMESPACE_ONLY", "0"}}, false},
      {false, {}, false},
      {false, {{"KESTRUNE_HELPER_NAMESPACE_ONLY", "1"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostNamespaceDecision(c.initial, envOf(c.env)), c.host)
        << c.initial << " " << ::testing::PrintToString(c.env);
  }
}

class InstallFiles : public ::testing::Test {
 protected:
  // The pid in the name keeps parallel test processes from sharing one directory.
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / ("install-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override {
    // The error_code overload, so a TearDown that cannot remove something does not throw out of
    // the fixture.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The stream truncates, so one path can be reused case after case. Writing "" leaves an empty
  // file rather than no file.
  void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path dir;
};

TEST_F(InstallFiles, ReadsTheInstallRecordStrictly) {
  const std::string build(64, 'a');
  struct Case {
    std::string text;
    bool ok;
  };
  // Strict decoding refuses a missing appRoot, a string where a bool or integer belongs, an
  // unknown field, a duplicate key and trailing text. "installer" may be absent because of
  // kOmitEmpty. The empty file fails earlier, in readPlainFile, which requires a size above zero.
  // ReadInstallRecord does not ask for root's ownership, so the files the test writes pass that
  // check.
  const Case cases[] = {
      {R"({"productId":"kestrune","buildId":")" + build + R"(","installer":1000,"hostNamespace":true,"appRoot":"/opt/k"})", true},
      {R"({"productId":"kestrune","buildId":")" + build + R"(","hostNamespace":false,"appRoot":"/opt/k"})", true},
      {R"({"productId":"kestrune","buildId":")" + build + R"(","hostNamespace":false})", false},
      {R"({"productId":"kestrune","buildId":")" + build + R"(","hostNamespace":"no","appRoot":"/opt/k"})", false},
      {R"({"productId":"kestrune","buildId":")" + build + R"(","hostNamespace":false,"appRoot":"/opt/k","extra":1})", false},
      {R"({"productId":"kestrune","productId":"other","buildId":")" + build + R"(","hostNamespace":false,"appRoot":"/"})", false},
      {R"({"productId":"kestrune","buildId":")" + build + R"(","installer":"1000","hostNamespace":false,"appRoot":"/"})", false},
      {R"({"productId":"kestrune","buildId":")" + build + R"(","hostNamespace":false,"appRoot":"/opt/k"} x)", false},
      {"", false},
  };
  for (const Case& c : cases) {
    put(dir / "install.json", c.text);
    Result<InstallRecord> r = ReadInstallRecord(dir.string());
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
  }
  // Root's directory alone holds it; a link there is still never followed.
  put(dir / "elsewhere.json", cases[0].text);
  fs::remove(dir / "install.json");
  // readPlainFile opens with O_NOFOLLOW, so a link at install.json fails to open even though its
  // target holds a good record.
  fs::create_symlink(dir / "elsewhere.json", dir / "install.json");
  EXPECT_FALSE(ReadInstallRecord(dir.string())) << "read through a link";
  fs::remove(dir / "install.json");
  put(dir / "install.json", cases[0].text);
  Result<InstallRecord> r = ReadInstallRecord(dir.string());
  ASSERT_TRUE(r);
  // A round trip: the fields written in cases[0] come back equal, with installer 1000.
  EXPECT_EQ(*r, (InstallRecord{.ProductID = "kestrune", .BuildID = build, .Installer = 1000, .HostNamespace = true,
                               .AppRoot = "/opt/k"}));
}

// An app root whose files do not hold together, or that someone besides
// root could change, or a command that names another product: nothing may be
// installed. Run inside a namespace of the test's own, with the marker, so
// that even a faulty install could not reach the machine's network.
TEST_F(InstallFiles, RefusesAnAppRootThatDoesNotHoldTogetherAndInstallsNothing) {
  // The digests of the helper and launcher built with this test. A manifest that lists them lets
  // Install's own digest checks pass.
  Result<std::string> helper = FileSHA256(KESTRUNE_HELPER);
  Result<std::string> core = FileSHA256(KESTRUNE_XRAY);
  ASSERT_TRUE(helper && core);
  Result<std::string> buildText = readBounded(KESTRUNE_BUILD_CONFIG, 1 << 20);
  ASSERT_TRUE(buildText);
  // A product name unique to this run, so that the existence checks at the end cannot see a real
  // install's directories.
  const std::string product = "kestrune-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}() % 100000000);
  // The app root's configuration names the test's product.
  BuildConfig config;
  ASSERT_TRUE(DecodeStrict(*buildText, &config, buildText->size()));
  config.ProductID = product;
  const std::string ownConfig = EncodeJSON(config).value_or("");
  const std::string build(64, 'c');
  // The manifest with the given digests, target and build id. The default id of 64 characters
  // passes Install's length check.
  auto manifest = [&](std::string_view helperSHA, std::string_view coreSHA, std::string_view target = "linux-x64",
                      std::string_view buildId = "") {
    const std::string id = buildId.empty() ? build : std::string(buildId);
    return R"({"buildId":")" + id + R"(","components":[{"file":"native/)" + std::string(target) +
           R"(/helper","sha256":")" + std::string(helperSHA) + R"(","target":")" + std::string(target) +
           R"(","type":"helper"},{"file":"native/)" + std::string(target) + R"(/xray","sha256":")" +
           std::string(coreSHA) + R"(","target":")" + std::string(target) +
           R"(","type":"core"}],"core":"v2ray","coreVersion":"4.34.0","helperProtocol":1,"schemaVersion":1,"verified":true})";
  };
  const fs::path app = dir / "app";
  const fs::path resources = app / "share/kestrune";
  const fs::path native = resources / "native/linux-x64";
  struct Case {
    std::string name;
    std::string manifest;  // empty: none at all
    std::string buildConfig;  // the app root's; empty: none at all
    std::function<void()> spoil;
    std::string appRoot = "";  // empty: app
    std::optional<std::string> productId = std::nullopt;  // what the command names
    std::string why = "";      // in the refusal's text
    std::string code = "COMPONENTS_UNAVAILABLE";
  };
  const std::string good = manifest(*helper, *core);
  // Install checks in a fixed order: the manifest, the helper's digest, the build configuration,
  // the product, then the launcher. Each case spoils one thing and expects the text of the first
  // check that fails. For example, a manifest listed only for linux-arm64 leaves helperDigest
  // empty, so it fails at "helper digest" before the launcher is looked at.
  const Case cases[] = {
      {"the helper differs from the manifest", manifest(*core, *core), ownConfig, {}, "", {}, "helper digest"},
      {"the launcher differs from the manifest", manifest(*helper, *helper), ownConfig, {}, "", {}, "launcher digest"},
      {"no build configuration", good, "", {}, "", {}, "build configuration"},
      {"a build configuration that is not valid", good, "{}", {}, "", {}, "build configuration"},
      {"a build configuration others may write", good, ownConfig,
       [&] { fs::permissions(resources / "build-config.json", fs::perms::others_write, fs::perm_options::add); }, "", {},
       "build configuration"},
      {"a build configuration that is a link to a good one", good, ownConfig,
       [&] {
         // Moved out of the tree and linked back, so the content is good and only the link should
         // be refused.
         fs::rename(resources / "build-config.json", dir / "build-config.json");
         fs::create_symlink(dir / "build-config.json", resources / "build-config.json");
       },
       "", {}, "build configuration"},
      {"the command names another product", good, ownConfig, {}, "", "kestrune-network", "not the app root's",
       "INVALID_INPUT"},
      {"both listed for another target", manifest(*helper, *core, "linux-arm64"), ownConfig, {}, "", {}, "helper digest"},
      {"a short build id", manifest(*helper, *core, "linux-x64", "abc"), ownConfig, {}, "", {}, "manifest"},
      {"no manifest", "", ownConfig, {}, "", {}, "manifest"},
      {"the app root writable by others", good, ownConfig, [&] { fs::permissions(app, fs::perms::all); }, "", {},
       "writable"},
      {"the app root owned by a user", good, ownConfig, [&] { ASSERT_EQ(::chown(app.c_str(), 4242, 4242), 0); }, "", {},
       "writable"},
      {"the launcher's directory writable by its group", good, ownConfig,
       [&] { fs::permissions(native, fs::perms::group_write, fs::perm_options::add); }, "", {}, "writable"},
      {"the launcher writable by others", good, ownConfig,
       [&] { fs::permissions(native / "xray", fs::perms::others_write, fs::perm_options::add); }, "", {}, "writable"},
      {"the launcher a link to a good copy", good, ownConfig,
       [&] {
         fs::copy_file(native / "xray", dir / "xray");
         fs::remove(native / "xray");
         fs::create_symlink(dir / "xray", native / "xray");
       },
       "", {}, "launcher"},
      {"a link on the way to the app root", good, ownConfig, [&] { fs::create_directory_symlink(app, dir / "link"); },
       (dir / "link").string(), {}, "writable"},
  };
  // The namespace is created and joined before any Install runs. The marker is also set, so
  // HostNamespaceDecision is false as well.
  testing::NetworkNamespace ns("install");
  ASSERT_TRUE(ns.Create()) << ns.Error();
  testing::InNamespace in(ns);
  ASSERT_TRUE(in.Joined());
  // Each case rebuilds the app root from nothing. It also removes what earlier spoils left in dir:
  // the link, the copied xray and the moved build configuration.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(app, ec);
    for (const char* name : {"link", "xray", "build-config.json"}) fs::remove(dir / name, ec);
    fs::create_directories(native);
    // The launcher is always present. The manifest and configuration are written only when the
    // case gives text for them.
    fs::copy_file(KESTRUNE_XRAY, native / "xray");
    if (!c.manifest.empty()) put(resources / "native-manifest.json", c.manifest);
    if (!c.buildConfig.empty()) put(resources / "build-config.json", c.buildConfig);
    if (c.spoil) c.spoil();
    // self is the built helper, so only a manifest that lists another digest fails on it.
    Status st = Install({.appRoot = c.appRoot.empty() ? app.string() : c.appRoot, .productId = c.productId,
                         .self = KESTRUNE_HELPER, .env = envOf({{"KESTRUNE_HELPER_NAMESPACE_ONLY", "1"}})});
    ASSERT_FALSE(st);
    EXPECT_EQ(CodeOf(st.error()), c.code);
    EXPECT_NE(st.error().Text().find(c.why), std::string::npos) << st.error().Text();
    // Every refusal comes before Install's stopService and makeDir, so none of the product's
    // directories may exist afterwards.
    for (const char* root : {"/usr/lib/", "/var/run/", "/var/lib/"}) {
      EXPECT_FALSE(fs::exists(root + product)) << root;
    }
  }
}

}  // namespace
}  // namespace kestrune
