/*
 * Exercises the HTTPS transport, the status rules and the Retry-After reader against local servers
 * that the test process runs itself. One shared test CA issues every server certificate, and each
 * transport trusts only its bundle. HttpsServer answers by route and records each request.
 * RawAnswer replays a fixed byte script over TLS for heads that a real server would never send.
 * getaddrinfo is interposed so that one name hangs, and FullListener leaves connects unanswered,
 * so each phase's time limit can be timed from outside the call.
 */
#include "core/service/http.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/https_server.h"
#include "testing/raw_tls.h"
#include "testing/test_ca.h"

// Name lookups of kSlowLookupName hang, as they do when no name server
// answers, until a test releases them (or a bound passes); every other name is
// looked up as usual.
namespace {
constexpr std::string_view kSlowLookupName = "slow-lookup.test";

// State shared by every intercepted lookup. The mutex guards generation, and the condition
// variable wakes the waiters when a release moves generation on.
struct SlowLookups {
  std::mutex mu;
  std::condition_variable cv;
  // A lookup records the value when it starts, so a release that happened earlier does not free
  // it; only a later one does.
  uint64_t generation = 0;  // a lookup waits until it moves on
};

// A function-local static is built once even when several threads make the first call together.
// The leaked heap object lets a lookup thread that wakes late still find the mutex alive.
SlowLookups& slowLookups() {
  static auto* s = new SlowLookups;  // never destroyed: a released lookup may still be waking
  return *s;
}

// Bumps generation under the lock and notifies after dropping it. Every lookup waiting at that
// moment returns, and lookups started afterwards wait for the next release.
void releaseSlowLookups() {
  SlowLookups& s = slowLookups();
  {
    std::lock_guard lk(s.mu);
    ++s.generation;
  }
  s.cv.notify_all();
}
}  // namespace

// Defined in the test binary with C linkage, so the dynamic linker binds name lookups here ahead
// of the C library's definition. The real function is reached through RTLD_NEXT.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) noexcept {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // Looked up once; the static's initialisation is thread-safe, so concurrent first lookups share
  // the one result.
  static const auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::string_view(node) == kSlowLookupName) {
    SlowLookups& s = slowLookups();
    std::unique_lock lk(s.mu);
    const uint64_t mine = s.generation;
    // Eight seconds is longer than the 3 s connect limit and the 300 ms call limits, so the
    // transport always gives up first. The bound only stops a test that never releases from
    // leaving a thread blocked for good.
    s.cv.wait_for(lk, std::chrono::seconds(8), [&] { return s.generation != mine; });
    // A temporary failure, as a resolver reports when no name server answers. It is returned
    // whether a release or the bound ended the wait.
    return EAI_AGAIN;
  }
  // Any other name, and a null node, reaches the real resolver unchanged.
  return next(node, service, hints, res);
}

namespace kestrune {
namespace {

namespace kit = kestrune::testing;
using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// One CA for the whole process: key generation happens once, and every server and transport in
// every test shares the same bundle file.
const kit::TestCA& SharedCA() {
  static const kit::TestCA ca;
  return ca;
}

// "ok", or the error's code.
std::string Outcome(const Result<HTTPResponse>& r) { return r ? std::string("ok") : CodeOf(r.error()); }

// Elapsed steady time since t, truncated to whole milliseconds.
Millis Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - t);
}

// A deterministic body of n bytes, a to z repeating (byte 27 is 'b'). A test can rebuild the
// expected body from the length alone instead of keeping a copy.
std::string Filler(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Each test gets a fresh server that has no routes and an empty request log. The ASSERT in SetUp
// stops the test before its body runs if the server cannot start.
class HTTPTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start()); }

  // Returned by value from a prvalue, so copy elision applies even though the transport has const
  // members. The 10 s default sits far above what any passing case here takes.
  DirectHTTPSTransport Trusting(Millis timeout = 10s) const { return DirectHTTPSTransport(timeout, ca.BundlePath()); }

  // A plain GET under Background; maxBytes 0 selects kDefaultMaxBytes inside Request.
  Result<HTTPResponse> Get(const std::string& url, int64_t maxBytes = 0) {
    return Trusting().Request(Background(), HTTPRequest{.URL = url, .MaxBytes = maxBytes});
  }

  // Declared before server on purpose: members are initialised in declaration order, and server's
  // initialiser calls ca.IssueServer().
  const kit::TestCA& ca = SharedCA();
  kit::HttpsServer server{ca.IssueServer()};
};

// A raw responder with one answer for every connection.
class RawAnswer {
 public:
  // Starts listening at construction; Start's result is kept only as a flag, which the tests check
  // with ASSERT_TRUE(Started()) before any use.
  explicit RawAnswer(std::vector<kit::RawStep> script) : raw_(SharedCA().IssueServer(), std::move(script)) {
    started_ = raw_.Start().has_value();
  }
  bool Started() const { return started_; }
  // Gives direct access to the responder, for its URL and its connection count.
  kit::RawTlsResponder& operator*() { return raw_; }
  kit::RawTlsResponder* operator->() { return &raw_; }

 private:
  kit::RawTlsResponder raw_;
  bool started_ = false;
};

// Releases the slow lookups that a test started, so none outlives it for long.
struct SlowLookupGuard {
  // Runs at the end of the test scope, so a resolver thread still blocked in the interposed
  // getaddrinfo returns promptly instead of waiting out its 8 s bound.
  ~SlowLookupGuard() { releaseSlowLookups(); }
};

std::string SlowLookupURL() { return "https://" + std::string(kSlowLookupName) + "/"; }

