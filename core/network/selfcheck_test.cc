/*
 * Tests the self-check: error classing, job building, single-host rows, DoH queries, lookup limits
 * and the whole parallel check. The SelfCheckHosts fixture uses a test CA, a fake DoH resolver on
 * loopback trusted through options.trustBundle, and a table lookup, so no name reaches a real
 * resolver. Local HTTPS and raw TLS servers stand in for remote hosts. Rows are compared through
 * text(), which folds timings into "number" because their values vary. LookupAtExit re-runs the
 * test binary in private mount and network namespaces to show that an abandoned getaddrinfo does
 * not delay the exit.
 */
#include "core/network/selfcheck.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/fake_doh.h"
#include "testing/https_server.h"
#include "testing/net_servers.h"
#include "testing/raw_tls.h"
#include "testing/test_ca.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeDoH;
using testing::HttpsServer;
using testing::RawStep;
using testing::RawTlsResponder;
using testing::Response;
using testing::TestCA;

using Keys = std::vector<std::string>;

// A Lookup error with only its two flags set and empty text.
NetError lookupError(bool notFound, bool timedOut) {
  NetError e;
  e.kind = NetError::Kind::Lookup;
  e.notFound = notFound;
  e.timedOut = timedOut;
  return e;
}

// Builds a NetError of any kind; notFound stays false.
NetError err(NetError::Kind kind, int sysErrno = 0, std::string text = {}, bool timedOut = false) {
  NetError e;
  e.kind = kind;
  e.sysErrno = sysErrno;
  e.text = std::move(text);
  e.timedOut = timedOut;
  return e;
}

// Each case pins one rule's place in the order. A Lookup error with both flags is "nxdomain", and
// a Deadline with reset text stays "timeout". An Other with timedOut is "timeout" before its text
// is searched. EPIPE with "reset, refused" gives "reset", the first word searched.
TEST(SelfCheck, ClassifiesFailuresFirstRuleFirst) {
  using K = NetError::Kind;
  const struct {
    NetError e;
    const char* want;
  } cases[] = {
      {lookupError(true, true), "nxdomain"},
      {lookupError(false, true), "dns-timeout"},
      {lookupError(false, false), "dns-error"},
      {err(K::Deadline, 0, "connection reset"), "timeout"},
      {err(K::System, ECONNRESET), "reset"},
      {err(K::System, ECONNREFUSED), "refused"},
      {err(K::System, ENETUNREACH), "unreachable"},
      {err(K::System, EHOSTUNREACH), "unreachable"},
      // The other system's numbers for the same failures mean nothing here.
      {err(K::System, 54, "errno 54"), "error"},
      {err(K::System, 61, "errno 61"), "error"},
      {err(K::System, 65, "errno 65"), "error"},
      {err(K::Certificate, 0, "certificate has expired"), "certificate"},
      {err(K::EndOfStream), "eof"},
      {err(K::Other, 0, "read: connection reset", true), "timeout"},
      {err(K::System, EPIPE, "write: connection reset, refused"), "reset"},
      {err(K::Other, 0, "dial: refused or unreachable"), "refused"},
      {err(K::Other, 0, "network is unreachable"), "unreachable"},
      {err(K::System, EPIPE, "broken pipe"), "error"},
  };
  // The text and errno are printed to tell failing cases apart.
  for (const auto& c : cases) EXPECT_EQ(classifyNetError(c.e), c.want) << c.e.text << " " << c.e.sysErrno;
}

// APIs get the IDs "e0", "e1" and so on; only their BaseURL matters to the jobs.
BuildConfig buildWith(std::vector<std::string> apis, std::vector<std::string> feeds) {
  BuildConfig b;
  for (size_t i = 0; i < apis.size(); ++i) b.APIEndpoints.push_back(APIEndpoint{.ID = "e" + std::to_string(i), .BaseURL = apis[i]});
  b.UpdateFeedURLs = std::move(feeds);
  return b;
}

