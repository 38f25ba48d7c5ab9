// A loopback HTTPS server that a test scripts per request, and that records
// every request it receives.
//
//   TestCA ca;
//   HttpsServer server(ca.IssueServer());
//   server.Route("GET", "/api/v1/user", Response{.status = 200, .body = R"({"data":{}})"});
//   ASSERT_TRUE(server.Start());                      // listening when it returns
//   ... client.Get(server.URL("/api/v1/user")) ...
//   EXPECT_EQ(server.Requests().at(0).Value("user-agent"), "...");
//
// What it writes is exactly what the Response says: status line, headers in
// the given order and letter case (repeats too), then the body. It adds only
// the framing header ("Content-Length" or "Transfer-Encoding: chunked") and
// only when the test did not give one itself. A connection serves requests
// one after another until the client closes it, the request or the response
// carries "Connection: close", or the response ends it (framing kUntilClose,
// an early close).
//
// Delays are real time and end early when the server stops; Stop (and the
// destructor) shuts every connection down and joins every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/runtime.h"
#include "testing/test_ca.h"
#include "testing/tls_loopback.h"

namespace kestrune::testing {

enum class Framing : uint8_t {
  kContentLength,  // "Content-Length: <body size>"
  kChunked,        // "Transfer-Encoding: chunked", chunks of chunkSize
  kUntilClose,     // no framing header; the body ends when the connection does
};

struct Response {
  int status = 200;
  std::string reason{};  // empty: the usual phrase for the status
  Headers headers{};
  std::string body{};
  Framing framing = Framing::kContentLength;
  size_t chunkSize = 0;  // chunked: at most this many bytes a chunk; 0 puts the body in one

  // Before the status line.
  std::chrono::milliseconds headerDelay{0};
  // After this many body bytes have gone out, wait bodyPause.
  std::optional<size_t> pauseAfter{};
  std::chrono::milliseconds bodyPause{0};
  // Close the connection (cleanly, with TLS close_notify) after this many bytes
  // of the status line and headers, or after this many body bytes. Counts past
  // the end of the body mean its end; in a chunked body the close then still
  // comes before the chunk framing that ends it.
  std::optional<size_t> closeInHead{};
  std::optional<size_t> closeInBody{};
};

class HttpsServer {
 public:
  // Called on the connection's own thread; several may run at once.
  using Handler = std::function<Response(const Request&)>;

  explicit HttpsServer(const CertKey& cert);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Answers requests whose method and path (the target without its query)
  // match exactly; a later route for the same pair replaces the earlier one.
  // Routes may change while the server runs.
  void Route(std::string method, std::string path, Response response);
  void Route(std::string method, std::string path, Handler handler);
  // For requests no route matches; by default a 404 with an empty body.
  void Otherwise(Handler handler);

  // Returns once the server listens on 127.0.0.1 and, where available, ::1,
  // on a free port or the one given.
  [[nodiscard]] Status Start(uint16_t port = 0);
  void Stop();

  uint16_t Port() const { return listener_.Port(); }
  bool HasIPv6() const { return listener_.HasIPv6(); }
  // "https://127.0.0.1:<port><path>"; host "::1" or "localhost" for the others.
  std::string URL(std::string_view path, std::string_view host = "127.0.0.1") const;

  // Every complete request received so far, in arrival order.
  std::vector<Request> Requests() const;
  // Waits in real time, at most bound, until n requests have arrived.
  bool AwaitRequests(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Accepted connections, whether or not a request came on them.
  uint64_t Connections() const { return listener_.Accepted(); }

 private:
  void Serve(detail::TlsConnection& conn, const Context& ctx);
  Handler Find(const Request& req) const;

  mutable std::mutex mu_;
  mutable CondVar arrived_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Handler otherwise_;
  std::vector<Request> requests_;
  detail::LoopbackListener listener_;  // last: its workers use the rest
};

}  // namespace kestrune::testing
