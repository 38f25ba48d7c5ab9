/*
 * Tests the HTTPS test server through two clients: libcurl via CurlFetch, and RawExchange, which
 * reports the exact bytes received, the handshake and verification results, close_notify and
 * timings. Every test takes certificates from one shared TestCA. The tests cover trust at each
 * loopback name, the port and key checks in Start, and exact wire bytes and early closes. They
 * also cover request recording and parsing, routing and connection reuse, and then header delays,
 * body pauses, Stop cutting a delay short, and handlers running at once.
 */
#include "testing/https_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/kit_test_clients.h"
#include "testing/test_ca.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using kit::CurlFetch;
using kit::CurlOptions;
using kit::RawExchange;

// A function-local static, built on first use and then shared by every test in the binary.
const TestCA& SharedCA() {
  static const TestCA ca;
  return ca;
}

CurlOptions Trusting(const TestCA& ca) { return CurlOptions{.caPath = ca.BundlePath()}; }

// Connection: close makes the server end the connection after one answer, so the raw exchange
// reads to the end.
std::string Get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// ---------------------------------------------------------------- trust

TEST(TestKitTls, ClientsTrustOnlyTheServerCertificateForEveryLoopbackName) {
  struct Case {
    const char* name;
    bool good;
    BadCert bad;
  };
  // The "server" case uses IssueServer, so its BadCert value is never read.
  const Case cases[] = {
      {"server", true, BadCert::kExpired},      {"expired", false, BadCert::kExpired},
      {"wrong host", false, BadCert::kWrongHost}, {"other CA", false, BadCert::kOtherCA},
      {"self-signed", false, BadCert::kSelfSigned},
  };
  const TestCA& ca = SharedCA();
  for (const Case& c : cases) {
    HttpsServer server(c.good ? ca.IssueServer() : ca.IssueBad(c.bad));
    server.Route("GET", "/", Response{.body = "hi"});
    ASSERT_TRUE(server.Start());
    for (const std::string host : {"127.0.0.1", "::1", "localhost"}) {
      SCOPED_TRACE(std::string(c.name) + " at " + host);
      if (host == "::1" && !server.HasIPv6()) continue;  // no IPv6 loopback on this machine
      CurlOptions o = Trusting(ca);
      if (host == "localhost") o.resolve = "localhost:" + std::to_string(server.Port()) + ":127.0.0.1";
      const kit::CurlResult r = CurlFetch(server.URL("/", host), o);
      EXPECT_EQ(r.code, c.good ? CURLE_OK : CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(r.code);
      if (c.good) {
        EXPECT_EQ(r.body, "hi");
      }

      // The raw client connects to an address but verifies the certificate against host, so
      // "localhost" is checked as a name.
      const std::string ip = host == "localhost" ? "127.0.0.1" : host;
      const kit::RawResult raw = RawExchange(ip, server.Port(), host, ca.CertPem(), Get("/"));
      EXPECT_EQ(raw.handshake, c.good);
      EXPECT_EQ(raw.verify == X509_V_OK, c.good) << X509_verify_cert_error_string(raw.verify);
    }
    // Only the good certificate lets a request through.
    EXPECT_EQ(server.Requests().size(), c.good ? (server.HasIPv6() ? 6u : 4u) : 0u);
  }
}

TEST(TestKitTls, RequestsOverIPv6ArriveOnTheIPv6Listener) {
  HttpsServer server(SharedCA().IssueServer());
  ASSERT_TRUE(server.Start());
  if (!server.HasIPv6()) GTEST_SKIP() << "no ::1 on this machine";
  // No routes are set, so both requests get the default 404.
  EXPECT_EQ(CurlFetch(server.URL("/six", "::1"), Trusting(SharedCA())).status, 404);
  EXPECT_EQ(CurlFetch(server.URL("/four"), Trusting(SharedCA())).status, 404);
  const std::vector<Request> got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].localAddress, "::1");
  EXPECT_EQ(got[0].target, "/six");
  EXPECT_EQ(got[1].localAddress, "127.0.0.1");
}

TEST(TestKitTls, StartRefusesAKeyThatDoesNotMatchTheCertificate) {
  CertKey mixed = SharedCA().IssueServer();
  // The key comes from a second issued certificate, so it cannot match mixed.certPem.
  mixed.keyPem = SharedCA().IssueServer().keyPem;
  HttpsServer mismatched(mixed);
  EXPECT_FALSE(mismatched.Start());
  HttpsServer garbage(CertKey{.certPem = "not a certificate", .keyPem = "no key"});
  EXPECT_FALSE(garbage.Start());
}