// A loopback listener whose accept queue is full: the kernel drops further
// connection attempts, so connecting hangs as it does towards a host that does
// not answer, until MakeRoom takes the queued connection off.
class FullListener {
 public:
  // Binds port 0 so the kernel picks a free port, which getsockname then reads back into addr.
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // A backlog of 0 holds one connection that no one accepts: the filler.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // Any failed step leaves ready_ false; tests check Ready() before using the listener.
      return;
    }
    port_ = ntohs(addr.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A blocking connect still succeeds, because the kernel completes the handshake into the
    // accept queue. That fills the queue, so later connection attempts get no reply and the client
    // keeps retrying.
    ready_ = filler_ >= 0 && ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // Closes the listener, the filler and every connection that MakeRoomAndAwait accepted;
  // descriptors that were never opened stay at -1 and are skipped.
  ~FullListener() {
    for (int fd : {listener_, filler_}) {
      if (fd >= 0) ::close(fd);
    }
    for (int fd : accepted_) ::close(fd);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  bool Ready() const { return ready_; }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Takes the filler off the queue, then waits (bounded) for the next
  // connection and returns when it was established. It is never answered.
  std::optional<std::chrono::steady_clock::time_point> MakeRoomAndAwait(Millis bound) {
    // The first accept takes the queued filler off, which frees the room; the second waits for the
    // client's retried connection. Each poll waits at most bound, and a timeout or error yields
    // nullopt.
    for (int i = 0; i < 2; ++i) {
      pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return std::nullopt;
      accepted_.push_back(fd);
    }
    // Stamped right after the second accept, so it marks when the client's connection stood and
    // its TLS handshake could begin.
    return std::chrono::steady_clock::now();
  }

 private:
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::vector<int> accepted_;
};

// ---------------------------------------------------------------- requests

TEST_F(HTTPTransportTest, SendsTheMethodHeadersAndBodyAsGiven) {
  // Every path answers 200 "ok", so each case checks only what the server received.
  server.Otherwise([](const kit::Request&) { return kit::Response{.body = "ok"}; });
  using Expected = std::vector<std::pair<std::string, std::vector<std::string>>>;  // no values: absent
  struct Case {
    const char* name;
    HTTPRequest req;
    std::string method;
    std::string target;
    std::string body;
    Expected headers;
  };
  // Built with an explicit length of 9, so the embedded NUL and the trailing non-UTF-8 byte are
  // kept and must arrive byte for byte.
  const std::string binary("{\"a\":1}\0\xff", 9);
  // The cases cover the defaults and the removal of libcurl's Accept header, then POST with a body
  // (Content-Length, but no Content-Type or Expect). They also cover POST without a body (length
  // 0), GET with a body (sent with a custom method), and replacement by name in any case, where an
  // empty value is still sent. Last come Host and the framing headers, which the caller cannot
  // set.
  const Case cases[] = {
      {"empty method sends GET without a body",
       {.URL = server.URL("/get?x=1&y=%20")},
       "GET",
       "/get?x=1&y=%20",
       "",
       {{"user-agent", {"R2EdiduDurazer/0.1"}},
        {"cache-control", {"no-store"}},
        {"accept-encoding", {}},
        {"accept", {}},
        {"content-length", {}}}},
      {"POST sends the body byte for byte",
       {.URL = server.URL("/post"), .Method = "POST", .Body = binary},
       "POST",
       "/post",
       binary,
       {{"content-length", {"9"}}, {"content-type", {}}, {"expect", {}}, {"user-agent", {"R2EdiduDurazer/0.1"}}}},
      {"POST without a body",
       {.URL = server.URL("/post"), .Method = "POST"},
       "POST",
       "/post",
       "",
       {{"content-length", {"0"}}}},
      {"GET with a body",
       {.URL = server.URL("/get"), .Method = "GET", .Body = "q"},
       "GET",
       "/get",
       "q",
       {{"content-length", {"1"}}}},
      {"caller headers replace the defaults whatever their case",
       {.URL = server.URL("/h"),
        .Headers = {{"USER-AGENT", "probe/2"},
                    {"Cache-control", "max-age=0"},
                    {"Authorization", "Bearer t"},
                    {"X-Empty", ""},
                    {"Accept", "application/json"}}},
       "GET",
       "/h",
       "",
       {{"user-agent", {"probe/2"}},
        {"cache-control", {"max-age=0"}},
        {"authorization", {"Bearer t"}},
        {"x-empty", {""}},
        {"accept", {"application/json"}}}},
      {"host and framing stay the transport's",
       {.URL = server.URL("/f"),
        .Method = "POST",
        .Headers = {{"Host", "elsewhere.example"}, {"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}},
        .Body = "abc"},
       "POST",
       "/f",
       "abc",
       {{"host", {"127.0.0.1:" + std::to_string(server.Port())}},
        {"content-length", {"3"}},
        {"transfer-encoding", {}}}},
  };
  // One transport serves every case. Each call appends exactly one entry to the server log, so
  // size i + 1 ties case i to the last entry.
  DirectHTTPSTransport t = Trusting();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto r = t.Request(Background(), c.req);
    ASSERT_EQ(Outcome(r), "ok");
    EXPECT_EQ(r->Body, "ok");
    const std::vector<kit::Request> got = server.Requests();
    ASSERT_EQ(got.size(), i + 1);
    const kit::Request& sent = got.back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.version, "HTTP/1.1");
    EXPECT_EQ(sent.body, c.body);
    // Values lists every value received under the name; an empty list means the header was absent.
    for (const auto& [name, values] : c.headers) EXPECT_EQ(sent.Values(name), values) << name;
  }
}

// The final check, that the server saw no connection at all, proves each refusal happened before
// anything reached the network.
TEST_F(HTTPTransportTest, RefusesWhatCannotBeSentBeforeConnecting) {
  const std::string port = std::to_string(server.Port());
  // Cancelled before use, so Request sees Done() at its first check.
  Context ended = NewContext(Background());
  ended.Cancel();
  struct Case {
    const char* name;
    HTTPRequest req;
    Context ctx;
    std::string code;
  };
  // Request checks ctx.Done() before it reads the URL, so the ended scope gives CANCELLED even
  // with an http URL. The method comparison is exact and case-sensitive, which is why "get" is
  // refused.
  const Case cases[] = {
      {"caller's scope already ended", {.URL = server.URL("/")}, ended, "CANCELLED"},
      {"ended scope wins over a bad URL", {.URL = "http://127.0.0.1/"}, ended, "CANCELLED"},
      {"http scheme", {.URL = "http://127.0.0.1:" + port + "/"}, Background(), "INVALID_INPUT"},
      {"user name", {.URL = "https://user@127.0.0.1:" + port + "/"}, Background(), "INVALID_INPUT"},
      {"password", {.URL = "https://:pw@127.0.0.1:" + port + "/"}, Background(), "INVALID_INPUT"},
      {"fragment", {.URL = server.URL("/#part")}, Background(), "INVALID_INPUT"},
      {"not a URL", {.URL = "127.0.0.1:" + port}, Background(), "INVALID_INPUT"},
      // A URL that canonicalises but that the HTTP client cannot take: the
      // request cannot be built.
      {"DEL in the query", {.URL = server.URL("/?a\x7f" "b")}, Background(), "INVALID_INPUT"},
      {"lower-case get", {.URL = server.URL("/"), .Method = "get"}, Background(), "INVALID_INPUT"},
      {"PUT", {.URL = server.URL("/"), .Method = "PUT"}, Background(), "INVALID_INPUT"},
      {"space in a header name",
       {.URL = server.URL("/"), .Headers = {{"Bad Name", "x"}}},
       Background(),
       "INVALID_INPUT"},
      {"colon in a header name", {.URL = server.URL("/"), .Headers = {{"X-A:", "x"}}}, Background(), "INVALID_INPUT"},
      {"empty header name", {.URL = server.URL("/"), .Headers = {{"", "x"}}}, Background(), "INVALID_INPUT"},
      {"header injection",
       {.URL = server.URL("/"), .Headers = {{"X-A", "a\r\nX-Injected: 1"}}},
       Background(),
       "INVALID_INPUT"},
      {"bare LF in a value", {.URL = server.URL("/"), .Headers = {{"X-A", "a\nb"}}}, Background(), "INVALID_INPUT"},
      {"NUL in a value",
       {.URL = server.URL("/"), .Headers = {{"X-A", std::string("a\0b", 3)}}},
       Background(),
       "INVALID_INPUT"},
  };
  // A fresh transport per case, so no case depends on another's state.
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(Trusting().Request(c.ctx, c.req)), c.code) << c.name;
  }
  EXPECT_EQ(server.Connections(), 0u);
}

