/*
 * Exercises RawTlsResponder from the client side: each test starts a responder with a short
 * script, talks to it over loopback TLS with either a raw TLS exchange or libcurl, and checks what
 * the client received against what the responder recorded, meaning the requests read and the
 * connections accepted. The tests cover exact byte answers, the step order per connection with the
 * last step repeating, handshakes that never complete, stalls after the handshake that only Stop
 * ends, and the refusal to start with an empty script.
 */
#include "testing/raw_tls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/kit_test_clients.h"
#include "testing/test_ca.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using kit::CurlFetch;
using kit::CurlOptions;
using kit::RawExchange;

// One CA for the whole test binary, built on first use; every responder's certificate and every
// client's trust anchor come from it, so the two always agree.
const TestCA& SharedCA() {
  static const TestCA ca;
  return ca;
}

// Read by kBytes steps before they answer; the target they record keeps its query, so it is
// "/raw?q".
const std::string kRequest = "GET /raw?q HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(TestKitRaw, WritesTheGivenBytesAfterReadingTheRequest) {
  // Each answer gets its own responder; the empty string checks that a step with no bytes still
  // completes the handshake, reads the request and closes with close_notify.
  const std::vector<std::string> answers = {
      "HTTP/1.1 2OO OK\r\nContent-Length: 0\r\n\r\n",
      std::string("HTTP/1.1 200 OK\r\nX-Bad: \xff\xfe\xc3\r\nContent-Length: 2\r\n\r\nok"),
      "HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n",
      "",
  };
  for (const std::string& bytes : answers) {
    RawTlsResponder raw(SharedCA().IssueServer(), {RawStep::Bytes(bytes)});
    ASSERT_TRUE(raw.Start());
    const kit::RawResult r = RawExchange("127.0.0.1", raw.Port(), "127.0.0.1", SharedCA().CertPem(), kRequest);
    EXPECT_TRUE(r.handshake);
    EXPECT_EQ(r.received, bytes);
    EXPECT_TRUE(r.closeNotify);
    ASSERT_EQ(raw.Requests().size(), 1u);
    EXPECT_EQ(raw.Requests()[0].target, "/raw?q");
  }
}

TEST(TestKitRaw, ClientsSeeTheMalformedAnswersAsWritten) {
  // Each connection takes the next step, so the three fetches below see these answers in script
  // order.
  RawTlsResponder raw(SharedCA().IssueServer(),
                      {RawStep::Bytes("HTTP/1.1 2OO OK\r\nContent-Length: 0\r\n\r\n"),
                       RawStep::Bytes(std::string("HTTP/1.1 200 OK\r\nX-Bad: \xff\xfe\r\nContent-Length: 2\r\n\r\nok")),
                       RawStep::Bytes("HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1:1/elsewhere\r\n"
                                      "Content-Length: 0\r\n\r\n")});
  ASSERT_TRUE(raw.Start());
  const CurlOptions o{.caPath = SharedCA().BundlePath()};

  kit::CurlResult r = CurlFetch(raw.URL("/"), o);
  // The status code is written with letters where digits belong, so curl must fail instead of
  // returning a response.
  EXPECT_NE(r.code, CURLE_OK) << "a broken status line was taken for an answer";

  r = CurlFetch(raw.URL("/"), o);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  // The header bytes reach curl exactly as written, and the status line is not among headerLines.
  EXPECT_EQ(r.headerLines, (std::vector<std::string>{std::string("X-Bad: \xff\xfe"), "Content-Length: 2"}));
  EXPECT_EQ(r.body, "ok");

  r = CurlFetch(raw.URL("/"), o);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headerLines.front(), "Location: https://127.0.0.1:1/elsewhere");
  // One connection per fetch, since every step closes its connection after answering.
  EXPECT_EQ(raw.Connections(), 3u);
}

