// A loopback feed of one signed document (a policy or a release index) on its
// own TLS server: it serves the last document published, and scripted faults
// answer the next requests first.
//
//   TestCA ca;
//   SignedFeed feed(ca);
//   ASSERT_TRUE(feed.Start());
//   build.PolicyURLs = {feed.URL()};
//   feed.Publish(envelope);
//   feed.Script({FeedFault::kServerError, FeedFault::kSlow});   // then the document again
//   feed.Requests();                                             // how many arrived
//
// Safe for concurrent use; the server answers on its own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"
#include "testing/https_server.h"
#include "testing/test_ca.h"

namespace kestrune::testing {

enum class FeedFault : uint8_t {
  kServerError,  // 503 with an empty body
  kSlow,         // the document, after slowPause before the status line
  kNotFound,     // 404
};

class SignedFeed {
 public:
  explicit SignedFeed(const TestCA& ca, std::string path = "/feed.json");
  [[nodiscard]] Status Start() { return server_.Start(); }
  void Stop() { server_.Stop(); }
  // "https://<host>:<port>" + the path.
  std::string URL(std::string_view host = "127.0.0.1") const;
  // What every unscripted request gets from now on.
  void Publish(std::string document);
  // Each fault answers one request, in order.
  void Script(std::vector<FeedFault> faults);
  // Requests that reached the path, counted as soon as they arrive.
  size_t Requests() const;
  HttpsServer& Server() { return server_; }
  std::chrono::milliseconds slowPause{30000};

 private:
  Response answer();

  const std::string path_;
  mutable std::mutex mu_;
  std::string document_;
  std::deque<FeedFault> faults_;
  HttpsServer server_;  // last: its threads use the rest
};

}  // namespace kestrune::testing
