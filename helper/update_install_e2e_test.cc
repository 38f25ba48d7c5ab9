// A staged update installed with the real dpkg into a root made by the test,
// once the process that staged it has ended. The machine's own packages are
// counted before and after: they never change.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/json.h"
#include "core/foundation/storage.h"
#include "core/service/release.h"
#include "helper/daemon.h"
#include "helper/identity_key.h"
#include "testing/child_process.h"
#include "testing/netns.h"
#include "testing/update_host.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::EnvelopeFault;

// The package name of every deb built here and the product id the daemon runs as, so staged
// packages are checked against the same name.
constexpr std::string_view kProduct = "kestrune-network";

// Connection steps that all succeed and touch nothing, so the daemon can start without changing
// the network.
struct NoSteps final : ConnectionSteps {
  Status Cleanup() override { return Ok(); }
  Status Protect(const HelperCandidate&) override { return Ok(); }
  Status Start(const HelperCandidate&) override { return Ok(); }
  Result<ConnectionProof> Probe() override { return ConnectionProof{}; }
  Status Stop() override { return Ok(); }
};

// Reads the machine's real dpkg database, with no admin directory given, at one output line per
// package. TearDown compares this count with the one SetUp took.
size_t machinePackages() {
  std::string out;
  EXPECT_TRUE(testing::RunCommand({"dpkg-query", "-W", "-f", "${Package}\n"}, &out));
  return size_t(std::count(out.begin(), out.end(), '\n'));
}

class UpdateInstallTest : public ::testing::Test {
 public:
  void SetUp() override {
    machineBefore = machinePackages();
    // Everything the test writes lives under this one directory, so TearDown's remove_all clears
    // it all.
    char tmpl[] = "/tmp/kestrune-dpkg-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    root = dir + "/root";
    staging = dir + "/staging";
    state = dir + "/state";
    makeRoot(root);
  }
  // An empty dpkg root.
  static void makeRoot(const std::string& at) {
    // These directories and the empty status file make a dpkg database holding no packages, which
    // InstallDeb can use through --root, --admindir and --log.
    for (const char* d : {"/var/lib/dpkg/updates", "/var/lib/dpkg/info", "/var/log"}) fs::create_directories(at + d);
    std::ofstream(at + "/var/lib/dpkg/status");
  }
  void TearDown() override {
    // The daemon goes first, because destroying it discards a pending staging (see
    // ARestartedHelperDiscardsWhatWasStaged). Ending the client afterwards then installs nothing.
    daemon.reset();
    client.Stop();
    fs::remove_all(dir);
    EXPECT_EQ(machinePackages(), machineBefore) << "the machine's own packages changed";
  }

  // A package with one file under /usr/share/<name>/.
  std::string buildDeb(std::string_view name, std::string_view version, std::string_view depends = "") {
    // One tree per package name, so two names built in one test never mix files.
    const std::string tree = dir + "/tree-" + std::string(name);
    fs::create_directories(tree + "/DEBIAN");
    fs::create_directories(tree + "/usr/share/" + std::string(name));
    // The Depends line is written only when given. A dependency that no test root holds makes dpkg
    // --install fail, which AFailingDpkgLeavesTheStagingDirectoryClean relies on.
    std::ofstream(tree + "/DEBIAN/control")
        << "Package: " << name << "\nVersion: " << version << "\nArchitecture: all\n"
        << "Maintainer: Test <test@example.invalid>\n"
        << (depends.empty() ? "" : "Depends: " + std::string(depends) + "\n") << "Description: update test\n";
    // The marker holds the version, so reading it back tells which build's files are in the root.
    std::ofstream(tree + "/usr/share/" + std::string(name) + "/marker") << version << "\n";
    // Named name_version.deb, e.g. kestrune-network_1.5.0.deb, which the stage calls spell out.
    // Building the same name and version again overwrites it.
    const std::string deb = dir + "/" + std::string(name) + "_" + std::string(version) + ".deb";
    std::string out;
    EXPECT_TRUE(testing::RunCommand({"dpkg-deb", "--root-owner-group", "--build", tree, deb}, &out)) << out;
    return deb;
  }