// Compatible by default, so a test marks only the nodes it means to be skipped.
ProxyNode node(std::string name, std::string host, int64_t port, bool compatible = true) {
  ProxyNode n;
  n.Name = std::move(name);
  n.Host = std::move(host);
  n.Port = port;
  n.Compatible = compatible;
  return n;
}

// One line per job, "kind name host port" plus " https" for HTTPS jobs, so a whole list compares
// at once.
std::vector<std::string> describe(const std::vector<job>& jobs) {
  std::vector<std::string> out;
  for (const job& j : jobs) {
    out.push_back(j.kind + " " + j.name + " " + j.host + " " + j.port + (j.https ? " https" : ""));
  }
  return out;
}

TEST(SelfCheck, BuildsOneJobPerHostPartInOrder) {
  const struct {
    const char* name;
    BuildConfig build;
    std::vector<ProxyNode> nodes;
    std::vector<std::string> want;
  } cases[] = {
      {"reference host without a port is not checked twice, with one it is",
       buildWith({"https://ref.example/api", "https://ref.example:8443/"}, {}),
       {},
       {"baseline ref.example ref.example 443 https", "api ref.example ref.example 8443 https"}},
      {"feed host parts written alike give one job; an API's host part none",
       buildWith({"https://api.example/"}, {"https://feed.example/a", "https://feed.example/b", "https://api.example/feed",
                                             "https://FEED.example/c"}),
       {},
       {"baseline ref.example ref.example 443 https", "api api.example api.example 443 https",
        "endpoint feed.example feed.example 443 https", "endpoint FEED.example FEED.example 443 https"}},
      {"unparsable URLs and empty hosts are skipped; brackets and user info go",
       buildWith({"not a url", "https:///path", "https://u:p@[2001:db8::1]:9443/x", "https://[::1/"},
                 {"https://h.example:99999x/"}),
       {},
       {"baseline ref.example ref.example 443 https", "api 2001:db8::1 2001:db8::1 9443 https"}},
      {"nodes: incompatible and repeated host:port skipped; a feed's host part is a node's too",
       buildWith({}, {"https://10.0.0.1:443/"}),
       {node("a", "10.0.0.1", 443), node("b", "10.0.0.2", 443, false), node("c", "10.0.0.2", 8443),
        node("d", "10.0.0.2", 8443), node("e", "10.0.0.3", 443)},
       {"baseline ref.example ref.example 443 https", "endpoint 10.0.0.1 10.0.0.1 443 https",
        "node c 10.0.0.2 8443", "node e 10.0.0.3 443"}},
  };
  // Every case uses "ref.example" as the reference host, which is the first job of each list.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(selfCheckJobs(c.build, c.nodes, "ref.example")), c.want) << c.name;
  }
}

TEST(SelfCheck, TakesTheFirstTwentyUsableNodes) {
  std::vector<ProxyNode> nodes;
  // Each round adds an incompatible node and a repeat of the usable one; neither counts toward the
  // cap.
  for (int i = 0; i < 30; ++i) {
    nodes.push_back(node("skip", "10.1.0.1", 1000, false));
    nodes.push_back(node("n" + std::to_string(i), "10.0.0." + std::to_string(i), 443));
    nodes.push_back(node("again", "10.0.0." + std::to_string(i), 443));
  }
  const std::vector<job> jobs = selfCheckJobs(BuildConfig{}, nodes, "ref.example");
  // The baseline plus 20 nodes; n20 to n29 are left out.
  ASSERT_EQ(jobs.size(), 21u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(jobs[size_t(i) + 1], (job{.name = "n" + std::to_string(i), .kind = "node",
                                        .host = "10.0.0." + std::to_string(i), .port = "443", .https = false}));
  }
}

