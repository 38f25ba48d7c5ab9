// The configuration of the shipped build: what the live deployment needs, the
// production rules it must pass, and the build-time check that refuses one
// that does not.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "core/foundation/json.h"
#include "core/foundation/schema.h"
#include "core/foundation/storage.h"
#include "core/network/native_driver.h"
#include "core/service/identity.h"
#include "core/service/trust.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::string kShipped = std::string(KESTRUNE_SOURCE_DIR) + "/assets/shipped/build-config.json";
const std::string kTest = std::string(KESTRUNE_SOURCE_DIR) + "/assets/build-config.json";
constexpr char kEmptySHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string readText(const std::string& path) {
  // The cap is 10 << 20 = 10,485,760 bytes, the same limit decode passes to DecodeStrict as a
  // literal.
  Result<std::string> text = readBounded(path, 10 << 20);
  EXPECT_TRUE(text) << path;
  // On a failed read the EXPECT records the failure and the test goes on with an empty string,
  // which decode then also reports.
  return text ? *text : std::string();
}

// DecodeStrict's failure is only recorded, so a default-built BuildConfig comes back and the
// caller's checks fail on its empty fields.
BuildConfig decode(const std::string& text) {
  BuildConfig config;
  EXPECT_TRUE(DecodeStrict(text, &config, 10485760));
  return config;
}

// An empty host is returned for a URL that HTTPSURL refuses, so onOperatorDomain then answers
// false for it.
std::string hostOf(const std::string& url) {
  Result<CanonicalURL> u = HTTPSURL(url);
  EXPECT_TRUE(u) << url;
  return u ? u->Host : std::string();
}

bool onOperatorDomain(const std::string& url) {
  const std::string host = hostOf(url);
  // ".kestrune.net" is 13 characters, so a subdomain needs at least one more. "api.kestrune.net"
  // (16) passes. "notkestrune.net" fails because it lacks the leading dot, and the bare domain is
  // matched by the equality.
  return host == "kestrune.net" || (host.size() > 13 && host.ends_with(".kestrune.net"));
}

TEST(ShippedBuild, PassesTheProductionRules) {
  Result<BuildConfig> valid = ValidateBuild(decode(readText(kShipped)));
  // The ASSERT stops the test here so that valid is never dereferenced when it holds an error.
  ASSERT_TRUE(valid) << valid.error().Text();
  EXPECT_EQ(valid->Environment, "production");
  EXPECT_EQ(valid->Channel, "stable");
  EXPECT_TRUE(valid->DeploymentVerified);
  EXPECT_TRUE(valid->NodeCapabilitiesConfirmed);
  EXPECT_FALSE(valid->AllowUnverifiedNodeTrials);
}

