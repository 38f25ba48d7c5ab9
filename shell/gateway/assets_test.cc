/*
 * Tests the embedded front end: the extension-to-type mapping, path cleaning, and the handler's
 * status, headers and bodies over a generated test page. It also checks that the policy header
 * comes from whichever index page is given, that binary and empty files embed exactly, and that a
 * front end without an index is refused.
 */
#include "shell/gateway/assets.h"
#include "shell/gateway/gateway_test_kit.h"

#include <gtest/gtest.h>

namespace kestrune {

// testPageFiles is generated by the build; declaring it here, outside the anonymous namespace,
// names that generated function.
KESTRUNE_DECLARE_EMBEDDED(testPageFiles);


namespace {

TEST(Assets, ContentTypes) {
  struct Case {
    std::string path;
    std::string want;
  };
  // Only the last dot of the last segment counts, and case is ignored: a dot in a directory name
  // ("/dir.js/file") or a leading dot gives octet-stream.
  const std::vector<Case> cases = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-3f2a.js", "text/javascript; charset=utf-8"},
      {"/assets/x.MJS", "text/javascript; charset=utf-8"},
      {"/assets/index.css", "text/css; charset=utf-8"},
      {"/icon.svg", "image/svg+xml"},
      {"/icon.PNG", "image/png"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/assets/x.js.map", "application/json"},
      {"/README", "application/octet-stream"},
      {"/.hidden", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(contentTypeFor(c.path), c.want);
  }
}

TEST(Assets, PathRules) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  // Traversal is clamped at the root rather than refused. An encoded slash, an encoded NUL, bad
  // hex or a cut-off escape each make the path undecodable.
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"//assets///app.js", "/assets/app.js"},
      {"/assets/./app.js", "/assets/app.js"},
      {"/assets/../index.html", "/index.html"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/%2e%2e/index.html", "/index.html"},
      {"/assets/%61pp.js", "/assets/app.js"},
      {"/assets%2fapp.js", std::nullopt},
      {"/index.html%00", std::nullopt},
      {"/%zz", std::nullopt},
      {"/%4", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(cleanAssetPath(c.raw), c.want);
  }
}

TEST(Assets, ServesTheEmbeddedPage) {
  Result<GatewayHandler> h = frontendHandler(testPageFiles());
  ASSERT_TRUE(h.has_value());
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string type;
  };
  // "/assets/" cleans to "/assets", which is no file, so it gets 404; "/%zz" cannot be decoded and
  // gets 400.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8"},
      {"GET", "/assets/app.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/assets/kestrune-runtime.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/assets/app.css", 200, "text/css; charset=utf-8"},
      {"HEAD", "/assets/app.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/assets/", 404, "text/plain; charset=utf-8"},
      {"GET", "/missing.js", 404, "text/plain; charset=utf-8"},
      {"POST", "/index.html", 405, "text/plain; charset=utf-8"},
      {"GET", "/%zz", 400, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    GatewayRequest r;
    r.method = c.method;
    r.host = "app";
    r.path = c.path;
    GatewayResponse resp = (*h)(r);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.Get("Content-Type"), c.type);
    EXPECT_EQ(resp.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(resp.Get("Referrer-Policy"), "no-referrer");
    // The page's policy once more as a header, which can also refuse framing.
    EXPECT_EQ(resp.Get("Content-Security-Policy"), gatewaytest::kRequiredHeaderPolicy);
    // Only a successful GET must carry a body; empty.txt, the one empty file, is not requested
    // here.
    if (c.status == 200 && c.method == "GET") {
      EXPECT_FALSE(resp.body.empty());
    }
    if (c.method == "HEAD") {
      EXPECT_TRUE(resp.body.empty());
    }
  }
  // The served index page itself holds the meta policy that the header repeats.
  GatewayRequest index;
  index.method = "GET";
  index.path = "/";
  EXPECT_NE((*h)(index).body.find(gatewaytest::kRequiredPolicy), std::string::npos);
}

// The header is read from the page that is served: another page's policy is
// another header, and a page the policy cannot be read from is refused.
TEST(Assets, TheHeaderIsThePolicyOfThePageServed) {
  struct Case {
    const char* name;
    std::string_view page;
    std::optional<std::string> header;
  };
  // The first page hides a looser policy inside an HTML comment; only the live meta element
  // counts, and the header form adds frame-ancestors 'none'.
  const Case cases[] = {
      {"its own policy",
       R"(<!-- <meta http-equiv="Content-Security-Policy" content="default-src *"> -->)"
       R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'">)",
       "default-src 'none'; frame-ancestors 'none'"},
      {"none", "<!doctype html><title>x</title>", std::nullopt},
      {"two",
       R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self'">)"
       R"(<meta http-equiv="Content-Security-Policy" content="default-src *">)",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EmbeddedFile files[] = {{"/index.html", c.page}, {"/assets/app.js", "x"}};
    Result<GatewayHandler> h = frontendHandler(files);
    // A page with no policy or with two is refused when the handler is built, so a handler exists
    // exactly when a header is expected.
    ASSERT_EQ(h.has_value(), c.header.has_value());
    if (!h) continue;
    // Even the 404 for a missing file carries the page's policy.
    for (const char* path : {"/", "/assets/app.js", "/missing"}) {
      GatewayRequest r;
      r.method = "GET";
      r.path = path;
      EXPECT_EQ((*h)(r).Get("Content-Security-Policy"), *c.header) << path;
    }
  }
}

TEST(Assets, EmbeddedBytesAreExact) {
  // Every byte value survives the build step, the empty file included.
  bool sawBinary = false, sawEmpty = false;
  // bytes.bin holds each value from 0 to 255 once, each at its own index.
  for (const EmbeddedFile& f : testPageFiles()) {
    if (f.path == "/assets/bytes.bin") {
      sawBinary = true;
      ASSERT_EQ(f.bytes.size(), 256u);
      for (size_t i = 0; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>(f.bytes[i]), i);
    }
    if (f.path == "/assets/empty.txt") {
      sawEmpty = true;
      EXPECT_TRUE(f.bytes.empty());
    }
  }
  EXPECT_TRUE(sawBinary);
  EXPECT_TRUE(sawEmpty);
}

// Without /index.html there is no page to read the policy from, so no handler is built.
TEST(Assets, RefusesAFrontEndWithoutIndex) {
  const EmbeddedFile files[] = {{"/assets/app.js", "x"}};
  EXPECT_FALSE(frontendHandler(files).has_value());
}

}  // namespace
}  // namespace kestrune
