// The collector as the client meets it: the client's own report sender posts
// to it over TLS and must accept the code it answers.
#include "demo/report_collector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/service/http.h"
#include "core/service/telemetry.h"
#include "testing/https_server.h"
#include "testing/test_ca.h"

namespace kestrune::demo {
namespace {

namespace fs = std::filesystem;

class ReportCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id, so separate test processes get separate
    // directories. Removing it first means kept() sees only files written during this test.
    dir = fs::path(::testing::TempDir()) / ("reports-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    collector = std::make_unique<ReportCollector>(dir.string(), ::getuid(), ::getgid());
    server.Route("POST", kReportPath, collector->Handler());
    ASSERT_TRUE(server.Start());
    build.UpdateFeedURLs = {server.URL("/releases.json")};
    // The telemetry state file sits beside the reports directory, not inside it, so kept() never
    // counts it and TearDown leaves it. The transport trusts the test CA's bundle, which issued
    // the server's certificate.
    telemetry = NewTelemetry((dir.parent_path() / ("telemetry-" + std::to_string(::getpid()) + ".json")).string(),
                             NewDirectHTTPSTransport(ca.BundlePath()), build, [] { return TelemetryInfo{}; });
  }
  void TearDown() override { fs::remove_all(dir); }

  // Lists whatever the collector wrote. It is empty when the directory was never created.
  std::vector<fs::path> kept() const {
    std::vector<fs::path> files;
    if (fs::exists(dir)) {
      for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    }
    return files;
  }

  fs::path dir;
  testing::TestCA ca;
  // Declared after ca, so member order makes ca exist before IssueServer is called.
  testing::HttpsServer server{ca.IssueServer()};
  std::unique_ptr<ReportCollector> collector;
  BuildConfig build;
  std::shared_ptr<Telemetry> telemetry;
};

TEST_F(ReportCollectorTest, KeepsEachReportUnderTheCodeTheClientShows) {
  // The note mixes non-ASCII text with markup, so the check at the end shows it is kept verbatim.
  Result<std::string> first = telemetry->Report(Background(), "连不上 <b>", {}, {});
  ASSERT_TRUE(first.has_value()) << CodeOf(first.error());
  Result<std::string> second = telemetry->Report(Background(), "second", {}, {});
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  ASSERT_EQ(kept().size(), 2u);
  std::ifstream in(dir / (*first + ".json"));
  // Parsing without exceptions turns a bad file into a discarded value, which fails is_object
  // instead of throwing.
  const nlohmann::json body = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.value("note", ""), "连不上 <b>");
  // Masking with perms::all drops the special bits, so only owner read and write may remain.
  EXPECT_EQ(fs::status(dir / (*first + ".json")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ReportCollectorTest, WhatIsNotAReportIsRefusedAndNotKept) {
  // An empty body, non-JSON, a JSON array and a JSON string: none of them is an object. These go
  // to Receive directly, bypassing HTTP and TLS.
  for (const std::string body : {"", "not json", "[1,2]", "\"text\""}) {
    testing::Request r{.method = "POST", .target = kReportPath, .body = body};
    EXPECT_EQ(collector->Receive(r).status, 400) << body;
  }
  EXPECT_TRUE(kept().empty());
}

}  // namespace
}  // namespace kestrune::demo