TEST(ShippedBuild, HoldsTheDeploymentOfTheOperator) {
  const BuildConfig c = decode(readText(kShipped));
  EXPECT_EQ(c.ProductID, "kestrune-network");
  EXPECT_EQ(c.TenantID, "kestrune-network");
  EXPECT_EQ(c.Name, "Kestrune Network");
  EXPECT_EQ(c.AppID.size(), 20u);
  // The same identity as the test build: the data directory, the helper's
  // root and its unit do not depend on which build is installed.
  const BuildConfig test = decode(readText(kTest));
  EXPECT_EQ(c.AppID, test.AppID);
  EXPECT_EQ(c.ProductID, test.ProductID);

  // Exactly two endpoints, ordered primary then backup by priority 10 and 20, and they must sit on
  // different hosts.
  ASSERT_EQ(c.APIEndpoints.size(), 2u);
  EXPECT_EQ(c.APIEndpoints[0].ID, "primary");
  EXPECT_EQ(c.APIEndpoints[0].Priority, 10);
  EXPECT_EQ(c.APIEndpoints[1].ID, "backup");
  EXPECT_EQ(c.APIEndpoints[1].Priority, 20);
  EXPECT_NE(hostOf(c.APIEndpoints[0].BaseURL), hostOf(c.APIEndpoints[1].BaseURL));

  // Each URL list with the count it must have. The loop checks each count, refuses repeats within
  // a list and gathers every URL so the domain check covers them all.
  const struct {
    const char* name;
    const std::vector<std::string>* urls;
    size_t count;
  } lists[] = {
      {"trustedSubscriptionOrigins", &c.TrustedSubscriptionOrigins, 3},
      {"trustedWebOrigins", &c.TrustedWebOrigins, 6},
      {"trustedResourceOrigins", &c.TrustedResourceOrigins, 1},
      {"policyUrls", &c.PolicyURLs, 2},
      {"updateFeedUrls", &c.UpdateFeedURLs, 2},
      {"trustedUpdateOrigins", &c.TrustedUpdateOrigins, 1},
  };
  std::vector<std::string> everyURL;
  for (const auto& l : lists) {
    EXPECT_EQ(l.urls->size(), l.count) << l.name;
    everyURL.insert(everyURL.end(), l.urls->begin(), l.urls->end());
    // A set drops duplicates, so its size falls below the vector's when a URL repeats: three
    // entries with one repeated give a set of two.
    EXPECT_EQ(std::set<std::string>(l.urls->begin(), l.urls->end()).size(), l.urls->size()) << l.name << " repeats";
  }
  // The API base URLs and the three links join the gathered URLs, so every operator-facing URL in
  // the file must be on the operator's domain.
  for (const APIEndpoint& ep : c.APIEndpoints) everyURL.push_back(ep.BaseURL);
  for (const auto* link : {&c.Links.Website, &c.Links.Renew, &c.Links.Help}) {
    // ASSERT, not EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(link->has_value());
    everyURL.push_back(**link);
  }
  for (const std::string& url : everyURL) EXPECT_TRUE(onOperatorDomain(url)) << url;

  // Each key map must hold exactly one entry, named "key-1". The counts are asserted first so that
  // at() cannot throw on a missing name.
  for (const auto* keys : {&c.PolicyKeys, &c.UpdateKeys}) {
    ASSERT_EQ(keys->size(), 1u);
    ASSERT_EQ(keys->count("key-1"), 1u);
    EXPECT_EQ(keys->at("key-1").size(), 112u);
  }
  // Its own keys, never the test build's, whose private halves are in the tree.
  EXPECT_NE(c.PolicyKeys.at("key-1"), c.UpdateKeys.at("key-1"));
  // Both shipped keys are compared with both test keys, and with each other, so no key is shared
  // in any direction.
  EXPECT_NE(c.PolicyKeys.at("key-1"), test.PolicyKeys.at("key-1"));
  EXPECT_NE(c.UpdateKeys.at("key-1"), test.UpdateKeys.at("key-1"));
  EXPECT_NE(c.UpdateKeys.at("key-1"), test.PolicyKeys.at("key-1"));

  EXPECT_EQ(c.ProtocolCapabilities.size(), 5u);
  ASSERT_EQ(c.HealthTargets.size(), 2u);
  std::set<std::string> operators, hosts;
  // Each health target must answer 204 with a body digest equal to kEmptySHA256, and it must lie
  // off the operator's domain.
  for (const HealthTarget& t : c.HealthTargets) {
    EXPECT_EQ(t.Status, 204) << t.URL;
    EXPECT_EQ(t.BodySHA256, kEmptySHA256) << t.URL;
    EXPECT_FALSE(onOperatorDomain(t.URL)) << t.URL << ": a public check, not the operator's own";
    operators.insert(t.FailureDomain);
    hosts.insert(hostOf(t.URL));
  }
  // With two targets, sets of size two mean the targets have different failure domains and
  // different hosts.
  EXPECT_EQ(operators.size(), 2u);
  EXPECT_EQ(hosts.size(), 2u);
}

// What the build runs before it embeds a configuration.
struct CheckRun {
  // -1 stays when popen fails or the checker does not exit normally, so it can never match an
  // expected exit code.
  int status = -1;
  std::string output;
};

CheckRun runCheck(const std::string& config, const std::string& out) {
  // Both paths are single-quoted for the shell, and 2>&1 folds the checker's stderr into the
  // captured output, which is where its refusal messages are looked for.
  const std::string cmd = std::string(KESTRUNE_CHECK_BUILD_CONFIG) + " '" + config + "' '" + out + "' 2>&1";
  CheckRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[512];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  const int status = ::pclose(p);
  // A checker killed by a signal gives -1 rather than a number that could be mistaken for an exit
  // code.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class BuildCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so tmpl must be a writable array. A failure aborts
    // SetUp and with it the test.
    char tmpl[] = "/tmp/kestrune-buildcheck-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // Removes the directory with everything written into it, including any embedded.json the checker
  // left.
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is handed to the checker.
    std::ofstream(path) << text;
    return path;
  }
  std::string dir;
};

