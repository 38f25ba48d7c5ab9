// The one way the client talks to the operator's services: a small transport
// interface, its plain HTTPS implementation, and the rules callers apply to a
// response's status and Retry-After header.
//
//   auto transport = NewDirectHTTPSTransport();            // 6 s for a whole call
//   Result<HTTPResponse> r = transport->Request(ctx, HTTPRequest{.URL = url});
//   if (!r) return Fail(r.error());                         // CANCELLED, CONTROL_UNAVAILABLE, ...
//   if (Status st = RequireSuccess(*r, "account"); !st) return Fail(st.error());
//
// A non-success status is not a transport error: Request returns every final
// status but a redirect, and RequireSuccess turns it into the operation's code.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "core/foundation/errors.h"
#include "core/foundation/json.h"
#include "core/foundation/runtime.h"

namespace kestrune {

struct HTTPRequest {
  std::string URL{};     // absolute https URL, canonicalised before use
  std::string Method{};  // "GET" or "POST"; empty means "GET"
  std::map<std::string, std::string> Headers{};  // set after the defaults, replacing them by name
  std::string Body{};                            // sent as is; empty sends none
  int64_t MaxBytes = 0;                          // largest accepted body; 0 means kDefaultMaxBytes

  // Under the field names: the privileged helper carries requests this way.
  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("URL", &HTTPRequest::URL),
        jsonField("Method", &HTTPRequest::Method),
        jsonField("Headers", &HTTPRequest::Headers),
        jsonField("Body", &HTTPRequest::Body),
        jsonField("MaxBytes", &HTTPRequest::MaxBytes),
    };
  }
  bool operator==(const HTTPRequest&) const = default;
};

struct HTTPResponse {
  int Status = 0;
  // Names in lower case; the values of a repeated header joined by ",".
  std::map<std::string, std::string> Headers{};
  // Every run of invalid UTF-8 bytes replaced by one U+FFFD.
  std::string Body{};

  // Under the field names: the privileged helper carries responses this way.
  static constexpr auto JSONFields() {
    return std::tuple{
        jsonField("Status", &HTTPResponse::Status),
        jsonField("Headers", &HTTPResponse::Headers),
        jsonField("Body", &HTTPResponse::Body),
    };
  }
  bool operator==(const HTTPResponse&) const = default;
};

class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual Result<HTTPResponse> Request(const Context& ctx, const HTTPRequest& req) = 0;
};

inline constexpr int64_t kDefaultMaxBytes = 524288;
inline constexpr std::chrono::milliseconds kDefaultHTTPTimeout{6000};
inline constexpr std::chrono::milliseconds kTCPConnectTimeout{3000};
inline constexpr std::chrono::milliseconds kTLSHandshakeTimeout{3000};
// The largest response head accepted; far above any real service's.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;
inline constexpr std::string_view kUserAgent = "R2EdiduDurazer/0.1";

// HTTPS/1.1 over a fresh connection per call: no redirects followed, no proxy,
// no cookies, no content decoding, TLS 1.2 or later verified against the
// system's trust store (or the bundle given, for tests). Holds no mutable
// state, so any number of threads may call Request at once.
class DirectHTTPSTransport final : public Transport {
 public:
  // timeout bounds a whole call, from its start to the end of the body.
  // trustBundle: a PEM file of trusted roots in place of the system store.
  explicit DirectHTTPSTransport(std::chrono::milliseconds timeout = kDefaultHTTPTimeout,
                                std::string trustBundle = {});

  // CANCELLED when ctx has ended (before or during the call); INVALID_INPUT
  // for a URL, method, header or negative MaxBytes that cannot be used;
  // CONTROL_UNAVAILABLE for connect, TLS and protocol failures, the call's
  // own time limit, a redirect status, a body over the cap, and a body
  // without Content-Length or chunked framing whose connection ended without
  // TLS close_notify (it may have been cut short).
  [[nodiscard]] Result<HTTPResponse> Request(const Context& ctx, const HTTPRequest& req) override;

  std::chrono::milliseconds Timeout() const { return timeout_; }

 private:
  const std::chrono::milliseconds timeout_;
  const std::string trustBundle_;
};

std::shared_ptr<DirectHTTPSTransport> NewDirectHTTPSTransportTimeout(std::chrono::milliseconds timeout,
                                                                     std::string trustBundle = {});
// The same with kDefaultHTTPTimeout.
std::shared_ptr<DirectHTTPSTransport> NewDirectHTTPSTransport(std::string trustBundle = {});

// Ok for a 2xx status; otherwise the AppError that the status means for the
// operation: "login", "account", "subscription", or "public" (also any other
// word). A 429 is RATE_LIMITED with the delay of its "retry-after" header,
// read against the clock's wall time.
[[nodiscard]] Status RequireSuccess(const HTTPResponse& resp, std::string_view operation,
                                    const Clock& clock = SystemClock());

// The longest delay a Retry-After header can ask for: a larger hint from one
// answer must not hold synchronisation back for longer.
inline constexpr int64_t kMaxRetryAfterMs = 3'600'000;

// The delay in milliseconds that a Retry-After value asks for at the wall time
// nowMs (milliseconds since the Unix epoch): delta-seconds or an HTTP date,
// never less than 1000 and never more than kMaxRetryAfterMs; 30000 for empty
// or unreadable text.
int64_t RetryAfter(std::string_view value, int64_t nowMs);

// An HTTP date (IMF-fixdate, or the obsolete RFC 850 and asctime forms) in
// milliseconds since the Unix epoch; nowMs places a two-digit year.
std::optional<int64_t> ParseHTTPDate(std::string_view value, int64_t nowMs);

}  // namespace kestrune