TEST(TestKitRaw, EachConnectionTakesTheNextStepAndTheLastRepeats) {
  RawTlsResponder raw(SharedCA().IssueServer(), {RawStep::Bytes("first"), RawStep::Bytes("second")});
  ASSERT_TRUE(raw.Start());
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    got.push_back(RawExchange("127.0.0.1", raw.Port(), "127.0.0.1", SharedCA().CertPem(), kRequest).received);
  }
  // Serve picks min(serial - 1, size - 1): serials 1 and 2 give steps 0 and 1, and serial 3 gives
  // min(2, 1) = 1, the last step again.
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "second"}));
  // On whichever listener it lands, a fourth connection is past the script and takes the last
  // step.
  if (raw.HasIPv6()) {
    EXPECT_EQ(RawExchange("::1", raw.Port(), "::1", SharedCA().CertPem(), kRequest).received, "second");
  }
}

TEST(TestKitRaw, NeverCompletingTheHandshakeTimesClientsOut) {
  RawTlsResponder raw(SharedCA().IssueServer(), {RawStep::NoHandshake()});
  ASSERT_TRUE(raw.Start());
  // With a 300 ms bound the TCP connect succeeds, but the server never answers the handshake, so
  // the client gives up.
  const kit::RawResult r = RawExchange("127.0.0.1", raw.Port(), "127.0.0.1", SharedCA().CertPem(), kRequest, 300ms);
  EXPECT_TRUE(r.connected);
  EXPECT_FALSE(r.handshake);
  EXPECT_TRUE(r.timedOut);

  const CurlOptions o{.caPath = SharedCA().BundlePath(), .timeoutMs = 300};
  const kit::CurlResult c = CurlFetch(raw.URL("/"), o);
  EXPECT_EQ(c.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(c.code);
  // Both the raw client and curl were accepted, yet neither got as far as a request, so none was
  // recorded.
  EXPECT_TRUE(raw.AwaitConnections(2));
  EXPECT_TRUE(raw.Requests().empty());
}

TEST(TestKitRaw, StallsAfterTheHandshakeUntilStopped) {
  RawTlsResponder raw(SharedCA().IssueServer(), {RawStep::Stall()});
  ASSERT_TRUE(raw.Start());
  const kit::RawResult r = RawExchange("127.0.0.1", raw.Port(), "127.0.0.1", SharedCA().CertPem(), kRequest, 300ms);
  EXPECT_TRUE(r.handshake);
  // The certificate verified, so the handshake itself is sound and only the answer is withheld.
  EXPECT_EQ(r.verify, X509_V_OK);
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(r.received.empty());

  const kit::CurlResult c = CurlFetch(raw.URL("/"), CurlOptions{.caPath = SharedCA().BundlePath(), .timeoutMs = 300});
  EXPECT_EQ(c.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(c.code);

  // A stalled connection still open does not hold Stop up.
  kit::RawResult held;
  // On its own thread because, with a 30 s bound, this exchange would block the test until Stop
  // ends the stalled connection.
  std::thread client([&] {
    held = RawExchange("127.0.0.1", raw.Port(), "127.0.0.1", SharedCA().CertPem(), kRequest, 30s);
  });
  // Waits for this third connection to be accepted, so Stop below really has a stalled connection
  // to end.
  ASSERT_TRUE(raw.AwaitConnections(3));
  const auto start = std::chrono::steady_clock::now();
  raw.Stop();
  // Well under the client's 30 s: Stop ends the wait in Serve rather than waiting for the client.
  EXPECT_LT(kit::Since(start), 10s);
  client.join();
  // The client saw the connection end before its own timeout, and got no bytes.
  EXPECT_FALSE(held.timedOut);
  EXPECT_TRUE(held.received.empty());
}

TEST(TestKitRaw, StartNeedsAStep) {
  // An empty script fails in Start before anything listens, because Serve indexes script_ with
  // size() - 1.
  RawTlsResponder raw(SharedCA().IssueServer(), {});
  EXPECT_FALSE(raw.Start());
}

}  // namespace
}  // namespace kestrune::testing