// The negativeCap check in Request runs only after the exchange, so the request does go out: the
// log holds one entry even though the call fails with INVALID_INPUT.
TEST_F(HTTPTransportTest, NegativeMaxBytesIsRefusedOnceTheAnswerArrives) {
  server.Route("GET", "/", kit::Response{.body = "ok"});
  EXPECT_EQ(Outcome(Get(server.URL("/"), -1)), "INVALID_INPUT");
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Distinct connection ids between neighbouring calls, and a total of three connections, show that
// no connection is reused.
TEST_F(HTTPTransportTest, EveryCallOpensAConnectionOfItsOwn) {
  server.Route("GET", "/", kit::Response{.body = "ok"});
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Outcome(Get(server.URL("/"))), "ok");
  const std::vector<kit::Request> got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].connection, got[1].connection);
  EXPECT_NE(got[1].connection, got[2].connection);
  EXPECT_EQ(server.Connections(), 3u);
}

TEST_F(HTTPTransportTest, ReachesEveryLoopbackName) {
  server.Route("GET", "/", kit::Response{.body = "ok"});
  // server.URL(path, host) puts the given host into the URL, so each loopback spelling goes
  // through its own lookup and connect.
  for (const std::string host : {"127.0.0.1", "localhost", "::1"}) {
    if (host == "::1" && !server.HasIPv6()) continue;  // no IPv6 loopback on this machine
    auto r = Get(server.URL("/", host));
    EXPECT_EQ(Outcome(r), "ok") << host;
  }
}

// Sets an environment variable for one scope. The destructor restores the earlier value, or unsets
// the variable if it had none. name_ is kept as a pointer, so the caller's string must outlive the
// object; the literals used here do.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(HTTPTransportTest, IgnoresProxySettingsOfTheEnvironment) {
  server.Route("GET", "/", kit::Response{.body = "direct"});
  // Nothing listens on the discard port: going through it would fail.
  ScopedEnv a("https_proxy", "http://127.0.0.1:9");
  ScopedEnv b("HTTPS_PROXY", "http://127.0.0.1:9");
  ScopedEnv c("all_proxy", "http://127.0.0.1:9");
  ScopedEnv d("ALL_PROXY", "http://127.0.0.1:9");
  // An empty no_proxy excludes no host, so only the transport's own settings keep the proxy out of
  // the path.
  ScopedEnv e("no_proxy", "");
  auto r = Get(server.URL("/"));
  ASSERT_EQ(Outcome(r), "ok");
  // The "direct" body shows the answer came from the server itself and not through any proxy.
  EXPECT_EQ(r->Body, "direct");
}

TEST_F(HTTPTransportTest, CallsFromManyThreadsAtOnce) {
  server.Otherwise([](const kit::Request& req) { return kit::Response{.body = req.target}; });
  DirectHTTPSTransport t = Trusting();  // one transport shared by every thread
  constexpr int kThreads = 8;
  constexpr int kCalls = 4;
  // One vector per thread, and each thread writes only its own, so no lock is needed. The jthreads
  // join when the inner block ends, before the vectors are read.
  std::vector<std::string> failures[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int k = 0; k < kCalls; ++k) {
          const std::string path = "/t" + std::to_string(i) + "/" + std::to_string(k);
          auto r = t.Request(Background(), HTTPRequest{.URL = server.URL(path)});
          // The server echoes the request target, so a body that differs from the path would show
          // answers crossing between concurrent calls.
          if (!r || r->Body != path) failures[i].push_back(path + ": " + Outcome(r));
        }
      });
    }
  }
  // The message after << is evaluated only when the check fails, so front() is read only from a
  // vector that is not empty.
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
  // 8 threads of 4 calls each, so the log must hold 32 requests.
  EXPECT_EQ(server.Requests().size(), size_t{kThreads * kCalls});
}

// ---------------------------------------------------------------- responses

TEST_F(HTTPTransportTest, LowerCasesHeaderNamesAndJoinsRepeatedOnes) {
  // Three spellings of one name merge under its lower-case form, joined by "," in the order
  // received. Padding around a value is stripped. The repair of invalid UTF-8 applies only to the
  // body, so header bytes come back untouched.
  server.Route("GET", "/h",
               kit::Response{.headers = {{"Set-Cookie", "a=1; Path=/"},
                                         {"X-Mixed-Case", " \t padded \t "},
                                         {"set-cookie", "b=2"},
                                         {"X-Empty", ""},
                                         {"X-Bytes", "caf\xC3\xA9 \xFF"},
                                         {"SET-COOKIE", "c=3"}},
                             .body = "ok"});
  auto r = Get(server.URL("/h"));
  ASSERT_EQ(Outcome(r), "ok");
  const std::map<std::string, std::string> want = {
      {"set-cookie", "a=1; Path=/,b=2,c=3"},
      {"x-mixed-case", "padded"},
      {"x-empty", ""},
      {"x-bytes", "caf\xC3\xA9 \xFF"},  // header values are not repaired
      {"content-length", "2"},
  };
  // content-length comes from the server's own framing of the 2-byte body.
  EXPECT_EQ(r->Headers, want);
}

// Every final status, 4xx and 5xx included, comes back as a successful Result; turning a status
// into an error is left to RequireSuccess.
TEST_F(HTTPTransportTest, ReturnsEveryStatusButRedirectsWithItsBody) {
  const int statuses[] = {200, 201, 204, 400, 401, 404, 418, 429, 500, 503};
  for (int status : statuses) {
    const std::string path = "/s" + std::to_string(status);
    // A 204 carries no body, so its route gets an empty one.
    const std::string body = status == 204 ? "" : "body " + std::to_string(status);
    server.Route("GET", path, kit::Response{.status = status, .body = body});
    auto r = Get(server.URL(path));
    ASSERT_EQ(Outcome(r), "ok") << status;
    EXPECT_EQ(r->Status, status);
    EXPECT_EQ(r->Body, body);
  }
}

