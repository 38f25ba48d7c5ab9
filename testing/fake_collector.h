// The operator's telemetry collector on loopback: answers POST /v1/telemetry
// and POST /v1/report, keeps every body, and can be scripted per request
// (status, reply body, delay, a dropped connection, a hook run before the
// answer). Safe to use from the test thread while the server answers.
//
//   FakeCollector collector(ca);
//   ASSERT_TRUE(collector.Start());
//   build.UpdateFeedURLs = {collector.FeedURL()};            // telemetry posts here
//   collector.Script(kCollectorTelemetryPath, {.status = 503}, 2);
//   ... telemetry->Flush(ctx) ...
//   collector.Events();                                      // what was accepted, in order
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/general_json.h"
#include "testing/https_server.h"
#include "testing/test_ca.h"

namespace kestrune::testing {

inline constexpr std::string_view kCollectorTelemetryPath = "/v1/telemetry";
inline constexpr std::string_view kCollectorReportPath = "/v1/report";

// One scripted answer.
struct CollectorStep {
  int status = 200;
  // The reply body; empty gives the default one ("{}", or the report code).
  std::string body{};
  // Real time before the status line; Stop cuts it short.
  std::chrono::milliseconds delay{0};
  // Close the connection without an answer.
  bool drop = false;
  // Runs on the server's thread once the body has arrived, before answering.
  std::function<void()> before{};
};

class FakeCollector {
 public:
  static constexpr int kAlways = -1;

  explicit FakeCollector(TestCA& ca);

  // Answers the next `times` posts to the path with the step (kAlways: every
  // one). Scripts of a path run in the order given.
  void Script(std::string_view path, CollectorStep step, int times = 1);
  void ClearScripts();
  // The code of the default report reply {"code":...}; "AB12CD" to begin with.
  void SetReportCode(std::string code);

  [[nodiscard]] Status Start() { return server_.Start(); }
  void Stop() { server_.Stop(); }
  // "https://127.0.0.1:<port>" (or the other loopback host).
  std::string Base(std::string_view host = "127.0.0.1") const;
  // An update feed URL on this host: what the client takes its upload base from.
  std::string FeedURL(std::string_view host = "127.0.0.1") const;

  // The raw bodies posted to the path, in arrival order.
  std::vector<std::string> Bodies(std::string_view path) const;
  // The same, read with the general JSON codec (a body that does not read is
  // an empty object).
  std::vector<GeneralObject> Decoded(std::string_view path) const;
  // The events of every telemetry post answered with a 2xx status, in order.
  std::vector<GeneralObject> Events() const;
  HttpsServer& Server() { return server_; }

 private:
  struct Script_ {
    CollectorStep step;
    int times;
  };
  Response answer(const Request& req);

  HttpsServer server_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Script_>, std::less<>> scripts_;
  std::map<std::string, std::vector<std::string>, std::less<>> bodies_;
  std::vector<GeneralObject> events_;
  std::string code_ = "AB12CD";
};

}  // namespace kestrune::testing
