// What the loopback servers of the kit share: the request record they keep,
// and (in detail) the TLS listener and connection they are built on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "core/foundation/errors.h"
#include "core/foundation/runtime.h"
#include "testing/test_ca.h"

namespace kestrune::testing {

struct Header {
  std::string name{};
  std::string value{};
  bool operator==(const Header&) const = default;
};
// In wire order, names exactly as written, repeated names kept.
using Headers = std::vector<Header>;

// One request as a server of the kit received it.
struct Request {
  std::string method{};
  std::string target{};   // as sent, query included
  std::string version{};  // "HTTP/1.1"
  Headers headers{};
  std::string body{};  // chunked bodies arrive decoded
  // The accepted connection it came on, counted from 1 per server: requests
  // with the same number shared a connection.
  uint64_t connection = 0;
  std::string localAddress{};  // the listener it reached: "127.0.0.1" or "::1"

  // The target without its query.
  std::string Path() const;
  // The values of a header, name compared without regard to case, in order.
  std::vector<std::string> Values(std::string_view name) const;
  std::optional<std::string> Value(std::string_view name) const;
};

// ASCII case-insensitive comparison, as HTTP compares header names.
bool SameName(std::string_view a, std::string_view b);

// "https://127.0.0.1:port/path"; an IPv6 host gets its brackets.
std::string LoopbackURL(std::string_view host, uint16_t port, std::string_view path);

namespace detail {

// One accepted TCP connection and its server-side TLS session. Used by one
// thread; only the listener's stop reaches in, by shutting the socket down.
class TlsConnection {
 public:
  TlsConnection(int fd, SSL_CTX* ctx, uint64_t serial, std::string localAddress);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  bool Handshake();
  // Appends what arrives; false once the peer has closed or the read failed.
  bool ReadMore(std::string& into);
  bool Write(std::string_view bytes);
  // close_notify (unless notify is false, as a cut connection ends), end of
  // the TCP stream, then a short drain of what the peer still sends so that
  // closing does not reset data it has yet to read.
  void Close(bool notify = true);
  // Waits (bounded) for the peer's first bytes, then makes the coming close
  // reset the connection instead of ending it.
  void Reset();

  uint64_t Serial() const { return serial_; }
  const std::string& LocalAddress() const { return local_; }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  uint64_t serial_;
  std::string local_;
  bool failed_ = false;  // after a fatal TLS error no close_notify may follow
  bool closed_ = false;
};

enum class ReadOutcome : uint8_t { kRequest, kClosed, kMalformed };

// Reads requests one after another from a connection, keeping what a client
// sent ahead. With answerContinue, "Expect: 100-continue" gets its interim
// answer before the body is read.
class RequestReader {
 public:
  RequestReader(TlsConnection& conn, bool answerContinue) : conn_(conn), answerContinue_(answerContinue) {}
  ReadOutcome Next(Request& out);

 private:
  bool FillTo(size_t n);
  std::optional<std::string> Line();  // a CRLF-ended line, CRLF removed
  bool ReadChunked(std::string& body);

  TlsConnection& conn_;
  bool answerContinue_;
  std::string buf_;
};

// Listens on 127.0.0.1 and, where the machine has it, ::1, on one port the
// kernel chooses; runs serve on a worker of its own for each accepted
// connection. The scope handed to serve ends on Stop, which also shuts every
// connection's socket down and then joins every worker.
class LoopbackListener {
 public:
  using Serve = std::function<void(TlsConnection&, const Context&)>;

  LoopbackListener(const CertKey& cert, Serve serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Returns once both sockets listen, on a free port or the one given
  // (a demo's fixed addresses). Once only: Stop is final.
  [[nodiscard]] Status Start(uint16_t port = 0);
  void Stop();

  uint16_t Port() const { return port_; }
  bool HasIPv6() const { return ipv6_; }
  uint64_t Accepted() const;
  bool AwaitAccepted(uint64_t n, std::chrono::milliseconds bound) const;

 private:
  Status Bind(uint16_t wanted);
  void AcceptLoop(const Context& ctx);

  Serve serve_;
  SSL_CTX* ctx_ = nullptr;
  std::string certError_;
  int listen4_ = -1;
  int listen6_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  bool ipv6_ = false;
  bool started_ = false;
  bool stopped_ = false;
  mutable std::mutex mu_;
  mutable CondVar accepted_cv_;
  uint64_t accepted_ = 0;
  TaskGroup workers_;  // last: its workers use the rest
};

}  // namespace detail
}  // namespace kestrune::testing
