/*
 * Serves each accepted TLS connection by reading requests in a loop, recording each one under mu_
 * and waking AwaitRequests waiters, then choosing a handler by exact method and path. If no route
 * matches it uses the fallback, and with neither it answers a bare 404. Compose turns the chosen
 * Response into one string of wire bytes and works out the offsets where a pause or an early close
 * falls, so Serve only slices and writes that string. The connection ends on a failed handshake, a
 * malformed request (answered with a fixed 400), a failed write, a cancelled delay, or when the
 * response or request asks for a close.
 */
#include "testing/https_server.h"

#include <algorithm>

namespace kestrune::testing {
namespace {

std::string_view Phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

// Tells whether the test already gave a framing header, so Compose adds its own only when it is
// missing.
bool HasHeader(const Headers& hs, std::string_view name) {
  return std::any_of(hs.begin(), hs.end(), [&](const Header& h) { return SameName(h.name, name); });
}

// Writes n in lower-case hex for a chunk-size line, prepending each digit so the most significant
// ends up first; e.g. 1000 gives "3e8". The do-while still yields one digit when n is 0.
std::string Hex(size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), kDigits[n % 16]);
    n /= 16;
  } while (n != 0);
  return s;
}

// Whether a Connection header value lists the "close" option.
bool ListsClose(std::string_view value) {
  // The bound is <= size so the token after a trailing comma is still checked; from then passes
  // size and the loop ends. For example "keep-alive, close" yields the tokens "keep-alive" and
  // "close" after trimming spaces and tabs.
  for (size_t from = 0; from <= value.size();) {
    size_t comma = value.find(',', from);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view token = value.substr(from, comma - from);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (SameName(token, "close")) return true;
    from = comma + 1;
  }
  return false;
}

// The bytes of a response on the wire, with the wire offsets where a pause or
// a close falls.
struct Wire {
  std::string bytes;
  std::optional<size_t> pauseAt;
  std::optional<size_t> closeAt;
  bool endsConnection = false;
};

Wire Compose(const Request& req, const Response& r) {
  Wire w;
  // 1xx, 204 and 304 get neither a framing header nor body bytes, even when Response.body is set,
  // as the 204 test case shows.
  const bool noBody = (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  // HEAD still gets the Content-Length of the body it would have had, but none of the body bytes.
  const bool head = req.method == "HEAD";

  w.bytes = "HTTP/1.1 " + std::to_string(r.status) + " ";
  w.bytes += r.reason.empty() ? Phrase(r.status) : std::string_view(r.reason);
  w.bytes += "\r\n";
  for (const Header& h : r.headers) w.bytes += h.name + ": " + h.value + "\r\n";
  if (!noBody && r.framing == Framing::kContentLength && !HasHeader(r.headers, "content-length")) {
    w.bytes += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  if (!noBody && r.framing == Framing::kChunked && !HasHeader(r.headers, "transfer-encoding")) {
    w.bytes += "Transfer-Encoding: chunked\r\n";
  }
  w.bytes += "\r\n";
  const size_t headLen = w.bytes.size();
  // A count past the head closes right after the blank line. Once closeAt is set here, closeInBody
  // is ignored below.
  if (r.closeInHead) w.closeAt = std::min(*r.closeInHead, headLen);

  // Offsets past the body's end count as its end.
  const bool body = !noBody && !head;
  // When no body is sent the size is 0, so pause and close offsets clamp to 0 and land at the end
  // of the head.
  const size_t bodySize = body ? r.body.size() : 0;
  std::optional<size_t> pauseBody = r.pauseAfter;
  std::optional<size_t> closeBody;
  if (!w.closeAt) closeBody = r.closeInBody;
  if (pauseBody) pauseBody = std::min(*pauseBody, bodySize);
  if (closeBody) closeBody = std::min(*closeBody, bodySize);
  // Offset 0 is handled here because the chunk loop matches only offsets above a chunk's start,
  // and the plain branch matches only offsets above 0.
  if (pauseBody == 0u) w.pauseAt = headLen;
  if (closeBody == 0u) w.closeAt = headLen;

  if (body && r.framing == Framing::kChunked) {
    // chunkSize 0 puts the whole body in one chunk; the max keeps step nonzero so the loop always
    // advances.
    const size_t step = r.chunkSize == 0 ? std::max<size_t>(r.body.size(), 1) : r.chunkSize;
    for (size_t from = 0; from < r.body.size(); from += step) {
      const size_t n = std::min(step, r.body.size() - from);
      w.bytes += Hex(n) + "\r\n";
      const size_t dataAt = w.bytes.size();
      w.bytes.append(r.body, from, n);
      w.bytes += "\r\n";
      // A body offset maps to the wire position just after that byte inside the chunk's data,
      // before its CRLF. For example, body "abcdef" with chunkSize 2 and closeInBody 3 falls in
      // the chunk covering 2..4, giving "2\r\nab\r\n2\r\nc".
      if (pauseBody > from && pauseBody <= from + n) w.pauseAt = dataAt + (*pauseBody - from);
      if (closeBody > from && closeBody <= from + n) w.closeAt = dataAt + (*closeBody - from);
    }
    w.bytes += "0\r\n\r\n";
  } else if (body) {
    w.bytes += r.body;
    if (pauseBody > 0u) w.pauseAt = headLen + *pauseBody;
    if (closeBody > 0u) w.closeAt = headLen + *closeBody;
  }
  // A pause after the close point would never be reached, so it is dropped; this also keeps
  // pauseAt within the cut bytes Serve slices.
  if (w.pauseAt && w.closeAt && *w.pauseAt > *w.closeAt) w.pauseAt.reset();
  // kUntilClose ends the connection only when a body may follow; for 1xx, 204 and 304 it does not.
  w.endsConnection = w.closeAt.has_value() || (!noBody && r.framing == Framing::kUntilClose) ||
                     std::any_of(r.headers.begin(), r.headers.end(), [](const Header& h) {
                       return SameName(h.name, "connection") && ListsClose(h.value);
                     });
  return w;
}

// HTTP/1.0 closes only when it has no Connection header at all; a 1.0 request whose Connection
// values do not list close keeps the connection open.
bool WantsClose(const Request& req) {
  const std::vector<std::string> values = req.Values("connection");
  if (std::any_of(values.begin(), values.end(), [](const std::string& v) { return ListsClose(v); })) return true;
  return req.version == "HTTP/1.0" && values.empty();
}

}  // namespace

// The listener runs Serve once per accepted connection, with a context that Stop cancels.
HttpsServer::HttpsServer(const CertKey& cert)
    : listener_(cert, [this](detail::TlsConnection& conn, const Context& ctx) { Serve(conn, ctx); }) {}

HttpsServer::~HttpsServer() { Stop(); }

void HttpsServer::Route(std::string method, std::string path, Response response) {
  // The Response is captured once and copied out on every call, so each matching request gets the
  // same answer.
  Route(std::move(method), std::move(path), [response = std::move(response)](const Request&) { return response; });
}

void HttpsServer::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard g(mu_);
  // Assigning over an existing key replaces that method and path's earlier handler.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpsServer::Otherwise(Handler handler) {
  std::lock_guard g(mu_);
  otherwise_ = std::move(handler);
}

