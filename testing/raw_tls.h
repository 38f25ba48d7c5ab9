// A TLS responder for answers no well-behaved server gives: exact bytes after
// the request, a TCP connection whose TLS handshake never completes, or a
// completed handshake followed by silence.
//
//   RawTlsResponder raw(ca.IssueServer(), {RawStep::Bytes("HTTP/1.1 2OO OK\r\n\r\n")});
//   ASSERT_TRUE(raw.Start());
//   ... client.Get(raw.URL("/")) fails ...
//
// Connection i (counted from 0) gets script[i]; once the script is used up,
// its last step repeats.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/errors.h"
#include "core/foundation/runtime.h"
#include "testing/test_ca.h"
#include "testing/tls_loopback.h"

namespace kestrune::testing {

struct RawStep {
  enum class Kind : uint8_t {
    kBytes,        // handshake, read one request, write bytes, close cleanly
    kBytesThenCut, // the same, but end the TCP stream without a TLS close_notify
    kNoHandshake,  // accept the TCP connection, then read nothing until Stop
    kStall,        // complete the handshake, then read and write nothing until Stop
    kReset,        // wait for the client's first bytes, then reset the TCP connection
  };
  Kind kind = Kind::kBytes;
  std::string bytes{};

  static RawStep Bytes(std::string bytes) { return RawStep{Kind::kBytes, std::move(bytes)}; }
  static RawStep BytesThenCut(std::string bytes) { return RawStep{Kind::kBytesThenCut, std::move(bytes)}; }
  static RawStep NoHandshake() { return RawStep{Kind::kNoHandshake, {}}; }
  static RawStep Stall() { return RawStep{Kind::kStall, {}}; }
  static RawStep Reset() { return RawStep{Kind::kReset, {}}; }
};

class RawTlsResponder {
 public:
  RawTlsResponder(const CertKey& cert, std::vector<RawStep> script);
  ~RawTlsResponder();
  RawTlsResponder(const RawTlsResponder&) = delete;
  RawTlsResponder& operator=(const RawTlsResponder&) = delete;

  // Returns once it listens on 127.0.0.1 and, where available, ::1.
  [[nodiscard]] Status Start();
  // Ends stalled connections and joins every thread.
  void Stop();

  uint16_t Port() const { return listener_.Port(); }
  bool HasIPv6() const { return listener_.HasIPv6(); }
  std::string URL(std::string_view path, std::string_view host = "127.0.0.1") const;

  uint64_t Connections() const { return listener_.Accepted(); }
  // Waits in real time, at most bound, until n connections were accepted.
  bool AwaitConnections(uint64_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // The requests read by kBytes steps, in arrival order.
  std::vector<Request> Requests() const;

 private:
  void Serve(detail::TlsConnection& conn, const Context& ctx);

  const std::vector<RawStep> script_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  detail::LoopbackListener listener_;  // last: its workers use the rest
};

}  // namespace kestrune::testing