  // The daemon, with an index around the file's bytes signed by the test key.
  void serve(const std::string& artifactPath) {
    // Read with a cap of 1 << 20 bytes. A failed read leaves the bytes empty and stops the test
    // here.
    bytes = readBounded(artifactPath, 1 << 20).value_or("");
    ASSERT_FALSE(bytes.empty());
    host = std::make_unique<testing::UpdateHost>(ca, bytes);
    build = BuildConfig{};
    build.ProductID = std::string(kProduct);
    build.Environment = "test";
    build.Channel = "test";
    host->Configure(build);
    restart();
    // A long sleep stands as the client whose pid each stage request carries. Nothing installs
    // until it is stopped.
    ASSERT_TRUE(client.Start({.argv = {"/bin/sleep", "600"}}));
  }

  // A fresh daemon over the same directories, as after the helper's restart.
  void restart() {
    // The old daemon is destroyed first, with its pending staging, and a new key is made each
    // time. Only what sits in the staging and state directories carries over.
    daemon.reset();
    Result<HelperKey> key = HelperKey::Generate();
    ASSERT_TRUE(key);
    daemon = std::make_unique<HelperDaemon>(
        DaemonOptions{.productId = std::string(kProduct), .buildId = std::string(64, 'b'), .version = "1",
                      .stagingDir = staging, .stateDir = state, .build = build, .installRoot = root},
        std::move(*key), std::make_unique<NoSteps>(), nullptr);
    ASSERT_TRUE(daemon->Start());
  }

  // The package as the machine would already hold it.
  void preinstall(std::string_view version) {
    // Installs straight into the current root, bypassing the daemon, as if the package were
    // already on the machine.
    ASSERT_TRUE(InstallDeb(buildDeb(kProduct, version), root));
    ASSERT_TRUE(installed(kProduct));
  }

  std::string index(int64_t sequence, std::vector<std::string> withdrawn = {}) {
    // Stamped with the current time so the index is not expired when staged.
    ReleaseIndex i = host->Index(sequence, SystemClock().WallMs());
    i.WithdrawnIDs = std::move(withdrawn);
    return envelope(i);
  }

  std::string envelope(const ReleaseIndex& index, EnvelopeFault fault = EnvelopeFault::kNone) {
    Result<std::string> payload = EncodeJSON(index);
    EXPECT_TRUE(payload);
    // fault lets a case break the signature or name a key this build does not hold.
    return host->IndexSigner().Envelope("key-1", kReleaseDomain, payload.value_or(""), fault);
  }

  nativeReply stage(std::string_view artifactId, const std::string& path, const std::string& env) {
    // The three strings go through quote, so paths and envelopes holding quotes or backslashes
    // keep the request valid JSON.
    const std::string line = R"({"protocol":1,"productId":")" + std::string(kProduct) +
                             R"(","id":"s1","action":"stage-update","artifactId":)" + quote(artifactId) +
                             R"(,"artifactPath":)" + quote(path) + R"(,"releaseEnvelope":)" + quote(env) + "}";
    // The client's pid makes this process the requester, so an install waits for it to end.
    const std::string out = daemon->Handle(line, Background(), client.Pid());
    nativeReply r;
    EXPECT_TRUE(DecodeStrict(out, &r, out.size())) << out;
    return r;
  }
  // If encoding fails, yields the JSON empty string rather than broken JSON.
  static std::string quote(std::string_view text) { return EncodeJSON(std::string(text)).value_or("\"\""); }

  bool installed(std::string_view name) {
    std::string out;
    // Only the status "install ok installed" counts, so a package that dpkg left unpacked but
    // unconfigured reads as not installed.
    return testing::RunCommand({"dpkg", "--root=" + root, "-s", std::string(name)}, &out) &&
           out.find("Status: install ok installed") != std::string::npos;
  }
  // A staging directory that was never created counts as empty.
  bool stagingEmpty() { return !fs::exists(staging) || fs::is_empty(staging); }

  size_t machineBefore = 0;
  std::string dir, root, staging, state, bytes;
  BuildConfig build;
  testing::TestCA ca;
  std::unique_ptr<testing::UpdateHost> host;
  std::unique_ptr<HelperDaemon> daemon;
  testing::ChildProcess client;
};