TEST(TestKitTls, StartsOnTheGivenPortOrFails) {
  // A free port to ask for: the first server's, once it is gone.
  uint16_t wanted = 0;
  {
    HttpsServer probe(SharedCA().IssueServer());
    ASSERT_TRUE(probe.Start());
    // The probe server is destroyed at the end of this block, which frees its port for fixed.
    wanted = probe.Port();
  }
  HttpsServer fixed(SharedCA().IssueServer());
  fixed.Route("GET", "/", Response{.body = "fixed"});
  ASSERT_TRUE(fixed.Start(wanted));
  EXPECT_EQ(fixed.Port(), wanted);
  const kit::RawResult r = RawExchange("127.0.0.1", wanted, "127.0.0.1", SharedCA().CertPem(), Get("/"));
  EXPECT_NE(r.received.find("fixed"), std::string::npos) << r.received;
  HttpsServer taken(SharedCA().IssueServer());
  // fixed still holds the port here, so a second Start on it fails.
  EXPECT_FALSE(taken.Start(wanted)) << "the port is in use";
}

// ---------------------------------------------------------------- the wire

TEST(TestKitServer, WritesExactlyWhatTheResponseSays) {
  struct Case {
    const char* name;
    std::string method;
    Response response;
    std::string wire;
  };
  const std::string kHead = "HTTP/1.1 200 OK\r\n";
  // Traces: closeInHead 12 keeps "HTTP/1.1 200" of the status line. closeInBody 100 clamps to the
  // body's 6 bytes, so the cut falls after the single chunk's data and before its CRLF and the
  // last chunk. The wrong Content-Length is sent as given and no second one is added.
  const std::vector<Case> cases = {
      {"status, repeated headers in their letter case",
       "GET",
       Response{.status = 201,
                .headers = {{"X-Dup", "one"}, {"x-dup", "two"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}},
                .body = "hello"},
       "HTTP/1.1 201 Created\r\nX-Dup: one\r\nx-dup: two\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
       "Content-Length: 5\r\n\r\nhello"},
      {"own reason phrase", "GET", Response{.status = 299, .reason = "Odd Thing"},
       "HTTP/1.1 299 Odd Thing\r\nContent-Length: 0\r\n\r\n"},
      {"chunked", "GET", Response{.body = "hello world", .framing = Framing::kChunked, .chunkSize = 4},
       kHead + "Transfer-Encoding: chunked\r\n\r\n4\r\nhell\r\n4\r\no wo\r\n3\r\nrld\r\n0\r\n\r\n"},
      {"chunked, framing header given by the test", "GET",
       Response{.headers = {{"transfer-encoding", "Chunked"}}, .body = "abc", .framing = Framing::kChunked},
       kHead + "transfer-encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"a wrong Content-Length given by the test", "GET",
       Response{.headers = {{"content-length", "10"}}, .body = "abcd"}, kHead + "content-length: 10\r\n\r\nabcd"},
      {"until close", "GET", Response{.body = "to the end", .framing = Framing::kUntilClose},
       kHead + "\r\nto the end"},
      {"no body for 204", "GET", Response{.status = 204, .body = "ignored"}, "HTTP/1.1 204 No Content\r\n\r\n"},
      {"no body for HEAD", "HEAD", Response{.body = "hello"}, kHead + "Content-Length: 5\r\n\r\n"},
      {"close in the head", "GET", Response{.body = "hello", .closeInHead = 12}, "HTTP/1.1 200"},
      {"close in the body", "GET", Response{.body = "abcdef", .closeInBody = 3},
       kHead + "Content-Length: 6\r\n\r\nabc"},
      {"close in a chunked body", "GET",
       Response{.body = "abcdef", .framing = Framing::kChunked, .chunkSize = 2, .closeInBody = 3},
       kHead + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n2\r\nc"},
      {"close before the last chunk", "GET",
       Response{.body = "abcdef", .framing = Framing::kChunked, .closeInBody = 100},
       kHead + "Transfer-Encoding: chunked\r\n\r\n6\r\nabcdef"},
  };
  HttpsServer server(SharedCA().IssueServer());
  ASSERT_TRUE(server.Start());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case gets its own path, so its route cannot collide with an earlier case's.
    const std::string path = "/case" + std::to_string(i);
    server.Route(c.method, path, c.response);
    const std::string request = c.method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const kit::RawResult r = RawExchange("127.0.0.1", server.Port(), "127.0.0.1", SharedCA().CertPem(), request);
    EXPECT_EQ(r.received, c.wire);
    // Early closes end with close_notify too, because Serve always reaches conn.Close.
    EXPECT_TRUE(r.closeNotify);
  }
}