// Each redirect's Location points at /target. The log holds exactly one request per status and
// none for /target, which proves no Location was followed.
TEST_F(HTTPTransportTest, RefusesRedirectsWithoutFollowingThem) {
  const int statuses[] = {300, 301, 302, 303, 304, 307, 308};
  server.Route("GET", "/target", kit::Response{.body = "followed"});
  for (int status : statuses) {
    const std::string path = "/r" + std::to_string(status);
    server.Route("GET", path,
                 kit::Response{.status = status, .headers = {{"Location", server.URL("/target")}}, .body = "moved"});
    EXPECT_EQ(Outcome(Get(server.URL(path))), "CONTROL_UNAVAILABLE") << status;
  }
  EXPECT_EQ(server.Requests().size(), std::size(statuses));
  for (const kit::Request& req : server.Requests()) EXPECT_NE(req.Path(), "/target");
}

TEST_F(HTTPTransportTest, ReplacesEachRunOfInvalidUTF8InTheBody) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // In toValidUTF8 a byte that fails to decode emits U+FFFD only when no run is open. For the cut
  // sequence, each of its three bytes fails in turn but only the first adds a replacement, and the
  // ASCII x closes the run. NUL is ASCII, so it is copied like any other byte.
  const Case cases[] = {
      {"FF FE", "a\xFF\xFE" "b", "a" + fffd + "b"},
      {"valid text kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"U+FFFD itself kept", fffd + fffd, fffd + fffd},
      {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"cut sequence then a bad byte", "\xE2\x82\xFF" "x", fffd + "x"},
      {"two runs", "\xFF" "a" "\xFE", fffd + "a" + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd},
      {"overlong slash", "\xC0\xAF", fffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", fffd},
      {"cut at the end", "ok\xE2\x82", "ok" + fffd},
      {"lone continuation bytes", "\x80\x80\x80", fffd},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string path = "/u" + std::to_string(i);
    server.Route("GET", path, kit::Response{.body = cases[i].body});
    auto r = Get(server.URL(path));
    ASSERT_EQ(Outcome(r), "ok") << cases[i].name;
    EXPECT_EQ(r->Body, cases[i].want) << cases[i].name;
  }
}

// The body is accepted when its size equals the cap and refused one byte over, for each kind of
// framing. With 1-byte chunks, onBody is fed in small pieces, so the limit must hold across many
// writes and not within a single one.
TEST_F(HTTPTransportTest, AcceptsABodyOfExactlyTheCapAndNotOneByteMore) {
  struct Case {
    const char* name;
    kit::Framing framing;
    size_t chunkSize;
    size_t size;
    int64_t maxBytes;
    bool ok;
  };
  using F = kit::Framing;
  const Case cases[] = {
      {"default cap, Content-Length", F::kContentLength, 0, 524288, 0, true},
      {"default cap + 1, Content-Length", F::kContentLength, 0, 524289, 0, false},
      {"default cap, chunked", F::kChunked, 4096, 524288, 0, true},
      {"default cap + 1, chunked", F::kChunked, 4096, 524289, 0, false},
      {"default cap, until close", F::kUntilClose, 0, 524288, 0, true},
      {"default cap + 1, until close", F::kUntilClose, 0, 524289, 0, false},
      {"small cap, Content-Length", F::kContentLength, 0, 10, 10, true},
      {"small cap + 1, Content-Length", F::kContentLength, 0, 11, 10, false},
      {"small cap, one-byte chunks", F::kChunked, 1, 10, 10, true},
      {"small cap + 1, one-byte chunks", F::kChunked, 1, 11, 10, false},
      {"empty body", F::kContentLength, 0, 0, 1, true},
      {"larger cap", F::kContentLength, 0, 600000, 600000, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string path = "/b" + std::to_string(i);
    // Filler(c.size) makes a 524289-byte body in the "+ 1" cases, exactly one byte past the
    // default cap of 524288.
    server.Route("GET", path, kit::Response{.body = Filler(c.size), .framing = c.framing, .chunkSize = c.chunkSize});
    auto r = Get(server.URL(path), c.maxBytes);
    // In onBody a write that would pass the cap sets overflow and returns 0, which stops the
    // transfer, so Request fails with CONTROL_UNAVAILABLE.
    ASSERT_EQ(Outcome(r), c.ok ? "ok" : "CONTROL_UNAVAILABLE") << c.name;
    if (c.ok) {
      EXPECT_EQ(r->Body, Filler(c.size)) << c.name;
    }
  }
}

// closeInHead and closeInBody are byte offsets where the server drops the connection. Each cut
// lands in a different place: in the head, in a sized body, and before the last chunk.
TEST_F(HTTPTransportTest, RefusesAnswersCutShort) {
  struct Case {
    const char* name;
    kit::Response resp;
  };
  const Case cases[] = {
      // Past the status line: libcurl alone would take this for a finished 200.
      {"cut inside the header lines", kit::Response{.headers = {{"X-A", "1"}}, .body = "ok", .closeInHead = 20}},
      {"cut after a header line", kit::Response{.headers = {{"X-A", "1"}}, .body = "ok", .closeInHead = 26}},
      {"cut inside the status line", kit::Response{.body = "ok", .closeInHead = 5}},
      {"Content-Length body cut", kit::Response{.body = Filler(100), .closeInBody = 50}},
      {"chunked body without its last chunk",
       kit::Response{.body = Filler(100), .framing = kit::Framing::kChunked, .chunkSize = 10, .closeInBody = 100}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string path = "/c" + std::to_string(i);
    server.Route("GET", path, cases[i].resp);
    EXPECT_EQ(Outcome(Get(server.URL(path))), "CONTROL_UNAVAILABLE") << cases[i].name;
  }
}

// count header lines, each with a value of size bytes.
std::string ManyHeaders(int count, size_t size) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "X-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
  return out;
}

// Each head is sent twice, once closed with close_notify and once cut at the TCP level. That way
// the failure comes from the head rule itself and not from how the connection ended.
TEST(HTTPTransportRaw, RefusesHeadsThatBreakTheRules) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"status line only", "HTTP/1.1 200 OK\r\n"},
      {"cut after a header", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"},
      {"cut inside a header", "HTTP/1.1 200 OK\r\nContent-Ty"},
      {"nothing at all", ""},
      {"malformed status", "HTTP/1.1 2OO OK\r\nContent-Length: 0\r\n\r\n"},
      {"four-digit status", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n"},
      {"status run into its reason", "HTTP/1.1 200OK\r\nContent-Length: 0\r\n\r\n"},
      {"tab after the status", "HTTP/1.1 200\tOK\r\nContent-Length: 0\r\n\r\n"},
      {"not HTTP", "hello\r\n"},
      {"header without a colon", "HTTP/1.1 200 OK\r\nNoColon\r\nContent-Length: 0\r\n\r\n"},
      {"space in a header name", "HTTP/1.1 200 OK\r\nBad Name: x\r\nContent-Length: 0\r\n\r\n"},
      {"fold before any header", "HTTP/1.1 200 OK\r\n folded\r\nContent-Length: 0\r\n\r\n"},
      {"control byte in a value", "HTTP/1.1 200 OK\r\nX-A: a\x01" "b\r\nContent-Length: 0\r\n\r\n"},
      {"head larger than 1 MiB", "HTTP/1.1 200 OK\r\n" + ManyHeaders(1100, 1000) + "Content-Length: 0\r\n\r\n"},
      {"body shorter than Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"chunked body cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc"},
      // Lengths no 64-bit count holds would leave the body to run to the close.
      {"Content-Length 2^63", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nabc"},
      {"Content-Length 2^64", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nabc"},
      {"Content-Length 10^23", "HTTP/1.1 200 OK\r\nContent-Length: 100000000000000000000000\r\n\r\nabc"},
      {"two differing Content-Lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nhello"},
      {"differing Content-Lengths in one list", "HTTP/1.1 200 OK\r\nContent-Length: 5, 3\r\n\r\nhello"},
      {"signed Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc"},
      {"empty Content-Length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nabc"},
      {"Content-Length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 0x3\r\n\r\nabc"},
  };
  DirectHTTPSTransport t(10s, SharedCA().BundlePath());
  for (const Case& c : cases) {
    for (const bool notify : {true, false}) {
      // A fresh responder per case and mode, so no connection state carries over from the previous
      // script.
      RawAnswer raw({notify ? kit::RawStep::Bytes(c.bytes) : kit::RawStep::BytesThenCut(c.bytes)});
      ASSERT_TRUE(raw.Started());
      EXPECT_EQ(Outcome(t.Request(Background(), HTTPRequest{.URL = raw->URL("/")})), "CONTROL_UNAVAILABLE")
          << c.name << (notify ? ", close_notify" : ", cut");
    }
  }
}

// These heads are odd but valid. Interim 1xx heads are skipped, and only the final head's fields
// are kept. Folded lines join with single spaces. Equal repeated lengths count as one length,
// while the raw values are still returned joined. Trailer fields never enter Headers.
TEST(HTTPTransportRaw, ReadsUnusualButValidAnswers) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  const Case cases[] = {
      {"interim answers before the final one",
       "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Late: 2\r\n\r\nok",
       201,
       {{"content-length", "2"}, {"x-late", "2"}},
       "ok"},
      {"folded value", "HTTP/1.1 200 OK\r\nX-Folded: one\r\n  two\r\n\tthree\r\nContent-Length: 0\r\n\r\n", 200,
       {{"x-folded", "one two three"}, {"content-length", "0"}}, ""},
      {"body until close", "HTTP/1.1 404 Not Found\r\nX-A: 1\r\n\r\nmissing", 404, {{"x-a", "1"}}, "missing"},
      {"status line without a reason", "HTTP/1.1 204\r\n\r\n", 204, {}, ""},
      {"empty reason", "HTTP/1.1 503 \r\nContent-Length: 1\r\n\r\nx", 503, {{"content-length", "1"}}, "x"},
      {"bare LF line ends", "HTTP/1.1 200 OK\nX-A: 1\nContent-Length: 2\n\nok", 200,
       {{"x-a", "1"}, {"content-length", "2"}}, "ok"},
      // The same length repeated is one length.
      {"repeated equal Content-Lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", 200,
       {{"content-length", "2,2"}}, "ok"},
      {"equal Content-Lengths in one list", "HTTP/1.1 200 OK\r\nContent-Length: 2 , 2\r\n\r\nok", 200,
       {{"content-length", "2 , 2"}}, "ok"},
      {"Content-Length with leading zeros", "HTTP/1.1 200 OK\r\nContent-Length: 002\r\n\r\nok", 200,
       {{"content-length", "002"}}, "ok"},
      {"trailers are not headers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\r\n\r\n", 200,
       {{"transfer-encoding", "chunked"}, {"trailer", "X-T"}}, "ok"},
  };
  DirectHTTPSTransport t(10s, SharedCA().BundlePath());
  for (const Case& c : cases) {
    RawAnswer raw({kit::RawStep::Bytes(c.bytes)});
    ASSERT_TRUE(raw.Started());
    auto r = t.Request(Background(), HTTPRequest{.URL = raw->URL("/")});
    ASSERT_EQ(Outcome(r), "ok") << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name;
    EXPECT_EQ(r->Headers, c.headers) << c.name;
    EXPECT_EQ(r->Body, c.body) << c.name;
  }
}

// Only TLS close_notify tells a body that ends with the connection from one
// cut short on the way; framed bodies end by their own framing.
TEST(HTTPTransportRaw, ABodyEndedByTheCloseNeedsTheTLSClose) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string cut;  // outcome when the TCP stream ends without close_notify
    std::string body;
  };
  // The close-delimited cases have no Content-Length, or a coding other than chunked, so only
  // close_notify proves they ended; with a cut, closeDelimited and the missing closeNotify fail
  // the call. Framed bodies, and a 204 that has no body, succeed either way.
  const Case cases[] = {
      {"close-delimited", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nvmess://a\nvless://b",
       "CONTROL_UNAVAILABLE", "vmess://a\nvless://b"},
      {"close-delimited, empty", "HTTP/1.1 200 OK\r\n\r\n", "CONTROL_UNAVAILABLE", ""},
      {"close-delimited, error status", "HTTP/1.1 404 Not Found\r\n\r\nmissing", "CONTROL_UNAVAILABLE",
       "missing"},
      {"close-delimited, coding other than chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nabc", "CONTROL_UNAVAILABLE", "abc"},
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "ok", "hello"},
      {"content-length zero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "ok", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "ok",
       "hello"},
      {"chunked in upper case", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "ok", "ok"},
      {"no body by status", "HTTP/1.1 204 No Content\r\n\r\n", "ok", ""},
  };
  DirectHTTPSTransport t(10s, SharedCA().BundlePath());
  for (const Case& c : cases) {
    for (const bool notify : {true, false}) {
      const std::string name = std::string(c.name) + (notify ? ", close_notify" : ", cut");
      RawAnswer raw({notify ? kit::RawStep::Bytes(c.bytes) : kit::RawStep::BytesThenCut(c.bytes)});
      ASSERT_TRUE(raw.Started());
      // A cut is not a rare race: every try must see it.
      for (int i = 0; i < 3; ++i) {
        auto r = t.Request(Background(), HTTPRequest{.URL = raw->URL("/")});
        ASSERT_EQ(Outcome(r), notify ? "ok" : c.cut) << name;
        if (r) {
          EXPECT_EQ(r->Body, c.body) << name;
        }
      }
    }
  }
}