TEST_F(UpdateInstallTest, InstallsTheVerifiedPackageOnceTheClientHasEnded) {
  serve(buildDeb(kProduct, "1.5.0"));
  const Artifact artifact = host->PackageArtifact();
  nativeReply r = stage(artifact.ID, dir + "/kestrune-network_1.5.0.deb", envelope(host->Index(1, SystemClock().WallMs())));
  ASSERT_TRUE(r.OK) << r.Error.value_or("");
  // The staged copy is named after the artifact id, not after the path given.
  EXPECT_TRUE(fs::exists(staging + "/" + artifact.ID + ".deb"));
  // Nothing happens while the client runs.
  EXPECT_FALSE(daemon->AwaitInstall(std::chrono::milliseconds(0)));
  EXPECT_FALSE(installed(kProduct));

  // Ending the client makes its pidfd readable, and the pending install runs on its own thread.
  client.Stop();
  std::optional<InstallOutcome> outcome = daemon->AwaitInstall(std::chrono::seconds(60));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->Installed) << outcome->Detail;
  EXPECT_EQ(outcome->ArtifactID, artifact.ID);
  EXPECT_TRUE(installed(kProduct));
  // The marker shows that version 1.5.0's files landed in the test root.
  EXPECT_EQ(readBounded(root + "/usr/share/kestrune-network/marker", 64).value_or(""), "1.5.0\n");
  EXPECT_TRUE(stagingEmpty());
}

TEST_F(UpdateInstallTest, AFailingDpkgLeavesTheStagingDirectoryClean) {
  // Depends on a package that no test root holds, so dpkg --install fails.
  serve(buildDeb(kProduct, "1.5.0", "kestrune-absent-dependency"));
  const Artifact artifact = host->PackageArtifact();
  ASSERT_TRUE(stage(artifact.ID, dir + "/kestrune-network_1.5.0.deb", envelope(host->Index(1, SystemClock().WallMs()))).OK);
  client.Stop();
  std::optional<InstallOutcome> outcome = daemon->AwaitInstall(std::chrono::seconds(60));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->Installed);
  // Detail carries the tail of dpkg's output, which names the missing dependency.
  EXPECT_NE(outcome->Detail.find("kestrune-absent-dependency"), std::string::npos) << outcome->Detail;
  EXPECT_FALSE(installed(kProduct));
  EXPECT_TRUE(stagingEmpty());
}

TEST_F(UpdateInstallTest, ARestartedHelperDiscardsWhatWasStaged) {
  serve(buildDeb(kProduct, "1.5.0"));
  const Artifact artifact = host->PackageArtifact();
  ASSERT_TRUE(stage(artifact.ID, dir + "/kestrune-network_1.5.0.deb", envelope(host->Index(1, SystemClock().WallMs()))).OK);
  daemon.reset();  // the helper ends with the client still running
  // Emptied as soon as the daemon is destroyed, before the client ends.
  EXPECT_TRUE(stagingEmpty());
  client.Stop();
  // The client ending later finds no pending install.
  EXPECT_FALSE(installed(kProduct));
}

