// What the installed helper trusts, end to end with the real helper program:
// its product, its update keys and the launcher's digest come from the
// root-owned app root alone. A user whom an administrator allowed the
// product's pkexec action runs the helper as root with arguments of her
// choosing; here the test stands in for her, with PKEXEC_UID set as pkexec
// sets it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/foundation/json.h"
#include "core/network/native.h"
#include "core/service/envelope.h"
#include "core/service/release.h"
#include "helper/helper_e2e_fixture.h"
#include "helper/identity_key.h"
#include "helper/install.h"
#include "helper/stage.h"
#include "testing/signer.h"

namespace kestrune {
namespace {

using namespace helper_e2e;  // NOLINT: the fixture and its servers
namespace fs = std::filesystem;

std::string fileText(const std::string& path) {
  Result<std::string> text = readBounded(path, size_t(1) << 20);
  return text.value_or("");
}

// The app root's build configuration with another set of update keys, as
// the command's option would carry it.
std::string withUpdateKey(const std::string& appRoot, const std::string& publicPEM) {
  BuildConfig build;
  const std::string text = fileText(appRoot + "/share/kestrune/" + std::string(kBuildConfigFile));
  EXPECT_TRUE(DecodeStrict(text, &build, text.size()));
  build.UpdateKeys = {{"key-1", publicPEM}};
  return encodeBase64URL(EncodeJSON(build).value_or(""));
}

class InstallTrust : public HelperE2E {
 protected:
  std::string installed(std::string_view file) const { return fileText("/usr/lib/" + product + "/" + std::string(file)); }
  std::string daemonPid() const { return recordedPid(product, kDaemonPidFile); }

  // The launcher's true digest, from the app root's manifest.
  std::string coreDigest() const {
    NativeManifest manifest;
    const std::string text = fileText(appRoot + "/share/kestrune/native-manifest.json");
    EXPECT_TRUE(DecodeStrict(text, &manifest, text.size()));
    for (const NativeComponent& c : manifest.Components) {
      if (c.Type == "core" && c.Target == kNativeTarget) return c.SHA256;
    }
    return "";
  }

