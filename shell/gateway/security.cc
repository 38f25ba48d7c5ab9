/*
 * Guards the runtime call path and adds security headers to every response the gateway sends.
 * runtimeSecurity wraps the next handler: stream paths are refused and other non-call paths go
 * straight through. A runtime call must pass the Origin check, carry no chunk headers, stay within
 * kMaxRuntimeBody, decode from a JSON body or a form-encoded query and satisfy allowedRuntimeCall.
 * It is then handed on with its body re-wrapped by bodyOf. The URI predicates decide what counts
 * as the app's origin and which navigations the page may make.
 */
#include "shell/gateway/security.h"

#include <charconv>
#include <map>
#include <memory>

#include "core/foundation/ascii.h"
#include "shell/gateway/assets.h"

namespace kestrune {

namespace {

char lowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerByte(a[i]) != lowerByte(b[i])) return false;
  }
  return true;
}

GatewayResponse plainText(int status, std::string body) {
  GatewayResponse r;
  r.status = status;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// Set replaces any same-named header, so a handler's own value for these names is overwritten.
void setSecurityHeaders(GatewayResponse& r) {
  r.Set("Permissions-Policy", std::string(kPermissionsPolicy));
  r.Set("X-Content-Type-Options", "nosniff");
  r.Set("Referrer-Policy", "no-referrer");
}

// from_chars must consume the whole string: "12" gives 12, while "12a" and "" give nothing. "-3"
// gives -3, for the caller to judge.
std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Form decoding of one query key or value: "+" is a space, "%XX" a byte.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A '%' needs two more bytes: in "%4", i + 2 reaches size and the text is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%41" gives 'A'; a decoded byte may take any value, NUL included.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A body must be a JSON object of two or three members, drawn only from object, method and args.
// object and method must be whole numbers as runtimeNumber defines them; args is passed on for
// allowedRuntimeCall to judge.
Result<RuntimeCall> decodeBody(std::string_view body) {
  Result<JSONValue> tree = StrictJSON(body, kMaxRuntimeBody);
  if (!tree) return std::unexpected(tree.error());
  const JSONValue& v = *tree;
  int64_t n = lenMap(v);
  if (n < 2 || n > 3) return Fail(kInvalidInput);
  for (size_t i = 0; i < v.Size(); ++i) {
    std::string_view k = v.KeyAt(i);
    if (k != "object" && k != "method" && k != "args") return Fail(kInvalidInput);
  }
  std::optional<JSONValue> object = v.Find("object"), method = v.Find("method");
  if (!object || !method) return Fail(kInvalidInput);
  std::optional<int64_t> o = runtimeNumber(*object), m = runtimeNumber(*method);
  if (!o || !m) return Fail(kInvalidInput);
  return RuntimeCall{*o, *m, v.Find("args")};
}

Result<RuntimeCall> decodeQuery(std::string_view query) {
  // Keyed by decoded name, so "object=1&%6Fbject=2" is caught as a repeat.
  std::map<std::string, std::string, std::less<>> values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty parts from "&&" or a trailing '&' are skipped.
    if (part.empty()) continue;
    // A ';' anywhere in a part refuses the whole query.
    if (part.find(';') != std::string_view::npos) return Fail(kInvalidInput);
    size_t eq = part.find('=');
    std::optional<std::string> key = unescapeQuery(part.substr(0, eq));
    std::optional<std::string> value =
        unescapeQuery(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) return Fail(kInvalidInput);
    if (*key != "object" && *key != "method" && *key != "args") return Fail(kInvalidInput);
    if (!values.emplace(*key, *value).second) return Fail(kInvalidInput);
  }
  auto object = values.find("object"), method = values.find("method");
  if (object == values.end() || method == values.end()) return Fail(kInvalidInput);
  std::optional<int64_t> o = parseDecimal(object->second), m = parseDecimal(method->second);
  if (!o || !m) return Fail(kInvalidInput);
  RuntimeCall call{*o, *m, std::nullopt};
  // An empty args value counts as no args.
  if (auto a = values.find("args"); a != values.end() && !a->second.empty()) {
    Result<JSONValue> args = StrictJSON(a->second, kMaxRuntimeBody);
    if (!args) return std::unexpected(args.error());
    call.args = *args;
  }
  return call;
}

}  // namespace

// The bytes live in a shared string, so every copy of the reader gives the same bytes; each call
// returns at most limit bytes from the start.
BodyReader bodyOf(std::string bytes) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  return [shared](size_t limit) -> Result<std::string> { return shared->substr(0, limit); };
}

std::optional<std::string> GatewayResponse::Get(std::string_view name) const {
  for (const Header& h : headers) {
    if (equalFold(h.first, name)) return h.second;
  }
  return std::nullopt;
}

// Removing every case-insensitive match first leaves one header of that name, spelled as given
// here.
void GatewayResponse::Set(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return equalFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

GatewayResponse forbiddenResponse() { return plainText(403, "Forbidden\n"); }
GatewayResponse invalidRequestResponse() { return plainText(400, "Invalid request\n"); }
GatewayResponse notFoundResponse() { return plainText(404, "404 page not found\n"); }

// Accepts JSON numbers written as whole decimals from 0 to 100: 8 is accepted, while 8.0, 1e1, -1
// and 101 are not.
std::optional<int64_t> runtimeNumber(const JSONValue& v) {
  if (!v.IsNumber()) return std::nullopt;
  std::string_view t = v.Text();
  if (t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::optional<int64_t> n = parseDecimal(t);
  if (!n || *n < 0 || *n > 100) return std::nullopt;
  return n;
}

// -1 marks a non-object, so callers comparing sizes never mistake it for an empty object.
int64_t lenMap(const JSONValue& v) { return v.IsObject() ? static_cast<int64_t>(v.Size()) : -1; }

// System queries take methods 0 to 3 and no args beyond null or {}. Every other object needs an
// args object with a string call-id of 1 to 256 bytes. Cancel takes method 0 and nothing but the
// call-id. A bound call takes method 0 and exactly call-id, a methodName naming the bridge
// command, and an args array of one element. Any other object is refused.
bool allowedRuntimeCall(int64_t object, int64_t method, const std::optional<JSONValue>& args) {
  if (object == kRuntimeObjectSystem) {
    if (method < 0 || method > 3) return false;
    return !args || args->IsNull() || lenMap(*args) == 0;
  }
  if (!args || !args->IsObject()) return false;
  std::optional<JSONValue> callID = args->Find("call-id");
  if (!callID || !callID->IsString() || callID->Text().empty() || callID->Text().size() > 256) return false;
  if (object == kRuntimeObjectCancel) return method == 0 && lenMap(*args) == 1;
  if (object == kRuntimeObjectCall) {
    if (method != 0 || lenMap(*args) != 3) return false;
    std::optional<JSONValue> name = args->Find("methodName"), callArgs = args->Find("args");
    return name && name->IsString() && name->Text() == kBridgeCommandName && callArgs && callArgs->IsArray() &&
           callArgs->Size() == 1;
  }
  return false;
}

bool allowedRuntimeOrigin(const GatewayRequest& r) {
  std::optional<std::string> origin;
  for (const Header& h : r.headers) {
    // When Origin is repeated, the last one is checked.
    if (equalFold(h.first, "Origin")) origin = h.second;
  }
  // A request without an Origin, or with an empty one, is allowed; only a present origin is
  // checked.
  if (!origin || origin->empty()) return true;
  std::string_view o = *origin;
  for (char c : o) {
    // Whitespace and control bytes make the origin malformed.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  size_t colon = o.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(o[0])) return false;
  std::string scheme;
  for (char c : o.substr(0, colon)) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    scheme.push_back(lowerByte(c));
  }
  if (scheme != kAppScheme && scheme != "http" && scheme != "https") return false;
  std::string_view rest = o.substr(colon + 1);
  // A bare origin is "//host[:port]" and nothing else.
  if (!rest.starts_with("//")) return false;
  std::string_view host = rest.substr(2);
  if (host.find_first_of("@/?#\\") != std::string_view::npos) return false;
  if (host.empty()) return false;
  return equalFold(host, r.host);
}

// True when the scheme is the app's and the authority, the text up to the first '/', '?', '#' or
// '\', equals kAppHost, both compared ignoring case. An authority with a port or user info does
// not match.
bool appOriginURI(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos || !equalFold(uri.substr(0, colon), kAppScheme)) return false;
  std::string_view rest = uri.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  return equalFold(authority, kAppHost);
}

bool pageNavigationURI(std::string_view uri) {
  if (!appOriginURI(uri)) return false;
  // appOriginURI has just shown the URI holds "//", so find cannot miss.
  std::string_view rest = uri.substr(uri.find("//") + 2);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return true;  // the origin alone, or with a query or fragment
  rest = rest.substr(slash);
  rest = rest.substr(0, rest.find_first_of("?#"));
  // As the scheme handler will see it, and every runtime path below the prefix.
  std::optional<std::string> path = cleanAssetPath(rest);
  if (!path) return false;
  // The runtime prefix is kRuntimeCallPath up to its last '/'. Navigating to that prefix or
  // anything below it is refused; other cleaned paths on the app's origin are allowed.
  const std::string_view runtime = kRuntimeCallPath.substr(0, kRuntimeCallPath.rfind('/'));
  return !(*path == runtime || path->starts_with(std::string(runtime) + "/"));
}

Result<RuntimeCall> decodeRuntimeCall(std::string_view body, std::string_view query) {
  // A non-empty body wins; the query is read only when the body is empty.
  return body.empty() ? decodeQuery(query) : decodeBody(body);
}

GatewayHandler runtimeSecurity(GatewayHandler next) {
  return [next = std::move(next)](const GatewayRequest& r) -> GatewayResponse {
    auto refuse = [](GatewayResponse resp) {
      setSecurityHeaders(resp);
      return resp;
    };
    // Stream paths are refused before any other check, whatever their origin.
    if (r.path.starts_with(kRuntimeStreamPrefix)) return refuse(forbiddenResponse());
    if (r.path != kRuntimeCallPath) {
      GatewayResponse resp = next(r);
      setSecurityHeaders(resp);
      return resp;
    }
    if (!allowedRuntimeOrigin(r)) return refuse(forbiddenResponse());
    for (const Header& h : r.headers) {
      std::string lower;
      for (char c : h.first) lower.push_back(lowerByte(c));
      // Names are lower-cased first, so the case a request used does not change the outcome.
      if (lower.starts_with(kRuntimeChunkHeaderPrefix)) return refuse(forbiddenResponse());
    }
    std::string body;
    if (r.body) {
      // One byte past the limit tells an over-long body from one of exactly kMaxRuntimeBody bytes.
      Result<std::string> got = r.body(kMaxRuntimeBody + 1);
      if (!got || got->size() > kMaxRuntimeBody) return refuse(invalidRequestResponse());
      body = std::move(*got);
    }
    Result<RuntimeCall> call = decodeRuntimeCall(body, r.query);
    if (!call) return refuse(invalidRequestResponse());
    if (!allowedRuntimeCall(call->object, call->method, call->args)) return refuse(forbiddenResponse());
    // The next handler gets the already-read bytes in a new reader, so it reads the same body the
    // checks passed.
    GatewayRequest passed = r;
    passed.body = bodyOf(std::move(body));
    GatewayResponse resp = next(passed);
    setSecurityHeaders(resp);
    return resp;
  };
}

}  // namespace kestrune
