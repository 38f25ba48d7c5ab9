/*
 * Table-driven tests fix how the request filter and the URL predicates declared beside it behave.
 * Each filter case wraps a Recorder as the inner handler, runs one request through
 * runtimeSecurity, and checks two things: the status, and whether the inner handler was reached. A
 * 200 means it ran once and saw the body byte for byte. A 400 or 403 means it never ran and the
 * filter's own plain-text refusal came back. Every response, passed or refused, must carry the
 * same three security headers.
 */
#include "shell/gateway/security.h"

#include <gtest/gtest.h>

#include <atomic>

#include "shell/gateway/gateway_test_kit.h"

namespace kestrune {
namespace {

// Held as an owned string so it can be joined with + into the JSON bodies of the cases below.
const std::string kBound(kBridgeCommandName);

// Every case here starts from the shared kit's runtime POST, then overrides its path, query, host
// or body reader as the row needs.
GatewayRequest post(std::string body, std::vector<Header> headers = {}) {
  return gatewaytest::runtimePost(std::move(body), std::move(headers));
}

// Stands in for the inner handler and records how often the filter let a request through and which
// body it forwarded.
struct Recorder {
  // Stays 0 for every refused request; the loops check it against 1 or 0.
  std::atomic<int> calls{0};
  std::string lastBody;
  GatewayHandler handler() {
    return [this](const GatewayRequest& r) {
      ++calls;
      // Reads up to 1 << 20 bytes, far above kMaxRuntimeBody, so a forwarded body is never cut
      // here; a request without a reader records an empty string.
      lastBody = r.body ? *r.body(1 << 20) : std::string();
      GatewayResponse resp;
      resp.Set("Content-Type", "text/plain");
      resp.Set("Referrer-Policy", "origin");  // the filter's value must win
      resp.body = "passed";
      return resp;
    };
  }
};

// Checked on refusals as well as passes. Since the Recorder sets its own Referrer-Policy, the
// filter must set these after the inner handler returns as well as on its own answers.
void expectSecurityHeaders(const GatewayResponse& r) {
  EXPECT_EQ(r.Get("Permissions-Policy"), std::string(kPermissionsPolicy));
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Get("Referrer-Policy"), "no-referrer");
}

// One row of BodyTable: a name shown by SCOPED_TRACE, the exact body posted, and the expected
// status.
struct BodyCase {
  std::string name;
  std::string body;
  int status;  // 200 when it passes to the next handler
};

// The table separates two refusals. 400 means the body is not a well-formed call: wrong JSON
// shape, numbers that are not plain integers from 0 to 100, duplicate keys, unknown or extra
// members, or trailing bytes. 403 means the call is well-formed but not on the allow-list. For
// example, object 8 method 3 passes, method 4 is 403, and object 101 is 400.
TEST(RuntimeSecurity, BodyTable) {
  // The one allowed bound call: object 0, method 0, and args holding exactly call-id, methodName
  // equal to kBridgeCommandName, and a one-element args array.
  const std::string call = R"({"object":0,"method":0,"args":{"call-id":"a","methodName":")" + kBound +
                           R"(","args":[{"type":"state"}]}})";
  // The call-id rows fix the bound-call boundary: a 256-character id passes, while 257 characters,
  // an empty id and a numeric id are 403. Cancel (object 10, method 0) takes only a call-id
  // member.
  const std::vector<BodyCase> cases = {
      {"system query 3", R"({"object":8,"method":3})", 200},
      {"system query 0 null args", R"({"object":8,"method":0,"args":null})", 200},
      {"system query empty args", R"({"object":8,"method":1,"args":{}})", 200},
      {"system query 4", R"({"object":8,"method":4})", 403},
      {"system query with args", R"({"object":8,"method":0,"args":{"x":1}})", 403},
      {"system query args array", R"({"object":8,"method":0,"args":[]})", 403},
      {"bridge command", call, 200},
      {"bridge command two args",
       R"({"object":0,"method":0,"args":{"call-id":"a","methodName":")" + kBound + R"(","args":[1,2]}})", 403},
      {"bridge command fourth member",
       R"({"object":0,"method":0,"args":{"call-id":"a","methodName":")" + kBound + R"(","args":[1],"x":1}})", 403},
      {"bridge command empty call id",
       R"({"object":0,"method":0,"args":{"call-id":"","methodName":")" + kBound + R"(","args":[1]}})", 403},
      {"bridge command call id 256",
       R"({"object":0,"method":0,"args":{"call-id":")" + std::string(256, 'c') + R"(","methodName":")" + kBound +
           R"(","args":[1]}})",
       200},
      {"bridge command call id 257",
       R"({"object":0,"method":0,"args":{"call-id":")" + std::string(257, 'c') + R"(","methodName":")" + kBound +
           R"(","args":[1]}})",
       403},
      {"bridge command numeric call id",
       R"({"object":0,"method":0,"args":{"call-id":7,"methodName":")" + kBound + R"(","args":[1]}})", 403},
      {"other method name",
       R"({"object":0,"method":0,"args":{"call-id":"a","methodName":"kestrune.Bridge.Quit","args":[1]}})", 403},
      {"args not an array",
       R"({"object":0,"method":0,"args":{"call-id":"a","methodName":")" + kBound + R"(","args":{"0":1}}})", 403},
      {"bound method 1", R"({"object":0,"method":1,"args":{"call-id":"a","methodName":")" + kBound + R"(","args":[1]}})",
       403},
      {"bridge command no args", R"({"object":0,"method":0})", 403},
      {"cancel", R"({"object":10,"method":0,"args":{"call-id":"a"}})", 200},
      {"cancel extra member", R"({"object":10,"method":0,"args":{"call-id":"a","x":1}})", 403},
      {"cancel method 1", R"({"object":10,"method":1,"args":{"call-id":"a"}})", 403},
      {"clipboard object", R"({"object":2,"method":0,"args":{"call-id":"a"}})", 403},
      {"window object", R"({"object":5,"method":0,"args":{"call-id":"a"}})", 403},
      {"object as string", R"({"object":"0","method":0})", 400},
      {"object as fraction", R"({"object":0.0,"method":0})", 400},
      {"object with exponent", R"({"object":8e0,"method":0})", 400},
      {"object negative", R"({"object":-1,"method":0})", 400},
      {"object 101", R"({"object":101,"method":0})", 400},
      {"method as bool", R"({"object":8,"method":true})", 400},
      {"one member", R"({"object":0})", 400},
      {"four members", R"({"object":8,"method":0,"args":null,"x":1})", 400},
      {"unknown member", R"({"object":8,"x":0})", 400},
      {"not an object", R"([8,0])", 400},
      {"not JSON", R"({"object":8,"method":0)", 400},
      {"duplicate key", R"({"object":8,"object":8,"method":0})", 400},
      {"trailing bytes", R"({"object":8,"method":0} x)", 400},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder next;
    // A fresh Recorder and a fresh filter for each row, so call counts never carry over between
    // cases.
    GatewayResponse r = runtimeSecurity(next.handler())(post(c.body));
    EXPECT_EQ(r.status, c.status);
    expectSecurityHeaders(r);
    if (c.status == 200) {
      EXPECT_EQ(next.calls, 1);
      EXPECT_EQ(next.lastBody, c.body);  // the body goes on unchanged
    } else {
      EXPECT_EQ(next.calls, 0);
      // Refusals come from forbiddenResponse or invalidRequestResponse, both plain UTF-8 text with
      // fixed bodies.
      EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.body, c.status == 403 ? "Forbidden\n" : "Invalid request\n");
    }
  }
}