// Names resolve through a table, so no query leaves the machine; the DoH
// resolver is a fake on loopback.
class SelfCheckHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Type 5 and type 28 entries sit beside the type 1 entry so the tests can see them skipped.
    doh_.Put("localhost", {{5, "edge.localhost."}, {1, "127.0.0.1"}, {28, "::1"}});
    ASSERT_TRUE(doh_.Start());
    options_.dohResolver = doh_.Address();
    options_.trustBundle = ca_.BundlePath();
    // Short, so that the stalling servers fail fast.
    options_.exchangeLimit = 400ms;
    options_.connectLimit = 2s;
    options_.lookup = [](const Context&, const std::string& host) -> std::expected<std::vector<std::string>, NetError> {
      // Five addresses, so the dns member shows only the first four. Every other name is
      // "nxdomain".
      if (host == "localhost") return std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "::1"};
      return std::unexpected(lookupError(true, false));
    };
  }

  // Runs one job under Background, bounded only by the limits in options_.
  GeneralObject check(std::string host, uint16_t port, bool https, std::string kind = "api") {
    return checkHost(Background(), job{.name = host, .kind = kind, .host = host, .port = std::to_string(port), .https = https},
                     options_);
  }

  static std::string text(const GeneralObject& row, std::string_view key) {
    const GeneralValue* v = row.Find(key);
    if (v == nullptr) return "<absent>";
    if (const std::string* s = v->If<std::string>()) return *s;
    if (const bool* b = v->If<bool>()) return *b ? "true" : "false";
    // Whole non-negative numbers read as "number". elapsedMs yields whole milliseconds, and
    // statuses are whole too.
    if (const double* d = v->If<double>()) return *d == std::trunc(*d) && *d >= 0 ? "number" : "not whole";
    return "<other>";
  }

  TestCA ca_;
  // Declared after ca_, so the fake is built with a CA that already exists.
  FakeDoH doh_{ca_};
  SelfCheckOptions options_;
};