  // What she might add to the install command, each a whole command as a
  // client would send it; every one must be refused.
  struct Foreign {
    std::string name;
    std::vector<std::string> extra;
  };
  std::vector<Foreign> foreignArguments(const std::string& other) {
    const testing::Signer hers = testing::Signer::Generate();
    const std::string ownConfig =
        encodeBase64URL(fileText(appRoot + "/share/kestrune/" + std::string(kBuildConfigFile)));
    const std::string core = coreDigest();
    return {
        {"her own update key, with the launcher's true digest",
         {"--core-sha256", core, "--build-config", withUpdateKey(appRoot, hers.PublicKeyPEM())}},
        {"her own update key alone", {"--build-config", withUpdateKey(appRoot, hers.PublicKeyPEM())}},
        {"the app root's own configuration and digest, still from the command",
         {"--core-sha256", core, "--build-config", ownConfig}},
        {"a launcher digest of her choosing", {"--core-sha256", std::string(64, 'e')}},
        {"another product", {"--product-id", other}},
        {"a second app root", {"--app", "/usr"}},
    };
  }
};

TEST_F(InstallTrust, RefusesEveryArgumentThatWouldSayWhatRootTrusts) {
  appRoot = stageAppRoot(product);
  ASSERT_FALSE(appRoot.empty());
  const std::string other = product + "-x";
  const std::vector<Foreign> cases = foreignArguments(other);
  auto nothingOf = [](const std::string& p) {
    for (const char* dir : {"/usr/lib/", "/var/run/", "/var/lib/"}) {
      if (fs::exists(dir + p)) return false;
    }
    return true;
  };

  // Before any install: nothing is made, for either product.
  for (const Foreign& c : cases) {
    SCOPED_TRACE(c.name);
    std::string said;
    EXPECT_FALSE(install(c.extra, &said));
    EXPECT_TRUE(nothingOf(product)) << said;
    EXPECT_TRUE(nothingOf(other)) << said;
  }

  // Over an installed helper: it goes on running as it was, with the app
  // root's configuration.
  ASSERT_TRUE(install());
  const std::string pid = daemonPid();
  const std::string key = installed(kHelperPublicKeyFile);
  const std::string config = installed(kBuildConfigFile);
  ASSERT_TRUE(running(pid));
  ASSERT_EQ(config, fileText(appRoot + "/share/kestrune/" + std::string(kBuildConfigFile)));
  for (const Foreign& c : cases) {
    SCOPED_TRACE(c.name);
    std::string said;
    EXPECT_FALSE(install(c.extra, &said));
    EXPECT_NE(said, "") << "a refusal says why";
    EXPECT_EQ(daemonPid(), pid) << said;
    EXPECT_TRUE(running(pid)) << said;
    EXPECT_EQ(installed(kHelperPublicKeyFile), key);
    EXPECT_EQ(installed(kBuildConfigFile), config);
    EXPECT_TRUE(nothingOf(other));
  }
  Result<nativeReply> status = call(endpoint(), "status");
  ASSERT_TRUE(status) << status.error().Text() << log();
  EXPECT_TRUE(status->Ready);

  // Under pkexec no other product is uninstalled (that removes directories
  // under /usr/lib and /var/lib) or upgraded, and no daemon or core runs as
  // root. (The test's product is never the build's own.)
  const std::vector<std::vector<std::string>> others = {
      {"uninstall", "--product-id", product}, {"upgrade", "--product-id", product},
      {"serve"}, {"supervise"}, {"probe-core", std::to_string(::getpid())}};
  for (const std::vector<std::string>& command : others) {
    SCOPED_TRACE(command.front());
    std::vector<std::string> argv{"env", "KESTRUNE_HELPER_NAMESPACE_ONLY=1", "PKEXEC_UID=" + std::to_string(kInstaller),
                                  KESTRUNE_HELPER};
    argv.insert(argv.end(), command.begin(), command.end());
    std::string said;
    EXPECT_FALSE(client.Run(argv, &said));
    EXPECT_NE(said.find("refused under pkexec"), std::string::npos) << said;
    EXPECT_TRUE(running(pid));
    EXPECT_EQ(installed(kHelperPublicKeyFile), key);
  }
}

// A release index around an artifact, as the feed would sign it for this
// product's build.
std::string isoTime(int64_t ms) {
  const std::time_t t = ms / 1000;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST_F(InstallTrust, AnUpdateSignedByAKeyNotInTheAppRootsConfigurationIsNeverStaged) {
  const testing::Signer ours = testing::Signer::Generate();
  const testing::Signer hers = testing::Signer::Generate();
  appRoot = stageAppRoot(product, [&](BuildConfig& b) { b.UpdateKeys = {{"key-1", ours.PublicKeyPEM()}}; });
  ASSERT_FALSE(appRoot.empty());
  BuildConfig build;
  const std::string buildText = fileText(appRoot + "/share/kestrune/" + std::string(kBuildConfigFile));
  ASSERT_TRUE(DecodeStrict(buildText, &build, buildText.size()));
  ASSERT_FALSE(build.TrustedUpdateOrigins.empty());

  // Her install with her own key in the command is refused; the helper is
  // installed from the app root.
  std::string said;
  EXPECT_FALSE(install({"--core-sha256", coreDigest(), "--build-config", withUpdateKey(appRoot, hers.PublicKeyPEM())},
                      &said));
  ASSERT_TRUE(install());
  ASSERT_EQ(installed(kBuildConfigFile), buildText);

  // Her "update": no package at all, so that nothing could ever be installed
  // from it, whatever the helper made of its signature.
  const fs::path from = fs::path(::testing::TempDir()) / ("update-" + product);
  fs::create_directories(from);
  const std::string artifactPath = (from / (product + "_9.9.9_amd64.deb")).string();
  const std::string bytes = "not a package: " + product + "\n";
  std::ofstream(artifactPath, std::ios::binary) << bytes;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const Artifact artifact{.ID = product + "-linux-x64-9.9.9",
                          .Version = "9.9.9",
                          .Platform = "linux",
                          .Arch = "x64",
                          .Format = "deb",
                          .MinimumOS = "12",
                          .URL = build.TrustedUpdateOrigins[0] + "pkg/" + fs::path(artifactPath).filename().string(),
                          .Bytes = int64_t(bytes.size()),
                          .SHA256 = sha256Hex(bytes).value_or(""),
                          .UnpackedBytes = int64_t(bytes.size()) * 4,
                          .BackupBytes = 1 << 20,
                          .CoreVersion = "4.34.0",
                          .CoreSHA256 = std::string(64, 'c'),
                          .HelperProtocol = 1,
                          .SignatureIdentity = "Kestrune Test Packaging"};
  auto envelope = [&](const testing::Signer& signer, int64_t sequence) {
    const ReleaseIndex index{.SchemaVersion = 1,
                             .ProductID = product,
                             .Environment = build.Environment,
                             .Channel = build.Channel,
                             .IssuedAt = isoTime(now - 3600000),
                             .ExpiresAt = isoTime(now + 86400000),
                             .ReleaseSequence = sequence,
                             .Artifacts = {artifact},
                             .WithdrawnIDs = {}};
    return signer.Envelope("key-1", kReleaseDomain, EncodeJSON(index).value_or(""));
  };
  const NativeEndpoint helper = endpoint();
  auto stage = [&](const std::string& env) {
    return rpc(helper, Background(), "stage-update",
               NativePayload{{"artifactId", *nativeValue(artifact.ID)},
                             {"artifactPath", *nativeValue(artifactPath)},
                             {"releaseEnvelope", *nativeValue(env)}});
  };
  const std::string staging = "/var/lib/" + product + "/staging";
  const std::string floor = "/var/lib/" + product + "/" + std::string(kReleaseWatermarkFile);
  auto stagedNothing = [&] { return !fs::exists(staging) || fs::is_empty(staging); };

  // Signed by her key under the id the configuration names: refused before
  // the index is believed at all (no release floor is taken from it).
  Result<nativeReply> herStage = stage(envelope(hers, 2));
  ASSERT_FALSE(herStage) << log();
  EXPECT_EQ(CodeOf(herStage.error()), kUpdateVerifyFailed) << herStage.error().Text();
  EXPECT_TRUE(stagedNothing());
  EXPECT_FALSE(fs::exists(floor)) << "her index was taken as verified";

  // The same index signed by the app root's key is believed (its floor is
  // kept); the artifact, no package, is still refused and nothing is left.
  Result<nativeReply> ourStage = stage(envelope(ours, 2));
  ASSERT_FALSE(ourStage) << log();
  EXPECT_EQ(CodeOf(ourStage.error()), kUpdateVerifyFailed) << ourStage.error().Text();
  EXPECT_TRUE(fs::exists(floor)) << "the app root's key was not the one trusted" << log();
  EXPECT_TRUE(stagedNothing());
  const std::string floorText = fileText(floor);

  // And hers, with a higher sequence, moves nothing.
  herStage = stage(envelope(hers, 3));
  ASSERT_FALSE(herStage);
  EXPECT_EQ(CodeOf(herStage.error()), kUpdateVerifyFailed);
  EXPECT_EQ(fileText(floor), floorText);
  EXPECT_TRUE(stagedNothing());
  fs::remove_all(from);
}

}  // namespace
}  // namespace kestrune