// ---------------------------------------------------------------- trust

TEST(HTTPTransportTrust, RefusesCertificatesTheTrustedRootDidNotVouchFor) {
  const kit::TestCA& ca = SharedCA();
  // Each kind must fail during the TLS handshake, which is why the check that follows finds no
  // request in the server's log.
  const kit::BadCert kinds[] = {kit::BadCert::kExpired, kit::BadCert::kWrongHost, kit::BadCert::kOtherCA,
                                kit::BadCert::kSelfSigned};
  DirectHTTPSTransport trusting(10s, ca.BundlePath());
  for (kit::BadCert kind : kinds) {
    kit::HttpsServer bad(ca.IssueBad(kind));
    bad.Route("GET", "/", kit::Response{.body = "ok"});
    ASSERT_TRUE(bad.Start());
    EXPECT_EQ(Outcome(trusting.Request(Background(), HTTPRequest{.URL = bad.URL("/")})),
              "CONTROL_UNAVAILABLE")
        << static_cast<int>(kind);
    EXPECT_TRUE(bad.Requests().empty());
  }

  // The system store does not know the test CA; the bundle does.
  kit::HttpsServer good(ca.IssueServer());
  good.Route("GET", "/", kit::Response{.body = "ok"});
  ASSERT_TRUE(good.Start());
  // A transport built without a bundle uses the system store, which does not hold the test CA, so
  // the same server is refused there but accepted by the trusting transport.
  EXPECT_EQ(Outcome(NewDirectHTTPSTransport()->Request(Background(), HTTPRequest{.URL = good.URL("/")})),
            "CONTROL_UNAVAILABLE");
  EXPECT_EQ(Outcome(trusting.Request(Background(), HTTPRequest{.URL = good.URL("/")})), "ok");
}