// Oversize is treated as malformed (400), not as forbidden (403), and the inner handler never sees
// it.
TEST(RuntimeSecurity, BodyLimit) {
  // A valid call padded with spaces to exactly the limit passes; one byte more is refused.
  const std::string call = R"({"object":8,"method":3})";
  // The call text is 23 bytes, so 32745 spaces are appended; trailing whitespace is valid JSON, so
  // the padded body still decodes.
  std::string atLimit = call + std::string(kMaxRuntimeBody - call.size(), ' ');
  ASSERT_EQ(atLimit.size(), 32768u);
  Recorder next;
  EXPECT_EQ(runtimeSecurity(next.handler())(post(atLimit)).status, 200);
  EXPECT_EQ(next.lastBody, atLimit);
  Recorder over;
  // One more space makes 32769 bytes, one past kMaxRuntimeBody.
  EXPECT_EQ(runtimeSecurity(over.handler())(post(atLimit + " ")).status, 400);
  EXPECT_EQ(over.calls, 0);
}

TEST(RuntimeSecurity, BodyReadErrorIsInvalid) {
  GatewayRequest r = post("");
  // Replaces the reader that post installed, so reading fails before any JSON is seen; the failure
  // is answered like malformed input.
  r.body = [](size_t) -> Result<std::string> { return Fail(Error::IO(5, "read")); };
  Recorder next;
  EXPECT_EQ(runtimeSecurity(next.handler())(r).status, 400);
  EXPECT_EQ(next.calls, 0);
}