TEST_F(SelfCheckHosts, RowsCarryTheStepsThatRanInOrder) {
  HttpsServer answers(ca_.IssueServer());
  // A 503 still counts as success, because the check only needs a parsed status.
  answers.Otherwise([](const testing::Request&) { return Response{.status = 503, .body = "down"}; });
  HttpsServer wrongName(ca_.IssueBad(testing::BadCert::kWrongHost));
  RawTlsResponder resets(ca_.IssueServer(), {RawStep::Reset()});
  RawTlsResponder silent(ca_.IssueServer(), {RawStep::NoHandshake()});
  RawTlsResponder stalls(ca_.IssueServer(), {RawStep::Stall()});
  // The letter O in place of zeros makes the status line fail the digit test.
  RawTlsResponder garbage(ca_.IssueServer(), {RawStep::Bytes("HTTP/1.1 2OO OK\r\n\r\n")});
  // The head stops mid-header and the connection closes, so the EOF comes after some bytes were
  // read.
  RawTlsResponder cut(ca_.IssueServer(), {RawStep::BytesThenCut("HTTP/1.1 200 OK\r\nContent-")});
  for (Status st : {answers.Start(), wrongName.Start(), resets.Start(), silent.Start(), stalls.Start(), garbage.Start(),
                    cut.Start()}) {
    ASSERT_TRUE(st);
  }
  // A free loopback port, on which the case expects the connect to be refused.
  const uint16_t closed = uint16_t(testing::FreeLoopbackPort());

  // Rows for literals have no dns members. Rows for names carry dnsMs, dns and doh before the
  // dial.
  const Keys head{"name", "kind", "host", "port", "ok"};
  const Keys named{"name", "kind", "host", "port", "ok", "dnsMs", "dns", "doh"};
  // Appends keys in the order the check adds them, which is the order row.Keys() is compared in.
  auto with = [](Keys k, std::initializer_list<const char*> more) {
    k.insert(k.end(), more.begin(), more.end());
    return k;
  };
  const struct {
    const char* name;
    std::string host;
    uint16_t port;
    bool https;
    Keys keys;
    std::map<std::string, std::string> values;
  } cases[] = {
      {"an HTTPS host that answers 503", "localhost", answers.Port(), true,
       with(named, {"tcpMs", "tcp", "tlsMs", "tls", "status", "httpMs", "ms"}),
       {{"ok", "true"}, {"dns", "127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1"}, {"doh", "127.0.0.1"}, {"tcp", "ok"},
        {"tls", "ok"}, {"status", "number"}, {"ms", "number"}, {"http", "<absent>"}}},
      {"a certificate for another name", "localhost", wrongName.Port(), true, with(named, {"tcpMs", "tcp", "tlsMs", "tls"}),
       {{"ok", "false"}, {"tcp", "ok"}, {"tls", "certificate"}}},
      {"a closed port", "localhost", closed, true, with(named, {"tcpMs", "tcp"}), {{"ok", "false"}, {"tcp", "refused"}}},
      {"a host that resets", "127.0.0.1", resets.Port(), true, with(head, {"tcpMs", "tcp", "tlsMs", "tls"}),
       {{"ok", "false"}, {"tcp", "ok"}, {"tls", "reset"}}},
      {"a server that never answers the handshake", "127.0.0.1", silent.Port(), true,
       with(head, {"tcpMs", "tcp", "tlsMs", "tls"}), {{"ok", "false"}, {"tls", "timeout"}}},
      {"a server that never answers the request", "127.0.0.1", stalls.Port(), true,
       with(head, {"tcpMs", "tcp", "tlsMs", "tls", "httpMs", "http"}),
       {{"ok", "false"}, {"tls", "ok"}, {"http", "timeout"}, {"status", "<absent>"}}},
      {"a broken status line", "127.0.0.1", garbage.Port(), true,
       with(head, {"tcpMs", "tcp", "tlsMs", "tls", "httpMs", "http"}),
       {{"ok", "false"}, {"http", "error: malformed HTTP response"}}},
      {"a head cut short", "127.0.0.1", cut.Port(), true, with(head, {"tcpMs", "tcp", "tlsMs", "tls", "httpMs", "http"}),
       {{"ok", "false"}, {"http", "eof"}}},
      {"a node whose port accepts", "127.0.0.1", silent.Port(), false, with(head, {"tcpMs", "tcp"}),
       {{"ok", "true"}, {"tcp", "ok"}, {"tls", "<absent>"}, {"ms", "<absent>"}}},
      {"a name the resolver cannot find", "missing.test", answers.Port(), true,
       Keys{"name", "kind", "host", "port", "ok", "dnsMs", "dns"}, {{"ok", "false"}, {"dns", "nxdomain"}}},
  };
  // For each case, the keys show which steps ran, and every timing present is a whole number.
  for (const auto& c : cases) {
    const GeneralObject row = check(c.host, c.port, c.https);
    EXPECT_EQ(row.Keys(), c.keys) << c.name << ": " << EncodeGeneral(row).value_or("");
    EXPECT_EQ(text(row, "host"), c.host) << c.name;
    EXPECT_EQ(text(row, "port"), std::to_string(c.port)) << c.name;
    for (const auto& [k, want] : c.values) EXPECT_EQ(text(row, k), want) << c.name << " " << k;
    for (const char* ms : {"dnsMs", "tcpMs", "tlsMs", "httpMs", "ms"}) {
      if (row.Find(ms)) {
        EXPECT_EQ(text(row, ms), "number") << c.name << " " << ms;
      }
    }
  }
  // A fresh check reads the exact status, which text() folds into "number".
  const GeneralObject ok = check("localhost", answers.Port(), true);
  EXPECT_EQ(*ok.Find("status"), GeneralValue(503));

  // One plain request: "/" with the host and port, and the one extra header.
  const std::vector<testing::Request> requests = answers.Requests();
  ASSERT_FALSE(requests.empty());
  const testing::Request& req = requests.front();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/");
  // Only Host and User-Agent: the request carries nothing else.
  ASSERT_EQ(req.headers.size(), 2u);
  // The Host value is the name followed by the port, as checkHost builds the authority.
  EXPECT_EQ(req.Value("host"), "localhost:" + std::to_string(answers.Port()));
  EXPECT_EQ(req.Value("user-agent"), "R2EdiduDurazer-selfcheck");
}