// ---------------------------------------------------------------- time limits and cancelling

TEST_F(HTTPTransportTest, TimeLimitsEndTheCall) {
  server.Route("GET", "/late-head", kit::Response{.body = "ok", .headerDelay = 10s});
  server.Route("GET", "/slow-body",
               kit::Response{.body = Filler(100), .pauseAfter = size_t{10}, .bodyPause = 10s});
  RawAnswer noHandshake({kit::RawStep::NoHandshake()});
  RawAnswer silent({kit::RawStep::Stall()});
  ASSERT_TRUE(noHandshake.Started());
  ASSERT_TRUE(silent.Started());
  FullListener unanswered;
  ASSERT_TRUE(unanswered.Ready());
  // Declared after the servers and the listener, so it is destroyed first and the hanging lookups
  // are freed before the rest is torn down.
  SlowLookupGuard lookups;
  struct Case {
    const char* name;
    std::string url;
    Millis transportLimit;
    std::optional<Millis> callerLimit;
    std::string code;
  };
  const Case cases[] = {
      {"head later than the transport's limit", server.URL("/late-head"), 300ms, {}, "CONTROL_UNAVAILABLE"},
      {"body stalls past the transport's limit", server.URL("/slow-body"), 300ms, {}, "CONTROL_UNAVAILABLE"},
      {"handshake never answered", noHandshake->URL("/"), 300ms, {}, "CONTROL_UNAVAILABLE"},
      {"silence after the handshake", silent->URL("/"), 300ms, {}, "CONTROL_UNAVAILABLE"},
      {"caller's own deadline, head late", server.URL("/late-head"), 10s, 300ms, "CANCELLED"},
      {"caller's own deadline, body stalls", server.URL("/slow-body"), 10s, 300ms, "CANCELLED"},
      {"caller's own deadline, no handshake", noHandshake->URL("/"), 10s, 300ms, "CANCELLED"},
      {"connecting never ends", unanswered.URL(), 300ms, {}, "CONTROL_UNAVAILABLE"},
      {"caller's own deadline, connecting", unanswered.URL(), 10s, 300ms, "CANCELLED"},
      {"name lookup never answers", SlowLookupURL(), 300ms, {}, "CONTROL_UNAVAILABLE"},
      {"caller's own deadline, name lookup", SlowLookupURL(), 10s, 300ms, "CANCELLED"},
  };
  for (const Case& c : cases) {
    // Only the caller's-deadline cases wrap Background in a deadline; the rest rely on the
    // transport limit alone.
    const Context ctx = c.callerLimit ? WithTimeout(Background(), SystemClock(), *c.callerLimit) : Background();
    const auto start = std::chrono::steady_clock::now();
    auto r = Trusting(c.transportLimit).Request(ctx, HTTPRequest{.URL = c.url});
    const Millis took = Since(start);
    EXPECT_EQ(Outcome(r), c.code) << c.name;
    // Ended by the limit, and promptly: the call wakes when its scope ends.
    EXPECT_GE(took, 290ms) << c.name;
    EXPECT_LT(took, 5000ms) << c.name;  // half the 10 s limits: only a call that waited for them meets it
  }
}

// The call limit is 30 s and nothing answers the TLS handshake, so only kTLSHandshakeTimeout,
// checked through connectPhaseLimit, can end the call at about 3 s. One connection shows that the
// attempt is not repeated.
TEST(HTTPTransportLimits, AHandshakeGetsThreeSecondsOfItsOwn) {
  RawAnswer raw({kit::RawStep::NoHandshake()});
  ASSERT_TRUE(raw.Started());
  const auto start = std::chrono::steady_clock::now();
  auto r = DirectHTTPSTransport(30s, SharedCA().BundlePath()).Request(Background(), HTTPRequest{.URL = raw->URL("/")});
  const Millis took = Since(start);
  EXPECT_EQ(Outcome(r), "CONTROL_UNAVAILABLE");
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 15s) << "the handshake's own limit, not the call's 30 s";
  EXPECT_EQ(raw->Connections(), 1u);
}

// Connecting (name lookup included) has three seconds; a handshake has three
// seconds of its own from the moment the connection stands, however long
// connecting took.
TEST(HTTPTransportLimits, ConnectingAndTheHandshakeEachGetThreeSeconds) {
  FullListener neverRoom;
  FullListener lateRoom;
  ASSERT_TRUE(neverRoom.Ready());
  ASSERT_TRUE(lateRoom.Ready());
  SlowLookupGuard lookups;
  // Shared by the three threads, which also checks that one call's phase limits never leak into
  // another's.
  DirectHTTPSTransport t(30s, SharedCA().BundlePath());  // shared by the three calls
  struct Call {
    std::string url;
    Result<HTTPResponse> r = Fail(kInvalidInput);
    std::chrono::steady_clock::time_point end{};
  };
  Call calls[] = {{.url = neverRoom.URL()}, {.url = SlowLookupURL()}, {.url = lateRoom.URL()}};
  std::optional<std::chrono::steady_clock::time_point> connected;
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (Call& c : calls) {
      threads.emplace_back([&t, &c] {
        c.r = t.Request(Background(), HTTPRequest{.URL = c.url});
        c.end = std::chrono::steady_clock::now();
      });
    }
    // The first attempt is dropped; the kernel tries again about a second later.
    std::this_thread::sleep_for(700ms);
    // Returns when the third call's connection was accepted; the handshake's 3 s are measured from
    // there.
    connected = lateRoom.MakeRoomAndAwait(5s);
  }
  for (const Call& c : calls) EXPECT_EQ(Outcome(c.r), "CONTROL_UNAVAILABLE") << c.url;
  const auto in = [](Millis took, const char* what) {
    EXPECT_GE(took, 2900ms) << what;
    // Short of the 6 s that two limits in a row, or one shared, would take.
    EXPECT_LT(took, 5500ms) << what;
  };
  in(std::chrono::duration_cast<Millis>(calls[0].end - start), "connecting");
  in(std::chrono::duration_cast<Millis>(calls[1].end - start), "name lookup");
  ASSERT_TRUE(connected.has_value());
  // A connection that stood within 500 ms of the start would leave the handshake check unable to
  // tell a limit counted from the connect from one counted from the start.
  ASSERT_GE(*connected - start, 500ms);  // or this case tells the limits apart from nothing
  in(std::chrono::duration_cast<Millis>(calls[2].end - *connected), "handshake after a slow connect");
}