TEST_F(UpdateInstallTest, AnIndexOlderThanOneAcceptedIsNeverStagedAgain) {
  const std::string deb = buildDeb(kProduct, "1.5.0");
  serve(deb);
  const std::string id = host->PackageArtifact().ID;
  // The operator withdrew the package in index 8; index 7, still signed and
  // unexpired, lists it.
  const std::string listing = index(7);
  const std::string withdrawing = index(8, {id});
  // Index 8 itself is accepted, but it withdraws the artifact. So this stage fails while 8 still
  // becomes the floor for later indexes.
  nativeReply first = stage(id, deb, withdrawing);
  EXPECT_FALSE(first.OK);
  EXPECT_EQ(first.Error.value_or(""), kUpdateVerifyFailed);

  // Each refusal's text ends with the code's user message exactly once.
  const std::string message(MessageOf(kUpdateVerifyFailed));
  struct Row {
    const char* name;
    std::string envelope;
    bool staged;
    std::string why;  // what the journal says after the code
  } rows[] = {
      {"the older index replayed", listing, false,
       "release index: an older document: sequence 7 is below the 8 already taken: " + message},
      {"the same sequence with other contents", index(8), false,
       "release index: another document under the sequence 8 already taken: " + message},
      // Accepted, but its package is withdrawn.
      {"the same index again", withdrawing, false, "artifact " + id + " is withdrawn by the index: " + message},
      {"a newer index", index(9), true, ""},
      {"that index once more", "", true, ""},
      {"the older one after it", listing, false,
       "release index: an older document: sequence 7 is below the 9 already taken: " + message},
  };
  std::string last;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Restarting before every row shows that the floor is read back from the state directory, not
    // held in memory.
    restart();  // the floor outlives the helper
    // An empty envelope repeats the previous row's, so the fifth row stages index 9 a second time.
    const std::string env = row.envelope.empty() ? last : row.envelope;
    last = env;
    ::testing::internal::CaptureStderr();
    nativeReply r = stage(id, deb, env);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.OK, row.staged) << r.Error.value_or("");
    if (!row.staged) {
      EXPECT_EQ(r.Error.value_or(""), kUpdateVerifyFailed);
      // One line naming the check that refused it, the user's text once.
      EXPECT_EQ(said, "helper: update " + id + " refused (" + std::string(kUpdateVerifyFailed) + "): " + row.why +
                          "\n");
    }
  }
  struct stat st {};
  // The floor is kept in this file in the state directory, readable by its owner only and owned by
  // root.
  ASSERT_EQ(::stat((state + "/" + std::string(kReleaseWatermarkFile)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(UpdateInstallTest, APackageNotNewerThanTheInstalledOneIsRefused) {
  struct Row {
    const char* installed;  // "" for none
    bool staged;
  } rows[] = {
      {"2.0.0", false},
      {"1.5.0", false},
      {"1.4.9", true},
      {"", true},
  };
  // Built once: a later build of the same name would change its bytes.
  const std::string deb = buildDeb(kProduct, "1.5.0");
  // The fixed copy keeps the served bytes. The "1.5.0" row's preinstall rebuilds
  // kestrune-network_1.5.0.deb, which would no longer match the index's digest.
  const std::string kept = dir + "/update.deb";
  fs::copy_file(deb, kept);
  serve(kept);
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("installed: ") + row.installed);
    // Each row gets a fresh root, so earlier rows' installs never count. The restart below points
    // the daemon at it.
    root = dir + "/root-" + std::to_string(++n);
    makeRoot(root);
    // An empty version means nothing is preinstalled.
    if (*row.installed != '\0') preinstall(row.installed);
    // The restart also destroys the previous daemon, so the 1.4.9 row's staging is discarded when
    // the next row begins.
    restart();
    ::testing::internal::CaptureStderr();
    // Sequences 1 to 4 rise with each row, so the floor never refuses a row.
    nativeReply r = stage(host->PackageArtifact().ID, kept, index(n));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.OK, row.staged) << r.Error.value_or("");
    if (row.staged) continue;
    // Equal counts as not newer: both the 2.0.0 row and the 1.5.0 row are refused.
    EXPECT_NE(said.find("refused (" + std::string(kUpdateVerifyFailed) + "): 1.5.0 is not newer than the installed " +
                        std::string(row.installed)),
              std::string::npos)
        << said;
    EXPECT_EQ(r.Error.value_or(""), kUpdateVerifyFailed);
    EXPECT_TRUE(stagingEmpty());
    // The preinstalled version's marker is untouched by the refusal.
    EXPECT_EQ(readBounded(root + "/usr/share/kestrune-network/marker", 64).value_or(""), std::string(row.installed) + "\n")
        << "the installed package stays";
  }
  // The last row's staging is installed once the client ends: the floor
  // check let a real upgrade through.
  client.Stop();
  std::optional<InstallOutcome> outcome = daemon->AwaitInstall(std::chrono::seconds(60));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->Installed) << outcome->Detail;
}