TEST_F(SelfCheckHosts, AsksTheResolverOverHTTPS) {
  // Five A entries, of which dohLookup keeps four.
  doh_.Put("many.test", {{1, "192.0.2.1"}, {1, "192.0.2.2"}, {1, "192.0.2.3"}, {1, "192.0.2.4"}, {1, "192.0.2.5"}});
  doh_.PutRaw("broken.test", "<html>");
  // Lower-case keys, a float type and a duplicate key; the case expects the second answer's
  // address.
  doh_.PutRaw("lenient.test", R"({"answer":[{"TYPE":1.0,"Data":"192.0.2.9","extra":[]}],"answer":[{"type":1,"data":"192.0.2.8"}]})");
  // Larger than kDoHMaxBody, so it is cut at the cap, no longer decodes, and gives "".
  doh_.PutRaw("huge.test", R"({"Answer":[{"type":1,"data":")" + std::string(70000, 'x') + R"("}]})");
  // A string type does not decode into the integer field, so the answer is "".
  doh_.PutRaw("wrong.test", R"({"Answer":[{"type":"1","data":"192.0.2.1"}]})");
  const struct {
    std::string host;
    std::string want;
  } cases[] = {
      {"localhost", "127.0.0.1"},  // the CNAME and AAAA entries are left out
      {"many.test", "192.0.2.1 192.0.2.2 192.0.2.3 192.0.2.4"},
      {"nothing.test", ""},
      {"broken.test", ""},
      {"lenient.test", "192.0.2.8"},
      {"huge.test", ""},
      {"wrong.test", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dohLookup(Background(), c.host, options_), c.want) << c.host;
  // The fake saw the last query, so the "" for wrong.test came from the reply and not from a
  // failed exchange.
  EXPECT_EQ(doh_.Names().back(), "wrong.test");

  // The name travels escaped as a query component.
  (void)dohLookup(Background(), "a b&c=d", options_);
  EXPECT_EQ(doh_.Names().back(), "a b&c=d");
  // The space becomes '+', and '&' and '=' are percent-escaped.
  EXPECT_EQ(doh_.Server().Requests().back().target, "/resolve?type=1&name=a+b%26c%3Dd");

  SelfCheckOptions untrusted = options_;
  untrusted.trustBundle.clear();  // the system's roots do not know the test CA
  // The verify failure maps to Certificate and reads "error: certificate".
  EXPECT_EQ(dohLookup(Background(), "localhost", untrusted), "error: certificate");

  SelfCheckOptions badURL = options_;
  badURL.dohResolver = "bad host";
  // A space makes the URL invalid, so dohLookup gives "" before any request is made.
  EXPECT_EQ(dohLookup(Background(), "localhost", badURL), "");

  doh_.Stop();
  // The stopped resolver refuses the connect, and curl's OS errno makes that "refused".
  EXPECT_EQ(dohLookup(Background(), "localhost", options_), "error: refused");
}

// A failure of no known class says what failed, not "error" alone (nor
// "error: error" for the resolver): here a host that answers plain HTTP
// where TLS was asked for, as a proxy that takes the connection and then
// fails upstream may.
TEST_F(SelfCheckHosts, AFailureOfNoKnownClassSaysWhatFailed) {
  testing::PeerEchoServer plain;
  const int port = testing::FreeLoopbackPort();
  ASSERT_TRUE(plain.Start("127.0.0.1", port));
  options_.exchangeLimit = 10s;  // it answers once it has waited 2 s for a request head
  // A TLS client hello to a plain server fails with an OpenSSL reason of no known class.
  const GeneralObject row = check("127.0.0.1", uint16_t(port), true);
  EXPECT_EQ(text(row, "tcp"), "ok");
  const std::string tls = text(row, "tls");
  // failedStep's "error: " prefix, followed by sslErrorText's library and reason.
  EXPECT_TRUE(tls.starts_with("error: tls: SSL routines: ")) << tls;
  EXPECT_NE(tls.find("version"), std::string::npos) << tls;

  SelfCheckOptions plainResolver = options_;
  plainResolver.dohResolver = "127.0.0.1:" + std::to_string(port);
  const std::string doh = dohLookup(Background(), "localhost", plainResolver);
  // curl's own text for the handshake failure, with no class word doubled.
  EXPECT_TRUE(doh.starts_with("error: SSL connect error")) << doh;
  EXPECT_EQ(doh.find("error: error"), std::string::npos) << doh;

  // A known class stays a word of its own, cause or not.
  EXPECT_EQ(failureCause(err(NetError::Kind::System, ECONNREFUSED, "Connection refused")), "refused");
  EXPECT_EQ(failureCause(err(NetError::Kind::System, EPIPE, "Broken pipe")), "Broken pipe");
  EXPECT_EQ(failureCause(err(NetError::Kind::Other)), "error") << "nothing more to say";
}

TEST_F(SelfCheckHosts, FailedLookupStillComparesWithTheResolver) {
  // The table lookup fails for gone.test, but the fake resolver has an address for it.
  doh_.Put("gone.test", {{1, "192.0.2.77"}});
  const GeneralObject row = check("gone.test", 443, true);
  // The row ends after dns and doh, because no dial follows a failed lookup.
  EXPECT_EQ(row.Keys(), (Keys{"name", "kind", "host", "port", "ok", "dnsMs", "dns", "doh"}));
  EXPECT_EQ(text(row, "dns"), "nxdomain");
  EXPECT_EQ(text(row, "doh"), "192.0.2.77");

  doh_.Stop();
  const GeneralObject down = check("gone.test", 443, true);
  // A failing DoH query is recorded with its cause beside the failed lookup.
  EXPECT_EQ(text(down, "doh"), "error: refused");
}

TEST_F(SelfCheckHosts, LookupTimeLimitGivesDnsTimeout) {
  // The lookup's own limit, not the check's, ends this step.
  options_.lookupLimit = 50ms;
  options_.lookup = [](const Context& ctx, const std::string&) -> std::expected<std::vector<std::string>, NetError> {
    // Never signalled, so the wait lasts until the scope passed in ends.
    Signal never;
    (void)never.Wait(ctx);
    // timedOut follows the scope's reason, as SystemLookup sets it.
    NetError e = lookupError(false, ctx.Reason() == EndReason::DeadlineExceeded);
    return std::unexpected(e);
  };
  const GeneralObject row = check("slow.test", 443, true);
  EXPECT_EQ(text(row, "dns"), "dns-timeout");
  EXPECT_EQ(text(row, "ok"), "false");
}

TEST(SelfCheck, SystemLookupTakesLiteralsAndHonoursItsScope) {
  // Numeric hosts come back as themselves, with no name server asked.
  auto got = SystemLookup(Background(), "127.0.0.1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"127.0.0.1"});
  got = SystemLookup(Background(), "::1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"::1"});
}

// A lookup the check gave up on must not hold the process at its exit. The
// test runs itself again as a fresh process (a fork of this one would carry
// other tests' state into its exit), in namespaces of its own whose only name
// server never answers.
TEST(LookupAtExit, AbandonedLookupDoesNotHoldTheExit) {
  // Set only in the re-run child, where this branch runs the lookup and reports one byte on the
  // pipe.
  if (const char* fdText = std::getenv("KESTRUNE_LOOKUP_AT_EXIT_FD")) {
    const int out = std::atoi(fdText);
    // Writes the failing step's digit as the verdict, so that the parent's message names it.
    auto fail = [&](char step) {
      (void)!::write(out, &step, 1);
      FAIL() << "step " << step;
    };
    // New mount and network namespaces, so the resolver config and the silent name server touch
    // nothing outside this process.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fail('1');
    // Makes every mount private, so the bind mount below does not spread back to the parent's
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail('2');
    char conf[] = "/tmp/kestrune-resolv-XXXXXX";
    const int fd = ::mkstemp(conf);
    // One name server on loopback, with retries that keep the resolver waiting for seconds, far
    // past the 300 ms scope.
    const std::string_view text = "nameserver 127.0.0.1\noptions timeout:3 attempts:2\n";
    if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size())) return fail('3');
    ::close(fd);
    // Binding over /etc/resolv.conf makes getaddrinfo in this process read the file above. The
    // temporary file is unlinked right after.
    const bool bound = ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    ::unlink(conf);
    if (!bound) return fail('4');
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (::ioctl(s, SIOCGIFFLAGS, &lo) != 0) return fail('5');
    lo.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &lo) != 0) return fail('6');
    sockaddr_in dns{};
    dns.sin_family = AF_INET;
    dns.sin_port = htons(53);
    dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A bound UDP socket that never reads: queries arrive and go unanswered rather than being
    // refused, so the resolver keeps waiting.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (::bind(silent, reinterpret_cast<sockaddr*>(&dns), sizeof dns) != 0) return fail('7');
    // The scope ends while getaddrinfo is still waiting, so SystemLookup detaches its worker and
    // returns a Lookup error.
    const auto got = SystemLookup(WithTimeout(Background(), SystemClock(), 300ms), "silent.example");
    if (got || got.error().kind != NetError::Kind::Lookup) return fail('8');
    const char done = 'y';
    (void)!::write(out, &done, 1);
    return;  // the process then ends as a quit does, static destructors and all
  }
  // The parent waits on this pipe for one verdict byte from the child.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string fdVar = "KESTRUNE_LOOKUP_AT_EXIT_FD=" + std::to_string(ready[1]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child keeps only the write end and replaces itself with a fresh run of this binary. The
  // run is filtered to this test, with the pipe's number as its only environment.
  if (pid == 0) {
    ::close(ready[0]);
    char self[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=LookupAtExit.AbandonedLookupDoesNotHoldTheExit";
    char* argv[] = {self, filter, nullptr};
    char* env[] = {const_cast<char*>(fdVar.c_str()), nullptr};
    ::execve(self, argv, env);
    ::_exit(127);
  }
  ::close(ready[1]);
  pollfd wait{.fd = ready[0], .events = POLLIN, .revents = 0};
  // Allows up to 20 s for the verdict; the child's lookup itself ends after 300 ms.
  ASSERT_EQ(::poll(&wait, 1, 20000), 1);
  char verdict = 0;
  ASSERT_EQ(::read(ready[0], &verdict, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(verdict, 'y') << "the lookup was not abandoned";
  // The time from the verdict to the exit must stay well under the resolver's wait, which a held
  // lookup thread would add.
  const auto returned = std::chrono::steady_clock::now();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const auto exited = std::chrono::steady_clock::now();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(exited - returned, 2s);
}

TEST_F(SelfCheckHosts, ChecksEveryJobAndKeepsJobOrder) {
  HttpsServer answers(ca_.IssueServer());
  // Answers the api job with a 204.
  answers.Otherwise([](const testing::Request&) { return Response{.status = 204}; });
  ASSERT_TRUE(answers.Start());
  const uint16_t closed = uint16_t(testing::FreeLoopbackPort());
  options_.referenceHost = "reference.test";  // the real reference host is never asked for
  const std::string api = "https://localhost:" + std::to_string(answers.Port());
  // The feed under api shares its host part, "localhost:<port>", and so adds no job. The second
  // feed points at the closed port.
  const BuildConfig build = buildWith({api + "/"}, {api + "/feed", "https://127.0.0.1:" + std::to_string(closed) + "/"});
  // n1 dials the HTTPS server's port but stops at TCP; n2 goes to localhost on the closed port.
  const std::vector<ProxyNode> nodes{node("n1", "127.0.0.1", answers.Port()), node("n2", "localhost", closed)};

  const std::vector<GeneralObject> rows = SelfCheck(Background(), build, nodes, options_);
  // The rows are the baseline, the api, the second feed and two nodes.
  ASSERT_EQ(rows.size(), 5u);
  const struct {
    const char* kind;
    const char* ok;
    const char* failed;  // the member that carries the failure
    const char* cls;
  } want[] = {
      {"baseline", "false", "dns", "nxdomain"}, {"api", "true", "tls", "ok"}, {"endpoint", "false", "tcp", "refused"},
      {"node", "true", "tcp", "ok"},            {"node", "false", "tcp", "refused"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(text(rows[i], "kind"), want[i].kind) << i;
    EXPECT_EQ(text(rows[i], "ok"), want[i].ok) << i;
    EXPECT_EQ(text(rows[i], want[i].failed), want[i].cls) << i;
  }
  EXPECT_EQ(text(rows[0], "name"), "reference.test");
  EXPECT_EQ(text(rows[3], "name"), "n1");
  // The rows go into a report as JSON objects with sorted members.
  const std::string ms = EncodeGeneral(*rows[4].Find("tcpMs")).value_or("");
  // Timings are read back from the row because their values vary.
  const std::string dnsMs = EncodeGeneral(*rows[4].Find("dnsMs")).value_or("");
  EXPECT_EQ(EncodeGeneral(rows[4]).value_or(""),
            R"({"dns":"127.0.0.1 127.0.0.1 127.0.0.1 127.0.0.1","dnsMs":)" + dnsMs +
                R"(,"doh":"127.0.0.1","host":"localhost","kind":"node","name":"n2","ok":false,"port":")" +
                std::to_string(closed) + R"(","tcp":"refused","tcpMs":)" + ms + "}");
}

TEST_F(SelfCheckHosts, ConcurrentJobsPassAGateOfEight) {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0, most = 0, calls = 0;
  bool filled = false;
  // Each call counts itself under mu, and the eighth one inside at a time sets filled.
  options_.lookup = [&](const Context&, const std::string&) -> std::expected<std::vector<std::string>, NetError> {
    std::unique_lock lk(mu);
    ++calls;
    most = std::max(most, ++active);
    if (active == int(kSelfCheckParallel)) filled = true;
    cv.notify_all();
    // The first jobs wait until eight are inside at once; later ones pass.
    cv.wait_for(lk, 10s, [&] { return filled; });
    --active;
    return std::unexpected(lookupError(true, false));
  };
  options_.referenceHost = "reference.test";
  std::vector<ProxyNode> nodes;
  // 25 nodes are capped at 20, which with the baseline makes 21 jobs, and every one of those names
  // goes to the lookup.
  for (int i = 0; i < 25; ++i) nodes.push_back(node("n" + std::to_string(i), "n" + std::to_string(i) + ".test", 443));
  const std::vector<GeneralObject> rows = SelfCheck(Background(), BuildConfig{}, nodes, options_);
  ASSERT_EQ(rows.size(), 21u);
  EXPECT_EQ(calls, 21);
  EXPECT_TRUE(filled);
  // Exactly eight at once: the gate filled and was never exceeded.
  EXPECT_EQ(most, int(kSelfCheckParallel));
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_EQ(text(rows[i], "name"), "n" + std::to_string(i - 1));
    EXPECT_EQ(text(rows[i], "dns"), "nxdomain");
  }
}

TEST_F(SelfCheckHosts, WholeCheckLimitEndsEveryStep) {
  RawTlsResponder silent(ca_.IssueServer(), {RawStep::NoHandshake()});
  ASSERT_TRUE(silent.Start());
  // The exchange's own limit far past the bound below: only the whole check's
  // limit can end the silent handshake in time.
  options_.exchangeLimit = 60s;
  options_.checkLimit = 300ms;
  // A literal reference host skips the lookup; its row is not examined.
  options_.referenceHost = "127.0.0.1";
  std::vector<ProxyNode> none;
  BuildConfig build = buildWith({"https://127.0.0.1:" + std::to_string(silent.Port()) + "/"}, {});
  const auto start = std::chrono::steady_clock::now();
  const std::vector<GeneralObject> rows = SelfCheck(Background(), build, none, options_);
  // A loose bound, yet far below the 60 s exchange limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_EQ(rows.size(), 2u);
  // The check's deadline reaches the handshake's wait and classes as "timeout".
  EXPECT_EQ(text(rows[1], "tls"), "timeout");
}

}  // namespace
}  // namespace kestrune