// The server sends 100 bytes, then pauses for 30 s. The cancel wakes the poll through the scope's
// OnDone callback, and Request returns CANCELLED because ctx.Done() is checked after the transfer.
TEST_F(HTTPTransportTest, CancellingWhileTheBodyArrivesGivesCancelled) {
  server.Route("GET", "/slow", kit::Response{.body = Filler(1000), .pauseAfter = size_t{100}, .bodyPause = 30s});
  Context ctx = NewContext(Background());
  Result<HTTPResponse> r = Fail(kInvalidInput);
  std::chrono::steady_clock::time_point cancelled;
  {
    std::jthread caller([&] { r = Trusting(30s).Request(ctx, HTTPRequest{.URL = server.URL("/slow")}); });
    // Cancelling only once the server holds the request ensures the cancel lands while the
    // transfer is under way and not before it starts.
    EXPECT_TRUE(server.AwaitRequests(1));
    cancelled = std::chrono::steady_clock::now();
    ctx.Cancel();
  }
  EXPECT_EQ(Outcome(r), "CANCELLED");
  // The call wakes for the cancel; it does not wait to notice it (the body's
  // pause lasts 30 s).
  EXPECT_LT(Since(cancelled), 10s);
}

// ---------------------------------------------------------------- status rules

TEST(HTTPStatusRules, RequireSuccessMapsStatusAndOperationToACode) {
  const char* ops[] = {"login", "account", "subscription", "public", "telemetry"};
  struct Row {
    std::vector<int> statuses;
    std::vector<std::string> codes;  // per operation; "" is success
  };
  const std::string cu = "CONTROL_UNAVAILABLE";
  const Row rows[] = {
      {{429}, {"RATE_LIMITED", "RATE_LIMITED", "RATE_LIMITED", "RATE_LIMITED", "RATE_LIMITED"}},
      {{401, 403}, {"LOGIN_FAILED", "AUTH_INVALID", "SUBSCRIPTION_CREDENTIAL_INVALID", cu, cu}},
      {{200, 201, 204, 299}, {"", "", "", "", ""}},
      {{0, 100, 199, 300, 304, 400, 402, 404, 428, 430, 499}, {"LOGIN_FAILED", cu, cu, cu, cu}},
      {{500, 502, 503, 599, 600, 999}, {cu, cu, cu, cu, cu}},
  };
  FakeClock clock;
  for (const Row& row : rows) {
    for (int status : row.statuses) {
      for (size_t i = 0; i < std::size(ops); ++i) {
        const Status st = RequireSuccess(HTTPResponse{.Status = status}, ops[i], clock);
        EXPECT_EQ(st ? std::string() : CodeOf(st.error()), row.codes[i]) << status << " " << ops[i];
        // Only a 429 carries a delay; every other failure leaves RetryAfterMs at 0.
        if (!st && status != 429) {
          EXPECT_EQ(st.error().FindApp()->RetryAfterMs, 0) << status << " " << ops[i];
        }
      }
    }
  }
}

TEST(HTTPStatusRules, RateLimitedCarriesTheRetryAfterDelay) {
  FakeClock clock;  // 2023-11-14T22:13:20Z
  struct Case {
    std::optional<std::string> header;
    int64_t delay;
  };
  // A missing header is read from an empty view, and RetryAfter gives 30000 for empty text. "2.5"
  // gives 2500 ms. The date lies 10 s past the clock's wall time. "1e20" seconds is finite but
  // above 3600, so it is capped at kMaxRetryAfterMs.
  const Case cases[] = {
      {std::nullopt, 30000},
      {"", 30000},
      {"2.5", 2500},
      // python3: email.utils.parsedate_to_datetime(h).timestamp()*1000 - 1700000000000
      {"Tue, 14 Nov 2023 22:13:30 GMT", 10000},
      {"1e20", kMaxRetryAfterMs},
  };
  for (const Case& c : cases) {
    HTTPResponse resp{.Status = 429};
    if (c.header) resp.Headers["retry-after"] = *c.header;
    const Status st = RequireSuccess(resp, "account", clock);
    ASSERT_FALSE(st);
    ASSERT_NE(st.error().FindApp(), nullptr);
    EXPECT_EQ(st.error().FindApp()->Code, "RATE_LIMITED");
    EXPECT_EQ(st.error().FindApp()->RetryAfterMs, c.delay) << c.header.value_or("(absent)");
  }
}

TEST(HTTPStatusRules, RetryAfterReadsSecondsAndDates) {
  // Date values computed with python3:
  //   email.utils.parsedate_to_datetime(text).timestamp() * 1000
  //   calendar.timegm((2016, 12, 31, 23, 59, 60)) * 1000 for the leap second
  constexpr int64_t kNow = FakeClock::kStartWallMs;  // 2023-11-14T22:13:20Z
  constexpr int64_t k1994 = 784111777000;             // Sun, 06 Nov 1994 08:49:37 GMT
  constexpr int64_t kNov1 = 783679777000;             // Tue, 01 Nov 1994 08:49:37 GMT
  constexpr int64_t kLeapNext = 1483228800000;        // 2017-01-01T00:00:00Z
  constexpr int64_t k2073 = 3277923201000;            // 2073-11-14T22:13:21Z
  constexpr int64_t kMax = kMaxRetryAfterMs;
  struct Case {
    std::string value;
    int64_t now;
    int64_t want;
  };
  // Traces: "0.5" is below 1 s and gives 1000; "1.0015" gives 1001.5, which truncates to 1001;
  // "3600" meets the cap. "1e-400" underflows to 0 and gives 1000. "1e400" and "-1e400" both have
  // magnitude 0 plus exponent 400, which is above 0, so they count as infinite and give 30000. For
  // two-digit years the latest year is 2023 + 50 = 2073: 73 stays 2073, and 74 becomes 2073 - 99 =
  // 1974. At kNow + 1000 the clock reads 22:13:21.000, which is not later than the date, so 2073
  // is kept.
  const Case cases[] = {
      // Seconds.
      {"", kNow, 30000},
      {"   ", kNow, 1000},
      {"\t\r\n", kNow, 1000},
      {"0", kNow, 1000},
      {"-0", kNow, 1000},
      {"0.5", kNow, 1000},
      {"-3", kNow, 1000},
      {"0.999", kNow, 1000},
      {"1", kNow, 1000},
      {"1.0015", kNow, 1001},
      {"2.5", kNow, 2500},
      {"120", kNow, 120000},
      {" 120 ", kNow, 120000},
      {"\t7\n", kNow, 7000},
      {"\xC2\xA0" "7\xE3\x80\x80", kNow, 7000},  // no-break and ideographic spaces
      {"+5", kNow, 5000},
      {"5.", kNow, 5000},
      {".5e1", kNow, 5000},
      {"1E3", kNow, 1000000},
      {"3599.9999", kNow, 3599999},
      {"3600", kNow, kMax},
      {"3601", kNow, kMax},
      {"9007199254740.991", kNow, kMax},
      {"1e20", kNow, kMax},
      {"1e-400", kNow, 1000},
      {"1e400", kNow, 30000},
      {"-1e400", kNow, 30000},
      {"NaN", kNow, 30000},
      {"inf", kNow, 30000},
      {"-Infinity", kNow, 30000},
      {"soon", kNow, 30000},
      {"12abc", kNow, 30000},
      {"1.5.2", kNow, 30000},
      {"1e", kNow, 30000},
      {".", kNow, 30000},
      {"--1", kNow, 30000},
      {"0x10", kNow, 30000},
      // IMF-fixdate.
      {"Tue, 14 Nov 2023 22:13:30 GMT", kNow, 10000},
      {"Tue, 14 Nov 2023 23:13:19 GMT", kNow, 3599000},
      {"Tue, 14 Nov 2023 23:13:20 GMT", kNow, kMax},
      {"Tue, 14 Nov 2023 23:13:21 GMT", kNow, kMax},
      {"Fri, 31 Dec 9999 23:59:59 GMT", kNow, kMax},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNow, 1000},
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994 - 5000, 5000},
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994 - 1000, 1000},
      {"Sun, 06 Nov 1994 08:49:37 GMT", k1994 - 1001, 1001},
      {"Mon, 06 Nov 1994 08:49:37 GMT", k1994 - 5000, 5000},  // the weekday is not checked
      {"Sat, 31 Dec 2016 23:59:60 GMT", kLeapNext - 60000, 60000},
      {" Tue, 14 Nov 2023 22:13:30 GMT", kNow, 30000},
      {"Tue, 14 Nov 2023 22:13:30 GMT ", kNow, 30000},
      {"Sun, 06 Nov 1994 08:49:37 UTC", k1994 - 5000, 30000},
      {"sun, 06 Nov 1994 08:49:37 GMT", k1994 - 5000, 30000},
      {"Sun, 06 nov 1994 08:49:37 GMT", k1994 - 5000, 30000},
      {"Sun, 6 Nov 1994 08:49:37 GMT", k1994 - 5000, 30000},
      {"Sun,  06 Nov 1994 08:49:37 GMT", k1994 - 5000, 30000},
      {"Sun, 31 Feb 1994 08:49:37 GMT", k1994 - 5000, 30000},
      {"Sun, 06 Nov 1994 24:00:00 GMT", k1994 - 5000, 30000},
      {"Sun, 06 Nov 1994 08:60:00 GMT", k1994 - 5000, 30000},
      {"Sun, 06 Nov 1994 08:49:60 GMT", k1994 - 5000, 30000},
      {"Sun, 06 Nov 1994 08:49:37.5 GMT", k1994 - 5000, 30000},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", k1994 - 5000, 30000},
      // RFC 850.
      {"Sunday, 06-Nov-94 08:49:37 GMT", k1994 - 5000, 5000},
      {"Tuesday, 14-Nov-23 22:14:20 GMT", kNow, 60000},
      {"Sun, 06-Nov-94 08:49:37 GMT", k1994 - 5000, 30000},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", k1994 - 5000, 30000},
      // Two-digit years lie at most 50 years ahead of now (2023): 73 is 2073, 74 is 1974.
      {"Sunday, 01-Jan-73 00:00:00 GMT", kNow, kMax},
      {"Tuesday, 01-Jan-74 00:00:00 GMT", kNow, 1000},
      // The boundary is the moment 50 years from now, not the year: 2073-11-14T22:13:20Z
      // is exactly 50 years ahead and stays; one second later is more and means 1973.
      {"Tuesday, 14-Nov-73 22:13:20 GMT", kNow, kMax},
      {"Tuesday, 14-Nov-73 22:13:21 GMT", kNow, 1000},
      {"Tuesday, 14-Nov-73 22:13:21 GMT", kNow + 999, 1000},
      {"Tuesday, 14-Nov-73 22:13:21 GMT", kNow + 1000, kMax},
      {"Wednesday, 15-Nov-73 00:00:00 GMT", kNow, 1000},
      {"Thursday, 14-Dec-73 00:00:00 GMT", kNow, 1000},
      // Near that moment: 2073-11-14T22:13:21Z, five seconds ahead (python3: calendar.timegm).
      {"Tuesday, 14-Nov-73 22:13:21 GMT", k2073 - 5000, 5000},
      // asctime.
      {"Sun Nov  6 08:49:37 1994", k1994 - 5000, 5000},
      {"Sun Nov 06 08:49:37 1994", k1994 - 5000, 5000},
      {"Tue Nov  1 08:49:37 1994", kNov1 - 4000, 4000},
      {"Tue Nov 14 22:43:20 2023", kNow, 1800000},
      {"Sun Nov 6 08:49:37 1994", k1994 - 5000, 30000},
      {"Sun Nov  6 08:49:37 1994 GMT", k1994 - 5000, 30000},
      // Extreme clocks do not overflow.
      {"Sun, 06 Nov 1994 08:49:37 GMT", INT64_MIN, kMax},
      {"Sun, 06 Nov 1994 08:49:37 GMT", INT64_MAX, 1000},
      {"Sunday, 06-Nov-94 08:49:37 GMT", INT64_MIN, kMax},
      {"Sunday, 06-Nov-94 08:49:37 GMT", INT64_MAX, 1000},
  };
  // Clocks at INT64_MIN and INT64_MAX are clamped inside civilOf, and RetryAfter compares before
  // it subtracts, so even these clocks give a capped delay without any overflow.
  for (const Case& c : cases) {
    EXPECT_EQ(RetryAfter(c.value, c.now), c.want) << "\"" << c.value << "\" at " << c.now;
  }
}

}  // namespace
}  // namespace kestrune