struct RefusedCase {
  const char* name;
  // Applied after a valid id, path and envelope are built. Each case breaks one of them.
  std::function<void(UpdateInstallTest&, std::string& id, std::string& path, std::string& env)> alter;
  std::string_view debName = kProduct;
  // Empty when the refusal comes after the index was accepted, so only the journal's prefix is
  // checked.
  std::string_view why = "";  // the check the journal names, where the index itself was refused
};

class RefusedUpdateTest : public UpdateInstallTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedUpdateTest, NothingIsStagedOrInstalled) {
  const std::string deb = buildDeb(GetParam().debName, "1.5.0");
  // Every case but the file's own is made against this path.
  const std::string other = dir + "/other.bin";
  // 4096 'x' bytes, not a package. Only the NotADeb case points path at it.
  std::ofstream(other) << std::string(4096, 'x');
  std::string path = deb;
  serve(deb);
  std::string id = host->PackageArtifact().ID;
  std::string env = envelope(host->Index(1, SystemClock().WallMs()));
  GetParam().alter(*this, id, path, env);

  ::testing::internal::CaptureStderr();
  nativeReply r = stage(id, path, env);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error.value_or(""), kUpdateVerifyFailed);
  // The journal says which update was refused, and why.
  EXPECT_NE(said.find("helper: update " + id + " refused (" + std::string(kUpdateVerifyFailed) + "): "),
            std::string::npos)
      << said;
  // Exactly one line, so a refusal is logged once.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  if (!GetParam().why.empty()) {
    EXPECT_NE(said.find("): " + std::string(GetParam().why) + ": " + std::string(MessageOf(kUpdateVerifyFailed)) +
                        "\n"),
              std::string::npos)
        << said;
  }
  EXPECT_TRUE(stagingEmpty());
  client.Stop();
  // Stopping the client leaves nothing to install, because nothing was staged.
  EXPECT_FALSE(daemon->AwaitInstall(std::chrono::milliseconds(0)));
  EXPECT_FALSE(installed(kProduct));
  // The package that AnotherPackage built must not be installed either.
  EXPECT_FALSE(installed("kestrune-other"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedUpdateTest,
    ::testing::Values(
        RefusedCase{"WrongDigest",
                    [](UpdateInstallTest& t, std::string&, std::string&, std::string& env) {
                      ReleaseIndex index = t.host->Index(1, SystemClock().WallMs());
                      // 64 zero digits, not the file's digest, so the bytes do not match the
                      // signed listing.
                      index.Artifacts[0].SHA256 = std::string(64, '0');
                      env = t.envelope(index);
                    }},
        RefusedCase{"WrongSignature",
                    [](UpdateInstallTest& t, std::string&, std::string&, std::string& env) {
                      env = t.envelope(t.host->Index(1, SystemClock().WallMs()), EnvelopeFault::kBadSignature);
                    },
                    kProduct,
                    R"(release index: the signature does not verify under key "key-1" for this kind of document)"},
        RefusedCase{"ForeignKey",
                    [](UpdateInstallTest& t, std::string&, std::string&, std::string& env) {
                      env = t.envelope(t.host->Index(1, SystemClock().WallMs()), EnvelopeFault::kUnknownKeyID);
                    },
                    kProduct, R"(release index: signed with key "unknown-key", which this build does not hold)"},
        RefusedCase{"IdNotInIndex", [](UpdateInstallTest&, std::string& id, std::string&,
                                       std::string&) { id = "kestrune-network-linux-x64-9.9.9"; }},
        RefusedCase{"NotADeb",
                    [](UpdateInstallTest& t, std::string&, std::string& path, std::string& env) {
                      // Listed with its own size and digest: only the format gives it away.
                      path = t.dir + "/other.bin";
                      // The listing carries the junk file's own size and digest, so the size and
                      // digest checks pass and only the package check can refuse it.
                      ReleaseIndex index = t.host->Index(1, SystemClock().WallMs());
                      index.Artifacts[0].Bytes = 4096;
                      index.Artifacts[0].SHA256 = sha256Hex(std::string(4096, 'x')).value_or("");
                      env = t.envelope(index);
                    }},
        RefusedCase{"AnotherPackage", [](UpdateInstallTest&, std::string&, std::string&, std::string&) {},
                    "kestrune-other"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrune
