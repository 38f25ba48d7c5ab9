/*
 * Checks that scripts run in order, that failing and dropped telemetry posts are stored but add no
 * events, and where the report reply takes its body from.
 */
#include "testing/fake_collector.h"

#include <gtest/gtest.h>

#include "core/service/http.h"

namespace kestrune::testing {
namespace {

TEST(TestKitCollector, ScriptsRunInOrderAndOnlyAcceptedEventsCount) {
  TestCA ca;
  FakeCollector collector(ca);
  ASSERT_TRUE(collector.Start());
  auto http = NewDirectHTTPSTransport(ca.BundlePath());
  auto post = [&](std::string_view path, std::string body) {
    return http->Request(Background(), HTTPRequest{.URL = collector.Base() + std::string(path), .Method = "POST",
                                                   .Body = std::move(body)});
  };
  collector.Script(kCollectorTelemetryPath, {.status = 503}, 2);
  collector.Script(kCollectorTelemetryPath, {.drop = true});
  struct Want {
    int status;  // 0: no answer
  } wants[] = {{503}, {503}, {0}, {200}};
  for (int i = 0; i < 4; ++i) {
    Result<HTTPResponse> r = post(kCollectorTelemetryPath, R"({"events":[{"n":)" + std::to_string(i) + "}]}");
    if (wants[i].status == 0) {
      ASSERT_FALSE(r) << i;
    } else {
      ASSERT_TRUE(r) << i;
      EXPECT_EQ(r->Status, wants[i].status) << i;
    }
  }
  // All four bodies are kept, the dropped one too, because answer stores the body before it reads
  // the script.
  ASSERT_EQ(collector.Bodies(kCollectorTelemetryPath).size(), 4u);
  ASSERT_EQ(collector.Events().size(), 1u) << "only the post answered 200";
  EXPECT_EQ(*collector.Events()[0].Find("n"), GeneralValue(3));

  Result<HTTPResponse> report = post(kCollectorReportPath, R"({"note":"x"})");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Body, R"({"code":"AB12CD"})");
  collector.SetReportCode("ZZ0000");
  // The scripted body wins over the report code for one post, then the default reply shows the
  // code set on the line before.
  collector.Script(kCollectorReportPath, {.body = "raw"});
  EXPECT_EQ(post(kCollectorReportPath, "{}")->Body, "raw");
  EXPECT_EQ(post(kCollectorReportPath, "{}")->Body, R"({"code":"ZZ0000"})");
  EXPECT_EQ(collector.Decoded(kCollectorReportPath).at(0), GeneralObject().Set("note", "x"));
}

}  // namespace
}  // namespace kestrune::testing