struct QueryCase {
  std::string query;
  int status;
};

// With an empty body the call is read from the query string. Object and method must each appear
// once, and args is optional, percent-encoded JSON; an empty args value passes like an absent one.
// Repeated or unknown keys, bad escapes, ';' separators and an empty query are 400. Decoded calls
// outside the allow-list, such as method 9 or system args with a member, are 403.
TEST(RuntimeSecurity, QueryTable) {
  const std::vector<QueryCase> cases = {
      {"object=8&method=0", 200},
      {"method=3&object=8", 200},
      {"object=8&method=0&args=", 200},
      {"object=8&method=0&args=%7B%7D", 200},
      {"object=8&method=0&args=null", 200},
      {"object=10&method=0&args=%7B%22call-id%22%3A%22a%22%7D", 200},
      {"object=8&object=8&method=0", 400},
      {"object=8&method=0&args=%7B", 400},
      {"object=8", 400},
      {"object=x&method=0", 400},
      {"object=&method=0", 400},
      {"object=8&method=0&extra=1", 400},
      {"object=8&method=0&args=%7B%22x%22%3A1%7D", 403},
      {"object=8&method=9", 403},
      {"object=8%ZZ&method=0", 400},
      {"object=8;method=0", 400},
      {"", 400},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.query);
    // The empty body is what makes decodeRuntimeCall fall back to the query.
    GatewayRequest r = post("");
    r.query = c.query;
    Recorder next;
    EXPECT_EQ(runtimeSecurity(next.handler())(r).status, c.status);
    EXPECT_EQ(next.calls, c.status == 200 ? 1 : 0);
  }
}

struct OriginCase {
  std::string origin;
  std::string host;
  bool allowed;
};

TEST(RuntimeSecurity, OriginTable) {
  const std::vector<OriginCase> cases = {
      {"", "app", true},
      {"kestrune://app", "app", true},
      {"KESTRUNE://APP", "app", true},
      {"https://app", "app", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"https://app/", "app", false},
      {"https://app?x", "app", false},
      {"https://app#x", "app", false},
      {"https://user@app", "app", false},
      {"https://evil", "app", false},
      {"https://app:443", "app", false},
      {"file://app", "app", false},
      {"null", "app", false},
      {"kestrune:app", "app", false},
      {"https://", "app", false},
      {"https://a pp", "a pp", false},
      {"://app", "app", false},
  };
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(c.origin);
    GatewayRequest r = post(R"({"object":8,"method":0})");
    r.host = c.host;
    // An empty origin in the table means no header at all; an explicitly empty header is checked
    // after the loop.
    if (!c.origin.empty()) r.headers.emplace_back("Origin", c.origin);
    EXPECT_EQ(allowedRuntimeOrigin(r), c.allowed);
    Recorder next;
    // The predicate and the full filter must agree on every row.
    EXPECT_EQ(runtimeSecurity(next.handler())(r).status, c.allowed ? 200 : 403);
  }
  GatewayRequest empty = post("");
  // A lower-case header name, so the Origin lookup must ignore case.
  empty.headers.emplace_back("origin", "");
  EXPECT_TRUE(allowedRuntimeOrigin(empty));
}