TEST(TestKitServer, ClientsSeeEarlyClosesAsTruncatedAnswers) {
  struct Case {
    const char* name;
    Response response;
    CURLcode want;
  };
  // closeInBody 6 equals the body size, so the cut falls before the terminating chunk and curl
  // still reports a partial transfer.
  const Case cases[] = {
      {"whole", Response{.body = "abcdef"}, CURLE_OK},
      {"whole, chunked", Response{.body = "abcdef", .framing = Framing::kChunked, .chunkSize = 4}, CURLE_OK},
      {"in the body", Response{.body = "abcdef", .closeInBody = 3}, CURLE_PARTIAL_FILE},
      {"in a chunked body", Response{.body = "abcdef", .framing = Framing::kChunked, .closeInBody = 3},
       CURLE_PARTIAL_FILE},
      {"before the last chunk", Response{.body = "abcdef", .framing = Framing::kChunked, .closeInBody = 6},
       CURLE_PARTIAL_FILE},
  };
  HttpsServer server(SharedCA().IssueServer());
  ASSERT_TRUE(server.Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Route("GET", "/", c.response);
    const kit::CurlResult r = CurlFetch(server.URL("/"), Trusting(SharedCA()));
    EXPECT_EQ(r.code, c.want) << curl_easy_strerror(r.code);
    if (c.want == CURLE_OK) {
      EXPECT_EQ(r.body, "abcdef");
    }
  }
  // Cut inside the status line: no answer at all.
  server.Route("GET", "/", Response{.headers = {{"X-Long", "a header value"}}, .closeInHead = 5});
  // Five bytes cut the status line at "HTTP/", so curl sees no answer at all.
  EXPECT_EQ(CurlFetch(server.URL("/"), Trusting(SharedCA())).code, CURLE_GOT_NOTHING);
  // Cut inside a header line: libcurl reports the status and success, without
  // the header. A client that must not take this for an answer has to see
  // the end of the head itself.
  server.Route("GET", "/", Response{.headers = {{"X-Long", "a header value"}}, .closeInHead = 20});
  // Twenty bytes are the 17 of "HTTP/1.1 200 OK\r\n" plus "X-L" of the header line.
  const kit::CurlResult cut = CurlFetch(server.URL("/"), Trusting(SharedCA()));
  EXPECT_EQ(cut.statusLines, std::vector<std::string>{"HTTP/1.1 200 OK"});
  EXPECT_TRUE(cut.headerLines.empty());
}

TEST(TestKitServer, ClientsSeeRepeatedHeadersAndChunkedBodies) {
  HttpsServer server(SharedCA().IssueServer());
  // 5000 bytes in chunks of 1000 give five chunks of size "3e8". The server appends
  // Transfer-Encoding after the given headers, keeping their order and letter case.
  server.Route("GET", "/c",
               Response{.status = 203,
                        .headers = {{"Set-Cookie", "a=1"}, {"X-Other", "x"}, {"set-cookie", "b=2"}},
                        .body = std::string(5000, 'z'),
                        .framing = Framing::kChunked,
                        .chunkSize = 1000});
  ASSERT_TRUE(server.Start());
  const kit::CurlResult r = CurlFetch(server.URL("/c"), Trusting(SharedCA()));
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 203);
  EXPECT_EQ(r.body, std::string(5000, 'z'));
  EXPECT_EQ(r.headerLines,
            (std::vector<std::string>{"Set-Cookie: a=1", "X-Other: x", "set-cookie: b=2",
                                      "Transfer-Encoding: chunked"}));
}

// ---------------------------------------------------------------- requests