Status HttpsServer::Start(uint16_t port) { return listener_.Start(port); }

void HttpsServer::Stop() { listener_.Stop(); }

std::string HttpsServer::URL(std::string_view path, std::string_view host) const {
  return LoopbackURL(host, Port(), path);
}

std::vector<Request> HttpsServer::Requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

bool HttpsServer::AwaitRequests(size_t n, std::chrono::milliseconds bound) const {
  Context limit = WithTimeout(Background(), SystemClock(), bound);
  std::unique_lock lk(mu_);
  // The predicate is checked under mu_, the lock Serve holds while appending, so any request
  // counted here is already in Requests().
  return arrived_.Wait(limit, lk, [&] { return requests_.size() >= n; }).has_value();
}

HttpsServer::Handler HttpsServer::Find(const Request& req) const {
  std::lock_guard g(mu_);
  // The key uses Path(), so a query string never affects matching. The handler is copied out under
  // the lock and then runs without mu_ held, so a concurrent Route cannot change it mid-call.
  if (auto it = routes_.find({req.method, req.Path()}); it != routes_.end()) return it->second;
  return otherwise_;
}

void HttpsServer::Serve(detail::TlsConnection& conn, const Context& ctx) {
  if (!conn.Handshake()) return;
  // As the Expect test shows, the reader sends 100 Continue itself before the body arrives.
  detail::RequestReader reader(conn, /*answerContinue=*/true);
  for (;;) {
    Request req;
    const detail::ReadOutcome got = reader.Next(req);
    if (got == detail::ReadOutcome::kClosed) break;
    if (got == detail::ReadOutcome::kMalformed) {
      (void)conn.Write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    {
      std::lock_guard g(mu_);
      // Requests are recorded before the handler and any delay run, so AwaitRequests returns while
      // the answer is still pending; the Stop test relies on this.
      requests_.push_back(req);
    }
    arrived_.NotifyAll();

    const Handler handler = Find(req);
    // With no route and no Otherwise handler, the answer is a bare 404 with an empty body.
    const Response resp = handler ? handler(req) : Response{.status = 404};
    const Wire w = Compose(req, resp);
    // Sleep fails when Stop cancels ctx, and the connection then ends without writing anything.
    if (resp.headerDelay.count() > 0 && !Sleep(ctx, SystemClock(), resp.headerDelay)) break;
    // Bytes after closeAt are never sent; pauseAt is at most closeAt, so the substr calls below
    // stay in range.
    const std::string_view bytes = std::string_view(w.bytes).substr(0, w.closeAt.value_or(w.bytes.size()));
    if (w.pauseAt) {
      if (!conn.Write(bytes.substr(0, *w.pauseAt)) || !Sleep(ctx, SystemClock(), resp.bodyPause)) break;
      if (!conn.Write(bytes.substr(*w.pauseAt))) break;
    } else if (!conn.Write(bytes)) {
      break;
    }
    if (w.endsConnection || WantsClose(req)) break;
  }
  // Every path out of the loop after the handshake reaches this Close, which sends close_notify
  // even after an early cut; the wire test checks closeNotify in each case.
  conn.Close();
}

}  // namespace kestrune::testing