// Requests outside the runtime paths are forwarded even with a foreign Origin. The streaming
// prefix, bare or with a tail, is refused with 403, and so is any chunk header on the call path.
TEST(RuntimeSecurity, PathsAndHeaders) {
  struct Case {
    std::string name;
    std::string path;
    std::vector<Header> headers;
    int status;
    // Only a plain call on the exact call path reads the body. Refusals by path or header
    // therefore happen before any read, and the trailing-slash path is forwarded unread like a
    // front-end file.
    bool bodyRead;
  };
  const std::vector<Case> cases = {
      {"front-end file", "/index.html", {{"Origin", "https://evil"}}, 200, false},
      {"streaming prefix", std::string(kRuntimeStreamPrefix) + "/x", {}, 403, false},
      {"streaming prefix bare", std::string(kRuntimeStreamPrefix), {}, 403, false},
      {"call path with slash", std::string(kRuntimeCallPath) + "/", {}, 200, false},
      {"chunked header", std::string(kRuntimeCallPath), {{"X-Kestrune-Chunk-Index", "1"}}, 403, false},
      {"plain call", std::string(kRuntimeCallPath), {{"Content-Type", "application/json"}}, 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayRequest r = post(R"({"object":8,"method":0})", c.headers);
    r.path = c.path;
    bool read = false;
    // Replaces the kit's reader so the case can see whether the filter pulled the body at all.
    r.body = [&read](size_t) -> Result<std::string> {
      read = true;
      return std::string(R"({"object":8,"method":0})");
    };
    int calls = 0;
    GatewayResponse resp = runtimeSecurity([&](const GatewayRequest&) {
      ++calls;
      return GatewayResponse{};
    })(r);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(calls, c.status == 200 ? 1 : 0);
    EXPECT_EQ(read, c.bodyRead);
    expectSecurityHeaders(resp);
  }
}

// runtimeNumber accepts only plain integer text from 0 to 100, and -0 reads as 0; fractions,
// exponents, strings, bools, null and large integers give nullopt. lenMap counts the members of an
// object and gives -1 for arrays and strings.
TEST(RuntimeSecurity, RuntimeNumberAndLenMap) {
  struct Case {
    std::string json;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0}, {"100", 100}, {"8", 8}, {"-0", 0}, {"101", std::nullopt}, {"-1", std::nullopt},
      {"1.0", std::nullopt}, {"1e1", std::nullopt}, {"\"1\"", std::nullopt}, {"true", std::nullopt},
      {"null", std::nullopt}, {"9007199254740991", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<JSONValue> v = StrictJSON(c.json, 100);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(runtimeNumber(*v), c.want);
  }
  EXPECT_EQ(lenMap(*StrictJSON(R"({"a":1,"b":2})", 100)), 2);
  EXPECT_EQ(lenMap(*StrictJSON(R"({})", 100)), 0);
  EXPECT_EQ(lenMap(*StrictJSON(R"([1,2])", 100)), -1);
  EXPECT_EQ(lenMap(*StrictJSON(R"("x")", 100)), -1);
}

// The scheme and host compare without regard to case, and the host must be exactly app, with no
// user info or port. Any path, query or fragment is allowed.
TEST(RuntimeSecurity, AppOrigin) {
  struct Case {
    std::string uri;
    bool want;
  };
  const std::vector<Case> cases = {
      {"kestrune://app/", true},        {"kestrune://app/index.html?x#y", true},
      {"kestrune://app", true},         {"KESTRUNE://App/", true},
      {"kestrune://app#frag", true},    {"kestrune://apps/", false},
      {"kestrune://app.evil/", false},  {"kestrune://user@app/", false},
      {"kestrune://app:1/", false},     {"https://app/", false},
      {"about:blank", false},           {"data:text/html,x", false},
      {"file:///etc/passwd", false},    {"kestrune:app", false},
      {"javascript:alert(1)", false},   {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(appOriginURI(c.uri), c.want);
  }
}

// Beyond the app origin, the runtime paths are refused even in disguise: a doubled slash, dot
// segments, a percent-encoded underscore, the bare prefix or stream subpaths. An undecodable
// escape is refused too. A fragment, or a name that merely starts like the prefix, passes.
TEST(RuntimeSecurity, PageNavigation) {
  struct Case {
    std::string uri;
    bool want;
  };
  const std::vector<Case> cases = {
      {"kestrune://app/", true},
      {"kestrune://app/index.html?x#y", true},
      {"kestrune://app/assets/index.js", true},
      {"kestrune://app/#/_kestrune/call", true},  // a fragment is no path
      {"kestrune://app/_kestrunex", true},
      {"kestrune://app/_kestrune/call", false},
      {"kestrune://app/_kestrune/call?object=8&method=0", false},
      {"KESTRUNE://APP/_kestrune/call", false},
      {"kestrune://app//_kestrune/call", false},
      {"kestrune://app/./_kestrune/call", false},
      {"kestrune://app/x/../_kestrune/call", false},
      {"kestrune://app/%5Fkestrune/call", false},
      {"kestrune://app/_kestrune/stream/1", false},
      {"kestrune://app/_kestrune", false},
      {"kestrune://app/%zz", false},
      {"https://example.invalid/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(pageNavigationURI(c.uri), c.want);
  }
}

}  // namespace
}  // namespace kestrune