TEST(TestKitServer, RecordsRequestsAsTheyArrived) {
  HttpsServer server(SharedCA().IssueServer());
  ASSERT_TRUE(server.Start());
  // Two pipelined requests arrive in one write. The POST is framed by Content-Length and its "
  // two " value is recorded trimmed. The PUT is chunked, with a chunk extension and a trailer, and
  // its Connection: close ends the connection after both answers.
  const std::string request =
      "POST /submit?x=1&y=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Rep: one\r\nContent-Length: 5\r\n"
      "x-rep:  two \r\n\r\nhello"
      "PUT /chunks HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: t\r\n\r\n";
  const kit::RawResult r = RawExchange("127.0.0.1", server.Port(), "127.0.0.1", SharedCA().CertPem(), request);
  // With no routes, each request gets the bare 404 with Content-Length 0, written back to back.
  EXPECT_EQ(r.received,
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");

  const std::vector<Request> got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/submit?x=1&y=2");
  EXPECT_EQ(got[0].Path(), "/submit");
  EXPECT_EQ(got[0].version, "HTTP/1.1");
  EXPECT_EQ(got[0].headers,
            (Headers{{"Host", "127.0.0.1"}, {"X-Rep", "one"}, {"Content-Length", "5"}, {"x-rep", "two"}}));
  EXPECT_EQ(got[0].Values("X-REP"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(got[0].Value("host"), "127.0.0.1");
  EXPECT_EQ(got[0].Value("cookie"), std::nullopt);
  EXPECT_EQ(got[0].body, "hello");
  EXPECT_EQ(got[0].localAddress, "127.0.0.1");
  EXPECT_EQ(got[1].method, "PUT");
  EXPECT_EQ(got[1].body, "abcde");
  // Both pipelined requests carry the same connection number.
  EXPECT_EQ(got[0].connection, got[1].connection);
}

TEST(TestKitServer, AnswersExpectContinueBeforeReadingTheBody) {
  HttpsServer server(SharedCA().IssueServer());
  server.Route("POST", "/up", [](const Request& req) { return Response{.body = std::to_string(req.body.size())}; });
  ASSERT_TRUE(server.Start());
  CurlOptions o = Trusting(SharedCA());
  // The handler answers with the body's length in decimal, so "100000" shows the whole body was
  // read after the 100 Continue.
  o.body = std::string(100000, 'b');
  o.headers = {"Expect: 100-continue"};
  const kit::CurlResult r = CurlFetch(server.URL("/up"), o);
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.statusLines, (std::vector<std::string>{"HTTP/1.1 100 Continue", "HTTP/1.1 200 OK"}));
  EXPECT_EQ(r.body, "100000");
}

TEST(TestKitServer, RefusesAMalformedRequestWith400) {
  HttpsServer server(SharedCA().IssueServer());
  ASSERT_TRUE(server.Start());
  // The three inputs are a request line without a version, a folded header line, and a
  // Content-Length that is not a number; each gets the fixed 400 and none is recorded.
  for (const std::string bad : {"GET /\r\n\r\n", "GET / HTTP/1.1\r\n folded: x\r\n\r\n",
                                "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"}) {
    const kit::RawResult r = RawExchange("127.0.0.1", server.Port(), "127.0.0.1", SharedCA().CertPem(), bad);
    EXPECT_EQ(r.received, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") << bad;
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(TestKitServer, RoutesByMethodAndPathWithHandlersAndAFallback) {
  HttpsServer server(SharedCA().IssueServer());
  server.Route("GET", "/a", Response{.body = "static"});
  server.Route("POST", "/a", [](const Request& req) {
    return Response{.status = 202, .headers = {{"X-Method", req.method}}, .body = "got " + req.body};
  });
  ASSERT_TRUE(server.Start());
  const CurlOptions o = Trusting(SharedCA());
  auto fetch = [&](std::string method, std::string target, std::string body = "") {
    CurlOptions c = o;
    c.method = std::move(method);
    c.body = std::move(body);
    return CurlFetch(server.URL(target), c);
  };

  // The query is dropped for routing, so "/a?q=1" matches the "/a" route.
  kit::CurlResult r = fetch("GET", "/a?q=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "static");
  r = fetch("POST", "/a", "data");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "got data");
  EXPECT_EQ(r.headerLines.front(), "X-Method: POST");
  // Method and path must match exactly, so another method, a trailing slash or a lower-case method
  // all fall through to the default 404.
  EXPECT_EQ(fetch("PUT", "/a", "x").status, 404);
  EXPECT_EQ(fetch("GET", "/a/").status, 404);
  EXPECT_EQ(fetch("get", "/a").status, 404);

  // Routes changed after Start apply to the next requests.
  server.Route("GET", "/a", Response{.body = "replaced"});
  server.Otherwise([](const Request& req) { return Response{.status = 418, .body = req.target}; });
  EXPECT_EQ(fetch("GET", "/a").body, "replaced");
  r = fetch("DELETE", "/elsewhere?z");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "/elsewhere?z");
}

TEST(TestKitServer, NumbersConnectionsSoReuseShows) {
  HttpsServer server(SharedCA().IssueServer());
  server.Route("GET", "/", Response{});
  server.Route("GET", "/last", Response{.headers = {{"Connection", "close"}}});
  ASSERT_TRUE(server.Start());
  // The four fetches share one curl handle so it can keep its connection between them.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  const CurlOptions o = Trusting(SharedCA());
  for (const char* path : {"/", "/", "/last", "/"}) EXPECT_EQ(CurlFetch(server.URL(path), o, h.get()).code, CURLE_OK);
  EXPECT_EQ(CurlFetch(server.URL("/"), o).code, CURLE_OK);  // a handle of its own

  std::vector<uint64_t> conns;
  for (const Request& r : server.Requests()) conns.push_back(r.connection);
  // The first three requests share connection 1. The "/last" answer carries Connection: close, so
  // the next request on that handle opens connection 2, and the separate handle opens connection
  // 3.
  EXPECT_EQ(conns, (std::vector<uint64_t>{1, 1, 1, 2, 3}));
  EXPECT_EQ(server.Connections(), 3u);
}

// ---------------------------------------------------------------- timing

TEST(TestKitServer, DelaysTheHeadersAndPausesInTheBody) {
  HttpsServer server(SharedCA().IssueServer());
  server.Route("GET", "/late", Response{.body = "abc", .headerDelay = 300ms});
  server.Route("GET", "/pause", Response{.body = "abcdef", .pauseAfter = 3, .bodyPause = 500ms});
  ASSERT_TRUE(server.Start());

  kit::RawResult r = RawExchange("127.0.0.1", server.Port(), "127.0.0.1", SharedCA().CertPem(), Get("/late"));
  EXPECT_EQ(r.received, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  // headerDelay runs before any byte is written, so even the first byte arrives after it.
  EXPECT_GE(r.firstByte, 300ms);

  r = RawExchange("127.0.0.1", server.Port(), "127.0.0.1", SharedCA().CertPem(), Get("/pause"));
  EXPECT_EQ(r.received, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef");
  // pauseAfter 3 sends the head and "abc", waits 500ms, then sends "def".
  EXPECT_GE(r.done, 500ms);
  // The head and the first bytes came before the pause, not after it.
  EXPECT_LT(r.firstByte, r.done - 250ms);

  const kit::CurlResult c = CurlFetch(server.URL("/pause"), Trusting(SharedCA()));
  EXPECT_EQ(c.code, CURLE_OK);
  EXPECT_EQ(c.body, "abcdef");
}

TEST(TestKitServer, StopCutsDelaysShortAndJoins) {
  HttpsServer server(SharedCA().IssueServer());
  // The 60 second delay far outlasts the test, so only Stop can end it.
  server.Route("GET", "/never", Response{.headerDelay = 60s});
  ASSERT_TRUE(server.Start());
  kit::RawResult r;
  std::thread client([&] {
    r = RawExchange("127.0.0.1", server.Port(), "127.0.0.1", SharedCA().CertPem(), Get("/never"), 30s);
  });
  // Serve records the request before sleeping, so Stop below is called while the serve thread
  // waits out the delay.
  ASSERT_TRUE(server.AwaitRequests(1));
  const auto start = std::chrono::steady_clock::now();
  server.Stop();
  // Stop cancels the sleeping context, so it returns far sooner than the 60 second delay.
  EXPECT_LT(kit::Since(start), 10s);
  client.join();
  // Serve breaks out of the delay without writing, so the client sees an empty answer and no
  // timeout of its own.
  EXPECT_TRUE(r.received.empty());
  EXPECT_FALSE(r.timedOut);
  server.Stop();  // twice is harmless
}

TEST(TestKitServer, HandlersMayRunAtOnce) {
  HttpsServer server(SharedCA().IssueServer());
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  Signal bothIn;
  // Each handler counts itself in and raises most to the current count with a compare-exchange
  // loop, so most holds the largest number inside at once.
  server.Route("GET", "/", [&](const Request&) {
    const int now = ++inside;
    int seen = most.load();
    while (seen < now && !most.compare_exchange_weak(seen, now)) {
    }
    // The second handler to enter wakes the first; each then notifies again on its way out.
    if (now == 2) bothIn.Notify();
    // Waits (boundedly) for the other handler, so both are inside at once.
    (void)bothIn.Wait(WithTimeout(Background(), SystemClock(), 10s));
    bothIn.Notify();
    --inside;
    return Response{.body = "ok"};
  });
  ASSERT_TRUE(server.Start());
  std::vector<kit::CurlResult> results(2);
  {
    // The jthreads join when the vector leaves this block, so both fetches have finished before
    // the checks below.
    std::vector<std::jthread> clients;
    for (kit::CurlResult& r : results) {
      clients.emplace_back([&] { r = CurlFetch(server.URL("/"), Trusting(SharedCA())); });
    }
  }
  for (const kit::CurlResult& r : results) EXPECT_EQ(r.body, "ok");
  // A peak of 2 shows both handlers ran at the same time on their own connection threads.
  EXPECT_EQ(most.load(), 2);
}

}  // namespace
}  // namespace kestrune::testing