TEST_F(BuildCheck, CopiesEachBuildOfThisTree) {
  // Both builds in the tree must pass and be copied byte for byte. The copy is removed after each
  // one so the next iteration cannot read a stale file.
  for (const std::string& config : {kShipped, kTest}) {
    const std::string out = dir + "/embedded.json";
    CheckRun run = runCheck(config, out);
    EXPECT_EQ(run.status, 0) << config << ": " << run.output;
    EXPECT_EQ(readText(out), readText(config));
    fs::remove(out);
  }
}

TEST_F(BuildCheck, RefusesAShippedBuildThatBreaksTheProductionRules) {
  // ordered_json keeps member order, so each edited file differs from the shipped one only by its
  // edit.
  const json shipped = json::parse(readText(kShipped));
  const struct {
    const char* name;
    std::function<void(json&)> edit;
    const char* says;
  } cases[] = {
      {"deployment not verified", [](json& j) { j["deploymentVerified"] = false; }, "production rules"},
      {"unverified node trials", [](json& j) { j["allowUnverifiedNodeTrials"] = true; }, "production rules"},
      {"one health target", [](json& j) { j["healthTargets"].erase(1); }, "production rules"},
      {"health targets of one operator",
       [](json& j) { j["healthTargets"][1]["failureDomain"] = j["healthTargets"][0]["failureDomain"]; },
       "production rules"},
      {"no update key", [](json& j) { j["updateKeys"] = json::object(); }, "production rules"},
      {"test tenant", [](json& j) { j["tenantId"] = "kestrune-Test"; }, "production rules"},
      {"feed on a placeholder host",
       [](json& j) { j["updateFeedUrls"][1] = "https://updates.example.org/releases.json"; }, "production rules"},
      {"api on localhost", [](json& j) { j["apiEndpoints"][1]["baseUrl"] = "https://localhost/"; }, "production rules"},
      {"missing help link", [](json& j) { j["links"]["help"] = nullptr; }, "production rules"},
      {"four capabilities", [](json& j) { j["protocolCapabilities"].erase(4); }, "production rules"},
      {"production on the test channel", [](json& j) { j["channel"] = "test"; }, "start-up checks"},
      {"a private key's place holds no key",
       [](json& j) { j["policyKeys"]["key-1"] = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----"; },
       "start-up checks"},
      {"a member too many", [](json& j) { j["signingKey"] = "x"; }, "not a well-formed build configuration"},
  };
  // Each case needs exit code 1, a message prefixed by the input path, the expected rule family in
  // the text and no output file.
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so edits never accumulate across cases.
    json edited = shipped;
    c.edit(edited);
    // Every case overwrites the same config.json, so the path in the expected message is the same
    // each time.
    const std::string in = write("config.json", edited.dump(2));
    const std::string out = dir + "/embedded.json";
    CheckRun run = runCheck(in, out);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_NE(run.output.find(in + ": build configuration refused: "), std::string::npos) << c.name << ": " << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.name << ": " << run.output;
    // Nothing in this loop removes out, so a wrongly copied file would also make every later case
    // fail here.
    EXPECT_FALSE(fs::exists(out)) << c.name << ": a refused configuration was copied";
  }
}

// pkexec finds the product's action by the program it runs: the policy must
// name the very helper the client hands to it, where the package puts it.
TEST(PolkitAction, NamesThePackagedHelperTheClientRuns) {
  const std::string policy = readText(std::string(KESTRUNE_SOURCE_DIR) + "/packaging/net.kestrune.desktop.install-helper.policy");
  EXPECT_NE(policy.find("<action id=\"net.kestrune.desktop.install-helper\">"), std::string::npos);
  // The exec.path annotation must carry exactly the helper path the client uses, byte for byte.
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" + std::string(kPackagedHelper) + "</annotate>"),
            std::string::npos);
  EXPECT_TRUE(std::string_view(kPackagedHelper).starts_with(std::string(kPackagedAppRoot) + "/share/kestrune/native/linux-x64/"));
  // Its install alone, the first argument the client gives it.
  const std::vector<std::string> argv = nativeAdministratorCommand(kPackagedHelper, kPackagedAppRoot, "");
  // argv[1] is indexed below, so the ASSERT keeps a short command from reading past the end.
  ASSERT_GE(argv.size(), 2u);
  EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.argv1\">" + argv[1] + "</annotate>"),
            std::string::npos);
  // Every time: a kept authorisation would let the user run the helper again
  // with other arguments.
  EXPECT_EQ(policy.find("auth_admin_keep"), std::string::npos);
  // No element of the policy may have the value yes, so no client is granted the action without
  // admin authentication.
  EXPECT_EQ(policy.find(">yes<"), std::string::npos);
}

}  // namespace
}  // namespace kestrune
